// module-host render: runs a module over a stretch of samples and writes
// what its pins carried.
#include "audio_file.h"
#include "input_file.h"
#include "cli.h"
#include "command.h"
#include "schedule.h"
#include "trace.h"
#include "work_pieces.h"

#include "inputs.h"
#include "isolation.h"
#include "module_aliases.h"
#include "module_session.h"
#include "output_files.h"
#include "run_options.h"
#include "section.h"

#include "host/host_driver.h"
#include "host/patch_scheduler.h"
#include "host/printable_text.h"
#include "host/stretch_audit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

namespace app {

namespace {

// The text of --help; the alias lines come from the alias table.
std::string helpText() {
    std::string text =
        "usage: module-host render LIBRARY [OPTIONS]\n"
        "\n"
        "Runs the module in the offline host, in a child process, and writes its\n"
        "streams.\n"
        "\n"
        "  --rate HZ              sample rate (44100)\n"
        "  --block N              samples per process call (64; at most the run)\n"
        "  --duration SECONDS     length of the run (1 second)\n"
        "  --samples N            length of the run in samples\n"
        "  --set PIN=VALUE        a stream input or list pin (repeatable; the later\n"
        "                         one for a pin wins). PIN a pin's exact name, else\n"
        "                         its index. A stream input takes a level, a sample\n"
        "                         value (0.5) or volts (5V), or START:END, a linear\n"
        "                         ramp over the run; a list pin a choice (its exact\n"
        "                         text) or its index\n"
        "  --input PIN=FILE       a stream input's samples from FILE: text with one\n"
        "                         value a line, a sample value (0.5) or volts (5V),\n"
        "                         or the first channel of a WAV file; after its last\n"
        "                         value the input holds it (repeatable, one a pin)\n"
        "  --raw                  list values beyond the choices and events for pins\n"
        "                         beyond the description are sent, not refused\n";
    // The alias lines go between the two halves of the text, so a new alias shows up here without
    // an edit. 25 is the column at which the descriptions of the options around them start.
    for (const auto& alias : aliasOptions()) text += aliasHelpLine(alias, false, 25);
    text +=
        "  --event TIME:PIN:STATUS:VALUE\n"
        "                         a pin event (repeatable); PIN a name or an index,\n"
        "                         STATUS static, one-off, streaming or a number,\n"
        "                         VALUE a number or a choice of a list pin\n"
        "  --events FILE          pin events, one \"TIME PIN STATUS VALUE\" a line;\n"
        "                         # where a field starts begins a comment, quotes\n"
        "                         group blanks\n"
        "  --csv FILE             the input streams as sent and the outputs, a row\n"
        "                         per sample (- for stdout)\n"
        "  --outputs PIN,...      the outputs in the CSV (all by default)\n"
        "  --audio FILE.wav       a test signal through the section that --section\n"
        "                         names (32-bit float WAV)\n"
        "  --section B0,B1,B2,A1,A2\n"
        "                         five distinct stream outputs holding a biquad's\n"
        "                         coefficients (Anal_LP_Coeff: a0,a1,a2,b1,b2)\n"
        "  --signal saw|noise     the test signal (saw), peak 0.5\n"
        "  --signal-hz F          the saw's frequency (110)\n"
        "  --trace                the host's side of the run on stderr\n"
        "  --trace-file FILE      the same into FILE\n"
        "  --timeout S            time limit of the run in seconds (600)\n"
        "  --keep-calling         call the module on after it asked to sleep\n"
        "\n"
        "Before the first block the host sends, at sample 0, the status of each\n"
        "stream input (streaming for a ramp or a file, else static) and the choice\n"
        "of each list pin (the one given, else the pin's default); a file's input\n"
        "turns static at the sample after its last value. Inputs without an\n"
        "option carry their pin's default, read as volts. Pin events are handed\n"
        "over through OPC_ADD_EVENT just before the block that holds their time;\n"
        "events after the end of the run are not sent. A module that asks to sleep\n"
        "is not called again until an event is handed to it; its outputs hold\n"
        "their last sample, and OPC_RESYNC_CLOCK comes before its next block.\n"
        "Files are written only when the run completes.\n";
    return text;
}

enum class Signal { Saw, Noise };

/// --input PIN=FILE, and the file's samples once the parent has read it.
struct InputFileOption {
    // Only the parent fills in path. The child gets the pin and the samples, and leaves path
    // empty.
    std::string pin, path;
    std::vector<float> samples; ///< no more than the run takes
    // Kept apart from samples.size(), which is cut at the run's length: the child compares this
    // count with the total to tell whether the file ends inside the run.
    std::uint64_t count = 0;    ///< all the file holds
};

/// --event TEXT, or --events FILE and the file's lines once read.
struct EventSource {
    bool isFile = false;
    // For --event the specification as typed; for --events the file's path, which stays empty in
    // the child.
    std::string text;
    std::vector<EventLine> lines;
};

// Used on both sides: parseOptions fills it from the command line in the parent, decodeOptions
// from the payload in the child. Some fields therefore mean less in the child, where paths are
// blank.
struct Options : RunOptions {
    std::string library;
    std::vector<InputSetting> settings;
    std::vector<InputFileOption> inputFiles;
    bool raw = false;
    std::vector<EventSource> eventSources; ///< in command-line order
    // The WAV file's path in the parent. In the child an empty string stands for "wanted", so test
    // has_value() there, not the text.
    std::optional<std::string> audio;
    // An absent outputs means every stream output, which differs from a list that was given.
    std::optional<std::vector<std::string>> outputs, section;
    Signal signal = Signal::Saw;
    double signalHz = 110;
};

// Returns true with help set as soon as --help is met, before the checks at the end, so the caller
// has to look at help before it uses the options. Refusals use the comma operator: error is
// assigned and false is what gets returned.
bool parseOptions(const std::vector<std::string>& args, Options& options, bool& help,
                  std::string& error) {
    ArgReader reader(args);
    std::string value;
    while (reader.next()) {
        if (!reader.isOption()) {
            if (!reader.library(options.library, error)) return false;
            continue;
        }
        const std::string& name = reader.name();
        if (name == "help") {
            help = true;
            return true;
        }
        // The options shared through RunOptions get the first look, and taken says whether one of
        // them matched. Only then come this command's flag, the aliases and the options with a
        // value.
        bool taken = false;
        if (!readRunOption(reader, options, taken, error)) return false;
        if (taken) continue;
        if (name == "raw") {
            if (!reader.noValue(error)) return false;
            options.raw = true;
            continue;
        }
        // An alias becomes an ordinary setting for the pin it stands for. The option's own
        // spelling goes along so that a later message, such as a clash with --input, can name what
        // the user typed.
        if (const auto* alias = findAlias(name)) {
            if (!reader.value(value, error)) return false;
            options.settings.push_back({"--" + name, alias->pin, value, true});
            continue;
        }
        // This list and the chain of branches below hold the same nine names; an option added to
        // one has to be added to the other.
        if (!reader.valueOf({"set", "input", "event", "events", "outputs", "audio", "section", "signal", "signal-hz"},
                            value, error))
            return false;
        if (name == "set") {
            InputSetting setting;
            if (!parseSetting(value, setting, error)) return false;
            options.settings.push_back(setting);
        } else if (name == "input") {
            // Splits at the first '=', so the path may hold more of them: "in=a=b.txt" gives the
            // pin "in" and the path "a=b.txt". An empty path is refused here, while the pin's name
            // can only be judged in the child, against the module.
            const auto equals = value.find('=');
            if (equals == std::string::npos || equals + 1 == value.size())
                return error = "--input '" + offline::printableText(value) + "' is not PIN=FILE", false;
            options.inputFiles.push_back({value.substr(0, equals), value.substr(equals + 1), {}, 0});
        } else if (name == "event") {
            // Stored as text, since reading it needs the module's pins and list choices, which
            // only the child has. A mistake in an event is therefore reported after the module is
            // loaded.
            options.eventSources.push_back({false, value, {}});
        } else if (name == "events") {
            options.eventSources.push_back({true, value, {}});
        } else if (name == "outputs") {
            options.outputs = split(value, ',');
        } else if (name == "audio") {
            options.audio = value;
        } else if (name == "section") {
            if (!parseSectionOption(value, options.section, error)) return false;
        } else if (name == "signal") {
            if (value == "saw") options.signal = Signal::Saw;
            else if (value == "noise") options.signal = Signal::Noise;
            else return error = "--signal '" + offline::printableText(value) + "' is neither saw nor noise", false;
        } else if (name == "signal-hz") {
            // Two steps, for two messages: text that numberFault objects to gets its reason, and a
            // number that is zero or negative gets the range. There is no upper limit here;
            // TestSignal wraps its phase for a frequency above the sample rate too.
            if (const auto fault = numberFault(value); !fault.empty())
                return error = "--signal-hz '" + offline::printableText(value) + "' " + fault + " (Hz)", false;
            if (!parseDouble(value, options.signalHz) || options.signalHz <= 0)
                return error = "--signal-hz '" + value + "' is not above 0 Hz", false;
        } else {
            return error = "unknown option --" + offline::printableText(name), false;
        }
    }
    // Checked after the loop because LIBRARY may stand anywhere among the options.
    if (options.library.empty()) return error = "render needs a LIBRARY", false;
    return checkRunOptions(options, error);
}

/// The test signal for --audio, peak 0.5.
class TestSignal {
public:
    // step is the share of a cycle that one sample covers: 110 Hz at 44100 Hz gives about 0.0025.
    TestSignal(Signal kind, double hz, double rate) : kind(kind), step(hz / rate) {}
    float next() {
        if (kind == Signal::Noise) {
            // xorshift32: the same noise on every run and build.
            state ^= state << 13;
            // The shifts map a nonzero state to a nonzero one, so the noise cannot get stuck at
            // zero as long as the starting state is not zero. Dividing by the largest 32-bit value
            // and taking off 0.5 gives samples above -0.5 and up to 0.5.
            state ^= state >> 17;
            state ^= state << 5;
            return static_cast<float>(static_cast<double>(state) / 4294967295.0 - 0.5);
        }
        // phase stays in [0, 1), so the saw runs from -0.5 to just below 0.5. With a step of 0.25
        // the samples are 0, 0.25, -0.5, -0.25 and then 0 again.
        const float sample = static_cast<float>(phase - 0.5);
        phase += step;
        // Takes off all whole cycles, not just one, so that a step above 1 still leaves the phase
        // below 1: 2.75 becomes 0.75.
        phase -= std::floor(phase);
        return sample;
    }

private:
    Signal kind;
    double step;
    // Starting in the middle of the cycle makes the saw's first sample 0.
    double phase = 0.5;
    std::uint32_t state = 0x9E3779B9u;
};

// One stream input during the run. When file is set its samples are used and level is ignored.
struct Input {
    std::int32_t pin;
    Level level;
    // Points into the options' own list, so the options must outlive this and their inputFiles
    // must not change during the run.
    const std::vector<float>* file = nullptr; ///< --input's samples, the last one held
    std::vector<float> sent;                  ///< this block's samples as the host sent them
};

// The work's messages besides every work's own: pieces of the CSV, of the
// trace and of the audio's samples, each as they are made; and an --input
// or an events file's line that the module's pins refuse, by its index, for
// the parent to name with its file.
constexpr const char* kInputError = "input-error";
constexpr const char* kEventError = "event-error";
constexpr const char* kCsv = "csv";
constexpr const char* kTrace = "trace";
constexpr const char* kAudio = "audio";

/// What the child needs of the options: no path of any file but the
/// library's, the files' contents instead (their lines' places too stay
/// with the parent).
offline::Fields encodeOptions(const Options& options) {
    // Lists that belong together are parallel, one entry an item, and decodeOptions refuses them
    // when their lengths differ. The names of the fields must match those it asks for.
    offline::Fields fields;
    fields.put("library", options.library);
    putRunOptions(fields, options);
    fields.put("raw", options.raw);
    // The audio path is reduced to a yes or no. The signal's kind travels as one bool, which is
    // enough for two kinds; a third would need another field on both sides.
    fields.put("audio", options.audio.has_value()).put("noise", options.signal == Signal::Noise).put("signal-hz", options.signalHz);
    putSettings(fields, options.settings);
    std::vector<std::string> inputPin, inputCount, inputSamples;
    for (const auto& input : options.inputFiles) {
        inputPin.push_back(input.pin);
        // The count goes as text because the list holds strings; decodeOptions parses it back into
        // 64 bits.
        inputCount.push_back(std::to_string(input.count));
        inputSamples.push_back(floatBytes(input.samples));
    }
    fields.put("input-pin", inputPin).put("input-count", inputCount).put("input-samples", inputSamples);
    // One entry an event in each of the five lists. An --event fills option and leaves the other
    // four empty; a file's line does the reverse. With one --event and then one line at time 10,
    // option is {TEXT, ""} and time is {"", "10"}.
    std::vector<std::string> option, time, pin, status, value;
    for (const auto& source : options.eventSources) {
        if (!source.isFile) {
            option.push_back(source.text);
            // The empty entries keep the four lists as long as option; without them later lines
            // would pair up with the wrong event.
            for (auto* list : {&time, &pin, &status, &value}) list->emplace_back();
            continue;
        }
        for (const auto& line : source.lines) {
            option.emplace_back();
            time.push_back(line.time);
            pin.push_back(line.pin);
            status.push_back(line.status);
            value.push_back(line.value);
        }
    }
    fields.put("event-option", option).put("event-time", time).put("event-pin", pin);
    fields.put("event-status", status).put("event-value", value);
    // Left out altogether when not given, so that the child's optional stays empty too and work()
    // picks the default.
    if (options.outputs) fields.put("outputs", *options.outputs);
    if (options.section) fields.put("section", *options.section);
    return fields;
}

// The reverse of encodeOptions. False means that a field is absent, of another type or of a length
// that does not match; options may then be partly filled and must not be used.
bool decodeOptions(const offline::Fields& fields, Options& options) {
    const auto* library = fields.getText("library");
    const auto* raw = fields.getBool("raw");
    const auto* audio = fields.getBool("audio");
    const auto* noise = fields.getBool("noise");
    const auto* hz = fields.getDouble("signal-hz");
    if (!library || !raw || !audio || !noise || !hz || !takeRunOptions(fields, options)) return false;
    options.library = *library;
    options.raw = *raw;
    // Only whether it is wanted: the parent writes it.
    if (*audio) options.audio = "";
    options.signal = *noise ? Signal::Noise : Signal::Saw;
    options.signalHz = *hz;
    if (!takeSettings(fields, options.settings)) return false;
    const auto* inputPin = fields.getList("input-pin");
    const auto* inputCount = fields.getList("input-count");
    const auto* inputSamples = fields.getList("input-samples");
    // The lengths are compared before the loop below, which indexes all three lists with one
    // counter.
    if (!inputPin || !inputCount || !inputSamples || inputCount->size() != inputPin->size() ||
        inputSamples->size() != inputPin->size())
        return false;
    for (std::size_t i = 0; i < inputPin->size(); ++i) {
        InputFileOption input{(*inputPin)[i], "", bytesFloats((*inputSamples)[i]), 0};
        // A file without samples is refused, because the run holds the last sample through size()
        // - 1, which would wrap round for an empty list.
        if (!parseUint64((*inputCount)[i], input.count) || input.samples.empty()) return false;
        options.inputFiles.push_back(std::move(input));
    }
    const auto* option = fields.getList("event-option");
    std::vector<const std::vector<std::string>*> parts;
    for (const char* name : {"event-time", "event-pin", "event-status", "event-value"})
        parts.push_back(fields.getList(name));
    if (!option) return false;
    for (const auto* part : parts)
        if (!part || part->size() != option->size()) return false;
    for (std::size_t i = 0; i < option->size(); ++i) {
        // A text that is not empty marks an --event; an empty one marks a line of an events file,
        // whose fields are in the other lists.
        if (!(*option)[i].empty()) {
            options.eventSources.push_back({false, (*option)[i], {}});
            continue;
        }
        // Neighbouring files' lines end up in one source here: files of 3 and 2 lines become one
        // of 5. That does no harm, since a refused line is reported by its place among all events,
        // which the merging leaves as it was, and the parent looks it up in its own sources.
        if (options.eventSources.empty() || !options.eventSources.back().isFile)
            options.eventSources.push_back({true, "", {}});
        options.eventSources.back().lines.push_back({"", (*parts[0])[i], (*parts[1])[i], (*parts[2])[i], (*parts[3])[i]});
    }
    if (const auto* outputs = fields.getList("outputs")) options.outputs = *outputs;
    if (const auto* section = fields.getList("section")) options.section = *section;
    return true;
}

int work(const Options& options, Results& results);

// Where the child's part starts. A payload that cannot be decoded is reported before any module is
// loaded.
int workFromPayload(const offline::Fields& payload, Results& results) {
    Options options;
    if (!decodeOptions(payload, options)) return results.usageError("render's work got options it cannot read");
    return work(options, results);
}

} // namespace

const CommandWork kRenderWork{"render", workFromPayload};

// The parent's part: it parses, checks the paths, reads every input file and then leaves the run
// to runWork, with three callbacks that open the outputs, take the child's messages and close the
// outputs.
int runRender(const std::vector<std::string>& args) {
    Options options;
    bool help = false;
    std::string error;
    if (!parseOptions(args, options, help, error)) return optionError("render", error);
    if (help) {
        std::fputs(helpText().c_str(), stdout);
        return 0;
    }
    if (options.audio && !AudioFile::available())
        return optionError("render", "--audio: this build has no audio output");
    // Has to come before the input files are read, since options.total limits how many samples are
    // kept from each.
    if (!setRunLength(options, error)) return optionError("render", error);
    if (!checkLibraryFile(options.library, error)) return usageError(error);
    // Outputs and inputs are all registered before the one check, so that it sees them together
    // with the library's path.
    OutputSet files;
    if (options.csv) files.add("--csv", *options.csv);
    if (options.traceFile) files.add("--trace-file", *options.traceFile);
    if (options.audio) files.add("--audio", *options.audio);
    for (const auto& source : options.eventSources)
        if (source.isFile) files.addInput("--events", source.text);
    for (const auto& input : options.inputFiles) files.addInput("--input " + offline::printableText(input.pin), input.path);
    if (!files.check(options.library, error)) return optionError("render", error);
    // Every input is read here, once, before the module's process and its
    // time limit start.
    for (auto& source : options.eventSources)
        if (source.isFile && !readEventFile(source.text, source.lines, error)) return usageError(error);
    for (auto& input : options.inputFiles)
        if (!readInputFile(input.path, options.total, input.samples, input.count, error))
            return usageError("--input " + offline::printableText(input.pin) + "=" + offline::printablePath(input.path) + ": " + error);

    // Declared outside the callbacks, which hold references to them, so that they last until
    // runWork has returned.
    OutputFile csv, traceFile;
    AudioFile audio;
    std::FILE* trace = nullptr;
    // No output is opened until runWork calls this, so the refusals above leave the output files
    // untouched.
    auto open = [&](std::string& failure) {
        if (options.csv && !csv.open(files, *options.csv, failure)) return false;
        if (options.traceFile && !traceFile.open(files, *options.traceFile, failure)) return false;
        if (options.audio &&
            !audio.open(files.pathFor(*options.audio), static_cast<int>(std::lround(options.rate)), failure))
            return false;
        // Set after the trace file is opened, because its stream does not exist before that.
        trace = options.trace ? stderr : traceFile.get();
        return true;
    };
    // Takes the child's messages of two shapes: a refusal with an index and a reason, and a piece
    // of output text. Anything else is passed over with true; false is returned only when an
    // output has failed.
    auto receive = [&](const std::string& tag, const offline::Fields& fields) {
        const std::int64_t* index = fields.getInt("index");
        const std::string* reason = fields.getText("reason");
        if (index && reason && *index >= 0) {
            // Named here, where the files' paths are.
            auto at = static_cast<std::size_t>(*index);
            // The index comes from another process, so it is checked against the list before use.
            if (tag == kInputError && at < options.inputFiles.size()) {
                const auto& input = options.inputFiles[at];
                optionError("render", "--input " + offline::printableText(input.pin) + "=" + offline::printablePath(input.path) + ": " + *reason);
            } else if (tag == kEventError) {
                // Turns the index over all events into a source and a line by taking off each
                // source's count. With one --event followed by a file of 3 lines, index 2 becomes
                // 1 after the first source and so names the file's second line.
                for (const auto& source : options.eventSources) {
                    const std::size_t count = source.isFile ? source.lines.size() : 1;
                    if (at < count) {
                        // An event that came as an option's text is refused by work() in words of
                        // its own, so only a file's line is named here.
                        if (source.isFile)
                            std::fprintf(stderr, "module-host: %s%s\n", source.lines[at].where.c_str(), reason->c_str());
                        break;
                    }
                    at -= count;
                }
            }
            return true;
        }
        const std::string* piece = fields.getText(kPiece);
        if (!piece) return true;
        // Each failure is taken at once, while errno still tells why, and
        // a full disk ends the run then, not after all the work.
        std::string failure;
        // The stream is tested as well as the tag, as pieces can only be written when the file was
        // opened.
        if (tag == kCsv && csv.get()) {
            std::fwrite(piece->data(), 1, piece->size(), csv.get());
            return csv.healthy(failure);
        }
        if (tag == kTrace && trace) {
            std::fwrite(piece->data(), 1, piece->size(), trace);
            return traceFile.healthy(failure);
        }
        if (tag == kAudio && options.audio) {
            const std::vector<float> samples = bytesFloats(*piece);
            audio.write(samples.data(), samples.size());
            return audio.healthy(failure);
        }
        return true;
    };
    // Finishes all three outputs even when one fails, and reports the first failure only.
    auto close = [&](std::string& failure) {
        bool ok = true;
        std::string reason;
        if (!csv.finish(reason)) ok = false, failure = reason;
        // finish() stands to the left of && ok on purpose: the other way round, an earlier failure
        // would skip the call and leave this file unfinished. The same holds for the audio below.
        if (!traceFile.finish(reason) && ok) ok = false, failure = reason;
        if (!audio.close(reason) && ok) ok = false, failure = reason;
        return ok;
    };
    // The payload is built here, after the files have been read into options, so it carries their
    // contents.
    return runWork(options.library, kRenderWork, encodeOptions(options), options.timeout, files, open, receive, close);
}

namespace {

// The child's part: it checks every argument against the module's pins, then opens the module,
// runs it block by block and closes it. Returns 0 for a clean run, 1 when the module wrote where
// it should not, and 2 when an input file or an events line is refused.
int work(const Options& options, Results& results) {
    const std::uint64_t total = options.total;
    std::string error;
    // library and log are declared before instance so that they are destroyed after it; the module
    // must not lose its code or its log while it still exists.
    const auto library = loadModuleLibrary(options.library, error);
    if (!library) return results.usageError(error);
    // The trace's calls, those made inside main included.
    const auto log = std::make_unique_for_overwrite<offline::CallLog>();
    // The one-instance case of a patch: it sleeps when the module asks.
    offline::PatchScheduler scheduler(1, options.keepCalling);
    // The watcher goes in at creation, as the module may call the host from inside main already,
    // long before the scheduler has the instance attached.
    const auto instance = createInstance(*library, error, log.get(), scheduler.watcher(0));
    if (!instance) return results.usageError(error);
    offline::HostDriver& host = *instance;
    const auto& module = host.describe();

    ResolvedInputs resolved;
    if (!resolveInputs(module, options.settings, LevelForm::Ramp, options.raw, resolved, error))
        return results.optionError(error);
    // Each --input's samples, as the parent read them.
    std::vector<std::pair<std::int32_t, std::uint64_t>> fileEnds; // pin, samples in its file
    // Sends the refusal and gives back the exit code, so that a caller can return it in one
    // statement. The index is a place in the options' lists, which the parent turns into a file's
    // name.
    auto refused = [&](const char* tag, std::size_t index, const std::string& reason) {
        results.send(tag, offline::Fields().put("index", static_cast<std::int64_t>(index)).put("reason", reason));
        return 2;
    };
    for (std::size_t i = 0; i < options.inputFiles.size(); ++i) {
        const std::string& name = options.inputFiles[i].pin;
        // PIN may be a name or an index, so two different texts can mean one pin. The checks below
        // compare the resolved pins, not the texts: --set 3=0.5 clashes with --input cutoff=a.txt
        // when cutoff is pin 3.
        const auto* pin = resolvePin(module, name);
        if (!pin) return refused(kInputError, i, "the module has no pin '" + offline::printableText(name) + "'");
        if (!isStreamInput(*pin))
            return refused(kInputError, i, "pin '" + offline::printableText(pin->name) + "' is no stream input");
        for (const auto& setting : options.settings)
            if (resolvePin(module, setting.pin) == pin) return refused(kInputError, i, setting.option + " sets that pin too");
        for (const auto& [end, count] : fileEnds)
            if (end == pin->index) return refused(kInputError, i, "another --input feeds that pin");
        // One entry an --input, in the same order, so that fileEnds[i] belongs to
        // options.inputFiles[i]. The loop that attaches the files relies on this.
        fileEnds.emplace_back(pin->index, options.inputFiles[i].count);
    }
    std::vector<Input> inputs;
    std::vector<std::int32_t> streaming;
    for (const auto& stream : resolved.streams) {
        inputs.push_back({stream.pin, stream.levels.front(), nullptr, {}});
        for (std::size_t i = 0; i < fileEnds.size(); ++i)
            if (fileEnds[i].first == stream.pin) inputs.back().file = &options.inputFiles[i].samples;
        // A pin whose value changes from sample to sample, by a ramp or a file, is announced as
        // streaming at the start; the rest start as static.
        if (stream.levels.front().ramps() || inputs.back().file) streaming.push_back(stream.pin);
    }
    // These come first in the list, and the stable sort below keeps them ahead of the user's
    // events at sample 0. A file of 3 values in a run of 10 adds a static event at sample 3; one
    // with 10 values or more adds none.
    std::vector<ScheduledEvent> events = startEvents(module, streaming, resolved.choices);
    // Static from the sample after the file's last value.
    for (const auto& [pin, count] : fileEnds)
        if (count < total) events.push_back({static_cast<std::uint32_t>(count), pin, ST_STATIC, 0});
    // Counts in the order in which encodeOptions wrote the events, so that a refused line's index
    // means the same event to the parent.
    std::size_t eventIndex = 0; // over the --event options and the files' lines, in order
    for (const auto& source : options.eventSources) {
        if (source.isFile) {
            for (const auto& line : source.lines) {
                ScheduledEvent event;
                if (!parseEventFields(line.time, line.pin, line.status, line.value, module, options.raw, event, error))
                    return refused(kEventError, eventIndex, error);
                events.push_back(event);
                ++eventIndex;
            }
        } else {
            // Counted before the parse, as a refusal here carries the option's text and needs no
            // index.
            ++eventIndex;
            ScheduledEvent event;
            if (!parseEventSpec(source.text, module, options.raw, event, error))
                return results.optionError("--event '" + offline::printableText(source.text) + "': " + error);
            events.push_back(event);
        }
    }
    // The sort must be stable: events at the same sample keep the order they were added in, which
    // is start events, then the ends of files, then the user's in command-line order. The loop
    // over the blocks relies on rising times.
    std::stable_sort(events.begin(), events.end(),
                     [](const ScheduledEvent& a, const ScheduledEvent& b) { return a.time < b.time; });

    std::vector<std::int32_t> outputs;
    if (options.outputs) {
        if (!resolveOutputs(module, *options.outputs, "--outputs", outputs, error)) return results.optionError(error);
    } else {
        for (const auto& pin : module.pins)
            if (isStreamOutput(pin)) outputs.push_back(pin.index);
    }
    // Stays empty without --audio. With it, the run reads five pins from here, in the order B0,
    // B1, B2, A1, A2.
    std::vector<std::int32_t> sectionPins;
    if (options.audio && !resolveSection(module, options.section, "--audio", sectionPins, error))
        return results.optionError(error);

    // Every argument is checked: now the results, sent as they are made.
    Piecewise csv(results, kCsv), traceText(results, kTrace), audio(results, kAudio);
    const bool trace = options.trace;
    std::string* traceOut = &traceText.text;
    // The log is drained after every call into the module, so that it holds
    // one call's callbacks at most.
    auto drain = [&] {
        if (trace) traceCalls(*traceOut, *log);
        else log->clear();
    };
    // Takes out what the module called while it was being created, so that those calls stand first
    // in the trace.
    drain();
    // Called before the dispatch it describes, so that the callbacks the module makes in return
    // follow its line. It writes to the trace only and sends the module nothing.
    auto dispatchLine = [&](std::int32_t opcode, const std::string& detail) {
        if (trace) traceDispatch(*traceOut, host.clock(), opcode, detail.c_str());
    };

    // Buffers fit the run: a block never exceeds it.
    const auto block = static_cast<std::int32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(options.block), total));
    char number[64];
    // Narrowed to float first, so that the trace shows the value the module gets; nine digits are
    // enough to tell any two floats apart.
    std::snprintf(number, sizeof number, "opt=%.9g", static_cast<double>(static_cast<float>(options.rate)));
    dispatchLine(OPC_SET_SAMPLE_RATE, number);
    // The rate and the block size are sent before OPC_OPEN, so that the module knows both when it
    // opens.
    host.setSampleRate(static_cast<float>(options.rate));
    drain();
    dispatchLine(OPC_SET_BLOCK_SIZE, "value=" + std::to_string(block));
    host.setBlockSize(block);
    drain();
    dispatchLine(OPC_OPEN, "");
    host.open();
    drain();

    if (options.csv) {
        csv.text += "sample";
        // The inputs come first and then the outputs, and the rows below must keep that order. A
        // pin's index is used as its place in module.pins.
        for (const auto& input : inputs)
            csv.text += "," + csvField(module.pins[static_cast<std::size_t>(input.pin)].name);
        for (auto pin : outputs) csv.text += "," + csvField(module.pins[static_cast<std::size_t>(pin)].name);
        csv.text += '\n';
    }

    // The signal and the filter are made once, outside the loop, so that phase and filter state
    // carry over from block to block; otherwise the block size would change the audio.
    TestSignal signal(options.signal, options.signalHz, options.rate);
    SectionFilter filter;
    std::vector<float> audioBlock;
    std::size_t nextEvent = 0;
    // The ramp is measured against the last sample's number, not the count, so that END falls on
    // the last sample: in a run of 5 samples, sample 4 is the end.
    const double last = static_cast<double>(total - 1);
    // Inside the buffer but past the stretch is off limits too; a short reach
    // keeps a long run fast.
    std::vector<std::int32_t> written, read;
    // Pins without a buffer are left out, as there is nothing to audit for them.
    for (const auto& pin : module.pins)
        if (host.buffer(pin.index)) (pin.direction == DIR_IN ? read : written).push_back(pin.index);
    offline::StretchAudit audit(host.buffers(), written, read, {.stretchWritten = false, .reach = offline::HostDriver::kGuardSamples});
    std::vector<std::int32_t> overrun; // pins written past the stretch
    // What the scheduler does, traced and audited as it is done.
    struct Watch final : offline::SchedulerListener {
        // Every handler must be set before the listener is attached, since calling an empty
        // std::function throws. The instance number is dropped below because the scheduler has
        // just one instance.
        std::function<void(const HostEvent&)> event;
        std::function<void(std::int32_t)> before;
        std::function<void()> after, onSleep, onWake;
        void eventHanded(std::size_t, const HostEvent& e) override { event(e); }
        void beforeProcess(std::size_t, std::int32_t frames) override { before(frames); }
        void afterCall(std::size_t) override { after(); }
        void asleep(std::size_t) override { onSleep(); }
        void woken(std::size_t) override { onWake(); }
    } watch;
    // Tells the call after a process call from the others, since afterCall comes for both and only
    // a process call has a stretch to audit.
    bool processing = false;
    watch.event = [&](const HostEvent& event) {
        if (trace) traceEvent(*traceOut, host.clock(), event, module);
    };
    watch.before = [&](std::int32_t frames) {
        audit.before(0, static_cast<std::size_t>(frames));
        processing = true;
    };
    // The log is drained whatever the call was. After a process call each pin is checked for
    // writes outside the stretch, and a pin goes into overrun once, however many blocks it happens
    // in.
    watch.after = [&] {
        drain();
        if (!processing) return;
        processing = false;
        for (const auto& pin : module.pins)
            if (audit.check(pin.index).kind == offline::StretchFault::Kind::WrittenOutside &&
                std::find(overrun.begin(), overrun.end(), pin.index) == overrun.end())
                overrun.push_back(pin.index);
    };
    watch.onSleep = [&] {
        if (trace) appendf(*traceOut, "@%u sleep: not called until an event is handed to it\n", host.clock());
    };
    // Only traces the wake and the opcode that goes with it; the scheduler does the dispatch.
    watch.onWake = [&] {
        if (trace) appendf(*traceOut, "@%u wake\n", host.clock());
        dispatchLine(OPC_RESYNC_CLOCK, "");
    };
    scheduler.attach(0, &host);
    scheduler.setListener(&watch);
    for (std::uint64_t position = 0; position < total;) {
        // The last block may be shorter: 100 samples in blocks of 64 run as 64 and 36.
        const auto frames = static_cast<std::int32_t>(std::min<std::uint64_t>(block, total - position));
        // Queues the events that fall before the end of this block, with their times still counted
        // from the start of the run. With blocks of 64, an event at sample 64 waits for the second
        // block. nextEvent only moves forward, which the sorted list allows.
        for (; nextEvent < events.size() && events[nextEvent].time < position + static_cast<std::uint64_t>(frames); ++nextEvent) {
            const auto& scheduled = events[nextEvent];
            scheduler.queue(0, {scheduled.time, EV_PIN_STATUS, scheduled.status, scheduled.value, scheduled.pin});
        }
        for (auto& input : inputs) {
            input.sent.resize(static_cast<std::size_t>(frames));
            for (std::int32_t i = 0; i < frames; ++i) {
                // Files and ramps are read by the sample's number in the run, not in the block.
                // Past the end of a file the index stops at its last value: with 3 values, sample
                // 5 reads index 2.
                const std::uint64_t n = position + static_cast<std::uint64_t>(i);
                input.sent[static_cast<std::size_t>(i)] =
                    input.file ? (*input.file)[std::min<std::uint64_t>(n, input.file->size() - 1)]
                               : input.level.at(static_cast<double>(n), last);
            }
            // The module gets a copy, and the CSV is written from sent, so a module that changes
            // its input buffer does not change the recorded input.
            std::copy(input.sent.begin(), input.sent.end(), host.buffer(input.pin));
        }
        scheduler.run(frames);

        if (options.csv) {
            // Rows are written whether or not the module was called in this block; for a sleeping
            // one they show what its output buffers still hold.
            for (std::int32_t i = 0; i < frames; ++i) {
                appendf(csv.text, "%llu", static_cast<unsigned long long>(position + static_cast<std::uint64_t>(i)));
                for (const auto& input : inputs) {
                    csv.text += ',';
                    appendFloat(csv.text, input.sent[static_cast<std::size_t>(i)]);
                }
                for (auto pin : outputs) {
                    csv.text += ',';
                    appendFloat(csv.text, host.buffer(pin)[i]);
                }
                csv.text += '\n';
            }
        }
        if (options.audio) {
            audioBlock.resize(static_cast<std::size_t>(frames));
            const float* c[5];
            for (int k = 0; k < 5; ++k) c[k] = host.buffer(sectionPins[static_cast<std::size_t>(k)]);
            for (std::int32_t i = 0; i < frames; ++i) {
                // The coefficients are read anew for each sample, so that a change inside a block
                // reaches the filter at its own sample.
                const auto section = sectionFromOutputs(c[0][i], c[1][i], c[2][i], c[3][i], c[4][i]);
                audioBlock[static_cast<std::size_t>(i)] = static_cast<float>(filter.step(signal.next(), section));
            }
            // The samples go as raw bytes, which the parent turns back into floats.
            audio.text.append(reinterpret_cast<const char*>(audioBlock.data()), audioBlock.size() * sizeof(float));
        }
        position += static_cast<std::uint64_t>(frames);
        // Offered once a block, after whole rows and whole samples have been added, so that output
        // leaves during the run.
        csv.maybeSend();
        traceText.maybeSend();
        audio.maybeSend();
    }
    // The trace before any note, as one stream on stderr keeps them in order.
    traceText.send();
    // The list is sorted, so everything from nextEvent on lies at or after the end. In a run of
    // 100 samples, events at 50, 100 and 200 give a note of 2.
    if (nextEvent < events.size()) {
        std::string note;
        appendf(note, "module-host: %zu event(s) at or after sample %llu not sent\n", events.size() - nextEvent,
                static_cast<unsigned long long>(total));
        results.note(note);
    }

    dispatchLine(OPC_CLOSE, "");
    host.close();
    drain();

    // The guards are looked at after the close, so that writes made during any call count, the
    // closing one included.
    int result = 0;
    for (const auto& pin : module.pins) {
        const bool past = std::find(overrun.begin(), overrun.end(), pin.index) != overrun.end();
        // Two separate findings: damaged guards mean a write beyond the buffer, and past means one
        // beyond the block's stretch during processing. When both hold, the note speaks of the
        // stretch, so a pin gets one note.
        if (!host.guardsIntact(pin.index) || past) {
            std::string note;
            appendf(note, "module-host: the module wrote outside the %s of pin %d (%s)\n",
                    past ? "stretch it was given" : "buffer", static_cast<int>(pin.index),
                    offline::printableText(pin.name).c_str());
            results.note(note);
            result = 1;
        }
    }
    // Sends what is left since the last block, the trace of the close included. This happens for a
    // result of 1 as well, so the output reaches the parent in full.
    csv.send();
    traceText.send();
    audio.send();
    return result;
}

} // namespace

} // namespace app
