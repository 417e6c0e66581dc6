// module-host: plays the host for a module library, offline.
#include "cli.h"
#include "command.h"
#include "isolation.h"

#include "host/child_run.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const struct {
    const char* name;
    const char* summary;
    int (*run)(const std::vector<std::string>&);
} kCommands[] = {
    {"info", "the module's description and pin table", app::runInfo},
    {"render", "runs the module; its streams to CSV, a test signal\n"
               "                 through its section to WAV, the host's trace",
     app::runRender},
    {"response", "the gain of the section it outputs, to CSV and PNG", app::runResponse},
    {"validate", "the conformance battery; PASSED or FAILED", app::runValidate},
    {"record", "a golden record of what the module does (FILE [--level N] [--seed N] [--timeout S])", app::runRecord},
    {"compare", "the module against a golden record, bit for bit (FILE [--timeout S])", app::runCompare},
};

void usage(std::FILE* out) {
    std::fprintf(out, "usage: module-host COMMAND LIBRARY [OPTIONS]\n\ncommands:\n");
    for (const auto& command : kCommands)
        std::fprintf(out, "  %-8s LIBRARY [OPTIONS]\n                 %s\n", command.name, command.summary);
    std::fprintf(out, "  %-8s NAME [--dir DIR]\n                 %s\n", "new",
                 "a module project to start from, built against the SDK");
    std::fprintf(out, "\nmodule-host COMMAND --help tells a command's options;\n"
                      "module-host --version the release.\n");
}

} // namespace

int main(int argc, char** argv) {
#if defined(SIGXFSZ)
    // Past a file size limit a write fails with EFBIG and is reported, rather
    // than the signal ending the process without a word.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    // This program started again as a child: its report channel, then for
    // the commands' isolated runs their token, each the last two arguments.
    if (args.size() >= 2 && args[args.size() - 2] == offline::kChildReportOption) {
        if (!offline::acceptChildReport(args.back())) {
            std::fprintf(stderr, "module-host: the child's report channel is unusable\n");
            return 2;
        }
        args.resize(args.size() - 2);
    }
    if (args.size() >= 2 && args[args.size() - 2] == app::kChildOption) {
        app::setChildToken(args.back());
        args.resize(args.size() - 2);
    }
    for (const auto& entry : kCommands)
        if (command == entry.name) return app::checkStandardOutput(entry.run(args));
    if (command == "new") return app::checkStandardOutput(app::runNew(args));
    if (command == "--version") {
        std::printf("module-host %s\n", MODULE_HOST_VERSION);
        return app::checkStandardOutput(0);
    }
    if (command == "help" || command == "--help" || command == "-h") {
        usage(stdout);
        return 0;
    }
    std::fprintf(stderr, "module-host: unknown command '%s' (see module-host --help)\n", command.c_str());
    return 2;
}
