// module-host record and compare: golden records of a module.
#include "cli.h"
#include "command.h"
#include "isolation.h"
#include "module_session.h"
#include "output_files.h"

#include "host/child_fields.h"
#include "host/child_run.h"
#include "host/module_library.h"
#include "host/validator/golden_compare.h"
#include "host/temporary_files.h"
#include "host/validator/golden_record.h"
#include "host/validator/validator.h"
#include "host/printable_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace app {

namespace {

constexpr std::uintmax_t kMaxRecordBytes = 256u << 20;
constexpr int kDefaultTimeout = 300;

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
                 "  --timeout S time limit in seconds; default %d\n"
                 "\n"
                 "The module runs in a child process: a crash or hang is reported, and FILE\n"
                 "is written only when the record is complete.\n"
                 "\n"
                 "exit code: 0 written, 1 the module failed, crashed or hung in a scenario,\n"
                 "2 bad arguments, a library that cannot be loaded or a file that cannot be\n"
                 "written.\n",
                 validator::kDefaultLevel, kDefaultTimeout);
}

void compareUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: module-host compare LIBRARY FILE [--outputs-only] [--tolerance ABS]\n"
                 "                                        [--timeout S]\n"
                 "\n"
                 "Replays the scenarios of the golden record FILE on the module, in a child\n"
                 "process with a time limit, and compares its description, output samples and\n"
                 "host callbacks bit for bit. A difference is explained: the samples that\n"
                 "differ per output and the callbacks per opcode, counted, the first %zu of each\n"
                 "output with the samples around them, and the largest |a - b|.\n"
                 "\n"
                 "options:\n"
                 "  --outputs-only   compare the output samples alone, not the description or\n"
                 "                   the host callbacks\n"
                 "  --tolerance ABS  samples that differ by at most ABS are within tolerance;\n"
                 "                   callbacks still compare exactly\n"
                 "  --timeout S      time limit in seconds; default %d\n"
                 "\n"
                 "exit code: 0 IDENTICAL or WITHIN TOLERANCE, 1 DIFFERENT or a module that\n"
                 "fails, crashes or hangs, 2 bad arguments, a library that cannot be loaded, or\n"
                 "a FILE that is truncated, corrupt, of another format version or no golden\n"
                 "record (its checksum is checked before anything else is read).\n",
                 validator::kShownDifferences, kDefaultTimeout);
}

bool readFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    if (!std::filesystem::is_regular_file(status)) {
        error = !std::filesystem::exists(status)     ? "no such file: " + offline::printablePath(path)
                : std::filesystem::is_directory(status) ? "a folder, not a golden record"
                                                        : "no regular file (a FIFO or a device); a golden record is "
                                                          "read from a file";
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, code);
    if (code || size > kMaxRecordBytes) {
        error = "larger than any golden record (" + std::to_string(kMaxRecordBytes >> 20) + " MB)";
        return false;
    }
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        error = std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    const bool read = std::fread(bytes.data(), 1, bytes.size(), in) == bytes.size();
    const int failure = std::ferror(in) ? errno : 0;
    std::fclose(in);
    if (!read) error = "cannot read it: " + (failure ? std::string(std::strerror(failure)) : "it ended early");
    return read;
}

} // namespace

namespace {

// The record job's messages: the record in pieces, then "complete" once it
// is whole; "failed" (the module failed a scenario) or "error" (a library
// that cannot be used), each with a text.
constexpr const char* kPart = "part";
constexpr const char* kComplete = "complete";
constexpr const char* kFailed = "failed";
constexpr const char* kError = "error";
constexpr std::size_t kPartBytes = 1u << 20;

/// Runs the scenarios in a child process; answers the exit code to give,
/// 0 with bytes the record it sent. Every message is the parent's to print,
/// a verdict into text.
int recordInChild(const char* command, const std::string& library, unsigned long long level, unsigned long long seed,
                  int timeout, std::vector<std::uint8_t>& bytes, std::FILE* text) {
    std::string record, failed, error;
    bool complete = false, tooLarge = false, malformed = false;
    offline::Fields options;
    options.put("library", library).putUnsigned("level", level).putUnsigned("seed", seed);
    const offline::ChildEnd end =
        offline::runChild(kRecordJob, options.encode(), childLimits(timeout), [&](offline::ChildMessage&& message) -> bool {
            std::string ignored;
            const auto fields = offline::Fields::decode(message.fields, ignored);
            const std::string* text = fields ? fields->getText("text") : nullptr;
            if (message.tag == kComplete) {
                complete = true;
            } else if (!text) {
                // A phase has none and is not needed here.
                malformed = malformed || !fields || message.tag != "phase";
            } else if (message.tag == kPart) {
                if (record.size() + text->size() > kMaxRecordBytes) tooLarge = true;
                else record += *text;
            } else if (message.tag == kFailed) {
                failed = *text;
            } else if (message.tag == kError) {
                error = *text;
            }
            // A record past the bound is never kept whole.
            return !tooLarge;
        });
    showPrinted(end);
    if (end.how == offline::ChildEnd::How::NotStarted) {
        std::fprintf(stderr, "module-host %s: could not start the process that runs the module (%s)\n", command,
                     end.error.c_str());
        return 2;
    }
    // Each of the child's own ends is believed only with its message.
    if (!malformed && end.exitedWith(0) && complete && !tooLarge) {
        bytes.assign(record.begin(), record.end());
        return 0;
    }
    if (!malformed && end.exitedWith(1) && !failed.empty()) {
        std::fprintf(text, "FAILED: %s\n", failed.c_str());
        return 1;
    }
    if (!malformed && end.exitedWith(2) && !error.empty()) {
        std::fprintf(stderr, "module-host: %s\n", error.c_str());
        return 2;
    }
    if (tooLarge && end.stopped && !end.tampered) {
        std::fprintf(stderr, "module-host %s: the record made is larger than any golden record (%llu MB)\n", command,
                     static_cast<unsigned long long>(kMaxRecordBytes >> 20));
        return 2;
    }
    std::fprintf(text, "FAILED: the module %s while it ran the scenarios\n", offline::describeEnd(end).c_str());
    return 1;
}

/// The child's side: the module in this process, the record sent to the parent.
int recordJob(const std::vector<std::string>& args) {
    std::string error;
    const auto options = offline::Fields::decode(args, error);
    const std::string* library = options ? options->getText("library") : nullptr;
    const std::uint64_t* level = options ? options->getUnsigned("level") : nullptr;
    const std::uint64_t* seed = options ? options->getUnsigned("seed") : nullptr;
    auto send = [](const char* tag, const std::string& text) {
        return offline::childSend(tag, offline::Fields().put("text", text).encode());
    };
    if (!library || !level || *level > validator::kMaxLevel || !seed) {
        send(kError, "the record child got options it cannot read");
        return 2;
    }
    const auto loaded = loadModuleLibrary(*library, error);
    // main, its record and the texts of the description, checked as info and
    // render check them, before the scenarios trust them.
    bool checked = false;
    if (loaded) {
        if (const auto instance = createInstance(*loaded, error)) {
            instance->close();
            checked = true;
        }
    }
    if (!checked) {
        send(kError, error);
        return 2;
    }
    const validator::GoldenRecord record =
        validator::recordModule(loaded->mainEntry(), static_cast<std::uint32_t>(*level), *seed, error);
    if (!error.empty()) {
        send(kFailed, error);
        return 1;
    }
    const std::vector<std::uint8_t> bytes = validator::encodeGolden(record);
    for (std::size_t at = 0; at < bytes.size(); at += kPartBytes) {
        const std::size_t size = std::min(kPartBytes, bytes.size() - at);
        if (!send(kPart, std::string(reinterpret_cast<const char*>(bytes.data() + at), size))) return 3;
    }
    return offline::childSend(kComplete) ? 0 : 3;
}

/// The options both commands share, then LIBRARY FILE; record takes --level
/// and --seed too. Answers -1 to go on, else the exit code.
int readArguments(const char* command, const std::vector<std::string>& args, bool record,
                  std::vector<std::string>& positional, unsigned long long& level, unsigned long long& seed,
                  int& timeout, validator::GoldenCompareOptions* compare = nullptr) {
    ArgReader reader(args);
    std::string value, error;
    while (reader.next()) {
        if (!reader.isOption()) {
            if (reader.positional() == "-h") return (record ? recordUsage : compareUsage)(stdout), 0;
            positional.push_back(reader.positional());
            continue;
        }
        const std::string& name = reader.name();
        if (name == "help") return (record ? recordUsage : compareUsage)(stdout), 0;
        if (!record && name == "outputs-only") {
            if (!reader.noValue(error)) return optionError(command, error);
            compare->outputsOnly = true;
            continue;
        }
        if (record ? !reader.valueOf({"level", "seed", "timeout"}, value, error)
                   : !reader.valueOf({"timeout", "tolerance"}, value, error))
            return optionError(command, error);
        if (name == "timeout") {
            if (!parseTimeout(value, timeout, error)) return optionError(command, error);
        } else if (name == "tolerance") {
            double tolerance = 0.0;
            if (const auto fault = numberFault(value); !fault.empty())
                return optionError(command, "--tolerance '" + value + "' " + fault);
            parseDouble(value, tolerance);
            if (tolerance < 0.0) return optionError(command, "--tolerance '" + value + "' is below 0");
            compare->tolerance = tolerance;
        } else if (name == "level") {
            if (const auto fault = integerFault(value, validator::kMinLevel, validator::kMaxLevel); !fault.empty())
                return optionError(command, "--level '" + value + "' " + fault);
            level = std::stoull(value);
        } else {
            std::uint64_t number = 0;
            if (!parseUint64(value, number))
                return optionError(command, "--seed '" + value + "' " + integerFault(value, 0, INT64_MAX));
            seed = number;
        }
    }
    if (positional.size() != 2)
        return optionError(command, std::string(command) + " takes LIBRARY FILE, " +
                                        (positional.size() < 2 ? "not less" : "not more"));
    return -1;
}

} // namespace

const offline::ChildJob kRecordJob{"record", recordJob};

int runRecord(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    unsigned long long level = validator::kDefaultLevel, seed = 1;
    int timeout = kDefaultTimeout;
    if (const int code = readArguments("record", args, true, positional, level, seed, timeout); code >= 0)
        return code;
    const std::string& library = positional[0];
    const std::string& file = positional[1];
    std::string error;
    if (!checkLibraryFile(library, error)) {
        std::fprintf(stderr, "module-host record: %s\n", error.c_str());
        return 2;
    }
    if (sameFile(library, file)) return optionError("record", offline::printablePath(file) + " is the library itself");
    // Beside the target, created exclusively, and renamed into place when
    // complete: a failed run leaves an earlier file as it was, and no other
    // file of the user's is touched.
    OutputSet outputs;
    outputs.add("FILE", file);
    if (!outputs.check(library, error)) return optionError("record", error);
    if (!outputs.create(uniqueToken(), error)) {
        std::fprintf(stderr, "module-host record: %s\n", error.c_str());
        return 2;
    }
    std::vector<std::uint8_t> bytes;
    // The record on standard output: this command's own text on stderr.
    std::FILE* text = outputs.writesToStandardOutput() ? stderr : stdout;
    const int result = recordInChild("record", library, level, seed, timeout, bytes, text);
    validator::GoldenRecord record;
    if (result != 0 || !validator::decodeGolden(bytes, record, error)) {
        outputs.discard();
        if (result == 0) std::fprintf(stderr, "module-host record: the record made is unreadable: %s\n", error.c_str());
        return result == 0 ? 2 : result;
    }
    // Written here, from what the child sent and was checked above.
    const std::string partial = outputs.pathFor(file);
    std::FILE* out = offline::openForWriting(partial, true);
    bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    int reason = written ? 0 : errno;
    if (out && std::fclose(out) != 0 && written) written = false, reason = errno;
    if (!written) {
        outputs.discard();
        std::fprintf(stderr, "module-host record: cannot write %s: %s\n", file.c_str(),
                     systemReason(reason ? reason : EIO).c_str());
        return 2;
    }
    if (!outputs.commit(error)) {
        std::fprintf(stderr, "module-host record: %s\n", error.c_str());
        return 2;
    }
    std::fprintf(text, "recorded %zu scenarios (level %llu, seed %llu) to %s: %zu bytes\n", record.scenarios.size(), level, seed,
                file.c_str(), bytes.size());
    return 0;
}

int runCompare(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    unsigned long long level = 0, seed = 0;
    int timeout = kDefaultTimeout;
    validator::GoldenCompareOptions options;
    if (const int code = readArguments("compare", args, false, positional, level, seed, timeout, &options); code >= 0)
        return code;
    const std::string& library = positional[0];
    const std::string& file = positional[1];
    std::string error;
    std::vector<std::uint8_t> bytes;
    validator::GoldenRecord recorded;
    if (!readFile(file, bytes, error) || !validator::decodeGolden(bytes, recorded, error)) {
        std::fprintf(stderr, "module-host compare: %s: %s\n", offline::printablePath(file).c_str(), error.c_str());
        return 2;
    }
    if (recorded.level < validator::kMinLevel || recorded.level > validator::kMaxLevel) {
        std::fprintf(stderr, "module-host compare: %s: corrupt: level %u\n", offline::printablePath(file).c_str(),
                     recorded.level);
        return 2;
    }
    if (!checkLibraryFile(library, error)) {
        std::fprintf(stderr, "module-host compare: %s\n", error.c_str());
        return 2;
    }
    // The replay comes back to this process, which alone reads the golden
    // file and gives the verdict.
    std::vector<std::uint8_t> replayedBytes;
    const int result = recordInChild("compare", library, recorded.level, recorded.seed, timeout, replayedBytes, stdout);
    if (result != 0) return result;
    validator::GoldenRecord replayed;
    if (!validator::decodeGolden(replayedBytes, replayed, error)) {
        std::fprintf(stderr, "module-host compare: the replay's record is unreadable: %s\n", error.c_str());
        return 2;
    }
    const validator::GoldenComparison comparison = validator::compareGolden(recorded, replayed, options);
    std::fputs(validator::reportComparison(comparison, recorded, replayed).c_str(), stdout);
    return comparison.verdict == validator::GoldenComparison::Verdict::Different ? 1 : 0;
}

} // namespace app
