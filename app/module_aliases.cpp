/*
 * Holds what is special to one module: short options for its pins, default section outputs and a
 * frequency note for curve labels. The option table feeds both the help lines and the lookup,
 * whatever the module. The other two compare the module's identifier first and answer empty when
 * it differs.
 */
#include "module_aliases.h"

#include <cmath>
#include <cstdio>

namespace app {

namespace {

constexpr const char* kOurIdentifier = "Quillfen_Analogue_Lowpass_Coeff";

bool isOurs(const offline::ModuleDescription& module) { return module.identifier == kOurIdentifier; }

} // namespace

const std::vector<AliasOption>& aliasOptions() {
    // Built once, on first use, and const: findAlias hands out pointers into it.
    static const std::vector<AliasOption> aliases = {
        {"cutoff", "Cutoff", "V | START:END\tthe Cutoff input (--set Cutoff=...)",
         "V[,V...]\tCutoff levels, one curve each (repeatable)"},
        {"q", "Q", "V | START:END\tthe Q input (--set Q=...)", "V[,V...]\tQ levels (repeatable)"},
        {"freq-scale", "Freq Scale", "TEXT\ta choice of Freq Scale (\"1 Volt/kHz\")",
         "TEXT\ta choice of Freq Scale (\"1 Volt/kHz\")"},
        {"gain-comp", "Gain Comp", "TEXT\ta choice of Gain Comp (\"4P\")", "TEXT\ta choice of Gain Comp (\"4P\")"},
    };
    return aliases;
}

std::string aliasHelpLine(const AliasOption& alias, bool response, std::size_t column) {
    const std::string help = response ? alias.responseHelp : alias.renderHelp;
    // Without a tab, npos + 1 would wrap to 0 and the whole text would appear twice.
    const auto tab = help.find('\t');
    std::string line = std::string("  --") + alias.option + " " + help.substr(0, tab) + " ";
    // The response help of q starts with 15 characters, so column 20 adds 5 spaces.
    if (line.size() > column) line.append("\n").append(column, ' ');
    else line.append(column - line.size(), ' ');
    return line + help.substr(tab + 1) + "\n";
}

const AliasOption* findAlias(const std::string& option) {
    for (const auto& alias : aliasOptions())
        if (option == alias.option) return &alias;
    return nullptr;
}

std::vector<std::string> defaultSection(const offline::ModuleDescription& module) {
    if (!isOurs(module)) return {};
    return {"a0", "a1", "a2", "b1", "b2"};
}

std::string levelNote(const offline::ModuleDescription& module, const std::string& pin, double level,
                      const std::vector<std::pair<std::string, std::string>>& choices) {
    if (!isOurs(module) || pin != "Cutoff") return {};
    std::string scale;
    for (const auto& [name, text] : choices)
        if (name == "Freq Scale") scale = text;
    double hz = 0;
    // Level 0.5 is 440 Hz here and 0.6 is 880 Hz; per kHz, 0.5 is 5000 Hz.
    if (scale == "1 Volt/Octave") hz = 440.0 * std::pow(2.0, level * 10.0 - 5.0);
    else if (scale == "1 Volt/kHz") hz = level * 10000.0;
    else return {};
    char text[32];
    // Whole hertz from 100 up, else four significant digits, as in 27.5 Hz.
    std::snprintf(text, sizeof text, hz >= 100 ? " (%.0f Hz)" : " (%.4g Hz)", hz);
    return text;
}

} // namespace app
