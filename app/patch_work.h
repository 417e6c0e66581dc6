// A patch's run for record and compare: the same work as `module-host
// patch`, through the same scheduler, with what every instance wrote and
// called shown to a tap instead of written to files.
#pragma once

#include "isolation.h"
#include "patch_file.h"

#include "host/child_fields.h"
#include "host/host_driver.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace app {

class PatchTap {
public:
    /// The instances made, opened and wired, in module order; before the
    /// first block.
    virtual void started(const std::vector<offline::HostDriver*>& instances) = 0;
    /// The instance's callback calls since the last, before the log is emptied.
    virtual void called(std::size_t instance, const offline::CallLog& log) = 0;
    /// A block of frames has run: every instance's buffers hold it.
    virtual void ran(std::int32_t frames) = 0;

protected:
    ~PatchTap() = default;
};

/// The payload of a run of patch, its inputs read, that writes nothing.
offline::Fields patchRunPayload(const PatchFile& patch, double rate, std::int32_t block, std::uint64_t total,
                                bool keepCalling);
/// Runs a payload of patchRunPayload in this process, a child's; answers
/// as patch's work. What it sends besides: "refused" (a statement's index
/// and a reason), "note" and "error" (Results), "summary".
int runPatchWork(const offline::Fields& payload, Results& results, PatchTap& tap);

} // namespace app
