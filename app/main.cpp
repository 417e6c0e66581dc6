// module-host: plays the host for a module library, offline.
#include "cli.h"
#include "command.h"
#include "isolation.h"

#include "host/child_run.h"
#include "host/crash_trace.h"
#include "host/printable_text.h"
#include "host/validator/load_cycles.h"
#include "host/validator/validator.h"

#include <csignal>
#include <cstdio>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage(std::FILE* out) {
    std::fprintf(out, "usage: module-host COMMAND LIBRARY [OPTIONS]\n\ncommands:\n");
    for (const auto& command : app::commandTable())
        std::fprintf(out, "  %-8s LIBRARY [OPTIONS]\n                 %s\n", command.name, command.summary);
    std::fprintf(out, "  %-8s NAME [--dir DIR]\n                 %s\n", "new",
                 "a module project to start from, built against the SDK");
    std::fprintf(out,
                 "\nEvery command but new runs the module in a child process and takes\n"
                 "  --memory-limit MiB  the most memory the module's process may hold; default %llu%s\n"
                 "\nmodule-host COMMAND --help tells a command's options;\n"
                 "module-host --version the release.\n",
                 static_cast<unsigned long long>(offline::defaultMemoryLimitMiB()),
                 offline::defaultMemoryLimitMiB() == 0 ? " (none in this build)" : ", 0 for none");
}

/// Takes --memory-limit out of args, for every command alike; false after a message.
bool takeMemoryLimit(std::vector<std::string>& args) {
    const std::string option = "--memory-limit";
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string value;
        std::size_t taken = 1;
        if (args[i] == option) {
            if (i + 1 == args.size()) {
                app::usageError("--memory-limit needs a value (see module-host --help)");
                return false;
            }
            value = args[i + 1];
            taken = 2;
        } else if (args[i].compare(0, option.size() + 1, option + "=") == 0) {
            value = args[i].substr(option.size() + 1);
        } else {
            continue;
        }
        std::uint64_t mib = 0;
        if (!app::parseUint64(value, mib) || mib > (1u << 22)) {
            app::usageError("--memory-limit '" + offline::printableText(value) +
                            "' is not a whole number of MiB from 0 to 4194304 (see module-host --help)");
            return false;
        }
        app::setMemoryLimit(mib);
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + taken));
        --i;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
#if defined(SIGXFSZ)
    // Past a file size limit a write fails with EFBIG and is reported, rather
    // than the signal ending the process without a word.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
#if defined(SIGPIPE)
    // A reader that went away is a failed write too: one line, exit 1, and
    // no temporary file left.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // This program started again as a child of one of its own runs.
    int code = 0;
    if (offline::serveChildJob(argc, argv, {&app::kCommandJob, &app::kRecordJob, &validator::kGroupJob, &validator::kSeedJob, &validator::kLoadCyclesJob,
                                             &offline::kCrashSymbolsJob},
                               code))
        return code;
    offline::stopOnInterrupts();
#if defined(_WIN32)
    // Text ends its lines with LF alone on Windows too, on a console, in a
    // pipe or in a file, as every file module-host writes does.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& entry : app::commandTable()) {
        if (command != entry.name) continue;
        if (!takeMemoryLimit(args)) return 2;
        return app::checkStandardOutput(entry.run(args));
    }
    if (command == "new") return app::checkStandardOutput(app::runNew(args));
    if (command == "--version") {
        std::printf("module-host %s\n", MODULE_HOST_VERSION);
        return app::checkStandardOutput(0);
    }
    if (command == "help" || command == "--help" || command == "-h") {
        usage(stdout);
        return 0;
    }
    std::fprintf(stderr, "module-host: unknown command '%s' (see module-host --help)\n",
                 offline::printableText(command).c_str());
    return 2;
}
