#include "command.h"

#include "host/module_library.h"
#include "host/validator/load_cycles.h"
#include "host/validator/validator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace app {

namespace {

void validateUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: module-host validate LIBRARY [OPTIONS]\n"
                 "\n"
                 "Runs the conformance battery on a module library and reports every check as\n"
                 "pass, skip (with why) or a finding with what was seen: FAIL (the contract is\n"
                 "broken; with a line to reproduce it), WARN (risky but allowed) or note.\n"
                 "\n"
                 "options:\n"
                 "  --level N      1 (quick) to 10 (exhaustive); default %d\n"
                 "  --seed N       seed of every random choice; default 1\n"
                 "  --only GROUPS  run only these groups (comma-separated)\n"
                 "  --skip GROUPS  do not run these groups (comma-separated)\n"
                 "  --json FILE    also write the results as JSON\n"
                 "  --junit FILE   also write the results as JUnit XML\n"
                 "  --timeout S    time limit of each group in seconds; default 120\n"
                 "  --strict       warnings fail the run too (notes never do)\n"
                 "\n"
                 "groups:\n",
                 validator::kDefaultLevel);
    for (const auto& group : validator::groups())
        std::fprintf(out, "  %-12s %s\n", group.name, group.summary);
    std::fprintf(out, "\nexit code: 0 no failure, 1 a failure (or with --strict a warning), 2 bad\n"
                      "arguments or a library that cannot be loaded.\n");
}

bool number(const std::string& text, long long low, long long high, long long& value) {
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && value >= low && value <= high;
}

bool groups(const std::string& list, std::vector<std::string>& into) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::string name = list.substr(start, comma - start);
        const auto& known = validator::groupNames();
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            std::fprintf(stderr, "module-host validate: unknown group '%s'\n", name.c_str());
            return false;
        }
        into.push_back(name);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

std::string selfPath() {
#if defined(_WIN32)
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
#else
    char path[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
#endif
}

} // namespace

int runValidate(const std::vector<std::string>& args) {
    validator::Options options;
    std::string library, json, junit, runGroup, resultFile, loadCycles;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            validateUsage(stdout);
            return 0;
        }
        if (arg == "--strict") {
            options.strict = true;
            continue;
        }
        const bool takesValue = arg == "--level" || arg == "--seed" || arg == "--only" || arg == "--skip" ||
                                arg == "--json" || arg == "--junit" || arg == "--timeout" ||
                                arg == "--run-group" || arg == "--result-file" || arg == "--load-cycles";
        if (takesValue && i + 1 >= args.size()) {
            std::fprintf(stderr, "module-host validate: %s needs a value\n", arg.c_str());
            return 2;
        }
        long long value = 0;
        if (arg == "--level") {
            if (!number(args[++i], validator::kMinLevel, validator::kMaxLevel, value)) {
                std::fprintf(stderr, "module-host validate: --level takes 1 to 10\n");
                return 2;
            }
            options.level = static_cast<int>(value);
        } else if (arg == "--seed") {
            char* end = nullptr;
            const std::string& text = args[++i];
            options.seed = std::strtoull(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || text[0] == '-') {
                std::fprintf(stderr, "module-host validate: --seed takes a number\n");
                return 2;
            }
        } else if (arg == "--timeout") {
            if (!number(args[++i], 1, 86400, value)) {
                std::fprintf(stderr, "module-host validate: --timeout takes 1 to 86400 seconds\n");
                return 2;
            }
            options.timeoutSeconds = static_cast<int>(value);
        } else if (arg == "--only") {
            if (!groups(args[++i], options.only)) return 2;
        } else if (arg == "--skip") {
            if (!groups(args[++i], options.skip)) return 2;
        } else if (arg == "--json") {
            json = args[++i];
        } else if (arg == "--junit") {
            junit = args[++i];
        } else if (arg == "--run-group") {
            runGroup = args[++i];
        } else if (arg == "--result-file") {
            resultFile = args[++i];
        } else if (arg == "--load-cycles") {
            loadCycles = args[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "module-host validate: unknown option '%s'\n", arg.c_str());
            validateUsage(stderr);
            return 2;
        } else if (library.empty()) {
            library = arg;
        } else {
            std::fprintf(stderr, "module-host validate: one library at a time\n");
            return 2;
        }
    }
    if (library.empty()) {
        validateUsage(stderr);
        return 2;
    }
    options.libraryPath = library;
    options.selfPath = selfPath();
    // Before anything loads the library here: the child must load it afresh.
    if (!loadCycles.empty()) return validator::runLoadCyclesChild(library, loadCycles, resultFile);
    std::string error;
    const auto loaded = offline::ModuleLibrary::load(library, error);
    if (!loaded) {
        std::fprintf(stderr, "module-host validate: %s\n", error.c_str());
        return 2;
    }
    if (!runGroup.empty()) return validator::runGroupChild(runGroup, loaded->mainEntry(), options, resultFile);

    const std::vector<std::string> childArgs = {"validate",          library,
                                                "--level",           std::to_string(options.level),
                                                "--seed",            std::to_string(options.seed),
                                                "--timeout",         std::to_string(options.timeoutSeconds)};
    const validator::Report report =
        validator::runBattery(library, loaded->mainEntry(), options, options.selfPath, childArgs);
    validator::writeHuman(report, stdout);
    std::fflush(stdout);
    if (!json.empty() && !validator::writeJson(report, json)) {
        std::fprintf(stderr, "module-host validate: cannot write %s\n", json.c_str());
        return 2;
    }
    if (!junit.empty() && !validator::writeJunit(report, junit)) {
        std::fprintf(stderr, "module-host validate: cannot write %s\n", junit.c_str());
        return 2;
    }
    return report.failing() ? 1 : 0;
}

} // namespace app
