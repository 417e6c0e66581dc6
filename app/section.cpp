/*
 * Computes the frequency response of a second-order section and filters samples through it, and
 * finds the five module outputs that supply its coefficients. resolveSection turns names into
 * pins; one sample from each, scaled by sectionFromOutputs, makes a Section for sectionResponse or
 * SectionFilter.
 */
#include "section.h"

#include "cli.h"
#include "inputs.h"
#include "module_aliases.h"
#include "host/printable_text.h"

#include <cmath>
#include <numbers>

namespace app {

Section sectionFromOutputs(float a0, float a1, float a2, float b1, float b2) noexcept {
    // Volts per sample unit.
    constexpr double kVolts = 10.0;
    // An output sample of 0.05 becomes a coefficient of 0.5.
    return {kVolts * a0, kVolts * a1, kVolts * a2, kVolts * b1, kVolts * b2};
}

std::complex<double> sectionResponse(const Section& s, double hz, double sampleRate) noexcept {
    const double w = 2.0 * std::numbers::pi * hz / sampleRate;
    // z1 is one sample of delay on the unit circle. At 0 Hz it is 1; at half the sample rate w is
    // pi and z1 is -1, so H becomes (a0 - a1 + a2) / (1 - b1 + b2).
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    return (s.a0 + s.a1 * z1 + s.a2 * z2) / (1.0 + s.b1 * z1 + s.b2 * z2);
}

double sectionGainDb(const Section& section, double hz, double sampleRate) noexcept {
    return 20.0 * std::log10(std::abs(sectionResponse(section, hz, sampleRate)));
}

double SectionFilter::step(double x, const Section& s) noexcept {
    const double y = s.a0 * x + s.a1 * x1 + s.a2 * x2 - s.b1 * y1 - s.b2 * y2;
    // The older sample must be saved before the newer one replaces it; swapped, both delays would
    // hold the same value.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

bool parseSectionOption(const std::string& text, std::optional<std::vector<std::string>>& names, std::string& error) {
    auto fields = split(text, ',');
    if (fields.size() != 5) return error = "--section '" + offline::printableText(text) + "' is not five outputs B0,B1,B2,A1,A2", false;
    // Set only after the count is right; a later --section replaces an earlier one.
    names = std::move(fields);
    return true;
}

bool resolveSection(const offline::ModuleDescription& module, const std::optional<std::vector<std::string>>& names,
                    const std::string& option, std::vector<std::int32_t>& pins, std::string& error) {
    const std::vector<std::string> chosen = names ? *names : defaultSection(module);
    if (chosen.empty())
        return error = option + " needs --section B0,B1,B2,A1,A2: the five stream outputs that hold the section", false;
    if (!resolveOutputs(module, chosen, "--section", pins, error)) return false;
    // One pin twice is no section: its response would be made up.
    for (std::size_t i = 0; i < pins.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (pins[i] == pins[j])
                return error = "--section " +
                               (chosen[i] == chosen[j] ? "names '" + chosen[i] + "' twice"
                                                       : "'" + chosen[j] + "' and '" + chosen[i] + "' are one output") +
                               ": a section is five distinct stream outputs B0,B1,B2,A1,A2",
                       false;
    return true;
}

} // namespace app
