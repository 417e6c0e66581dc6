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

int infoRun(const std::string& path) {
    std::FILE* out = offline::programOut();
    std::string error;
    const auto library = loadModuleLibrary(path, error);
    if (!library) return usageError(error);
    const auto instance = createInstance(*library, error);
    if (!instance) return usageError(error);
    const auto& module = instance->describe();
    const std::int32_t version = instance->dispatch(OPC_GET_VERSION);
    instance->close();
    // The module's texts may hold anything: escaped, no text of theirs can
    // drive the terminal or forge a line.
    const auto text = [](const std::string& raw) { return offline::printableText(raw); };
    if (module.described) {
        std::fprintf(out, "name:       %s\n", text(module.name).c_str());
        std::fprintf(out, "identifier: %s\n", text(module.identifier).c_str());
        std::fprintf(out, "credit:     %s\n", text(module.credit).c_str());
    } else {
        std::fprintf(out, "name:       (the module gives no description)\n");
    }
    std::fprintf(out, "framework:  %d\n", static_cast<int>(version));
    std::fprintf(out, "pins:       %zu\n\n", module.pins.size());
    std::fprintf(out, "%-5s  %-12s  %-9s  %-12s  %-7s  %s\n", "index", "name", "direction", "datatype",
                "default", "choices");
    for (const auto& pin : module.pins) {
        std::string choices;
        for (const auto& choice : pin.choices()) choices += (choices.empty() ? "" : " | ") + text(choice);
        std::fprintf(out, "%-5d  %-12s  %-9s  %-12s  %-7s  %s\n", static_cast<int>(pin.index),
                     text(pin.name).c_str(), offline::directionName(pin.direction),
                     offline::datatypeName(pin.datatype), text(pin.defaultValue.value_or("-")).c_str(),
                    choices.empty() ? "-" : choices.c_str());
    }
    return 0;
}

} // namespace

int runInfo(const std::vector<std::string>& args) {
    ArgReader reader(args);
    std::string library, value, error;
    int timeout = 60;
    while (reader.next()) {
        if (!reader.isOption()) {
            if (!reader.library(library, error)) return optionError("info", error);
            continue;
        }
        if (reader.name() == "help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (!reader.valueOf({"timeout"}, value, error) || !parseTimeout(value, timeout, error))
            return optionError("info", error);
    }
    if (library.empty()) return optionError("info", "info needs a LIBRARY");
    if (!checkLibraryFile(library, error)) return usageError(error);
    OutputSet none;
    return runIsolated(library, "info", args, timeout, none, [&] { return infoRun(library); });
}

} // namespace app
