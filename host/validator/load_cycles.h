// Load cycles: the library loaded, used and unloaded many times in a
// process that had not loaded it before, as a host that rescans its module
// folder does. The cycles run in a program started afresh for them.
#pragma once

#include "host/child_run.h"

#include <string>

namespace validator {

struct LoadCycleResult {
    bool ran = false;   ///< false: the cycles could not be run at all
    bool clean = false; ///< nothing leaked
    std::string detail;
};

/// Runs the cycles in this program executed afresh (kLoadCyclesJob) and
/// reads its verdict; a crash, hang or silent end of that process is a finding.
LoadCycleResult runLoadCycles(const std::string& libraryPath, int cycles, int timeoutSeconds);

/// The fresh process's side: warm-up, then the cycles, measured, and the verdict.
extern const offline::ChildJob kLoadCyclesJob;

} // namespace validator
