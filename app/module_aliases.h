// The options and defaults that know our own module, Anal_LP_Coeff: the one
// place in module-host that names its pins. Everything else is generic.
#pragma once

#include "host/module_description.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace app {

/// An option that stands for --set PIN=VALUE.
struct AliasOption {
    const char* option; ///< without "--"
    const char* pin;
    const char* renderHelp;   ///< "VALUE\tdescription" in render --help
    const char* responseHelp; ///< and in response --help
};

const std::vector<AliasOption>& aliasOptions();
/// The alias's line of --help, its description from column on.
std::string aliasHelpLine(const AliasOption& alias, bool response, std::size_t column);

/// The alias of an option name, or null.
const AliasOption* findAlias(const std::string& option);

/// The five outputs that carry the section (B0, B1, B2, A1, A2) of a module
/// known here; empty for any other module.
std::vector<std::string> defaultSection(const offline::ModuleDescription& module);

/// A note on a stream input's level for a curve label, " (440 Hz)" for our
/// module's Cutoff; "" for anything else. choices: each list pin's name and
/// chosen text.
std::string levelNote(const offline::ModuleDescription& module, const std::string& pin, double level,
                      const std::vector<std::pair<std::string, std::string>>& choices);

} // namespace app
