// module-host response: the gain of the section that five of the module's
// outputs describe, over frequency, for one or more settings.
#include "cli.h"
#include "command.h"
#include "schedule.h"
#include "run_program.h"

#include "inputs.h"
#include "isolation.h"
#include "module_aliases.h"
#include "module_session.h"
#include "output_files.h"
#include "section.h"

#include "host/host_driver.h"
#include "host/printable_text.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>


namespace app {

namespace {

// Built on each call instead of held as one constant, because the alias lines in the middle come
// from aliasOptions().
std::string helpText() {
    std::string text =
        "usage: module-host response LIBRARY [OPTIONS]\n"
        "\n"
        "Runs the module with steady inputs, in a child process, until its section\n"
        "outputs settle (two successive blocks alike, within a second of samples),\n"
        "and tells the gain of the section they describe over frequency.\n"
        "\n"
        "  --rate HZ            sample rate (44100)\n"
        "  --set PIN=V[,V...]   levels of a stream input, one curve each: a sample\n"
        "                       value (0.5) or volts (5V); a curve per combination\n"
        "  --set PIN=CHOICE     a list pin's choice (its exact text) or its index;\n"
        "                       PIN a pin's exact name, else its index; the later\n"
        "                       --set of a pin wins\n"
        "  --raw                list values beyond the choices are sent\n";
    for (const auto& alias : aliasOptions()) text += aliasHelpLine(alias, true, 23);
    text +=
        "  --section B0,B1,B2,A1,A2\n"
        "                       the five distinct stream outputs holding the section\n"
        "                       (Anal_LP_Coeff: a0,a1,a2,b1,b2; required for others)\n"
        "  --points N           frequencies on a logarithmic grid (400)\n"
        "  --fmin HZ, --fmax HZ the grid's ends (10, half the sample rate)\n"
        "  --csv FILE           frequency in Hz, then gain in dB per curve\n"
        "                       (- for stdout; the default without --plot)\n"
        "  --plot FILE.png      draws the curves with plot_response.py\n"
        "  --plot-script PATH   that script (default: beside module-host, or\n"
        "                       $MODULE_HOST_PLOT_SCRIPT)\n"
        "  --timeout S          time limit of the run in seconds (600)\n";
    return text;
}

// An absolute path, so the interpreter does not depend on the user's PATH.
constexpr const char* kPython = "/usr/bin/python3";
// Samples per block while waiting for the outputs to settle.
constexpr std::int32_t kSettleBlock = 64;

// parseOptions fills this in the parent; encodeOptions and decodeOptions carry it to the child. A
// field that work() reads must be added to both of them, or the child sees its default. csv,
// plotScript and timeout are used by the parent alone and are not carried.
struct Options {
    std::string library;
    double rate = 44100;
    std::vector<InputSetting> settings;
    bool raw = false;
    std::optional<std::vector<std::string>> section;
    int points = 400;
    double fmin = 10;
    // Unset means half the sample rate. It is resolved only after parsing, since --rate may follow
    // on the command line.
    std::optional<double> fmax;
    // In the child, plot is merely a flag: decodeOptions sets it to an empty string when a plot is
    // wanted.
    std::optional<std::string> csv, plot, plotScript;
    int timeout = 600;
};

// The case of the ending does not matter, so "curve.PNG" passes; a path shorter than four
// characters is refused before substr could be given a wrapped-around start.
bool endsWithPng(const std::string& path) {
    if (path.size() < 4) return false;
    std::string end = path.substr(path.size() - 4);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // plain char can hold for non-ASCII bytes.
    for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return end == ".png";
}

// Returns false with error filled on the first bad argument. On --help it returns true at once,
// skipping the remaining arguments and the final checks, so the caller must test help before using
// options.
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
        if (name == "raw") {
            if (!reader.noValue(error)) return false;
            options.raw = true;
            continue;
        }
        if (const auto* alias = findAlias(name)) {
            if (!reader.value(value, error)) return false;
            // Aliases go into the same list as --set, in command line order, so that the rule that
            // a later setting of a pin wins can hold across both forms.
            options.settings.push_back({"--" + name, alias->pin, value, true});
            continue;
        }
        // An option that takes a value needs its name in this list as well as a branch below.
        if (!reader.valueOf({"rate", "set", "section", "points", "fmin", "fmax", "csv", "plot", "plot-script",
                             "timeout"},
                            value, error))
            return false;
        double number = 0;
        if (name == "rate") {
            if (!parseSampleRate(value, options.rate, error)) return false;
        } else if (name == "set") {
            InputSetting setting;
            if (!parseSetting(value, setting, error)) return false;
            options.settings.push_back(setting);
        } else if (name == "section") {
            if (!parseSectionOption(value, options.section, error)) return false;
        } else if (name == "points") {
            std::int32_t points = 0;
            // The lower limit is 2 because the grid has two ends; a single point would give only
            // the top frequency. The text is vetted here, which is why the result of parseInt32
            // below is not tested.
            if (const auto fault = integerFault(value, 2, 100000); !fault.empty())
                return error = "--points '" + offline::printableText(value) + "' " + fault + " (frequencies)", false;
            parseInt32(value, points);
            options.points = points;
        } else if (name == "fmin" || name == "fmax") {
            if (const auto fault = numberFault(value); !fault.empty())
                return error = "--" + name + " '" + offline::printableText(value) + "' " + fault + " (Hz)", false;
            // Zero and negative frequencies cannot lie on a logarithmic grid: work() divides by
            // fmin and raises the ratio to a power.
            if (!parseDouble(value, number) || number <= 0)
                return error = "--" + name + " '" + offline::printableText(value) + "' is not above 0 Hz", false;
            if (name == "fmin") options.fmin = number;
            else options.fmax = number;
        } else if (name == "csv") {
            options.csv = value;
        } else if (name == "plot") {
            if (!endsWithPng(value)) return error = "--plot '" + offline::printableText(value) + "' must name a .png file", false;
            options.plot = value;
        } else if (name == "plot-script") {
            options.plotScript = value;
        } else if (name == "timeout") {
            if (!parseTimeout(value, options.timeout, error)) return false;
        } else {
            return error = "unknown option --" + offline::printableText(name), false;
        }
    }
    if (options.library.empty()) return error = "response needs a LIBRARY", false;
    // Checked after the loop, when rate, fmin and fmax are final whatever their order. With --rate
    // 8000 and no --fmax the top is 4000, so --fmin 4000 is refused. The negated comparison also
    // refuses a NaN on either side.
    const double top = options.fmax.value_or(options.rate / 2);
    if (!(options.fmin < top)) return error = "--fmin must lie below --fmax (half the sample rate by default)", false;
    return true;
}

// One combination of input levels and the section the module settled on for it. The label becomes
// the curve's column heading in the table.
struct Curve {
    std::vector<double> levels; ///< per stream input, in pin order
    Section section;
    std::string label;
};

/// The section outputs once two successive blocks agree, with steady inputs;
/// false, naming the output, when they have not within a second of samples.
bool steadySection(const offline::ModuleLibrary& library, const Options& options, const ResolvedInputs& inputs,
                   const std::vector<double>& levels, const std::vector<std::int32_t>& sectionPins,
                   Section& section, std::string& error) {
    // Each curve gets an instance of its own, so nothing the module remembers from one combination
    // of levels reaches the next.
    const auto instance = createInstance(library, error);
    if (!instance) return false;
    offline::HostDriver& host = *instance;
    const auto& module = host.describe();
    // Rate and block size are set before open(), so the module opens with both in place. The start
    // events are queued after it but ahead of the first process call.
    host.setSampleRate(static_cast<float>(options.rate));
    host.setBlockSize(kSettleBlock);
    host.open();
    for (const auto& event : startEvents(module, {}, inputs.choices))
        host.addPinEvent(event.time, event.pin, event.status, event.value);
    // One second of samples, rounded up. The loop's two extra blocks ensure that there is
    // something to compare even at a very low rate. At 44100 Hz the bound is 44228, so done
    // reaches at most 44224 and up to 692 blocks run.
    const auto limit = static_cast<std::uint64_t>(std::ceil(options.rate));
    std::vector<std::vector<float>> previous(5), current(5);
    // Replaced at each mismatch. After the first difference in a block the other outputs are not
    // compared, so the error names the first output, in section order, that differed in the last
    // block.
    std::string unsettled = module.pins[static_cast<std::size_t>(sectionPins[0])].name;
    for (std::uint64_t done = 0; done < limit + 2 * kSettleBlock; done += kSettleBlock) {
        // The inputs are filled again before every block, so the levels stay steady whatever the
        // last process call left in the buffers.
        for (std::size_t i = 0; i < inputs.streams.size(); ++i)
            std::fill_n(host.buffer(inputs.streams[i].pin), kSettleBlock, static_cast<float>(levels[i]));
        host.process(0, kSettleBlock);
        // The first block has no predecessor: previous still holds empty vectors, which memcmp
        // must not read.
        bool same = done > 0;
        for (std::size_t k = 0; k < 5; ++k) {
            const float* samples = host.buffer(sectionPins[k]);
            // Copied even when an earlier output already differed, because this block is what the
            // next one is compared with.
            current[k].assign(samples, samples + kSettleBlock);
            // Bit for bit, so that a NaN that stays counts as settled.
            if (same && std::memcmp(current[k].data(), previous[k].data(), kSettleBlock * sizeof(float)) != 0) {
                same = false;
                unsettled = module.pins[static_cast<std::size_t>(sectionPins[k])].name;
            }
        }
        if (same) {
            const auto last = static_cast<std::size_t>(kSettleBlock - 1);
            // The newest sample of each output is used. The five values go in the order of
            // sectionPins, which resolveSection sets.
            section = sectionFromOutputs(current[0][last], current[1][last], current[2][last], current[3][last],
                                         current[4][last]);
            return true;
        }
        // Swapping avoids a copy; the old data now in current is overwritten by assign() in the
        // next round.
        std::swap(previous, current);
    }
    error = "the output '" + unsettled + "' did not settle within " + std::to_string(limit) +
            " samples (two successive blocks of " + std::to_string(kSettleBlock) + " still differed)";
    return false;
}

// %g keeps six significant digits and drops trailing zeros: 44100 gives "44100", 0.5 gives "0.5",
// and 1234567 gives "1.23457e+06". Used for labels and the title, and for the rate handed to the
// plot script.
std::string formatNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The option wins over the environment variable, which counts as unset when empty. Next comes the
// folder of the executable; if that is unknown, the bare file name is left to resolve against the
// current directory.
std::string findPlotScript(const Options& options) {
    if (options.plotScript) return *options.plotScript;
    if (const char* env = std::getenv("MODULE_HOST_PLOT_SCRIPT"); env && *env) return env;
    const std::string folder = executableFolder();
    return folder.empty() ? std::string("plot_response.py") : folder + "/plot_response.py";
}

// The work's messages besides every work's own: the table in pieces (a
// message has a bound, a table of many curves may pass it), and the plot's
// title.
constexpr const char* kTable = "table";
constexpr const char* kTitle = "title";

// The names and value types must match the getters in decodeOptions. fmax and section are put only
// when set, so that their absence tells the child to use the defaults.
offline::Fields encodeOptions(const Options& options) {
    offline::Fields fields;
    fields.put("library", options.library).put("rate", options.rate).put("raw", options.raw);
    fields.put("points", options.points).put("fmin", options.fmin).put("plot", options.plot.has_value());
    putSettings(fields, options.settings);
    if (options.fmax) fields.put("fmax", *options.fmax);
    if (options.section) fields.put("section", *options.section);
    return fields;
}

bool decodeOptions(const offline::Fields& fields, Options& options) {
    const auto* library = fields.getText("library");
    const auto* rate = fields.getDouble("rate");
    const auto* raw = fields.getBool("raw");
    const auto* points = fields.getInt("points");
    const auto* fmin = fields.getDouble("fmin");
    const auto* plot = fields.getBool("plot");
    // Any missing required field fails the whole decoding. takeSettings stands last, so it runs
    // only once the other fields have been found.
    if (!library || !rate || !raw || !points || !fmin || !plot || !takeSettings(fields, options.settings)) return false;
    options.library = *library;
    options.rate = *rate;
    options.raw = *raw;
    // The narrowing loses nothing for a value from parseOptions, which allows at most 100000.
    options.points = static_cast<int>(*points);
    options.fmin = *fmin;
    // Only whether it is wanted: the parent draws it.
    if (*plot) options.plot = "";
    if (const auto* fmax = fields.getDouble("fmax")) options.fmax = *fmax;
    if (const auto* section = fields.getList("section")) options.section = *section;
    return true;
}

// Declared ahead because workFromPayload calls it; the definition is in the unnamed namespace
// reopened below, which is the same namespace within one source file.
int work(const Options& options, Results& results);

int workFromPayload(const offline::Fields& payload, Results& results) {
    Options options;
    if (!decodeOptions(payload, options)) return results.usageError("response's work got options it cannot read");
    return work(options, results);
}

} // namespace

// Ties the command's name to the function that unpacks the options and does the work; runResponse
// hands it to runWork.
const CommandWork kResponseWork{"response", workFromPayload};

// The parent's side: it checks what it can without loading the module, starts the work through
// runWork, collects the table and title, and writes the outputs in close.
int runResponse(const std::vector<std::string>& args) {
    Options options;
    bool help = false;
    std::string error;
    if (!parseOptions(args, options, help, error)) return optionError("response", error);
    if (help) {
        std::fputs(helpText().c_str(), stdout);
        return 0;
    }
    std::string script;
    if (options.plot) {
        if (!canRunPrograms()) return optionError("response", "--plot: not available in this build");
        // The script is looked for before the work starts, so a missing one does not cost a whole
        // run. The error_code overload makes a failed lookup return false instead of throwing.
        script = findPlotScript(options);
        std::error_code failed;
        if (!std::filesystem::is_regular_file(script, failed))
            return optionError("response", "--plot: no plot script at " + script + "; give --plot-script");
    }
    if (!checkLibraryFile(options.library, error)) return usageError(error);
    // Both output paths are registered and checked, also against the library's path, before the
    // work starts.
    OutputSet files;
    if (options.csv) files.add("--csv", *options.csv);
    if (options.plot) files.add("--plot", *options.plot);
    if (!files.check(options.library, error)) return optionError("response", error);
    std::string table, title;
    // Table pieces are appended as they arrive, so their order matters; a title replaces the one
    // before. Other tags are passed over without failing the run.
    auto receive = [&](const std::string& tag, const offline::Fields& fields) {
        const std::string* text = fields.getText("text");
        if (text && tag == kTable) table += *text;
        if (text && tag == kTitle) title = *text;
        return true;
    };
    // Written once the work is done, from what it sent.
    auto close = [&](std::string& failure) {
        // The table goes to --csv, standard output without --plot.
        if (options.csv || !options.plot) {
            OutputFile csv;
            if (!csv.open(files, options.csv.value_or("-"), failure)) return false;
            std::fwrite(table.data(), 1, table.size(), csv.get());
            if (!csv.finish(failure)) return false;
        }
        if (!options.plot) return true;
        // The plot script reads the table from a private file.
        const std::string csvPath = privateTemporaryFile(".csv", failure);
        if (csvPath.empty()) return false;
        std::FILE* out = std::fopen(csvPath.c_str(), "wb");
        if (out) std::fwrite(table.data(), 1, table.size(), out);
        // Zero means no error here, so EIO stands in when errno is 0; otherwise a failed write
        // could pass for success. fclose is checked too, since buffered data may reach the disk
        // only then, but an earlier reason is kept.
        int reason = !out || std::ferror(out) ? (errno ? errno : EIO) : 0;
        if (out && std::fclose(out) != 0 && !reason) reason = errno ? errno : EIO;
        if (reason) {
            std::remove(csvPath.c_str());
            return failure = "cannot write the plot's table " + offline::printablePath(csvPath) + ": " +
                             systemReason(reason),
                   false;
        }
        // The script draws to the path that files gives for the plot, not directly to the one
        // typed. The temporary table is removed afterwards whatever the exit code.
        const int code = runProgram({kPython, script, "--csv", csvPath, "--output", files.pathFor(*options.plot),
                                     "--title", title, "--rate", formatNumber(options.rate)},
                                    failure);
        std::remove(csvPath.c_str());
        if (code == 0) return true;
        // Only a positive code gets its message here; for a negative one, failure stays as
        // runProgram left it.
        if (code > 0) failure = "the plot script failed (exit " + std::to_string(code) + ")";
        return false;
    };
    return runWork(options.library, kResponseWork, encodeOptions(options), options.timeout, files,
                   [](std::string&) { return true; }, receive, close);
}

namespace {

// The child's side: resolves inputs and section against the module, settles one section per
// combination, and then tabulates the gains. The table is sent only after every curve has
// succeeded, so a combination that fails leaves no partial table behind.
int work(const Options& options, Results& results) {
    std::string error;
    const auto library = loadModuleLibrary(options.library, error);
    if (!library) return results.usageError(error);
    offline::ModuleDescription module;
    {
        // This instance serves only to read the description, which is copied out. The block ends
        // its life before steadySection creates the instances for the curves.
        const auto probe = createInstance(*library, error);
        if (!probe) return results.usageError(error);
        module = probe->describe();
    }
    ResolvedInputs inputs;
    if (!resolveInputs(module, options.settings, LevelForm::List, options.raw, inputs, error)) return results.optionError(error);
    std::vector<std::int32_t> sectionPins;
    if (!resolveSection(module, options.section, "response", sectionPins, error)) return results.optionError(error);

    // Each list pin's chosen text, for the labels and the title.
    std::vector<std::pair<std::string, std::string>> choices;
    for (const auto& pin : module.pins) {
        if (!isListSetting(pin)) continue;
        std::int32_t index = defaultChoice(pin);
        // The pin's default stands unless the resolved inputs hold a choice for it.
        for (const auto& [at, chosen] : inputs.choices)
            if (at == pin.index) index = chosen;
        const auto all = pin.choices();
        // An index outside the list is shown as a number: 7 on a pin with three choices reads "7".
        // The sign is tested before the cast, which would turn a negative index into a huge one.
        choices.emplace_back(pin.name, index >= 0 && static_cast<std::size_t>(index) < all.size()
                                           ? all[static_cast<std::size_t>(index)]
                                           : std::to_string(index));
    }
    // stream is a position in inputs.streams, not a pin index. choices must be complete before the
    // first call, since levelNote reads it.
    auto levelText = [&](std::size_t stream, double level) {
        const auto& name = module.pins[static_cast<std::size_t>(inputs.streams[stream].pin)].name;
        return name + " " + formatNumber(level) + levelNote(module, name, level, choices);
    };
    // If one input has levels 1 and 5 and another only 0.5, just the first varies: it goes into
    // the labels, and the second into the title.
    std::vector<std::size_t> varying;
    for (std::size_t i = 0; i < inputs.streams.size(); ++i)
        if (inputs.streams[i].levels.size() > 1) varying.push_back(i);
    // A label names what varies (the first input when nothing does); the title tells the rest.
    std::vector<std::size_t> labelled = varying;
    if (labelled.empty() && !inputs.streams.empty()) labelled.push_back(0);

    // Every combination, the first input varying fastest.
    std::vector<Curve> curves;
    // at holds the current level index of each input and counts like an odometer. Two inputs with
    // 2 and 3 levels give (0,0), (1,0), (0,1), (1,1), (0,2), (1,2): six curves.
    std::vector<std::size_t> at(inputs.streams.size(), 0);
    for (;;) {
        Curve curve;
        for (std::size_t i = 0; i < inputs.streams.size(); ++i) curve.levels.push_back(inputs.streams[i].levels[at[i]].start);
        if (!steadySection(*library, options, inputs, curve.levels, sectionPins, curve.section, error))
            return results.workError(error);
        for (auto i : labelled) curve.label += (curve.label.empty() ? "" : "; ") + levelText(i, curve.levels[i]);
        // Reached when the module has no stream inputs to name.
        if (curve.label.empty()) curve.label = "gain";
        curves.push_back(curve);
        std::size_t i = 0;
        // An index that runs past its last level returns to 0 and carries into the next input.
        // When the carry leaves the last input, all combinations are done; with no inputs this
        // happens after the single curve.
        for (; i < at.size(); ++i) {
            if (++at[i] < inputs.streams[i].levels.size()) break;
            at[i] = 0;
        }
        if (i == at.size()) break;
    }

    // Must stay the same fallback as in parseOptions, which has checked fmin against it.
    const double top = options.fmax.value_or(options.rate / 2);
    std::string table = "frequency_hz";
    // Labels contain pin names, which could hold a comma, hence csvField.
    for (const auto& curve : curves) table += "," + csvField(curve.label);
    table += '\n';
    for (int i = 0; i < options.points; ++i) {
        // Equal ratios between neighbours: from 10 to 1000 Hz with 3 points the rows are 10, 100
        // and 1000. The last row takes top itself, so rounding in pow cannot move the grid's end.
        const double hz = i == options.points - 1
                              ? top
                              : options.fmin * std::pow(top / options.fmin, static_cast<double>(i) / (options.points - 1));
        appendFloat(table, hz);
        for (const auto& curve : curves) {
            table += ',';
            // The rate is the one the module ran at, because the coefficients it gave describe the
            // section at that rate only.
            appendFloat(table, sectionGainDb(curve.section, hz, options.rate));
        }
        table += '\n';
    }
    constexpr std::size_t kPiece = 1u << 20;
    // A cut may fall inside a row or a number, which does no harm as the parent joins the pieces
    // before using them. A table of 2.5 MiB goes out as three pieces, the last one shorter.
    for (std::size_t at = 0; at < table.size(); at += kPiece)
        results.send(kTable, offline::Fields().put("text", table.substr(at, kPiece)));
    if (options.plot) {
        std::string title = module.name.empty() ? std::string("Module") : module.name;
        title += " section gain: " + formatNumber(options.rate) + " Hz";
        // An input outside the labels has a single level, so the first curve's value holds for all
        // of them.
        for (std::size_t i = 0; i < inputs.streams.size(); ++i)
            if (std::find(labelled.begin(), labelled.end(), i) == labelled.end())
                title += ", " + levelText(i, curves.front().levels[i]);
        for (const auto& [name, text] : choices) title += ", " + name + " " + text;
        results.send(kTitle, offline::Fields().put("text", title));
    }
    return 0;
}

} // namespace

} // namespace app
