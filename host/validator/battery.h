// The parent's side of a group's report: each of its processes' messages
// held to the plan, the table's checks in order, so that a run is accepted
// only when every planned check reported, and a group that ends early
// fails, naming the checks that never ran.
#pragma once

#include "validator.h"

#include "host/child_run.h"

#include <cstddef>
#include <string>
#include <vector>

namespace validator {

/// How one of a group's processes ended, as collectGroup reads it.
struct GroupProcess {
    std::vector<offline::ChildMessage> messages;
    /// Empty for a process that exited with 0; else how it ended, worded.
    std::string ending;
    /// How a process that exited with 0 is worded ("the module ended the
    /// process (exit code 0)").
    std::string exitedZero;
    /// Something not from module-host's child reached the report channel.
    bool tampered = false;
};

/// What a group's process said about the library and its own end.
struct GroupEnd {
    bool loaded = false, ended = false;
    /// It ended during a check, whose finding that became.
    bool crashedInCheck = false;
    std::string loadError;
    /// A message module-host's own child would not send: module-host's
    /// fault, not the module's, and the run has no verdict.
    std::string protocolError;
};

/// Turns one process's messages and its end into results. Each result must
/// be plan[next], and moves next past it; a process that ends before its
/// end message fails, the check it was in taking the finding (and next
/// moving past it).
GroupEnd collectGroup(const std::string& group, const std::vector<PlannedCheck>& plan, std::size_t& next,
                      const GroupProcess& process, bool resumes, std::vector<CheckResult>& results);

} // namespace validator
