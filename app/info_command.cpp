/*
 * Checks the command line in the parent, has the module loaded and questioned in a child process,
 * and prints the text that comes back. runInfo calls parse, then hands runWork the library path
 * and kInfoWork; in the child, workFromPayload unpacks the path and work builds the whole table as
 * one string. That string returns as a single message under kText, and runInfo holds it until the
 * exit code is known, so a failed run leaves no half table on stdout.
 */
#include "cli.h"
#include "command.h"
#include "isolation.h"
#include "module_session.h"

#include "host/child_run.h"
#include "host/printable_text.h"

#include <cstdio>
#include <string>

namespace app {

namespace {

constexpr const char* kHelp =
    "usage: module-host info LIBRARY [--timeout S]\n"
    "\n"
    "The module's description and pin table, asked in a child process.\n"
    "\n"
    "  --timeout S   time limit in seconds (60)\n";

// The work's one message: the text for stdout.
constexpr const char* kText = "text";

struct Options {
    std::string library;
    int timeout = 60;
};

/// 0 to go on, else the exit code (help given or a bad argument).
int parse(const std::vector<std::string>& args, Options& options, bool& help) {
    ArgReader reader(args);
    std::string value, error;
    while (reader.next()) {
        if (!reader.isOption()) {
            if (!reader.library(options.library, error)) return optionError("info", error);
            continue;
        }
        if (reader.name() == "help") {
            help = true;
            return 0;
        }
        if (!reader.valueOf({"timeout"}, value, error) || !parseTimeout(value, options.timeout, error))
            return optionError("info", error);
    }
    if (options.library.empty()) return optionError("info", "info needs a LIBRARY");
    // Checked here so that a bad path is refused before a run is started for it.
    if (!checkLibraryFile(options.library, error)) return usageError(error);
    return 0;
}

// Runs in the child. The text is sent once, at the end, so an early return sends no part of it.
int work(const Options& options, Results& results) {
    std::string error;
    const auto library = loadModuleLibrary(options.library, error);
    if (!library) return results.usageError(error);
    const auto instance = createInstance(*library, error);
    if (!instance) return results.usageError(error);
    const auto& module = instance->describe();
    // The version comes from a live call into the module, so it has to be asked before close.
    const std::int32_t version = instance->dispatch(OPC_GET_VERSION);
    instance->close();
    // The module's texts may hold anything: escaped, no text of theirs can
    // drive the terminal or forge a line.
    const auto text = [](const std::string& raw) { return offline::printableText(raw); };
    std::string out;
    if (module.described) {
        appendf(out, "name:       %s\n", text(module.name).c_str());
        appendf(out, "identifier: %s\n", text(module.identifier).c_str());
        appendf(out, "credit:     %s\n", text(module.credit).c_str());
    } else {
        appendf(out, "name:       (the module gives no description)\n");
    }
    appendf(out, "framework:  %d\n", static_cast<int>(version));
    appendf(out, "pins:       %zu\n\n", module.pins.size());
    appendf(out, "%-5s  %-12s  %-9s  %-12s  %-7s  %s\n", "index", "name", "direction", "datatype", "default", "choices");
    for (const auto& pin : module.pins) {
        std::string choices;
        // The separator goes in front of each choice but the first: Off and On become "Off | On",
        // and a pin without choices leaves the string empty, shown as "-".
        for (const auto& choice : pin.choices()) choices += (choices.empty() ? "" : " | ") + text(choice);
        // The c_str pointers belong to temporaries that live until this call ends, so they must
        // not be kept for later. The widths pad but do not cut: a long name pushes its row out of
        // line.
        appendf(out, "%-5d  %-12s  %-9s  %-12s  %-7s  %s\n", static_cast<int>(pin.index), text(pin.name).c_str(),
                offline::directionName(pin.direction), offline::datatypeName(pin.datatype),
                text(pin.defaultValue.value_or("-")).c_str(), choices.empty() ? "-" : choices.c_str());
    }
    results.send(kText, offline::Fields().put("text", out));
    return 0;
}

int workFromPayload(const offline::Fields& payload, Results& results) {
    const auto* library = payload.getText("library");
    if (!library) return results.usageError("info's work got no library");
    // The timeout keeps its default here and work does not read it; the limit given by the user
    // goes to runWork in the parent.
    return work(Options{*library}, results);
}

} // namespace

const CommandWork kInfoWork{"info", workFromPayload};

int runInfo(const std::vector<std::string>& args) {
    Options options;
    bool help = false;
    if (const int code = parse(args, options, help); code != 0) return code;
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    std::string text;
    OutputSet none;
    // The payload key "library" must match the one workFromPayload reads, and the field "text" the
    // one work sends.
    const int code = runWork(
        options.library, kInfoWork, offline::Fields().put("library", options.library), options.timeout, none,
        [](std::string&) { return true; }, [&](const std::string& tag, const offline::Fields& fields) {
            if (const auto* got = fields.getText("text"); tag == kText && got) text = *got;
            return true;
        },
        [](std::string&) { return true; });
    // Printed only for a run that was done, from what the parent received.
    if (code == 0) std::fputs(text.c_str(), stdout);
    return checkStandardOutput(code);
}

} // namespace app
