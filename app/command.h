// The subcommands of module-host.
#pragma once

#include "host/child_run.h"

#include <string>
#include <vector>

namespace app {

/// Each parses and checks its arguments here, in module-host's own process,
/// reads every input, and has its work done on the module in a child
/// (isolation.h); answers the process exit code: 0 done, 1 the check or
/// work failed, 2 bad arguments or a library that cannot be used.
int runInfo(const std::vector<std::string>& args);
int runRender(const std::vector<std::string>& args);
int runPatch(const std::vector<std::string>& args);
int runResponse(const std::vector<std::string>& args);
int runValidate(const std::vector<std::string>& args);
int runRecord(const std::vector<std::string>& args);
int runCompare(const std::vector<std::string>& args);
int runNew(const std::vector<std::string>& args);
int runBench(const std::vector<std::string>& args);

struct CommandEntry {
    const char* name;
    const char* summary;
    int (*run)(const std::vector<std::string>&);
};

/// The child's side of record and compare: the module runs the scenarios
/// there, or the patch its run (a payload with "patch" set).
extern const offline::ChildJob kRecordJob;

/// Every command, in the order the usage lists them.
const std::vector<CommandEntry>& commandTable();

} // namespace app
