// The subcommands of module-host.
#pragma once

#include <string>
#include <vector>

namespace app {

/// Each answers the process exit code: 0 done, 1 the check or work failed,
/// 2 bad arguments or a library that cannot be used.
int runInfo(const std::vector<std::string>& args);
int runRender(const std::vector<std::string>& args);
int runResponse(const std::vector<std::string>& args);
int runValidate(const std::vector<std::string>& args);
int runRecord(const std::vector<std::string>& args);
int runCompare(const std::vector<std::string>& args);
int runNew(const std::vector<std::string>& args);

} // namespace app
