// module-host record and compare: golden records of a module.
#include "command.h"

#include "host/module_library.h"
#include "host/validator/golden_record.h"
#include "host/validator/validator.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace app {

namespace {

constexpr std::uintmax_t kMaxRecordBytes = 256u << 20;

void recordUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: module-host record LIBRARY FILE [--level N] [--seed N]\n"
                 "\n"
                 "Runs a fixed, seeded set of scenarios on the module and writes its\n"
                 "description, every output sample and every host callback to FILE, a golden\n"
                 "record that `module-host compare` checks any build or release against.\n"
                 "\n"
                 "options:\n"
                 "  --level N   1 to 10: how many scenarios; default %d\n"
                 "  --seed N    seed of the scenarios; default 1\n"
                 "\n"
                 "exit code: 0 written, 1 the module failed a scenario, 2 bad arguments, a\n"
                 "library that cannot be loaded or a file that cannot be written.\n",
                 validator::kDefaultLevel);
}

void compareUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: module-host compare LIBRARY FILE\n"
                 "\n"
                 "Replays the scenarios of the golden record FILE on the module and compares\n"
                 "its description, output samples and host callbacks bit for bit.\n"
                 "\n"
                 "exit code: 0 identical, 1 a difference (the first one is named), 2 bad\n"
                 "arguments, a library that cannot be loaded, or a FILE that is truncated,\n"
                 "corrupt or no golden record.\n");
}

bool number(const std::string& text, unsigned long long high, unsigned long long& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0 && value <= high;
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ignored;
    return std::filesystem::equivalent(a, b, ignored);
}

/// Written beside the target and renamed into place, so a failed write
/// leaves an earlier file as it was.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const std::string temporary = path + ".partial";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (!out) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !written) {
        std::remove(temporary.c_str());
        return false;
    }
    std::error_code code;
    std::filesystem::rename(temporary, path, code);
    if (code) std::remove(temporary.c_str());
    return !code;
}

bool readFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
    std::error_code code;
    if (!std::filesystem::is_regular_file(path, code)) {
        error = "no such file: " + path;
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, code);
    if (code || size > kMaxRecordBytes) {
        error = path + ": larger than any golden record (" + std::to_string(kMaxRecordBytes >> 20) + " MB)";
        return false;
    }
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    const bool read = std::fread(bytes.data(), 1, bytes.size(), in) == bytes.size();
    std::fclose(in);
    if (!read) error = "cannot read " + path;
    return read;
}

} // namespace

int runRecord(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    unsigned long long level = validator::kDefaultLevel, seed = 1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            recordUsage(stdout);
            return 0;
        }
        if (arg == "--level" || arg == "--seed") {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "module-host record: %s needs a value\n", arg.c_str());
                return 2;
            }
            const bool isLevel = arg == "--level";
            unsigned long long& into = isLevel ? level : seed;
            if (!number(args[++i], isLevel ? validator::kMaxLevel : ~0ull, into) || (isLevel && into < 1)) {
                std::fprintf(stderr, "module-host record: %s\n", isLevel ? "--level takes 1 to 10" : "--seed takes a number");
                return 2;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "module-host record: unknown option '%s'\n", arg.c_str());
            recordUsage(stderr);
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        recordUsage(stderr);
        return 2;
    }
    const std::string& library = positional[0];
    const std::string& file = positional[1];
    if (sameFile(library, file)) {
        std::fprintf(stderr, "module-host record: %s is the library itself\n", file.c_str());
        return 2;
    }
    std::string error;
    const auto loaded = offline::ModuleLibrary::load(library, error);
    if (!loaded) {
        std::fprintf(stderr, "module-host record: %s\n", error.c_str());
        return 2;
    }
    const validator::GoldenRecord record =
        validator::recordModule(loaded->mainEntry(), static_cast<std::uint32_t>(level), seed, error);
    if (!error.empty()) {
        std::fprintf(stderr, "module-host record: %s\n", error.c_str());
        return 1;
    }
    const std::vector<std::uint8_t> bytes = validator::encodeGolden(record);
    if (!writeFile(file, bytes)) {
        std::fprintf(stderr, "module-host record: cannot write %s\n", file.c_str());
        return 2;
    }
    std::printf("recorded %zu scenarios (level %llu, seed %llu) to %s: %zu bytes\n", record.scenarios.size(), level, seed,
                file.c_str(), bytes.size());
    return 0;
}

int runCompare(const std::vector<std::string>& args) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        compareUsage(stdout);
        return 0;
    }
    if (args.size() != 2 || (!args[0].empty() && args[0][0] == '-') || (!args[1].empty() && args[1][0] == '-')) {
        compareUsage(stderr);
        return 2;
    }
    std::string error;
    std::vector<std::uint8_t> bytes;
    validator::GoldenRecord recorded;
    if (!readFile(args[1], bytes, error) || !validator::decodeGolden(bytes, recorded, error)) {
        std::fprintf(stderr, "module-host compare: %s: %s\n", args[1].c_str(), error.c_str());
        return 2;
    }
    if (recorded.level < validator::kMinLevel || recorded.level > validator::kMaxLevel) {
        std::fprintf(stderr, "module-host compare: %s: corrupt: level %u\n", args[1].c_str(), recorded.level);
        return 2;
    }
    const auto loaded = offline::ModuleLibrary::load(args[0], error);
    if (!loaded) {
        std::fprintf(stderr, "module-host compare: %s\n", error.c_str());
        return 2;
    }
    const validator::GoldenRecord replayed = validator::recordModule(loaded->mainEntry(), recorded.level, recorded.seed, error);
    if (!error.empty()) {
        std::printf("DIFFERENT: %s\n", error.c_str());
        return 1;
    }
    const std::string difference = validator::compareGolden(recorded, replayed);
    if (!difference.empty()) {
        std::printf("DIFFERENT: %s\n", difference.c_str());
        return 1;
    }
    std::size_t samples = 0, calls = 0;
    for (const auto& scenario : recorded.scenarios) {
        calls += scenario.calls.size();
        for (const auto& output : scenario.outputs) samples += output.samples.size();
    }
    std::printf("IDENTICAL: %zu scenarios, %zu output samples, %zu host callbacks\n", recorded.scenarios.size(), samples, calls);
    return 0;
}

} // namespace app
