// The second-order section that five coefficient streams describe, as the
// module downstream applies it: its frequency response and a filter.
#pragma once

#include "host/module_description.h"

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app {

/// Coefficients in volts: each output sample of a0, a1, a2, b1, b2 times 10.
/// H(z) = (a0 + a1 z^-1 + a2 z^-2) / (1 + b1 z^-1 + b2 z^-2).
struct Section {
    double a0 = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0;
};

/// From one sample of each output stream.
Section sectionFromOutputs(float a0, float a1, float a2, float b1, float b2) noexcept;

/// H(e^jw) at frequency hz for the given sample rate.
std::complex<double> sectionResponse(const Section& section, double hz, double sampleRate) noexcept;

/// 20 log10 |H|; -inf at a zero of H.
double sectionGainDb(const Section& section, double hz, double sampleRate) noexcept;

/// Direct form I, in double precision, taking a new section every sample:
/// y = a0 x + a1 x1 + a2 x2 - b1 y1 - b2 y2.
class SectionFilter {
public:
    double step(double x, const Section& section) noexcept;
    void reset() noexcept { x1 = x2 = y1 = y2 = 0; }

private:
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

/// --section's value: five output names, B0,B1,B2,A1,A2.
bool parseSectionOption(const std::string& text, std::optional<std::vector<std::string>>& names, std::string& error);

/// The five output pins of the section: --section's, else the default the
/// alias table knows for the module. option names the need in messages.
bool resolveSection(const offline::ModuleDescription& module, const std::optional<std::vector<std::string>>& names,
                    const std::string& option, std::vector<std::int32_t>& pins, std::string& error);

} // namespace app
