#include "section.h"

#include <cmath>
#include <numbers>

namespace offline {

Section sectionFromOutputs(float a0, float a1, float a2, float b1, float b2) noexcept {
    // Volts per sample unit.
    constexpr double kVolts = 10.0;
    return {kVolts * a0, kVolts * a1, kVolts * a2, kVolts * b1, kVolts * b2};
}

std::complex<double> sectionResponse(const Section& s, double hz, double sampleRate) noexcept {
    const double w = 2.0 * std::numbers::pi * hz / sampleRate;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    return (s.a0 + s.a1 * z1 + s.a2 * z2) / (1.0 + s.b1 * z1 + s.b2 * z2);
}

double sectionGainDb(const Section& section, double hz, double sampleRate) noexcept {
    return 20.0 * std::log10(std::abs(sectionResponse(section, hz, sampleRate)));
}

double SectionFilter::step(double x, const Section& s) noexcept {
    const double y = s.a0 * x + s.a1 * x1 + s.a2 * x2 - s.b1 * y1 - s.b2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

} // namespace offline
