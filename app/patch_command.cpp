// module-host patch: runs several module instances wired together, block by
// block, in one child, and writes what the patch's out pins carried.
#include "cli.h"
#include "command.h"
#include "inputs.h"
#include "isolation.h"
#include "module_session.h"
#include "output_files.h"
#include "patch_file.h"
#include "patch_work.h"
#include "run_options.h"
#include "schedule.h"
#include "trace.h"
#include "work_pieces.h"
#include "wav_writer.h"

#include "host/patch_scheduler.h"
#include "host/printable_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace app {

namespace {

// The text states rules that other code keeps: the defaults for a signal's range, the one block of
// delay in a cycle and the silence of files when a run fails. A change to any of these has to be
// made here as well.
constexpr const char* kHelp =
    "usage: module-host patch FILE [OPTIONS]\n"
    "\n"
    "Runs the module instances of the patch FILE wired together, in one child\n"
    "process, and writes the streams of its out statements.\n"
    "\n"
    "  --rate HZ              sample rate (44100)\n"
    "  --block N              samples per process call (64; at most the run)\n"
    "  --duration SECONDS     length of the run (1 second)\n"
    "  --samples N            length of the run in samples\n"
    "  --csv FILE             the out pins, a column each, a row per sample\n"
    "                         (- for stdout)\n"
    "  --wav FILE             the out pins as 32-bit float channels\n"
    "  --trace                the host's side of the run on stderr, each line\n"
    "                         after its instance's name\n"
    "  --trace-file FILE      the same into FILE\n"
    "  --timeout S            time limit of the run in seconds (600)\n"
    "  --keep-calling         call a module on after it asked to sleep\n"
    "\n"
    "FILE holds one statement a line (# where a field starts begins a comment,\n"
    "quotes group blanks; libraries and files relative to FILE's folder):\n"
    "  module NAME LIBRARY    an instance\n"
    "  wire FROM.OUT TO.IN    an output into an input of another instance\n"
    "  set NAME.PIN VALUE     as render --set\n"
    "  input NAME.PIN FILE    as render --input\n"
    "  signal NAME.PIN noise SEED | saw HZ [LO:HI]   LO:HI -0.5:0.5 unless given\n"
    "  event TIME NAME.PIN STATUS VALUE\n"
    "  out NAME.PIN           a column of --csv, a channel of --wav\n"
    "\n"
    "Each block the instances run upstream first; of a cycle's wires the one\n"
    "whose line comes last carries a delay of one block. Every wired input is\n"
    "streaming at sample 0; a status an output reports reaches the inputs it\n"
    "feeds as a pin event at its position within the block. A module that\n"
    "asked to sleep is not called until an event is handed to it, its outputs\n"
    "holding their last sample. Files are written only when the run completes.\n";

// Both sides of the run use this struct. The parent fills file, wav and the paths from the command
// line; the child gets a copy rebuilt by decodeOptions, in which file stays empty and wav only
// says whether it was asked for.
struct Options : RunOptions {
    std::string file;
    std::optional<std::string> wav;
    PatchFile patch;
};

// Returns false with error set, or true. The returns use the comma operator: the assignment
// happens first, then the value after the comma is returned.
bool parseOptions(const std::vector<std::string>& args, Options& options, bool& help, std::string& error) {
    ArgReader reader(args);
    std::string value;
    while (reader.next()) {
        if (!reader.isOption()) {
            if (!options.file.empty()) return error = "patch takes one FILE", false;
            options.file = reader.positional();
            continue;
        }
        const std::string& name = reader.name();
        // Help ends the parse with success before the check for a missing FILE, so --help works
        // alone. The caller has to look at help before it uses the options.
        if (name == "help") return help = true, true;
        bool taken = false;
        // The options shared with other commands get the first try. taken stays false when the
        // name is not one of them, and only then is --wav considered.
        if (!readRunOption(reader, options, taken, error)) return false;
        if (taken) continue;
        if (!reader.valueOf({"wav"}, value, error)) return false;
        options.wav = value;
    }
    if (options.file.empty()) return error = "patch needs a FILE", false;
    return checkRunOptions(options, error);
}

// The work's messages besides every work's own.
constexpr const char* kRefused = "refused"; ///< a statement the modules' pins refuse, by index
// These tags mark the streams the work sends in pieces. receive in runPatch picks the output by
// the same constants.
constexpr const char* kCsv = "csv";
constexpr const char* kTrace = "trace";
constexpr const char* kWav = "wav";
constexpr const char* kSummary = "summary";

using Kind = PatchStatement::Kind;

// Writes the statements as parallel lists, one entry per statement in each, so entry i of every
// list describes statement i. The lists must stay equally long, and decodeOptions must know each
// name: a new statement field needs a change in both functions.
offline::Fields encodeOptions(const Options& options) {
    offline::Fields fields;
    putRunOptions(fields, options);
    // Only the fact that a WAV is wanted crosses over, since the parent is the one that opens and
    // writes the file.
    fields.put("wav", options.wav.has_value());
    std::vector<std::string> names, libraries;
    for (const auto& module : options.patch.modules) {
        names.push_back(module.name);
        libraries.push_back(module.library);
    }
    fields.put("names", names).put("libraries", libraries);
    std::vector<std::string> kind, target, targetPin, source, sourcePin, value, status, eventValue, noise, argument,
        low, high, samples, count;
    for (const auto& s : options.patch.statements) {
        // Kinds travel as their enumerator's number, so both sides have to agree on the order of
        // Kind.
        kind.push_back(std::to_string(static_cast<int>(s.kind)));
        target.push_back(std::to_string(s.target.instance));
        targetPin.push_back(s.target.pin);
        source.push_back(std::to_string(s.source.instance));
        sourcePin.push_back(s.source.pin);
        // A file's path stays with the parent.
        value.push_back(s.kind == Kind::Input ? std::string() : s.value);
        status.push_back(s.status);
        eventValue.push_back(s.eventValue);
        noise.push_back(s.noise ? "1" : "0");
        char number[64];
        // Seventeen significant digits bring a double back to exactly the same value, so a
        // signal's steps do not change by passing through text.
        std::snprintf(number, sizeof number, "%.17g", s.signalArgument);
        argument.push_back(number);
        std::snprintf(number, sizeof number, "%.17g", s.signalLow);
        low.push_back(number);
        std::snprintf(number, sizeof number, "%.17g", s.signalHigh);
        high.push_back(number);
        // The samples read by the parent go along as bytes, so the work needs no access to the
        // input file.
        samples.push_back(floatBytes(s.samples));
        count.push_back(std::to_string(s.count));
    }
    fields.put("kind", kind).put("target", target).put("target-pin", targetPin).put("source", source);
    fields.put("source-pin", sourcePin).put("value", value).put("status", status).put("event-value", eventValue);
    fields.put("noise", noise).put("argument", argument).put("low", low).put("high", high);
    fields.put("samples", samples).put("count", count);
    return fields;
}

// Rebuilds what encodeOptions wrote and checks it before use: a missing list, lists of unequal
// length, an instance index out of range or an unreadable number each give false. options may then
// be partly filled and must not be used.
bool decodeOptions(const offline::Fields& fields, Options& options) {
    const auto* wav = fields.getBool("wav");
    const auto* names = fields.getList("names");
    const auto* libraries = fields.getList("libraries");
    if (!wav || !names || !libraries || names->size() != libraries->size() || !takeRunOptions(fields, options))
        return false;
    if (*wav) options.wav = "";
    // The third field, the place in the patch file, is left empty. Refusals go back by statement
    // index, and the parent adds the place.
    for (std::size_t i = 0; i < names->size(); ++i) options.patch.modules.push_back({(*names)[i], (*libraries)[i], ""});
    std::vector<const std::vector<std::string>*> lists;
    // The order of these names fixes the numbers given to at() below: at(0) is kind, at(9) is
    // argument, at(13) is count. A name put in the middle shifts all that follow.
    for (const char* name : {"kind", "target", "target-pin", "source", "source-pin", "value", "status", "event-value",
                             "noise", "argument", "low", "high", "samples", "count"}) {
        lists.push_back(fields.getList(name));
        // The null test comes first, so on the first pass lists[0] is known to exist before its
        // size is asked for.
        if (!lists.back() || lists.back()->size() != lists[0]->size()) return false;
    }
    const std::size_t modules = names->size();
    for (std::size_t i = 0; i < lists[0]->size(); ++i) {
        auto at = [&](std::size_t list) -> const std::string& { return (*lists[list])[i]; };
        PatchStatement s;
        std::uint64_t number = 0;
        // The bound is tested before the cast. A kind numbered above Out would be refused here, so
        // Out has to stay the last enumerator.
        if (!parseUint64(at(0), number) || number > static_cast<std::uint64_t>(Kind::Out)) return false;
        s.kind = static_cast<Kind>(number);
        if (!parseUint64(at(1), number) || number >= modules) return false;
        s.target = {static_cast<std::size_t>(number), at(2)};
        // The source index is checked for every kind, also for those where the reader of the patch
        // file set only a target.
        if (!parseUint64(at(3), number) || number >= modules) return false;
        s.source = {static_cast<std::size_t>(number), at(4)};
        s.value = at(5);
        s.status = at(6);
        s.eventValue = at(7);
        s.noise = at(8) == "1";
        if (!parseDouble(at(9), s.signalArgument) || !parseDouble(at(10), s.signalLow) ||
            !parseDouble(at(11), s.signalHigh))
            return false;
        s.samples = bytesFloats(at(12));
        if (!parseUint64(at(13), s.count)) return false;
        // An input needs at least one sample: the run holds the last one by indexing with size() -
        // 1, which would wrap around on an empty vector.
        if (s.kind == Kind::Input && s.samples.empty()) return false;
        options.patch.statements.push_back(std::move(s));
    }
    return true;
}

/// A built-in source from low to high: the same samples on every run and build.
class PatchSignal {
public:
    // The argument is the seed for noise and the frequency in Hz for a saw. A seed up to
    // 4294967295 fits a double exactly, so the cast to 32 bits loses nothing. For the saw, step is
    // the part of a period per sample: 441 Hz at 44100 gives 0.01.
    PatchSignal(bool noise, double argument, double low, double high, double rate)
        : noise(noise), low(low), span(high - low), step(noise ? 0 : argument / rate),
          state(noise ? static_cast<std::uint32_t>(argument) ^ 0x9E3779B9u : 0) {
        if (noise && state == 0) state = 0x9E3779B9u; // xorshift stays at 0
    }
    // Advances by one sample per call, so the values depend on the number of calls and not on how
    // the run is cut into blocks.
    float next() {
        if (noise) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // state is never 0 here, so the quotient runs from just above 0 to 1 and the noise
            // from just above low up to high.
            return static_cast<float>(low + span * (static_cast<double>(state) / 4294967295.0));
        }
        // With the phase starting at 0.5, a saw over -0.5:0.5 begins at 0 in the middle of its
        // rise. With a step of 0.01 it climbs for about 50 samples, then drops to -0.5.
        const float sample = static_cast<float>(low + span * phase);
        phase += step;
        // Subtracting the floor, rather than 1, keeps the phase below 1 even when the frequency is
        // above the sample rate and one step spans several periods.
        phase -= std::floor(phase);
        return sample;
    }

private:
    bool noise;
    double low, span; ///< sample values
    double step;
    double phase = 0.5;
    std::uint32_t state;
};

/// One unwired stream input and what feeds it.
struct Feed {
    // The block loop takes the signal first, then file, then level. The file pointer leads into
    // the statement's own samples, so the options must outlive the run.
    std::size_t instance;
    std::int32_t pin;
    Level level;
    const std::vector<float>* file = nullptr;
    std::optional<PatchSignal> signal;
};

// The order of the members matters: they are destroyed from last to first, so the host goes before
// the log it was given and before the library its code comes from.
struct Instance {
    std::unique_ptr<offline::ModuleLibrary> library;
    std::unique_ptr<offline::CallLog> log;
    std::unique_ptr<offline::HostDriver> host;
    std::vector<InputSetting> settings;
};

// Loads the modules, checks each statement against their pins, and only then starts to process.
// Returns 0 on success, 2 for a refused statement, 1 when a module wrote outside a pin's buffer,
// or what usageError gives. tap, if given, sees the hosts, each instance's call log and each
// finished block.
int work(const Options& options, Results& results, PatchTap* tap = nullptr) {
    const auto& patch = options.patch;
    const std::size_t count = patch.modules.size();
    // Declared before the instances, so it is destroyed after the hosts that were created with its
    // watchers.
    offline::PatchScheduler scheduler(count, options.keepCalling);
    std::vector<Instance> instances(count);
    std::string error;
    for (std::size_t i = 0; i < count; ++i) {
        Instance& instance = instances[i];
        instance.library = loadModuleLibrary(patch.modules[i].library, error);
        if (!instance.library) return results.usageError(error);
        // The log is not zeroed first, as make_unique would do for a type without a constructor of
        // its own.
        instance.log = std::make_unique_for_overwrite<offline::CallLog>();
        instance.host = createInstance(*instance.library, error, instance.log.get(), scheduler.watcher(i));
        if (!instance.host) return results.usageError(error);
    }
    // Only the statement's index and the reason are sent. The parent finds the line in its own
    // copy of the patch and prints it in front.
    auto refused = [&](std::size_t index, const std::string& reason) {
        results.send(kRefused, offline::Fields().put("index", static_cast<std::int64_t>(index)).put("reason", reason));
        return 2;
    };
    auto describe = [&](std::size_t i) -> const offline::ModuleDescription& { return instances[i].host->describe(); };
    auto pinOf = [&](const PinRef& ref) { return resolvePin(describe(ref.instance), ref.pin); };
    // Uses the pin's name from the module's description, not the patch's spelling of it, and makes
    // it printable because it comes from the module.
    auto named = [&](const PinRef& ref, const offline::PinInfo& pin) {
        return patch.modules[ref.instance].name + "." + offline::printableText(pin.name);
    };

    // The wires first: the other statements may not feed a wired input.
    std::vector<offline::PatchWire> wires;
    // One output may feed several inputs, but each input takes one wire, so a new wire's target is
    // compared with all earlier ones.
    for (std::size_t s = 0; s < patch.statements.size(); ++s) {
        const PatchStatement& statement = patch.statements[s];
        if (statement.kind != Kind::Wire) continue;
        const auto* from = pinOf(statement.source);
        const auto* to = pinOf(statement.target);
        if (!from) return refused(s, patch.modules[statement.source.instance].name + " has no pin '" + offline::printableText(statement.source.pin) + "'");
        if (!to) return refused(s, patch.modules[statement.target.instance].name + " has no pin '" + offline::printableText(statement.target.pin) + "'");
        if (!isStreamOutput(*from)) return refused(s, named(statement.source, *from) + " is no stream output");
        if (!isStreamInput(*to)) return refused(s, named(statement.target, *to) + " is no stream input");
        for (const auto& wire : wires)
            if (wire.to == statement.target.instance && wire.input == to->index)
                return refused(s, "a second wire into " + named(statement.target, *to));
        // Wires are kept in line order. The help promises that the last line of a cycle carries
        // the delay, so this list must not be sorted.
        wires.push_back({statement.source.instance, from->index, statement.target.instance, to->index});
    }
    // Must come before the pass below, which asks isWired about each input it meets.
    scheduler.connect(wires);

    // What feeds each unwired input, checked by statement.
    struct Fed {
        std::size_t instance;
        std::int32_t pin;
        std::size_t statement;
    };
    std::vector<Fed> fed; // input and signal statements
    std::vector<std::pair<std::size_t, std::int32_t>> outs;
    std::vector<std::pair<std::size_t, ScheduledEvent>> events;
    for (std::size_t s = 0; s < patch.statements.size(); ++s) {
        const PatchStatement& statement = patch.statements[s];
        if (statement.kind == Kind::Wire) continue;
        const auto* pin = pinOf(statement.target);
        const std::size_t at = statement.target.instance;
        if (!pin) return refused(s, patch.modules[at].name + " has no pin '" + offline::printableText(statement.target.pin) + "'");
        if (statement.kind == Kind::Out) {
            if (!isStreamOutput(*pin)) return refused(s, named(statement.target, *pin) + " is no stream output");
            outs.emplace_back(at, pin->index);
            continue;
        }
        // Stands before the split by kind, so it holds for set, event, input and signal alike. An
        // out statement has already left the loop.
        if (pin->direction == DIR_IN && scheduler.isWired(at, pin->index))
            return refused(s, named(statement.target, *pin) + " is wired: nothing else may feed it");
        if (statement.kind == Kind::Event) {
            ScheduledEvent event;
            // The patch reader keeps an event's fields as text; they are parsed here because the
            // status and value are checked against the module's description.
            if (!parseEventFields(statement.value, statement.target.pin, statement.status, statement.eventValue,
                                  describe(at), false, event, error))
                return refused(s, error);
            events.emplace_back(at, event);
            continue;
        }
        if (statement.kind == Kind::Set) {
            // Each set is resolved alone first, so that a fault can be blamed on its line. The
            // result is dropped; all settings of an instance are resolved together further down.
            InputSetting setting{"set " + patch.modules[at].name + "." + statement.target.pin, statement.target.pin,
                                 statement.value, false};
            ResolvedInputs checked;
            if (!resolveInputs(describe(at), {setting}, LevelForm::Ramp, false, checked, error)) return refused(s, error);
            for (const auto& other : fed)
                if (other.instance == at && other.pin == pin->index)
                    return refused(s, named(statement.target, *pin) + " is fed by another statement");
            instances[at].settings.push_back(setting);
            // A set statement is recorded too, so a later set, input or signal on the same pin is
            // refused, and so is a set that follows one of those.
            fed.push_back({at, pin->index, s});
            continue;
        }
        // input or signal
        if (!isStreamInput(*pin)) return refused(s, named(statement.target, *pin) + " is no stream input");
        for (const auto& other : fed)
            if (other.instance == at && other.pin == pin->index)
                return refused(s, named(statement.target, *pin) + " is fed by another statement");
        fed.push_back({at, pin->index, s});
    }

    std::vector<Feed> feeds;
    // Builds one feed for every stream input without a wire, including those no statement names;
    // these run on the level that resolveInputs gives them.
    for (std::size_t i = 0; i < count; ++i) {
        const auto& module = describe(i);
        ResolvedInputs resolved;
        if (!resolveInputs(module, instances[i].settings, LevelForm::Ramp, false, resolved, error))
            return results.usageError(patch.modules[i].name + ": " + error);
        std::vector<std::int32_t> streaming;
        for (const auto& stream : resolved.streams) {
            if (scheduler.isWired(i, stream.pin)) continue;
            Feed feed{i, stream.pin, stream.levels.front(), nullptr, std::nullopt};
            // At most one entry matches, as duplicates were refused above. A set entry changes
            // nothing here, since its level already came in through the resolved settings.
            for (const auto& f : fed) {
                if (f.instance != i || f.pin != stream.pin) continue;
                const PatchStatement& statement = patch.statements[f.statement];
                if (statement.kind == Kind::Input) feed.file = &statement.samples;
                if (statement.kind == Kind::Signal)
                    feed.signal.emplace(statement.noise, statement.signalArgument, statement.signalLow, statement.signalHigh,
                                        options.rate);
                // A file shorter than the run turns static where it ends. With 1000 samples in a
                // run of 44100, the event falls on sample 1000, from where the block loop repeats
                // sample 999.
                if (statement.kind == Kind::Input && statement.count < options.total)
                    events.emplace_back(i, ScheduledEvent{static_cast<std::uint32_t>(statement.count), stream.pin, ST_STATIC, 0});
            }
            // A pin counts as streaming at the start if its feed can change: a ramp, a file or a
            // signal. A constant level does not.
            if (feed.level.ramps() || feed.file || feed.signal) streaming.push_back(stream.pin);
            feeds.push_back(std::move(feed));
        }
        // Wired inputs get their status from the scheduler.
        for (const auto& event : startEvents(module, streaming, resolved.choices))
            if (!scheduler.isWired(i, event.pin)) events.emplace_back(i, event);
    }
    // The block loop walks this list once with a single index, which needs ascending times. The
    // sort is stable, so events on the same sample keep the order in which they were gathered.
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.second.time < b.second.time; });

    // Every statement is checked: now the run.
    Piecewise csv(results, kCsv), traceText(results, kTrace), wav(results, kWav);
    const bool trace = options.trace;
    std::string lines;
    // Moves the text in lines into the trace with a name before each line: "a" and "b" from osc
    // become "osc a" and "osc b". Everything put into lines must end in a newline, as the loop
    // finds its next start by it.
    auto traced = [&](std::size_t i) {
        // Each line after its instance's name.
        std::size_t start = 0;
        while (start < lines.size()) {
            const std::size_t end = lines.find('\n', start);
            traceText.text += patch.modules[i].name + " ";
            traceText.text.append(lines, start, end - start + 1);
            start = end + 1;
        }
        lines.clear();
    };
    // Empties an instance's call log after each step, so the next step's entries stand alone. The
    // tap gets the log first, while it still holds the calls.
    auto drain = [&](std::size_t i) {
        if (tap) tap->called(i, *instances[i].log);
        if (trace) {
            traceCalls(lines, *instances[i].log);
            traced(i);
        } else {
            instances[i].log->clear();
        }
    };
    // Used before the call it describes, so in the trace the dispatch stands above the calls the
    // module makes in answer to it.
    auto dispatchLine = [&](std::size_t i, std::int32_t opcode, const std::string& detail) {
        if (!trace) return;
        traceDispatch(lines, instances[i].host->clock(), opcode, detail.c_str());
        traced(i);
    };
    // A run of 10 samples with a block of 64 uses blocks of 10, so the modules are not told of a
    // size the run never reaches.
    const auto block = static_cast<std::int32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(options.block), options.total));
    if (tap) {
        std::vector<offline::HostDriver*> hosts;
        for (auto& instance : instances) hosts.push_back(instance.host.get());
        // The tap learns the hosts before the first drain below, which already reports the calls
        // logged while the instances were created.
        tap->started(hosts);
    }
    // Rate and block size are set before open, and an instance is attached to the scheduler only
    // once it is open. The drain after each step keeps its calls under the right dispatch line.
    for (std::size_t i = 0; i < count; ++i) {
        drain(i);
        auto& host = *instances[i].host;
        char number[64];
        // Prints the rate after its conversion to float, the value the host is really given; nine
        // digits are enough to tell any two floats apart.
        std::snprintf(number, sizeof number, "opt=%.9g", static_cast<double>(static_cast<float>(options.rate)));
        dispatchLine(i, OPC_SET_SAMPLE_RATE, number);
        host.setSampleRate(static_cast<float>(options.rate));
        drain(i);
        dispatchLine(i, OPC_SET_BLOCK_SIZE, "value=" + std::to_string(block));
        host.setBlockSize(block);
        drain(i);
        dispatchLine(i, OPC_OPEN, "");
        host.open();
        drain(i);
        scheduler.attach(i, &host);
    }

    // Passes the scheduler's notices on to the lambdas below. All five functions have to be set
    // before run is called, because calling an empty std::function throws. The object must live as
    // long as the scheduler uses it.
    struct Watch final : offline::SchedulerListener {
        std::function<void(std::size_t, const HostEvent&)> event;
        std::function<void(std::size_t)> before, after, onSleep, onWake;
        void eventHanded(std::size_t i, const HostEvent& e) override { event(i, e); }
        void beforeProcess(std::size_t i, std::int32_t) override { before(i); }
        void afterCall(std::size_t i) override { after(i); }
        void asleep(std::size_t i) override { onSleep(i); }
        void woken(std::size_t i) override { onWake(i); }
    } watch;
    // Starts at count, which is no valid index, so the first instance to run always sets the
    // phase. After that it is set again only when another instance takes its turn, so a patch with
    // one instance reports it once.
    std::size_t phaseOf = count; // the instance the child's phase names
    watch.event = [&](std::size_t i, const HostEvent& event) {
        if (!trace) return;
        traceEvent(lines, instances[i].host->clock(), event, describe(i));
        traced(i);
    };
    watch.before = [&](std::size_t i) {
        // A crash, hang or overrun names the instance.
        if (phaseOf == i) return;
        phaseOf = i;
        childPhase("running instance " + patch.modules[i].name + " (" + offline::printablePath(patch.modules[i].library) + ")");
    };
    // The scheduler's calls are logged by the same drain as the start and the close, so a tap sees
    // them all in one sequence per instance.
    watch.after = drain;
    watch.onSleep = [&](std::size_t i) {
        if (!trace) return;
        appendf(lines, "@%u sleep: not called until an event is handed to it\n", instances[i].host->clock());
        traced(i);
    };
    // Writes only trace lines. Nothing is dispatched to the module from here.
    watch.onWake = [&](std::size_t i) {
        if (!trace) return;
        appendf(lines, "@%u wake\n", instances[i].host->clock());
        traced(i);
        dispatchLine(i, OPC_RESYNC_CLOCK, "");
    };
    scheduler.setListener(&watch);

    // The columns follow the order of the out statements, and a pin named by two of them gets two
    // columns. Indexing pins by the pin's index relies on the two being the same.
    if (options.csv) {
        csv.text += "sample";
        for (const auto& [i, pin] : outs)
            csv.text += "," + csvField(patch.modules[i].name + "." + describe(i).pins[static_cast<std::size_t>(pin)].name);
        csv.text += '\n';
    }
    // The position of the final sample, handed to each level as the end of its ramp, so a ramp
    // stretches over the whole run and not over one block.
    const double last = static_cast<double>(options.total - 1);
    std::size_t nextEvent = 0;
    std::vector<float> frame;
    // Each block queues its events, fills the unwired inputs, runs the instances and copies the
    // outputs. The copy must come before the next block, which reuses the same buffers.
    for (std::uint64_t position = 0; position < options.total;) {
        // The last block takes what is left: 100 samples in blocks of 64 run as 64 and then 36.
        const auto frames = static_cast<std::int32_t>(std::min<std::uint64_t>(block, options.total - position));
        const std::uint64_t end = position + static_cast<std::uint64_t>(frames);
        // Takes the events that lie before the end of this block. With blocks of 64, an event at
        // sample 64 waits for the second one. Times stay absolute sample positions.
        for (; nextEvent < events.size() && events[nextEvent].second.time < end; ++nextEvent) {
            const auto& [i, e] = events[nextEvent];
            scheduler.queue(i, {e.time, EV_PIN_STATUS, e.status, e.value, e.pin});
        }
        // Feeds are written whether or not their instance is asleep, so a signal keeps its place
        // in time and is where it should be when the module wakes.
        for (auto& feed : feeds) {
            float* buffer = instances[feed.instance].host->buffer(feed.pin);
            for (std::int32_t k = 0; k < frames; ++k) {
                const std::uint64_t n = position + static_cast<std::uint64_t>(k);
                // The position in a file is capped at its last sample, which is then held to the
                // end of the run.
                buffer[k] = feed.signal ? feed.signal->next()
                            : feed.file ? (*feed.file)[std::min<std::uint64_t>(n, feed.file->size() - 1)]
                                        : feed.level.at(static_cast<double>(n), last);
            }
        }
        scheduler.run(frames);
        // Comes right after the run, while the buffers still hold this block's output.
        if (tap) tap->ran(frames);
        for (std::int32_t k = 0; k < frames; ++k) {
            if (options.csv) {
                appendf(csv.text, "%llu", static_cast<unsigned long long>(position + static_cast<std::uint64_t>(k)));
                for (const auto& [i, pin] : outs) {
                    csv.text += ',';
                    appendFloat(csv.text, instances[i].host->buffer(pin)[k]);
                }
                csv.text += '\n';
            }
            // The floats are appended frame by frame as raw bytes, one value per out statement.
            // The parent divides by the number of outs to get the frames back.
            if (options.wav) {
                frame.clear();
                for (const auto& [i, pin] : outs) frame.push_back(instances[i].host->buffer(pin)[k]);
                wav.text.append(reinterpret_cast<const char*>(frame.data()), frame.size() * sizeof(float));
            }
        }
        position = end;
        // Sending is considered only between blocks, when the CSV text ends with a full row and
        // the WAV bytes with a full frame.
        csv.maybeSend();
        traceText.maybeSend();
        wav.maybeSend();
    }
    // The trace is sent before any module is closed, so if a close hangs or crashes, the lines up
    // to here are already with the parent.
    traceText.send();
    // Events left over lie past the end: one at sample 50000 in a run of 44100 is counted here.
    // This gives a note and leaves the result as it is.
    if (nextEvent < events.size())
        results.note("module-host: " + std::to_string(events.size() - nextEvent) + " event(s) at or after sample " +
                     std::to_string(options.total) + " not sent\n");
    int result = 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto& host = *instances[i].host;
        dispatchLine(i, OPC_CLOSE, "");
        host.close();
        drain(i);
        // Checked after close, so a stray write made while closing is found too. The loop goes on
        // through all pins and instances, and each damaged pin gets its own note.
        for (const auto& pin : describe(i).pins)
            if (!host.guardsIntact(pin.index)) {
                results.note("module-host: instance " + patch.modules[i].name + " wrote outside the buffer of pin " +
                             std::to_string(pin.index) + " (" + offline::printableText(pin.name) + ")\n");
                result = 1;
            }
        // The line is sent even when the result is 1; the parent prints the summaries only after a
        // run that returned 0.
        const auto& stats = scheduler.stats(i);
        std::string line;
        appendf(line, "%s: %llu blocks processed, %llu slept, %llu sleep requests, %llu forwarded reports dropped",
                patch.modules[i].name.c_str(), static_cast<unsigned long long>(stats.processed),
                static_cast<unsigned long long>(stats.slept), static_cast<unsigned long long>(stats.sleepRequests),
                static_cast<unsigned long long>(stats.dropped));
        results.send(kSummary, offline::Fields().put("line", line));
    }
    // Sends what the checks between the blocks left in the buffers, and the trace of the closing
    // calls.
    csv.send();
    traceText.send();
    wav.send();
    return result;
}

// Entry for the child process. It passes no tap, so results leave only as messages.
int workFromPayload(const offline::Fields& payload, Results& results) {
    Options options;
    if (!decodeOptions(payload, options)) return results.usageError("patch's work got options it cannot read");
    return work(options, results);
}

} // namespace

const CommandWork kPatchWork{"patch", workFromPayload};

// Makes the payload of a run without a command line. The input statements must already carry their
// samples, since decodeOptions refuses one without. No CSV, WAV or trace is requested here.
offline::Fields patchRunPayload(const PatchFile& patch, double rate, std::int32_t block, std::uint64_t total,
                                bool keepCalling) {
    Options options;
    options.rate = rate;
    options.block = block;
    options.total = total;
    options.keepCalling = keepCalling;
    options.patch = patch;
    return encodeOptions(options);
}

// Runs the payload directly in the calling process, with the tap watching. It goes through the
// same decoding and the same work as the command does.
int runPatchWork(const offline::Fields& payload, Results& results, PatchTap& tap) {
    Options options;
    if (!decodeOptions(payload, options)) return results.usageError("the patch's run got options it cannot read");
    return work(options, results, &tap);
}

// The parent's side: reads and checks all it can, prepares the output files, then has runWork
// carry out the work and feeds the messages to receive. Refusals by pin can only come from the
// work, as the modules are not loaded here.
int runPatch(const std::vector<std::string>& args) {
    Options options;
    bool help = false;
    std::string error;
    if (!parseOptions(args, options, help, error)) return optionError("patch", error);
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // Sets the total number of samples, which readPatchFile needs next for reading the input
    // files.
    if (!setRunLength(options, error)) return optionError("patch", error);
    // Every statement and input is read and checked here, once, before the
    // modules' process and its time limit start.
    if (!readPatchFile(options.file, options.total, options.patch, error)) return usageError(error);
    // The number of CSV columns and WAV channels. The test below makes sure it is above 0 whenever
    // a WAV is written, since receive divides by it.
    std::size_t outCount = 0;
    for (const auto& statement : options.patch.statements)
        if (statement.kind == Kind::Out) ++outCount;
    if ((options.csv || options.wav) && outCount == 0)
        return usageError(options.file + ": no out statement, and --csv and --wav write the out pins");
    // Tested before any file is opened, so a run too long for the format leaves the given path
    // untouched.
    if (options.wav && !WavWriter::fits(static_cast<int>(outCount), options.total))
        return optionError("patch", "--wav: the run is too long for a WAV file");

    // Collects every path the run writes or reads, including the libraries checked below, before
    // open touches any of them.
    OutputSet files;
    if (options.csv) files.add("--csv", *options.csv);
    if (options.wav) files.add("--wav", *options.wav);
    if (options.traceFile) files.add("--trace-file", *options.traceFile);
    files.addInput("the patch file", options.file);
    for (const auto& statement : options.patch.statements)
        if (statement.kind == Kind::Input) files.addInput(statement.where + "input", statement.value);
    for (const auto& module : options.patch.modules)
        if (!files.check(module.library, error)) return usageError(error);

    OutputFile csv, wavFile, traceFile;
    WavWriter wav;
    std::FILE* trace = nullptr;
    // Only defined here; runWork decides when to call it. It returns false with the reason in
    // failure as soon as one file cannot be opened.
    auto open = [&](std::string& failure) {
        if (options.csv && !csv.open(files, *options.csv, failure)) return false;
        if (options.traceFile && !traceFile.open(files, *options.traceFile, failure)) return false;
        if (options.wav) {
            if (!wavFile.open(files, *options.wav, failure)) return false;
            // The header is written up front from the known channel count and length, so the work
            // must deliver exactly options.total frames. It holds a whole rate: 44100.4 becomes
            // 44100.
            wav.start(wavFile.get(), static_cast<int>(outCount), static_cast<int>(std::lround(options.rate)),
                      options.total);
            if (!wavFile.healthy(failure)) return false;
        }
        // stderr goes first when options.trace is set; otherwise the trace goes to the opened
        // file, and a null pointer makes receive skip trace pieces.
        trace = options.trace ? stderr : traceFile.get();
        return true;
    };
    std::vector<std::string> summary;
    // Sorts the work's messages by tag. A message that lacks its field, or has a tag not known
    // here, is passed over without failing the run.
    auto receive = [&](const std::string& tag, const offline::Fields& fields) {
        if (tag == kRefused) {
            const std::int64_t* index = fields.getInt("index");
            const std::string* reason = fields.getText("reason");
            // The index comes from another process, so its range is checked before it is used on
            // the statements.
            if (index && reason && *index >= 0 && static_cast<std::size_t>(*index) < options.patch.statements.size())
                std::fprintf(stderr, "module-host: %s%s\n",
                             options.patch.statements[static_cast<std::size_t>(*index)].where.c_str(), reason->c_str());
            return true;
        }
        if (tag == kSummary) {
            // Held back until the run's result is known.
            if (const auto* line = fields.getText("line")) summary.push_back(*line);
            return true;
        }
        const std::string* piece = fields.getText(kPiece);
        if (!piece) return true;
        std::string failure;
        if (tag == kCsv && csv.get()) {
            std::fwrite(piece->data(), 1, piece->size(), csv.get());
            return csv.healthy(failure);
        }
        if (tag == kTrace && trace) {
            std::fwrite(piece->data(), 1, piece->size(), trace);
            return traceFile.healthy(failure);
        }
        if (tag == kWav && wavFile.get()) {
            const std::vector<float> samples = bytesFloats(*piece);
            // The piece holds whole interleaved frames: with 2 outs, 128 floats are 64 frames.
            wav.write(samples.data(), samples.size() / outCount);
            return wavFile.healthy(failure);
        }
        return true;
    };
    // Every finish is called even after an earlier one failed, because it stands to the left of
    // the test of ok. The first failure's reason is the one that is kept. The WAV's length is
    // checked before its file is finished.
    auto close = [&](std::string& failure) {
        bool ok = true;
        std::string reason;
        if (options.wav && !wav.finish()) ok = false, failure = "--wav: the run sent fewer samples than its header holds";
        if (!csv.finish(reason) && ok) ok = false, failure = reason;
        if (!wavFile.finish(reason) && ok) ok = false, failure = reason;
        if (!traceFile.finish(reason) && ok) ok = false, failure = reason;
        return ok;
    };
    const int code =
        runWork(options.file, kPatchWork, encodeOptions(options), options.timeout, files, open, receive, close);
    // Printed last and only on success, so a failed run shows its error without statistics after
    // it.
    if (code == 0)
        for (const auto& line : summary) std::fprintf(stderr, "module-host: %s\n", line.c_str());
    return code;
}

} // namespace app
