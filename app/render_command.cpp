// module-host render: runs a module over a stretch of samples and writes
// what its pins carried.
#include "audio_file.h"
#include "input_file.h"
#include "cli.h"
#include "command.h"
#include "schedule.h"
#include "trace.h"

#include "inputs.h"
#include "isolation.h"
#include "module_aliases.h"
#include "module_session.h"
#include "output_files.h"
#include "section.h"

#include "host/host_driver.h"
#include "host/printable_text.h"
#include "host/stretch_audit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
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
        "                         five stream outputs holding a biquad's\n"
        "                         coefficients (Anal_LP_Coeff: a0,a1,a2,b1,b2)\n"
        "  --signal saw|noise     the test signal (saw), peak 0.5\n"
        "  --signal-hz F          the saw's frequency (110)\n"
        "  --trace                the host's side of the run on stderr\n"
        "  --trace-file FILE      the same into FILE\n"
        "  --timeout S            time limit of the run in seconds (600)\n"
        "\n"
        "Before the first block the host sends, at sample 0, the status of each\n"
        "stream input (streaming for a ramp or a file, else static) and the choice\n"
        "of each list pin (the one given, else the pin's default); a file's input\n"
        "turns static at the sample after its last value. Inputs without an\n"
        "option carry their pin's default, read as volts. Pin events are handed\n"
        "over through OPC_ADD_EVENT just before the block that holds their time;\n"
        "events after the end of the run are not sent. Files are written only when\n"
        "the run completes.\n";
    return text;
}

enum class Signal { Saw, Noise };

struct Options {
    std::string library;
    double rate = 44100;
    std::int32_t block = 64;
    std::optional<double> duration;
    std::optional<std::uint64_t> samples;
    std::vector<InputSetting> settings;
    std::vector<std::pair<std::string, std::string>> inputFiles; ///< --input: pin, file
    bool raw = false;
    // Events in command-line order: (is a file, text).
    std::vector<std::pair<bool, std::string>> eventSources;
    std::optional<std::string> csv, audio, traceFile;
    std::optional<std::vector<std::string>> outputs, section;
    bool trace = false;
    Signal signal = Signal::Saw;
    double signalHz = 110;
    int timeout = 600;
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
        if (name == "trace" || name == "raw") {
            if (!reader.noValue(error)) return false;
            (name == "trace" ? options.trace : options.raw) = true;
            continue;
        }
        if (const auto* alias = findAlias(name)) {
            if (!reader.value(value, error)) return false;
            options.settings.push_back({"--" + name, alias->pin, value, true});
            continue;
        }
        if (!reader.valueOf({"rate", "block", "duration", "samples", "set", "input", "event", "events", "csv", "outputs",
                             "audio", "section", "trace-file", "signal", "signal-hz", "timeout"},
                            value, error))
            return false;
        if (name == "rate") {
            if (!parseSampleRate(value, options.rate, error)) return false;
        } else if (name == "block") {
            if (const auto fault = integerFault(value, 1, kMaxBlock); !fault.empty())
                return error = "--block '" + value + "' " + fault + " (samples per block)", false;
            parseInt32(value, options.block);
        } else if (name == "duration") {
            double seconds = 0;
            if (const auto fault = numberFault(value); !fault.empty())
                return error = "--duration '" + value + "' " + fault + " (seconds)", false;
            if (!parseDouble(value, seconds) || seconds <= 0)
                return error = "--duration '" + value + "' is not above 0 seconds", false;
            options.duration = seconds;
        } else if (name == "samples") {
            std::uint64_t count = 0;
            if (const auto fault = integerFault(value, 1, kMaxSamples); !fault.empty())
                return error = "--samples '" + value + "' " + fault + " (a sample count)", false;
            parseUint64(value, count);
            options.samples = count;
        } else if (name == "set") {
            InputSetting setting;
            if (!parseSetting(value, setting, error)) return false;
            options.settings.push_back(setting);
        } else if (name == "input") {
            const auto equals = value.find('=');
            if (equals == std::string::npos || equals + 1 == value.size())
                return error = "--input '" + value + "' is not PIN=FILE", false;
            options.inputFiles.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else if (name == "event") {
            options.eventSources.emplace_back(false, value);
        } else if (name == "events") {
            options.eventSources.emplace_back(true, value);
        } else if (name == "csv") {
            options.csv = value;
        } else if (name == "outputs") {
            options.outputs = split(value, ',');
        } else if (name == "audio") {
            options.audio = value;
        } else if (name == "section") {
            if (!parseSectionOption(value, options.section, error)) return false;
        } else if (name == "trace-file") {
            options.traceFile = value;
        } else if (name == "signal") {
            if (value == "saw") options.signal = Signal::Saw;
            else if (value == "noise") options.signal = Signal::Noise;
            else return error = "--signal '" + value + "' is neither saw nor noise", false;
        } else if (name == "signal-hz") {
            if (const auto fault = numberFault(value); !fault.empty())
                return error = "--signal-hz '" + value + "' " + fault + " (Hz)", false;
            if (!parseDouble(value, options.signalHz) || options.signalHz <= 0)
                return error = "--signal-hz '" + value + "' is not above 0 Hz", false;
        } else if (name == "timeout") {
            if (!parseTimeout(value, options.timeout, error)) return false;
        } else {
            return error = "unknown option --" + name, false;
        }
    }
    if (options.library.empty()) return error = "render needs a LIBRARY", false;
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
    const std::vector<float>* file = nullptr; ///< --input's samples, the last one held
    std::vector<float> sent;                  ///< this block's samples as the host sent them
};

int renderRun(const Options& options, const OutputSet& files, std::uint64_t total);

} // namespace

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
    const std::uint64_t total =
        options.samples ? *options.samples
                        : static_cast<std::uint64_t>(std::llround(options.duration.value_or(1.0) * options.rate));
    if (total == 0 || total > kMaxSamples)
        return optionError("render", "the run must last from 1 to " + std::to_string(kMaxSamples) + " samples");
    if (!checkLibraryFile(options.library, error)) return usageError(error);
    OutputSet files;
    if (options.csv) files.add("--csv", *options.csv);
    if (options.traceFile) files.add("--trace-file", *options.traceFile);
    if (options.audio) files.add("--audio", *options.audio);
    for (const auto& [isFile, text] : options.eventSources)
        if (isFile) files.addInput("--events", text);
    for (const auto& [pin, path] : options.inputFiles) files.addInput("--input " + pin, path);
    if (!files.check(options.library, error)) return usageError(error);
    return runIsolated(options.library, "render", args, options.timeout, files,
                       [&] { return renderRun(options, files, total); });
}

namespace {

int renderRun(const Options& options, const OutputSet& files, std::uint64_t total) {
    std::string error;
    const auto library = loadModuleLibrary(options.library, error);
    if (!library) return usageError(error);
    // The trace's calls, those made inside main included.
    const auto log = std::make_unique_for_overwrite<offline::CallLog>();
    const auto instance = createInstance(*library, error, log.get());
    if (!instance) return usageError(error);
    offline::HostDriver& host = *instance;
    const auto& module = host.describe();

    ResolvedInputs resolved;
    if (!resolveInputs(module, options.settings, LevelForm::Ramp, options.raw, resolved, error))
        return usageError(error);
    // Each --input's samples; no more than the run takes are kept.
    std::vector<std::vector<float>> fileSamples(options.inputFiles.size());
    std::vector<std::pair<std::int32_t, std::uint64_t>> fileEnds; // pin, samples in its file
    for (std::size_t i = 0; i < options.inputFiles.size(); ++i) {
        const auto& [name, path] = options.inputFiles[i];
        const std::string option = "--input " + name + "=" + path;
        const auto* pin = resolvePin(module, name);
        if (!pin) return usageError(option + ": the module has no pin '" + name + "'");
        if (!isStreamInput(*pin)) return usageError(option + ": pin '" + offline::printableText(pin->name) + "' is no stream input");
        for (const auto& setting : options.settings)
            if (resolvePin(module, setting.pin) == pin)
                return usageError(option + ": " + setting.option + " sets that pin too");
        for (const auto& [end, count] : fileEnds)
            if (end == pin->index) return usageError(option + ": another --input feeds that pin");
        std::uint64_t count = 0;
        if (!readInputFile(path, total, fileSamples[i], count, error)) return usageError(option + ": " + error);
        fileEnds.emplace_back(pin->index, count);
    }
    std::vector<Input> inputs;
    std::vector<std::int32_t> streaming;
    for (const auto& stream : resolved.streams) {
        inputs.push_back({stream.pin, stream.levels.front(), nullptr, {}});
        for (std::size_t i = 0; i < fileEnds.size(); ++i)
            if (fileEnds[i].first == stream.pin) inputs.back().file = &fileSamples[i];
        if (stream.levels.front().ramps() || inputs.back().file) streaming.push_back(stream.pin);
    }
    std::vector<ScheduledEvent> events = startEvents(module, streaming, resolved.choices);
    // Static from the sample after the file's last value.
    for (const auto& [pin, count] : fileEnds)
        if (count < total) events.push_back({static_cast<std::uint32_t>(count), pin, ST_STATIC, 0});
    for (const auto& [isFile, text] : options.eventSources) {
        if (isFile) {
            if (!parseEventFile(text, module, options.raw, events, error)) return usageError(error);
        } else {
            ScheduledEvent event;
            if (!parseEventSpec(text, module, options.raw, event, error))
                return usageError("--event '" + text + "': " + error);
            events.push_back(event);
        }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const ScheduledEvent& a, const ScheduledEvent& b) { return a.time < b.time; });

    std::vector<std::int32_t> outputs;
    if (options.outputs) {
        if (!resolveOutputs(module, *options.outputs, "--outputs", outputs, error)) return usageError(error);
    } else {
        for (const auto& pin : module.pins)
            if (isStreamOutput(pin)) outputs.push_back(pin.index);
    }
    std::vector<std::int32_t> sectionPins;
    if (options.audio && !resolveSection(module, options.section, "--audio", sectionPins, error))
        return usageError(error);

    // Every argument is checked: now the files.
    OutputFile csv, traceFile;
    AudioFile audio;
    if (options.csv && !csv.open(files, *options.csv, error)) return workError(error);
    if (options.traceFile && !traceFile.open(files, *options.traceFile, error)) return workError(error);
    if (options.audio &&
        !audio.open(files.pathFor(*options.audio), static_cast<int>(std::lround(options.rate)), error))
        return workError(error);
    std::FILE* trace = options.trace ? offline::programErr() : traceFile.get();

    // The log is drained after every call into the module, so that it holds
    // one call's callbacks at most.
    auto drain = [&] {
        if (trace) traceCalls(trace, *log);
        else log->clear();
    };
    drain();
    auto dispatchLine = [&](std::int32_t opcode, const std::string& detail) {
        if (trace) traceDispatch(trace, host.clock(), opcode, detail.c_str());
    };

    // Buffers fit the run: a block never exceeds it.
    const auto block = static_cast<std::int32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(options.block), total));
    char number[64];
    std::snprintf(number, sizeof number, "opt=%.9g", static_cast<double>(static_cast<float>(options.rate)));
    dispatchLine(OPC_SET_SAMPLE_RATE, number);
    host.setSampleRate(static_cast<float>(options.rate));
    drain();
    dispatchLine(OPC_SET_BLOCK_SIZE, "value=" + std::to_string(block));
    host.setBlockSize(block);
    drain();
    dispatchLine(OPC_OPEN, "");
    host.open();
    drain();

    if (csv.get()) {
        std::fputs("sample", csv.get());
        for (const auto& input : inputs)
            std::fprintf(csv.get(), ",%s", csvField(module.pins[static_cast<std::size_t>(input.pin)].name).c_str());
        for (auto pin : outputs)
            std::fprintf(csv.get(), ",%s", csvField(module.pins[static_cast<std::size_t>(pin)].name).c_str());
        std::fputc('\n', csv.get());
    }

    TestSignal signal(options.signal, options.signalHz, options.rate);
    SectionFilter filter;
    std::vector<float> audioBlock;
    std::size_t nextEvent = 0;
    const double last = static_cast<double>(total - 1);
    // Inside the buffer but past the stretch is off limits too; a short reach
    // keeps a long run fast.
    std::vector<std::int32_t> written, read;
    for (const auto& pin : module.pins)
        if (host.buffer(pin.index)) (pin.direction == DIR_IN ? read : written).push_back(pin.index);
    offline::StretchAudit audit(host.buffers(), written, read, {.stretchWritten = false, .reach = offline::HostDriver::kGuardSamples});
    std::vector<std::int32_t> overrun; // pins written past the stretch
    for (std::uint64_t position = 0; position < total;) {
        const auto frames = static_cast<std::int32_t>(std::min<std::uint64_t>(block, total - position));
        for (; nextEvent < events.size() && events[nextEvent].time < position + static_cast<std::uint64_t>(frames); ++nextEvent) {
            const auto& scheduled = events[nextEvent];
            const HostEvent event{scheduled.time, EV_PIN_STATUS, scheduled.status, scheduled.value, scheduled.pin};
            if (trace) traceEvent(trace, host.clock(), event, module);
            host.addEvent(event);
            drain();
        }
        for (auto& input : inputs) {
            input.sent.resize(static_cast<std::size_t>(frames));
            for (std::int32_t i = 0; i < frames; ++i) {
                const std::uint64_t n = position + static_cast<std::uint64_t>(i);
                input.sent[static_cast<std::size_t>(i)] =
                    input.file ? (*input.file)[std::min<std::uint64_t>(n, input.file->size() - 1)]
                               : input.level.at(static_cast<double>(n), last);
            }
            std::copy(input.sent.begin(), input.sent.end(), host.buffer(input.pin));
        }
        audit.before(0, static_cast<std::size_t>(frames));
        host.process(0, frames);
        drain();
        for (const auto& pin : module.pins)
            if (audit.check(pin.index).kind == offline::StretchFault::Kind::WrittenOutside &&
                std::find(overrun.begin(), overrun.end(), pin.index) == overrun.end())
                overrun.push_back(pin.index);

        if (csv.get()) {
            for (std::int32_t i = 0; i < frames; ++i) {
                std::fprintf(csv.get(), "%llu", static_cast<unsigned long long>(position + static_cast<std::uint64_t>(i)));
                for (const auto& input : inputs) {
                    std::fputc(',', csv.get());
                    printFloat(csv.get(), input.sent[static_cast<std::size_t>(i)]);
                }
                for (auto pin : outputs) {
                    std::fputc(',', csv.get());
                    printFloat(csv.get(), host.buffer(pin)[i]);
                }
                std::fputc('\n', csv.get());
            }
        }
        if (options.audio) {
            audioBlock.resize(static_cast<std::size_t>(frames));
            const float* c[5];
            for (int k = 0; k < 5; ++k) c[k] = host.buffer(sectionPins[static_cast<std::size_t>(k)]);
            for (std::int32_t i = 0; i < frames; ++i) {
                const auto section = sectionFromOutputs(c[0][i], c[1][i], c[2][i], c[3][i], c[4][i]);
                audioBlock[static_cast<std::size_t>(i)] = static_cast<float>(filter.step(signal.next(), section));
            }
            audio.write(audioBlock.data(), audioBlock.size());
        }
        position += static_cast<std::uint64_t>(frames);
        // A full disk ends the run at once, not after all the work.
        if (!csv.healthy(error) || !traceFile.healthy(error) || !audio.healthy(error)) return workError(error);
    }
    if (nextEvent < events.size())
        std::fprintf(offline::programErr(), "module-host: %zu event(s) at or after sample %llu not sent\n",
                     events.size() - nextEvent, static_cast<unsigned long long>(total));

    dispatchLine(OPC_CLOSE, "");
    host.close();
    drain();

    int result = 0;
    for (const auto& pin : module.pins) {
        const bool past = std::find(overrun.begin(), overrun.end(), pin.index) != overrun.end();
        if (!host.guardsIntact(pin.index) || past) {
            std::fprintf(offline::programErr(), "module-host: the module wrote outside the %s of pin %d (%s)\n",
                         past ? "stretch it was given" : "buffer", static_cast<int>(pin.index), offline::printableText(pin.name).c_str());
            result = 1;
        }
    }
    if (!csv.finish(error)) result = workError(error);
    if (!traceFile.finish(error)) result = workError(error);
    if (!audio.close(error)) result = workError(error);
    return result;
}

} // namespace

} // namespace app
