// module-host response: the gain of the section that the module's a0..b2
// outputs describe, over frequency, for one or more settings.
#include "cli.h"
#include "command.h"
#include "schedule.h"
#include "run_program.h"

#include "host/host_instance.h"
#include "host/module_library.h"
#include "host/section.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace app {

namespace {

constexpr const char* kHelp =
    "usage: module-host response LIBRARY [OPTIONS]\n"
    "\n"
    "The magnitude response of the section that the module's a0, a1, a2, b1,\n"
    "b2 outputs describe (each output times 10, the volts convention), from\n"
    "the coefficients it writes once its inputs have been steady for a few\n"
    "recalculations.\n"
    "\n"
    "  --rate HZ            sample rate (44100)\n"
    "  --cutoff V[,V...]    Cutoff values, one curve each (repeatable); a\n"
    "                       sample value (0.5) or volts (5V); default the pin's\n"
    "  --q V[,V...]         Q values (repeatable); one curve per Cutoff and Q\n"
    "  --freq-scale TEXT    a choice of the Freq Scale pin (\"1 Volt/kHz\")\n"
    "  --gain-comp TEXT     a choice of the Gain Comp pin (\"4P\")\n"
    "  --points N           frequencies on a logarithmic grid (400)\n"
    "  --fmin HZ, --fmax HZ the grid's ends (10, half the sample rate)\n"
    "  --csv FILE           frequency in Hz, then gain in dB per curve\n"
    "                       (- for stdout; the default without --plot)\n"
    "  --plot FILE.png      draws the curves with plot_response.py\n"
    "  --plot-script PATH   that script (default: beside module-host, or\n"
    "                       $MODULE_HOST_PLOT_SCRIPT)\n";

constexpr const char* kPython = "/usr/bin/python3";
// Long enough for several recalculations on a 17-sample grid.
constexpr std::int32_t kSettleBlock = 64;
constexpr int kSettleBlocks = 3;

struct Options {
    std::string library;
    double rate = 44100;
    std::vector<double> cutoffs, qs;
    std::optional<std::string> freqScale, gainComp;
    int points = 400;
    double fmin = 10;
    std::optional<double> fmax;
    std::optional<std::string> csv, plot, plotScript;
};

bool addLevels(const std::string& name, const std::string& text, std::vector<double>& levels,
               std::string& error) {
    for (const auto& field : split(text, ',')) {
        double level = 0;
        if (!parseLevel(field, level)) return error = "--" + name + " '" + field + "' is not a level", false;
        levels.push_back(level);
    }
    return true;
}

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
        if (name == "help") return help = true, true;
        if (!reader.valueOf({"rate", "cutoff", "q", "freq-scale", "gain-comp", "points", "fmin",
                             "fmax", "csv", "plot", "plot-script"},
                            value, error))
            return false;
        double number = 0;
        if (name == "rate") {
            if (!parseSampleRate(value, options.rate, error)) return false;
        } else if (name == "cutoff") {
            if (!addLevels(name, value, options.cutoffs, error)) return false;
        } else if (name == "q") {
            if (!addLevels(name, value, options.qs, error)) return false;
        } else if (name == "freq-scale") {
            options.freqScale = value;
        } else if (name == "gain-comp") {
            options.gainComp = value;
        } else if (name == "points") {
            std::int32_t points = 0;
            if (!parseInt32(value, points) || points < 2 || points > 100000)
                return error = "--points '" + value + "' is not a count from 2 to 100000", false;
            options.points = points;
        } else if (name == "fmin" || name == "fmax") {
            if (!parseDouble(value, number) || number <= 0)
                return error = "--" + name + " '" + value + "' is not a positive frequency", false;
            if (name == "fmin") options.fmin = number;
            else options.fmax = number;
        } else if (name == "csv") {
            options.csv = value;
        } else if (name == "plot") {
            options.plot = value;
        } else if (name == "plot-script") {
            options.plotScript = value;
        } else {
            return error = "unknown option --" + name, false;
        }
    }
    if (options.library.empty()) return error = "response needs a LIBRARY (see response --help)", false;
    const double top = options.fmax.value_or(options.rate / 2);
    if (!(options.fmin < top)) return error = "--fmin must lie below --fmax (half the sample rate by default)", false;
    return true;
}

struct Curve {
    double cutoff, q;
    offline::Section section;
    std::string label;
};

// The settings that stay the same for every curve.
struct Settings {
    std::int32_t cutoffPin = -1, qPin = -1;
    std::int32_t outputs[5] = {};
    std::vector<std::pair<std::int32_t, std::int32_t>> choices;
    std::string freqScaleText, gainCompText;
};

bool resolveSettings(const offline::ModuleDescription& module, const Options& options,
                     Settings& settings, std::string& error) {
    const char* names[5] = {"a0", "a1", "a2", "b1", "b2"};
    for (int i = 0; i < 5; ++i) {
        const auto* pin = findPin(module, names[i]);
        if (!pin || !isStreamOutput(*pin))
            return error = std::string("the module has no stream output ") + names[i], false;
        settings.outputs[i] = pin->index;
    }
    auto input = [&](const char* name, std::int32_t& index) {
        const auto* pin = findPin(module, name);
        if (pin && isStreamInput(*pin)) index = pin->index;
    };
    input("Cutoff", settings.cutoffPin);
    input("Q", settings.qPin);
    if (!options.cutoffs.empty() && settings.cutoffPin < 0) return error = "the module has no stream input 'Cutoff'", false;
    if (!options.qs.empty() && settings.qPin < 0) return error = "the module has no stream input 'Q'", false;

    auto choice = [&](const char* name, const std::optional<std::string>& text, std::string& chosen) {
        const auto* pin = findPin(module, name);
        if (text && (!pin || !isListSetting(*pin))) return error = std::string("the module has no list pin '") + name + "'", false;
        if (!pin || !isListSetting(*pin)) return true;
        std::int32_t index = defaultChoice(*pin);
        if (text && !resolveChoice(*pin, *text, index, error)) return false;
        if (text) settings.choices.emplace_back(pin->index, index);
        const auto all = pin->choices();
        if (index >= 0 && static_cast<std::size_t>(index) < all.size()) chosen = all[static_cast<std::size_t>(index)];
        return true;
    };
    return choice("Freq Scale", options.freqScale, settings.freqScaleText) &&
           choice("Gain Comp", options.gainComp, settings.gainCompText);
}

double pinDefault(const offline::ModuleDescription& module, std::int32_t pin) {
    double volts = 0;
    if (pin < 0) return 0;
    const auto& info = module.pins[static_cast<std::size_t>(pin)];
    return info.defaultValue && parseDouble(*info.defaultValue, volts) ? volts / 10.0 : 0;
}

/// The coefficients the module writes with steady inputs; false when they
/// never settle.
bool steadySection(const offline::ModuleLibrary& library, const Options& options, const Settings& settings,
                   double cutoff, double q, offline::Section& section, std::string& error) {
    offline::HostInstance host(library.mainEntry());
    if (!host.created()) return error = "main of " + options.library + " answered no instance", false;
    const auto& module = host.describe();
    host.setSampleRate(static_cast<float>(options.rate));
    host.setBlockSize(kSettleBlock);
    host.open();
    for (const auto& event : startEvents(module, {}, settings.choices))
        host.addPinEvent(event.time, event.pin, event.status, event.value);
    float lastBlock[5][kSettleBlock] = {};
    for (int block = 0; block < kSettleBlocks; ++block) {
        for (const auto& pin : module.pins) {
            if (!isStreamInput(pin)) continue;
            const double level = pin.index == settings.cutoffPin ? cutoff
                                 : pin.index == settings.qPin    ? q
                                                                 : pinDefault(module, pin.index);
            std::fill_n(host.buffer(pin.index), kSettleBlock, static_cast<float>(level));
        }
        host.process(0, kSettleBlock);
        for (int k = 0; k < 5; ++k) std::copy_n(host.buffer(settings.outputs[k]), kSettleBlock, lastBlock[k]);
    }
    // Steady: the last sample equals the one a recalculation period before.
    constexpr int kLast = kSettleBlock - 1, kEarlier = kSettleBlock - 1 - 17;
    for (int k = 0; k < 5; ++k) {
        const float a = lastBlock[k][kLast], b = lastBlock[k][kEarlier];
        if (!(a == b) && !(std::isnan(a) && std::isnan(b)))
            return error = "the module's outputs do not settle with steady inputs", false;
    }
    section = offline::sectionFromOutputs(lastBlock[0][kLast], lastBlock[1][kLast], lastBlock[2][kLast],
                                          lastBlock[3][kLast], lastBlock[4][kLast]);
    return true;
}

std::string formatNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

/// The cutoff in Hz where the Freq Scale text tells how it is read.
std::string cutoffHz(const std::string& freqScale, double cutoff) {
    double hz = 0;
    if (freqScale == "1 Volt/Octave") hz = 440.0 * std::pow(2.0, cutoff * 10.0 - 5.0);
    else if (freqScale == "1 Volt/kHz") hz = cutoff * 10000.0;
    else return {};
    char text[32];
    std::snprintf(text, sizeof text, hz >= 100 ? " (%.0f Hz)" : " (%.4g Hz)", hz);
    return text;
}

std::string findPlotScript(const Options& options) {
    if (options.plotScript) return *options.plotScript;
    if (const char* env = std::getenv("MODULE_HOST_PLOT_SCRIPT"); env && *env) return env;
    const std::string folder = executableFolder();
    return folder.empty() ? std::string("plot_response.py") : folder + "/plot_response.py";
}

} // namespace

int runResponse(const std::vector<std::string>& args) {
    Options options;
    bool help = false;
    std::string error;
    if (!parseOptions(args, options, help, error)) return usageError(error);
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    std::string script;
    if (options.plot) {
        if (!canRunPrograms()) return usageError("--plot: not available in this build");
        script = findPlotScript(options);
        std::error_code failed;
        if (!std::filesystem::is_regular_file(script, failed))
            return usageError("--plot: no plot script at " + script + " (give --plot-script)");
    }

    const auto library = offline::ModuleLibrary::load(options.library, error);
    if (!library) return usageError(error);
    offline::ModuleDescription module;
    {
        offline::HostInstance probe(library->mainEntry());
        if (!probe.created()) return usageError("main of " + options.library + " answered no instance");
        module = probe.describe();
    }
    Settings settings;
    if (!resolveSettings(module, options, settings, error)) return usageError(error);
    if (options.cutoffs.empty()) options.cutoffs.push_back(pinDefault(module, settings.cutoffPin));
    if (options.qs.empty()) options.qs.push_back(pinDefault(module, settings.qPin));

    std::vector<Curve> curves;
    for (double q : options.qs) {
        for (double cutoff : options.cutoffs) {
            Curve curve{cutoff, q, {}, {}};
            if (!steadySection(*library, options, settings, cutoff, q, curve.section, error))
                return workError(error);
            // A label names what varies; the title tells the rest.
            const std::string cutoffText = "Cutoff " + formatNumber(cutoff) + cutoffHz(settings.freqScaleText, cutoff);
            const std::string qText = "Q " + formatNumber(q);
            if (options.qs.size() == 1) curve.label = cutoffText;
            else if (options.cutoffs.size() == 1) curve.label = qText;
            else curve.label = cutoffText + "; " + qText;
            curves.push_back(curve);
        }
    }

    // The CSV goes where asked; a plot without one reads a temporary file.
    std::string csvPath = options.csv.value_or(options.plot ? "" : "-");
    bool temporary = false;
    if (csvPath.empty() || (csvPath == "-" && options.plot)) {
        std::error_code failed;
        auto folder = std::filesystem::temp_directory_path(failed);
        if (failed) folder = ".";
#if !defined(_WIN32)
        const std::string pid = std::to_string(::getpid());
#else
        const std::string pid = "0";
#endif
        csvPath = (folder / ("module-host-response-" + pid + ".csv")).string();
        temporary = true;
    }
    {
        OutputFile csv;
        if (!csv.open(csvPath, error)) return usageError(error);
        std::fputs("frequency_hz", csv.get());
        for (const auto& curve : curves) std::fprintf(csv.get(), ",%s", csvField(curve.label).c_str());
        std::fputc('\n', csv.get());
        const double top = options.fmax.value_or(options.rate / 2);
        for (int i = 0; i < options.points; ++i) {
            const double hz = i == options.points - 1
                                  ? top
                                  : options.fmin * std::pow(top / options.fmin, static_cast<double>(i) / (options.points - 1));
            printFloat(csv.get(), hz);
            for (const auto& curve : curves) {
                std::fputc(',', csv.get());
                printFloat(csv.get(), offline::sectionGainDb(curve.section, hz, options.rate));
            }
            std::fputc('\n', csv.get());
        }
        if (!csv.finish()) return workError("writing " + csvPath + " failed");
    }
    if (options.csv && *options.csv == "-" && options.plot) {
        // Both: the table on stdout too.
        std::FILE* in = std::fopen(csvPath.c_str(), "rb");
        if (in) {
            char chunk[4096];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) std::fwrite(chunk, 1, n, stdout);
            std::fclose(in);
        }
    }
    int result = 0;
    if (options.plot) {
        std::string title = module.name.empty() ? std::string("Module") : module.name;
        title += " section gain: " + formatNumber(options.rate) + " Hz";
        if (options.cutoffs.size() == 1 && options.qs.size() > 1)
            title += ", Cutoff " + formatNumber(options.cutoffs[0]) + cutoffHz(settings.freqScaleText, options.cutoffs[0]);
        if (options.qs.size() == 1) title += ", Q " + formatNumber(options.qs[0]);
        if (!settings.freqScaleText.empty()) title += ", " + settings.freqScaleText;
        if (!settings.gainCompText.empty()) title += ", Gain Comp " + settings.gainCompText;
        const int code = runProgram({kPython, script, "--csv", csvPath, "--output", *options.plot,
                                     "--title", title, "--rate", formatNumber(options.rate)},
                                    error);
        if (code != 0) result = workError(code < 0 ? error : "the plot script failed (exit " + std::to_string(code) + ")");
    }
    if (temporary) std::remove(csvPath.c_str());
    return result;
}

} // namespace app
