// module-host: plays the host for a module library, offline.
#include "command.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: module-host COMMAND LIBRARY [OPTIONS]\n"
                 "\n"
                 "commands:\n"
                 "  info LIBRARY   the module's description and pin table\n"
                 "  render LIBRARY [OPTIONS]\n"
                 "                 runs the module; its streams to CSV, a test signal\n"
                 "                 through its section to WAV, the host's trace\n"
                 "  response LIBRARY [OPTIONS]\n"
                 "                 the gain of the section it outputs, to CSV and PNG\n"
                 "  validate LIBRARY [OPTIONS]\n"
                 "                 the conformance battery; PASSED or FAILED\n"
                 "  record LIBRARY FILE [--level N] [--seed N]\n"
                 "                 a golden record of what the module does\n"
                 "  compare LIBRARY FILE\n"
                 "                 the module against a golden record, bit for bit\n"
                 "\n"
                 "module-host COMMAND --help tells a command's options;\n"
                 "module-host --version the release.\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "info") return app::runInfo(args);
    if (command == "render") return app::runRender(args);
    if (command == "response") return app::runResponse(args);
    if (command == "validate") return app::runValidate(args);
    if (command == "record") return app::runRecord(args);
    if (command == "compare") return app::runCompare(args);
    if (command == "--version") {
        std::printf("module-host %s\n", MODULE_HOST_VERSION);
        return 0;
    }
    if (command == "help" || command == "--help" || command == "-h") {
        usage(stdout);
        return 0;
    }
    std::fprintf(stderr, "module-host: unknown command '%s'\n", command.c_str());
    usage(stderr);
    return 2;
}
