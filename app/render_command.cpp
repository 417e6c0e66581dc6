// module-host render: runs a module over a stretch of samples and writes
// what its pins carried.
#include "audio_file.h"
#include "cli.h"
#include "command.h"
#include "schedule.h"
#include "trace.h"

#include "host/host_instance.h"
#include "host/module_library.h"
#include "host/section.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace app {

namespace {

constexpr const char* kHelp =
    "usage: module-host render LIBRARY [OPTIONS]\n"
    "\n"
    "Runs the module in the offline host and writes its streams.\n"
    "\n"
    "  --rate HZ              sample rate (44100)\n"
    "  --block N              samples per process call (64)\n"
    "  --duration SECONDS     length of the run (1 second)\n"
    "  --samples N            length of the run in samples\n"
    "  --cutoff V | START:END the Cutoff input, constant or a linear ramp over\n"
    "                         the run; a sample value (0.5) or volts (5V)\n"
    "  --q V | START:END      the Q input, likewise\n"
    "  --freq-scale TEXT      a choice of the Freq Scale pin (\"1 Volt/kHz\")\n"
    "  --gain-comp TEXT       a choice of the Gain Comp pin (\"4P\")\n"
    "  --event TIME:PIN:STATUS:VALUE\n"
    "                         a pin event (repeatable); PIN an index or a name,\n"
    "                         STATUS static, one-off, streaming or a number,\n"
    "                         VALUE a number or a choice of a list pin\n"
    "  --events FILE          pin events, one \"TIME PIN STATUS VALUE\" a line;\n"
    "                         # starts a comment, quotes group blanks\n"
    "  --csv FILE             every input and output stream, a row per sample\n"
    "                         (- for stdout)\n"
    "  --audio FILE.wav       a test signal through the section that the a0..b2\n"
    "                         outputs describe (32-bit float WAV)\n"
    "  --signal saw|noise     the test signal (saw), peak 0.5\n"
    "  --signal-hz F          the saw's frequency (110)\n"
    "  --trace                the host's side of the run on stderr\n"
    "  --trace-file FILE      the same into FILE\n"
    "\n"
    "Before the first block the host sends, at sample 0, the status of each\n"
    "stream input (streaming for a ramp, else static) and the choice of each\n"
    "list pin (the one given, else the pin's default). Inputs without an\n"
    "option carry their pin's default, read as volts. Pin events are handed\n"
    "over through OPC_ADD_EVENT just before the block that holds their time;\n"
    "events after the end of the run are not sent.\n";

struct Level {
    double start = 0, end = 0;
    bool ramps() const { return start != end; }
};

bool parseRamp(const std::string& text, Level& level) {
    const auto fields = split(text, ':');
    if (fields.size() == 1 && parseLevel(fields[0], level.start)) return level.end = level.start, true;
    return fields.size() == 2 && parseLevel(fields[0], level.start) && parseLevel(fields[1], level.end);
}

enum class Signal { Saw, Noise };

struct Options {
    std::string library;
    double rate = 44100;
    std::int32_t block = 64;
    std::optional<double> duration;
    std::optional<std::uint64_t> samples;
    std::optional<Level> cutoff, q;
    std::optional<std::string> freqScale, gainComp;
    // Events in command-line order: (is a file, text).
    std::vector<std::pair<bool, std::string>> eventSources;
    std::optional<std::string> csv, audio, traceFile;
    bool trace = false;
    Signal signal = Signal::Saw;
    double signalHz = 110;
};

// Longest run: event times and the clock stay far from wrapping.
constexpr std::uint64_t kMaxSamples = 0x7FFFFFFFu;
constexpr std::int32_t kMaxBlock = 1 << 20;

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
        if (name == "trace") {
            if (!reader.noValue(error)) return false;
            options.trace = true;
            continue;
        }
        if (!reader.valueOf({"rate", "block", "duration", "samples", "cutoff", "q", "freq-scale",
                             "gain-comp", "event", "events", "csv", "audio", "trace-file", "signal",
                             "signal-hz"},
                            value, error))
            return false;
        if (name == "rate") {
            if (!parseSampleRate(value, options.rate, error)) return false;
        } else if (name == "block") {
            if (!parseInt32(value, options.block) || options.block < 1 || options.block > kMaxBlock)
                return error = "--block '" + value + "' is not a block length from 1 to " +
                               std::to_string(kMaxBlock), false;
        } else if (name == "duration") {
            double seconds = 0;
            if (!parseDouble(value, seconds) || seconds <= 0)
                return error = "--duration '" + value + "' is not a positive number of seconds", false;
            options.duration = seconds;
        } else if (name == "samples") {
            std::uint64_t count = 0;
            if (!parseUint64(value, count) || count == 0)
                return error = "--samples '" + value + "' is not a positive sample count", false;
            options.samples = count;
        } else if (name == "cutoff" || name == "q") {
            Level level;
            if (!parseRamp(value, level))
                return error = "--" + name + " '" + value + "' is not V or START:END", false;
            (name == "cutoff" ? options.cutoff : options.q) = level;
        } else if (name == "freq-scale") {
            options.freqScale = value;
        } else if (name == "gain-comp") {
            options.gainComp = value;
        } else if (name == "event") {
            options.eventSources.emplace_back(false, value);
        } else if (name == "events") {
            options.eventSources.emplace_back(true, value);
        } else if (name == "csv") {
            options.csv = value;
        } else if (name == "audio") {
            options.audio = value;
        } else if (name == "trace-file") {
            options.traceFile = value;
        } else if (name == "signal") {
            if (value == "saw") options.signal = Signal::Saw;
            else if (value == "noise") options.signal = Signal::Noise;
            else return error = "--signal '" + value + "' is neither saw nor noise", false;
        } else if (name == "signal-hz") {
            if (!parseDouble(value, options.signalHz) || options.signalHz <= 0)
                return error = "--signal-hz '" + value + "' is not a positive frequency", false;
        } else {
            return error = "unknown option --" + name, false;
        }
    }
    if (options.library.empty()) return error = "render needs a LIBRARY (see render --help)", false;
    if (options.duration && options.samples) return error = "give --duration or --samples, not both", false;
    if (options.trace && options.traceFile) return error = "give --trace or --trace-file, not both", false;
    return true;
}

/// The test signal for --audio, peak 0.5.
class TestSignal {
public:
    TestSignal(Signal kind, double hz, double rate) : kind(kind), step(hz / rate) {}
    float next() {
        if (kind == Signal::Noise) {
            // xorshift32: the same noise on every run and build.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return static_cast<float>(static_cast<double>(state) / 4294967295.0 - 0.5);
        }
        const float sample = static_cast<float>(phase - 0.5);
        phase += step;
        phase -= std::floor(phase);
        return sample;
    }

private:
    Signal kind;
    double step;
    double phase = 0.5;
    std::uint32_t state = 0x9E3779B9u;
};

struct Input {
    std::int32_t pin;
    Level level;
};

const offline::PinInfo* requirePin(const offline::ModuleDescription& module, const char* name,
                                   bool (*kind)(const offline::PinInfo&), std::string& error) {
    const auto* pin = findPin(module, name);
    if (!pin || !kind(*pin)) error = std::string("the module has no ") +
                                     (kind == isListSetting ? "list pin" : "stream input") + " '" + name + "'";
    return pin && kind(*pin) ? pin : nullptr;
}

} // namespace

int runRender(const std::vector<std::string>& args) {
    Options options;
    bool help = false;
    std::string error;
    if (!parseOptions(args, options, help, error)) return usageError(error);
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (options.audio && !AudioFile::available())
        return usageError("--audio: this build has no audio output");
    const std::uint64_t total =
        options.samples ? *options.samples
                        : static_cast<std::uint64_t>(std::llround(options.duration.value_or(1.0) * options.rate));
    if (total == 0 || total > kMaxSamples)
        return usageError("the run must last from 1 to " + std::to_string(kMaxSamples) + " samples");

    const auto library = offline::ModuleLibrary::load(options.library, error);
    if (!library) return usageError(error);
    offline::HostInstance host(library->mainEntry());
    if (!host.created()) return usageError("main of " + options.library + " answered no instance");
    const auto& module = host.describe();

    // Stream inputs: the options' levels where given, else the pin's default in volts.
    std::vector<Input> inputs;
    for (const auto& pin : module.pins) {
        if (!isStreamInput(pin)) continue;
        double volts = 0;
        Level level;
        if (pin.defaultValue && parseDouble(*pin.defaultValue, volts)) level.start = level.end = volts / 10.0;
        inputs.push_back({pin.index, level});
    }
    auto setLevel = [&](const char* name, const std::optional<Level>& level) {
        if (!level) return true;
        const auto* pin = requirePin(module, name, isStreamInput, error);
        if (!pin) return false;
        for (auto& input : inputs)
            if (input.pin == pin->index) input.level = *level;
        return true;
    };
    if (!setLevel("Cutoff", options.cutoff) || !setLevel("Q", options.q)) return usageError(error);

    std::vector<std::pair<std::int32_t, std::int32_t>> choices;
    auto setChoice = [&](const char* name, const std::optional<std::string>& text) {
        if (!text) return true;
        const auto* pin = requirePin(module, name, isListSetting, error);
        std::int32_t index = 0;
        if (!pin || !resolveChoice(*pin, *text, index, error)) return false;
        choices.emplace_back(pin->index, index);
        return true;
    };
    if (!setChoice("Freq Scale", options.freqScale) || !setChoice("Gain Comp", options.gainComp))
        return usageError(error);

    std::vector<std::int32_t> streaming;
    for (const auto& input : inputs)
        if (input.level.ramps()) streaming.push_back(input.pin);
    std::vector<ScheduledEvent> events = startEvents(module, streaming, choices);
    for (const auto& [isFile, text] : options.eventSources) {
        if (isFile) {
            if (!parseEventFile(text, module, events, error)) return usageError(error);
        } else {
            ScheduledEvent event;
            if (!parseEventSpec(text, module, event, error)) return usageError(error);
            events.push_back(event);
        }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const ScheduledEvent& a, const ScheduledEvent& b) { return a.time < b.time; });

    std::vector<const offline::PinInfo*> outputs;
    for (const auto& pin : module.pins)
        if (isStreamOutput(pin)) outputs.push_back(&pin);
    std::int32_t sectionPins[5] = {};
    if (options.audio) {
        const char* names[5] = {"a0", "a1", "a2", "b1", "b2"};
        for (int i = 0; i < 5; ++i) {
            const auto* pin = findPin(module, names[i]);
            if (!pin || !isStreamOutput(*pin))
                return usageError(std::string("--audio needs the stream outputs a0, a1, a2, b1, b2; the module has no ") + names[i]);
            sectionPins[i] = pin->index;
        }
    }

    OutputFile csv, traceFile;
    AudioFile audio;
    if (options.csv && !csv.open(*options.csv, error)) return usageError(error);
    if (options.traceFile && !traceFile.open(*options.traceFile, error)) return usageError(error);
    if (options.audio && !audio.open(*options.audio, static_cast<int>(std::lround(options.rate)), error))
        return usageError(error);
    std::FILE* trace = options.trace ? stderr : traceFile.get();

    if (trace) {
        for (const auto& call : host.calls()) traceCall(trace, call); // made inside main
        host.onCall = [trace](const offline::CallbackCall& call) { traceCall(trace, call); };
    }
    auto dispatchLine = [&](std::int32_t opcode, const std::string& detail) {
        if (trace) traceDispatch(trace, host.sampleClock(), opcode, detail.c_str());
    };

    char number[64];
    std::snprintf(number, sizeof number, "opt=%.9g", options.rate);
    dispatchLine(OPC_SET_SAMPLE_RATE, number);
    host.setSampleRate(static_cast<float>(options.rate));
    dispatchLine(OPC_SET_BLOCK_SIZE, "value=" + std::to_string(options.block));
    host.setBlockSize(options.block);
    dispatchLine(OPC_OPEN, "");
    host.open();

    if (csv.get()) {
        std::fputs("sample", csv.get());
        for (const auto& input : inputs)
            std::fprintf(csv.get(), ",%s", csvField(module.pins[static_cast<std::size_t>(input.pin)].name).c_str());
        for (const auto* pin : outputs) std::fprintf(csv.get(), ",%s", csvField(pin->name).c_str());
        std::fputc('\n', csv.get());
    }

    TestSignal signal(options.signal, options.signalHz, options.rate);
    offline::SectionFilter filter;
    std::vector<float> audioBlock;
    std::size_t nextEvent = 0;
    const double last = static_cast<double>(total - 1);
    for (std::uint64_t position = 0; position < total;) {
        const auto frames = static_cast<std::int32_t>(std::min<std::uint64_t>(options.block, total - position));
        for (; nextEvent < events.size() && events[nextEvent].time < position + static_cast<std::uint64_t>(frames); ++nextEvent) {
            const auto& scheduled = events[nextEvent];
            const HostEvent event{scheduled.time, EV_PIN_STATUS, scheduled.status, scheduled.value, scheduled.pin};
            if (trace) traceEvent(trace, host.sampleClock(), event, module);
            host.addEvent(event);
        }
        for (const auto& input : inputs) {
            float* samples = host.buffer(input.pin);
            for (std::int32_t i = 0; i < frames; ++i) {
                const double n = static_cast<double>(position + static_cast<std::uint64_t>(i));
                const double value = n >= last ? input.level.end
                                               : input.level.start + (input.level.end - input.level.start) * (n / last);
                samples[i] = static_cast<float>(value);
            }
        }
        host.process(0, frames);

        if (csv.get()) {
            for (std::int32_t i = 0; i < frames; ++i) {
                std::fprintf(csv.get(), "%llu", static_cast<unsigned long long>(position + static_cast<std::uint64_t>(i)));
                for (const auto& input : inputs) {
                    std::fputc(',', csv.get());
                    printFloat(csv.get(), host.buffer(input.pin)[i]);
                }
                for (const auto* pin : outputs) {
                    std::fputc(',', csv.get());
                    printFloat(csv.get(), host.buffer(pin->index)[i]);
                }
                std::fputc('\n', csv.get());
            }
        }
        if (options.audio) {
            audioBlock.resize(static_cast<std::size_t>(frames));
            const float* c[5];
            for (int k = 0; k < 5; ++k) c[k] = host.buffer(sectionPins[k]);
            for (std::int32_t i = 0; i < frames; ++i) {
                const auto section = offline::sectionFromOutputs(c[0][i], c[1][i], c[2][i], c[3][i], c[4][i]);
                audioBlock[static_cast<std::size_t>(i)] = static_cast<float>(filter.step(signal.next(), section));
            }
            audio.write(audioBlock.data(), audioBlock.size());
        }
        position += static_cast<std::uint64_t>(frames);
    }
    if (nextEvent < events.size())
        std::fprintf(stderr, "module-host: %zu event(s) at or after sample %llu not sent\n",
                     events.size() - nextEvent, static_cast<unsigned long long>(total));

    dispatchLine(OPC_CLOSE, "");
    host.close();
    host.onCall = nullptr;

    int result = 0;
    for (const auto& pin : module.pins) {
        if (!host.guardsIntact(pin.index)) {
            std::fprintf(stderr, "module-host: the module wrote outside the buffer of pin %d (%s)\n",
                         static_cast<int>(pin.index), pin.name.c_str());
            result = 1;
        }
    }
    if (!csv.finish()) result = workError("writing " + *options.csv + " failed");
    if (!traceFile.finish()) result = workError("writing " + *options.traceFile + " failed");
    if (!audio.close()) result = workError("writing " + *options.audio + " failed");
    return result;
}

} // namespace app
