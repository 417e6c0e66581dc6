// module-host record and compare: golden records of a module or of a patch.
#include "cli.h"
#include "command.h"
#include "isolation.h"
#include "module_session.h"
#include "output_files.h"
#include "patch_file.h"
#include "patch_work.h"
#include "run_options.h"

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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace app {

namespace {

// 256 MB, or 268435456 bytes; the messages shift it back by 20 to print 256. The same bound holds
// for a file read, for what the parent gathers and for what PatchRecorder collects.
constexpr std::uintmax_t kMaxRecordBytes = 256u << 20;
constexpr int kDefaultTimeout = 300;

void recordUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: module-host record LIBRARY FILE [--level N] [--seed N]\n"
                 "       module-host record --patch PATCH FILE [--samples N | --duration S]\n"
                 "                          [--rate HZ] [--block N] [--keep-calling]\n"
                 "\n"
                 "Runs a fixed, seeded set of scenarios on the module and writes its\n"
                 "description, every output sample and every host callback to FILE, a golden\n"
                 "record that `module-host compare` checks any build or release against.\n"
                 "With --patch, runs the patch PATCH as `module-host patch` does and records\n"
                 "the same of every instance in it.\n"
                 "\n"
                 "options:\n"
                 "  --level N   1 to 10: how many scenarios; default %d\n"
                 "  --seed N    seed of the scenarios; default 1\n"
                 "  --timeout S time limit in seconds; default %d\n"
                 "  --patch     record the patch PATCH; --samples (at most 16777216),\n"
                 "              --duration, --rate, --block and --keep-calling as for patch\n"
                 "\n"
                 "The module runs in a child process: a crash or hang is reported, and FILE\n"
                 "is written only when the record is complete.\n"
                 "\n"
                 "exit code: 0 written, 1 the module failed, crashed or hung in a scenario,\n"
                 "or FILE could not be written, 2 bad arguments, a library that cannot be\n"
                 "loaded or a FILE that cannot be made.\n",
                 validator::kDefaultLevel, kDefaultTimeout);
}

void compareUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: module-host compare LIBRARY FILE [--outputs-only] [--tolerance ABS]\n"
                 "                                        [--timeout S]\n"
                 "       module-host compare --patch PATCH FILE [the same options]\n"
                 "\n"
                 "Replays the scenarios of the golden record FILE on the module, in a child\n"
                 "process with a time limit, and compares its description, output samples and\n"
                 "host callbacks bit for bit. A difference is explained: the samples that\n"
                 "differ per output and the callbacks per opcode, counted, the first %zu of each\n"
                 "output with the samples around them, and the largest |a - b|.\n"
                 "With --patch, runs the patch PATCH as the record FILE ran it (its length,\n"
                 "rate and block) and compares every instance so, naming those that differ.\n"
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

bool readFile(const std::string& path, validator::RecordBytes& bytes, std::string& error) {
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    // The kind of file is settled before fopen, which could wait forever on a FIFO for a writer.
    // The status call with an error code does not throw, and a path it finds nothing at ends as
    // "no such file".
    if (!std::filesystem::is_regular_file(status)) {
        error = !std::filesystem::exists(status)     ? "no such file: " + offline::printablePath(path)
                : std::filesystem::is_directory(status) ? "a folder, not a golden record"
                                                        : "no regular file (a FIFO or a device); a golden record is "
                                                          "read from a file";
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, code);
    // The size is checked before bytes grows to it, so an oversized file costs no memory.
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
    // errno is saved before fclose can change it. A file that shrank since its size was taken
    // gives a short read without a stream error, reported as "it ended early".
    const int failure = std::ferror(in) ? errno : 0;
    std::fclose(in);
    if (!read) error = "cannot read it: " + (failure ? std::string(std::strerror(failure)) : "it ended early");
    return read;
}

} // namespace

namespace {

// The record job's messages: the record in pieces, then "complete" once it
// is whole; "failed" (the module failed a scenario) or "error" (a library
// that cannot be used), each with a text. A patch's run adds its work's
// own (patch_work.h).
constexpr const char* kPart = "part";
constexpr const char* kComplete = "complete";
constexpr const char* kFailed = "failed";
constexpr const char* kError = "error";
// Small: each part is copied a few times on its way, outside the own count.
constexpr std::size_t kPartBytes = 64u << 10;

/// A message the caller takes before the record's own; true when taken. It
/// may set the error to print for an exit with 2.
using Extra = std::function<bool(const std::string& tag, const offline::Fields& fields, std::string& error)>;

/// Runs the job of payload in a child process; answers the exit code to
/// give, 0 with bytes the record it sent. Every message is the parent's to
/// print, a verdict into text. during, when given, is what the child said
/// it was doing last, for a crash's message.
int recordInChild(const char* command, const offline::Fields& payload, int timeout, validator::RecordBytes& bytes,
                  std::FILE* text, const Extra& extra = {}, const std::string* during = nullptr) {
    // Gathered from the messages while the child runs and weighed once it has ended; bytes is
    // filled on success alone, so a failed run leaves the caller's as it was.
    std::string record, failed, error;
    bool complete = false, tooLarge = false, malformed = false;
    const offline::ChildEnd end =
        offline::runChild(kRecordJob, payload.encode(), childLimits(timeout), [&](offline::ChildMessage&& message) -> bool {
            std::string ignored;
            const auto fields = offline::Fields::decode(message.fields, ignored);
            // extra comes first, so a patch run's "error" with a "message" field ends here, while
            // one with "text" falls through to the branches below.
            if (fields && extra && extra(message.tag, *fields, error)) return true;
            // Inside the lambda this name hides the stream parameter text, which is used again
            // after the run.
            const std::string* text = fields ? fields->getText("text") : nullptr;
            if (message.tag == kComplete) {
                complete = true;
            } else if (!text) {
                // A phase has none and is not needed here.
                malformed = malformed || !fields || message.tag != "phase";
            } else if (message.tag == kPart) {
                // The test comes before the append, so record does not grow past the bound; the
                // false answered below then asks for the child to be stopped.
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
    // An exit of 1 without a "failed" text, like an exit of 0 without "complete" or an exit of 3,
    // is not taken at its word and goes on to the messages at the end.
    if (!malformed && end.exitedWith(1) && !failed.empty()) {
        std::fprintf(text, "FAILED: %s\n", failed.c_str());
        return 1;
    }
    if (!malformed && end.exitedWith(2) && !error.empty()) {
        std::fprintf(stderr, "module-host: %s\n", error.c_str());
        return 2;
    }
    // The callback answered false, so the stop was this process's own doing and no fault of the
    // module: an exit of 2, not the verdict FAILED.
    if (tooLarge && end.stopped && !end.tampered) {
        std::fprintf(stderr, "module-host %s: the record made is larger than any golden record (%llu MB)\n", command,
                     static_cast<unsigned long long>(kMaxRecordBytes >> 20));
        return 2;
    }
    // during is read here, after the run, because extra fills the string it points to while
    // messages come in.
    const std::string when = during && !during->empty() ? "while " + *during : "while it ran the scenarios";
    std::fprintf(text, "FAILED: the module %s %s\n", offline::describeEnd(end).c_str(), when.c_str());
    return 1;
}

bool sendText(const char* tag, const std::string& text) {
    return offline::childSend(tag, offline::Fields().put("text", text).encode());
}

bool sendRecord(const validator::RecordBytes& bytes) {
    // A record of 150000 bytes goes out as parts of 65536, 65536 and 18928 bytes. An empty one
    // sends no part, just the closing message.
    for (std::size_t at = 0; at < bytes.size(); at += kPartBytes) {
        const std::size_t size = std::min(kPartBytes, bytes.size() - at);
        // The explicit size keeps NUL bytes, which a record may hold, in the string. A failed send
        // ends the loop before "complete", so a partial record is not taken for a whole one.
        if (!sendText(kPart, std::string(reinterpret_cast<const char*>(bytes.data() + at), size))) return false;
    }
    return offline::childSend(kComplete);
}

/// Every instance's description, output samples and callbacks as the patch
/// runs, bounded as a record's file is.
class PatchRecorder final : public PatchTap {
public:
    // Keeps references to both lists, so they must outlive the recorder; patchRecordJob passes
    // lists held by its options.
    PatchRecorder(const std::vector<std::string>& names, const std::vector<std::string>& libraries, double rate,
                  std::int32_t block)
        : names(names), libraries(libraries), rate(rate), block(block) {}

    void started(const std::vector<offline::HostDriver*>& instances) override {
        // Copies the pointers, not the hosts: these must live for as long as ran() is called. The
        // index ties things together: host i belongs to names[i], libraries[i] and
        // patch.instances[i], which called() and ran() rely on.
        hosts = instances;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const offline::ModuleDescription& module = hosts[i]->describe();
            validator::GoldenInstance instance;
            instance.name = names[i];
            instance.library = std::filesystem::path(libraries[i]).filename().string();
            validator::GoldenRecord& record = instance.record;
            record.name = module.name;
            record.identifier = module.identifier;
            record.credit = module.credit;
            record.pins = module.pins;
            // The pointer belongs to this process and would mean nothing in a record.
            for (auto& pin : record.pins) pin.variable = nullptr;
            validator::GoldenScenario run;
            run.name = "the patch's run";
            run.rate = static_cast<float>(rate);
            run.blockSize = block;
            for (const std::int32_t pin : module.outputs) run.outputs.push_back({pin, {}});
            record.scenarios.push_back(std::move(run));
            patch.instances.push_back(std::move(instance));
        }
    }

    void called(std::size_t instance, const offline::CallLog& log) override {
        if (instance >= patch.instances.size()) return; // before started: none
        // started() gave each instance exactly one scenario, so index 0 holds the whole run.
        validator::GoldenScenario& run = patch.instances[instance].record.scenarios[0];
        for (const auto& call : log.calls()) {
            // Past either bound a call is counted and not kept, so the record still tells how many
            // are absent. The call bound is per instance, while the size bound covers the
            // instances together.
            if (run.calls.size() < kMaxCalls && !tooLarge()) {
                run.calls.push_back(validator::goldenCall(call));
                size += kCallBytes;
            } else {
                ++run.droppedCalls;
            }
        }
        // log.lost is added to the same count, so droppedCalls covers both losses.
        run.droppedCalls += static_cast<std::uint32_t>(log.lost);
    }

    void ran(std::int32_t frames) override {
        // Once over the bound no more samples are collected; the run goes on, and patchRecordJob
        // refuses the record at its end.
        if (tooLarge()) return;
        for (std::size_t i = 0; i < hosts.size(); ++i)
            for (auto& output : patch.instances[i].record.scenarios[0].outputs) {
                // What append adds to runs is counted at 8 bytes an entry: going from 10 entries
                // to 13 adds 24 to size. A block that adds no entry costs nothing.
                const std::size_t before = output.runs.size();
                output.append(hosts[i]->buffer(output.pin), static_cast<std::size_t>(frames));
                size += (output.runs.size() - before) * 8;
            }
        samples += static_cast<std::uint64_t>(frames);
    }

    // A size of exactly 268435456 still passes, as it does in readFile and recordInChild.
    bool tooLarge() const { return size > kMaxRecordBytes; }

    validator::GoldenPatch patch;
    std::uint64_t samples = 0;

private:
    // What a call takes in the file, at most: a number and its kind.
    static constexpr std::size_t kCallBytes = 25;
    // 1048576 calls an instance, which at 25 bytes each come to 25 MB.
    static constexpr std::size_t kMaxCalls = 1u << 20;
    const std::vector<std::string>& names;
    const std::vector<std::string>& libraries;
    double rate;
    std::int32_t block;
    std::vector<offline::HostDriver*> hosts;
    // Running estimate of the encoded size, for calls and output entries; descriptions are not
    // counted.
    std::size_t size = 0;
};

/// The patch's work sends through the child's report.
class RecordResults final : public Results {
public:
    void send(const std::string& tag, const offline::Fields& fields) override {
        // After the first failed send the || skips further ones. send() has no result to give, so
        // patchRecordJob looks at broken when the work is done.
        broken = broken || !offline::childSend(tag, fields.encode());
    }
    bool broken = false;
};

int patchRecordJob(const offline::Fields& options) {
    const auto* names = options.getList("names");
    const auto* libraries = options.getList("libraries");
    const auto* rate = options.getDouble("rate");
    const auto* block = options.getInt("block");
    const auto* total = options.getUnsigned("total");
    const auto* keep = options.getBool("keep-calling");
    // The lists must be of equal length because PatchRecorder indexes both with one number. The
    // bound on total keeps the sample count within the 32 bits it is stored in below.
    if (!names || !libraries || names->size() != libraries->size() || !rate || !block || !total || !keep ||
        *total > validator::kMaxGoldenSamples) {
        sendText(kError, "the record child got options it cannot read");
        return 2;
    }
    PatchRecorder recorder(*names, *libraries, *rate, static_cast<std::int32_t>(*block));
    RecordResults results;
    // The work gets the options whole and reports to two places: messages go to the parent through
    // results, samples and callbacks to recorder.
    const int code = runPatchWork(options, results, recorder);
    // Tested before the work's own code: with a broken channel the parent may lack the message
    // that explains it. 3 is matched by no exit code in recordInChild, which then describes the
    // child's end.
    if (results.broken) return 3;
    if (code == 1) return sendText(kFailed, "the patch's run failed (said above)") ? 1 : 3;
    if (code != 0) return code;
    if (recorder.tooLarge()) {
        sendText(kError, "the record made is larger than any golden record (" + std::to_string(kMaxRecordBytes >> 20) +
                             " MB)");
        return 2;
    }
    // The run's own fields are filled in last, since the sample count is known just then. setup is
    // left to the parent, which read the patch file.
    validator::GoldenPatch& patch = recorder.patch;
    patch.rate = *rate;
    patch.block = static_cast<std::int32_t>(*block);
    patch.samples = static_cast<std::uint32_t>(recorder.samples);
    patch.keepCalling = *keep;
    return sendRecord(validator::encodeGoldenPatch(patch)) ? 0 : 3;
}

/// The child's side: the module in this process, the record sent to the parent.
int recordJob(const std::vector<std::string>& args) {
    std::string error;
    const auto options = offline::Fields::decode(args, error);
    // Options that could not be decoded leave patch null, and the pointers below too, so they end
    // in the same error message as missing ones.
    if (const bool* patch = options ? options->getBool("patch") : nullptr; patch && *patch)
        return patchRecordJob(*options);
    const std::string* library = options ? options->getText("library") : nullptr;
    const std::uint64_t* level = options ? options->getUnsigned("level") : nullptr;
    const std::uint64_t* seed = options ? options->getUnsigned("seed") : nullptr;
    if (!library || !level || *level > validator::kMaxLevel || !seed) {
        sendText(kError, "the record child got options it cannot read");
        return 2;
    }
    const auto loaded = loadModuleLibrary(*library, error);
    // main, its record and the texts of the description, checked as info and
    // render check them, before the scenarios trust them.
    bool checked = false;
    // error holds the reason from whichever of the two steps failed. The instance is closed at
    // once, as recordModule starts from the library's entry point and not from it.
    if (loaded) {
        if (const auto instance = createInstance(*loaded, error)) {
            instance->close();
            checked = true;
        }
    }
    if (!checked) {
        sendText(kError, error);
        return 2;
    }
    // A failed scenario shows in error, not in the returned record, so error has to be looked at
    // before the record is encoded.
    const validator::GoldenRecord record =
        validator::recordModule(loaded->mainEntry(), static_cast<std::uint32_t>(*level), *seed, error);
    if (!error.empty()) {
        sendText(kFailed, error);
        return 1;
    }
    return sendRecord(validator::encodeGolden(record)) ? 0 : 3;
}

// What readArguments gathers for both commands. moduleOnly and patchOnly keep the names as given,
// so that a refusal can quote the first option that does not fit.
struct Arguments {
    std::vector<std::string> positional;
    unsigned long long level = validator::kDefaultLevel, seed = 1;
    int timeout = kDefaultTimeout;
    validator::GoldenCompareOptions compare;
    bool patch = false;
    RunOptions run; ///< record --patch: the run's length, rate, block and keep-calling
    std::vector<std::string> moduleOnly, patchOnly; ///< options given that need no --patch, or --patch
};

/// The options both commands share, then LIBRARY FILE (PATCH FILE with
/// --patch); record takes --level and --seed, or with --patch the run's.
/// Answers -1 to go on, else the exit code.
int readArguments(const char* command, const std::vector<std::string>& args, bool record, Arguments& a) {
    ArgReader reader(args);
    std::string value, error;
    while (reader.next()) {
        if (!reader.isOption()) {
            // -h has one dash, so ArgReader treats it as positional and it is caught here. The
            // comma prints the usage and answers 0, which the callers return as the exit code.
            if (reader.positional() == "-h") return (record ? recordUsage : compareUsage)(stdout), 0;
            a.positional.push_back(reader.positional());
            continue;
        }
        const std::string& name = reader.name();
        if (name == "help") return (record ? recordUsage : compareUsage)(stdout), 0;
        // A flag of the other command is not matched here, so valueOf refuses it below as unknown:
        // compare --keep-calling, for one.
        const bool flag = name == "patch" || (!record && name == "outputs-only") || (record && name == "keep-calling");
        if (flag) {
            if (!reader.noValue(error)) return optionError(command, error);
            if (name == "patch") a.patch = true;
            else if (name == "outputs-only") a.compare.outputsOnly = true;
            else a.run.keepCalling = true, a.patchOnly.push_back(name);
            continue;
        }
        // The lists differ by command, so the branches below need not ask which one runs:
        // "tolerance" comes from compare alone, "level" from record alone.
        if (record ? !reader.valueOf({"level", "seed", "timeout", "samples", "duration", "rate", "block"}, value, error)
                   : !reader.valueOf({"timeout", "tolerance"}, value, error))
            return optionError(command, error);
        if (name == "timeout") {
            if (!parseTimeout(value, a.timeout, error)) return optionError(command, error);
        } else if (name == "tolerance") {
            double tolerance = 0.0;
            if (const auto fault = numberFault(value); !fault.empty())
                return optionError(command, "--tolerance '" + offline::printableText(value) + "' " + fault);
            parseDouble(value, tolerance);
            if (tolerance < 0.0) return optionError(command, "--tolerance '" + offline::printableText(value) + "' is below 0");
            a.compare.tolerance = tolerance;
        } else if (name == "level") {
            if (const auto fault = integerFault(value, validator::kMinLevel, validator::kMaxLevel); !fault.empty())
                return optionError(command, "--level '" + offline::printableText(value) + "' " + fault);
            // integerFault has checked the text and the range, so stoull cannot throw here.
            a.level = std::stoull(value);
            a.moduleOnly.push_back(name);
        } else if (name == "seed") {
            std::uint64_t number = 0;
            // integerFault is given the range parseUint64 accepts, so it has a text whenever the
            // parse fails: -1 "is not from 0 to 9223372036854775807".
            if (!parseUint64(value, number))
                return optionError(command, "--seed '" + offline::printableText(value) + "' " + integerFault(value, 0, INT64_MAX));
            a.seed = number;
            a.moduleOnly.push_back(name);
        } else {
            if (!readRunValue(name, value, a.run, error, validator::kMaxGoldenSamples))
                return optionError(command, error);
            a.patchOnly.push_back(name);
        }
    }
    // Checked after the loop, so the order on the line does not matter: --level 3 --patch and
    // --patch --level 3 are refused alike.
    if (a.patch && !a.moduleOnly.empty())
        return optionError(command, "--" + a.moduleOnly[0] + " sets a module's scenarios, not a patch's run");
    if (!a.patch && !a.patchOnly.empty()) return optionError(command, "--" + a.patchOnly[0] + " needs --patch");
    if (a.run.duration && a.run.samples) return optionError(command, "give --duration or --samples, not both");
    const char* form = a.patch ? " --patch takes PATCH FILE, " : " takes LIBRARY FILE, ";
    if (a.positional.size() != 2)
        return optionError(command, std::string(command) + form + (a.positional.size() < 2 ? "not less" : "not more"));
    // Not an exit code, so the callers' test for code >= 0 lets them go on.
    return -1;
}

/// A patch run's messages besides the record's: a refused statement named
/// by its line, the work's notes and errors.
Extra patchMessages(const PatchFile& patch, std::string& during) {
    // Holds patch and during by reference: both must live until recordInChild returns, as the
    // callers' locals do.
    return [&patch, &during](const std::string& tag, const offline::Fields& fields, std::string& error) {
        if (tag == "phase") {
            if (const auto* what = fields.getText("what")) during = *what;
            return true;
        }
        if (tag == "refused") {
            // index comes from the child, so its range is checked before it picks a statement. If
            // it does not fit, error is not set here, and without an error text recordInChild does
            // not accept an exit of 2.
            const std::int64_t* index = fields.getInt("index");
            const std::string* reason = fields.getText("reason");
            if (index && reason && *index >= 0 && static_cast<std::size_t>(*index) < patch.statements.size())
                error = patch.statements[static_cast<std::size_t>(*index)].where + *reason;
            return true;
        }
        if (tag == "note") {
            if (const auto* line = fields.getText("line")) std::fputs(line->c_str(), stderr);
            return true;
        }
        if (tag == "error") {
            // The work's own error: a message, not the record's text.
            const auto* message = fields.getText("message");
            if (message) error = *message;
            // False without a "message" field hands the record job's own "error", which has
            // "text", back to recordInChild.
            return message != nullptr;
        }
        // A summary is taken and dropped; passed on without a "text" field it would mark the
        // child's messages as malformed.
        return tag == "summary";
    };
}

/// The patch file and the inputs it names, read here; the libraries
/// checked against the outputs.
bool readPatch(const char* command, const std::string& file, std::uint64_t total, const std::string& output,
               PatchFile& patch, OutputSet* outputs) {
    std::string error;
    if (!readPatchFile(file, total, patch, error)) {
        std::fprintf(stderr, "module-host %s: %s\n", command, error.c_str());
        return false;
    }
    if (!outputs) return true;
    // The output and the inputs are registered first, so that check() can weigh each library
    // against them.
    outputs->add("FILE", output);
    outputs->addInput("the patch file", file);
    for (const auto& statement : patch.statements)
        if (statement.kind == PatchStatement::Kind::Input) outputs->addInput(statement.where + "input", statement.value);
    for (const auto& module : patch.modules)
        if (!outputs->check(module.library, error)) {
            optionError(command, error);
            return false;
        }
    return true;
}

/// Writes bytes, checked, to file through outputs; false after a message.
bool writeRecord(const char* command, OutputSet& outputs, const std::string& file, const validator::RecordBytes& bytes) {
    std::string error;
    // Written here, from what the child sent and was checked.
    const std::string partial = outputs.pathFor(file);
    std::FILE* out = offline::openForWriting(partial, true);
    bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // errno is read straight after the failed open or write, before fclose can overwrite it.
    int reason = written ? 0 : errno;
    // Buffered data may reach the disk just at fclose, so a full disk can first show here. The
    // stream is closed even after a failed write, whose reason is then kept.
    if (out && std::fclose(out) != 0 && written) written = false, reason = errno;
    if (!written) {
        outputs.discard();
        std::fprintf(stderr, "module-host %s: cannot write %s: %s\n", command, file.c_str(),
                     systemReason(reason ? reason : EIO).c_str());
        return false;
    }
    if (!outputs.commit(error)) {
        std::fprintf(stderr, "module-host %s: %s\n", command, error.c_str());
        return false;
    }
    return true;
}

int recordPatch(const Arguments& a) {
    const std::string& file = a.positional[0];
    const std::string& output = a.positional[1];
    // --samples counts as given; else the duration, 1 second by default, times the rate is
    // rounded: 0.5 s at 44100 Hz is 22050 samples.
    const std::uint64_t total =
        a.run.samples ? *a.run.samples
                      : static_cast<std::uint64_t>(std::llround(a.run.duration.value_or(1.0) * a.run.rate));
    // The product of duration and rate is checked here, since neither alone tells the length;
    // 0.00001 s at 44100 Hz would round to 0.
    if (total == 0 || total > validator::kMaxGoldenSamples)
        return optionError("record", "a patch's record lasts from 1 to " + std::to_string(validator::kMaxGoldenSamples) +
                                         " samples");
    PatchFile patch;
    OutputSet outputs;
    if (!readPatch("record", file, total, output, patch, &outputs)) return 2;
    std::string error;
    // Made before the run, so a target that cannot be created is reported without waiting for the
    // module.
    if (!outputs.create(uniqueToken(), error)) {
        std::fprintf(stderr, "module-host record: %s\n", error.c_str());
        return 2;
    }
    std::FILE* text = outputs.writesToStandardOutput() ? stderr : stdout;
    offline::Fields payload = patchRunPayload(patch, a.run.rate, a.run.block, total, a.run.keepCalling);
    // Makes recordJob branch to patchRecordJob; without it the child would look for a library and
    // refuse.
    payload.put("patch", true);
    std::string during;
    validator::RecordBytes bytes;
    const int result = recordInChild("record", payload, a.timeout, bytes, text, patchMessages(patch, during), &during);
    validator::GoldenPatch record;
    // Decoding is tried just for a result of 0, so below result == 0 means that it failed, with
    // its reason in error. That gives 2; other results pass on.
    if (result != 0 || !validator::decodeGoldenPatch(bytes, record, error)) {
        outputs.discard();
        if (result == 0) std::fprintf(stderr, "module-host record: the record made is unreadable: %s\n", error.c_str());
        return result == 0 ? 2 : result;
    }
    // The child does not set the setup, so it is added here and the record encoded anew; the size
    // printed below is that of the new bytes.
    record.setup = patchSetup(patch);
    bytes = validator::encodeGoldenPatch(record);
    if (!writeRecord("record", outputs, output, bytes)) return 1;
    std::fprintf(text, "recorded %zu instances, %u samples each, to %s: %zu bytes\n", record.instances.size(),
                 record.samples, output.c_str(), bytes.size());
    return 0;
}

int comparePatch(const Arguments& a) {
    const std::string& file = a.positional[0];
    const std::string& golden = a.positional[1];
    std::string error;
    validator::RecordBytes bytes;
    validator::GoldenPatch recorded;
    if (!readFile(golden, bytes, error) || !validator::decodeGoldenPatch(bytes, recorded, error)) {
        std::fprintf(stderr, "module-host compare: %s: %s\n", golden.c_str(), error.c_str());
        return 2;
    }
    // As --rate takes it: a float above 0 Hz, at most 10 MHz.
    const bool rate = static_cast<float>(recorded.rate) > 0.0f && recorded.rate <= 1e7 &&
                      static_cast<double>(static_cast<float>(recorded.rate)) == recorded.rate;
    // These values drive the replay, so they are checked before a child is started. A rate that a
    // float cannot hold exactly, such as 44100.1, counts as corrupt, since parseSampleRate stores
    // the float's value.
    if (recorded.samples == 0 || recorded.block < 1 || recorded.block > kMaxBlock || !rate) {
        std::fprintf(stderr, "module-host compare: %s: corrupt: a run of %u samples, block %d, rate %g\n",
                     golden.c_str(), recorded.samples, recorded.block, recorded.rate);
        return 2;
    }
    PatchFile patch;
    // The recorded length takes the place of --samples. With null outputs, readPatch registers no
    // target and checks no library against one.
    if (!readPatch("compare", file, recorded.samples, golden, patch, nullptr)) return 2;
    offline::Fields payload =
        patchRunPayload(patch, recorded.rate, recorded.block, recorded.samples, recorded.keepCalling);
    payload.put("patch", true);
    std::string during;
    validator::RecordBytes replayedBytes;
    const int result =
        recordInChild("compare", payload, a.timeout, replayedBytes, stdout, patchMessages(patch, during), &during);
    if (result != 0) return result;
    validator::GoldenPatch replayed;
    if (!validator::decodeGoldenPatch(replayedBytes, replayed, error)) {
        std::fprintf(stderr, "module-host compare: the replay's record is unreadable: %s\n", error.c_str());
        return 2;
    }
    // Set as recordPatch sets it, or the replay would lack a part the golden record has.
    replayed.setup = patchSetup(patch);
    const validator::PatchComparison comparison = validator::comparePatches(recorded, replayed, a.compare);
    std::fputs(validator::reportPatchComparison(comparison, recorded, replayed).c_str(), stdout);
    return comparison.verdict == validator::GoldenComparison::Verdict::Different ? 1 : 0;
}

} // namespace

const offline::ChildJob kRecordJob{"record", recordJob};

int runRecord(const std::vector<std::string>& args) {
    Arguments a;
    if (const int code = readArguments("record", args, true, a); code >= 0) return code;
    if (a.patch) return recordPatch(a);
    const std::string& library = a.positional[0];
    const std::string& file = a.positional[1];
    std::string error;
    // Tested before OutputSet creates a file, so a wrong path leaves nothing behind.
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
    validator::RecordBytes bytes;
    // The record on standard output: this command's own text on stderr.
    std::FILE* text = outputs.writesToStandardOutput() ? stderr : stdout;
    offline::Fields payload;
    payload.put("library", library).putUnsigned("level", a.level).putUnsigned("seed", a.seed);
    // Without an extra handler and a during string, a phase message is ignored and a crash is said
    // to have come "while it ran the scenarios".
    const int result = recordInChild("record", payload, a.timeout, bytes, text);
    validator::GoldenRecord record;
    // The child's bytes must decode here before they can reach FILE; the decoded record serves the
    // closing line, and the bytes are written as they came.
    if (result != 0 || !validator::decodeGolden(bytes, record, error)) {
        outputs.discard();
        if (result == 0) std::fprintf(stderr, "module-host record: the record made is unreadable: %s\n", error.c_str());
        return result == 0 ? 2 : result;
    }
    if (!writeRecord("record", outputs, file, bytes)) return 1;
    std::fprintf(text, "recorded %zu scenarios (level %llu, seed %llu) to %s: %zu bytes\n", record.scenarios.size(),
                 a.level, a.seed, file.c_str(), bytes.size());
    return 0;
}

int runCompare(const std::vector<std::string>& args) {
    Arguments a;
    if (const int code = readArguments("compare", args, false, a); code >= 0) return code;
    if (a.patch) return comparePatch(a);
    const std::string& library = a.positional[0];
    const std::string& file = a.positional[1];
    std::string error;
    validator::RecordBytes bytes;
    validator::GoldenRecord recorded;
    // The golden file is read and decoded before the library is looked at, so a bad FILE exits
    // with 2 without running the module.
    if (!readFile(file, bytes, error) || !validator::decodeGolden(bytes, recorded, error)) {
        std::fprintf(stderr, "module-host compare: %s: %s\n", offline::printablePath(file).c_str(), error.c_str());
        return 2;
    }
    // recordJob checks just the upper bound of the level, so one below kMinLevel has to be caught
    // here.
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
    validator::RecordBytes replayedBytes;
    offline::Fields payload;
    // Level and seed come from the golden record, not from options, so that the child repeats the
    // recorded scenarios.
    payload.put("library", library).putUnsigned("level", recorded.level).putUnsigned("seed", recorded.seed);
    const int result = recordInChild("compare", payload, a.timeout, replayedBytes, stdout);
    if (result != 0) return result;
    validator::GoldenRecord replayed;
    if (!validator::decodeGolden(replayedBytes, replayed, error)) {
        std::fprintf(stderr, "module-host compare: the replay's record is unreadable: %s\n", error.c_str());
        return 2;
    }
    const validator::GoldenComparison comparison = validator::compareGolden(recorded, replayed, a.compare);
    std::fputs(validator::reportComparison(comparison, recorded, replayed).c_str(), stdout);
    // Verdicts other than Different, a match within tolerance among them, give 0.
    return comparison.verdict == validator::GoldenComparison::Verdict::Different ? 1 : 0;
}

} // namespace app
