// The health group: what the outputs hold.
#include "check_support.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

namespace validator {

// --- output health -----------------------------------------------------------

namespace {

// True for non-zero values smaller in size than the least normal float, about 1.18e-38. Zero,
// infinities and NaN have classes of their own and give false.
bool subnormal(float value) { return std::fpclassify(value) == FP_SUBNORMAL; }

// The gap between a float's magnitude and the next float above it, about 1.19e-7 for 1.0. The sign
// is dropped first, so x and -x give the same gap, and the subtraction is done in double.
double ulp(float value) {
    const float magnitude = std::fabs(value);
    return static_cast<double>(std::nextafter(magnitude, std::numeric_limits<float>::infinity())) - magnitude;
}

} // namespace

void healthGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    // The rates have a generator of their own, seeded with the label that blockSizesRates also
    // uses, so they do not depend on how many numbers the checks draw.
    Rng rateRng(checkSeed(group.options.seed, "rates"));
    const std::vector<float> rates = sampleRates(scale, rateRng);
    // Shared by the two finite checks. It stops at the first bad sample, and strict decides
    // whether subnormal values count as bad too.
    auto scan = [&](Rng& rng, Signal signal, bool strict) -> Verdict {
        // Without this skip a module with no outputs would pass with nothing looked at.
        if (module.outputs.empty()) return skip("the module has no stream outputs");
        for (const float rate : rates) {
            const Scenario scenario = makeScenario(module, rng, 20000, rate, signal, true);
            const RunResult run = runScenario(entry, scenario, fixedSchedule(scenario.length, 256));
            if (!run.fault.empty()) return fail(run.fault);
            for (std::size_t o = 0; o < run.outputs.size(); ++o)
                for (std::size_t i = 0; i < run.outputs[o].size(); ++i) {
                    const float value = run.outputs[o][i];
                    // A sample of 1e-40 fails the strict scan and passes the other one, while NaN
                    // and infinity fail both.
                    if (std::isfinite(value) && !(strict && subnormal(value))) continue;
                    // o is a position in run.outputs; module.outputs turns it into the pin index,
                    // which is what module.pins is indexed by.
                    return fail(format("at %.9g Hz, output %d \"%s\" sample %zu is %s: %s", static_cast<double>(rate),
                                       module.outputs[o], module.pins[static_cast<std::size_t>(module.outputs[o])].name.c_str(), i,
                                       std::isfinite(value) ? "subnormal" : "not finite", describeFloat(value).c_str()));
                }
        }
        return pass(format("%zu sample rates", rates.size()));
    };
    group.check("finite-nominal", [&](Rng& rng) { return scan(rng, Signal::Nominal, true); });
    group.check("finite-extreme", [&](Rng& rng) { return scan(rng, Signal::Extreme, false); });
    group.check("stable-section", [&](Rng& rng) {
        const char* names[] = {"a0", "a1", "a2", "b1", "b2"};
        std::int32_t at[5];
        // at[n] holds a position in module.outputs, not a pin index, because run.outputs is
        // indexed that way. If the outputs are pins 3 to 7 and a0 is pin 3, at[0] is 0.
        for (int n = 0; n < 5; ++n) {
            const auto found = std::find_if(module.outputs.begin(), module.outputs.end(), [&](std::int32_t pin) {
                return module.pins[static_cast<std::size_t>(pin)].name == names[n];
            });
            // One missing name is enough to skip: the five together mark a module that puts out
            // filter coefficients, though only b1 and b2 decide where the poles lie.
            if (found == module.outputs.end()) return skip("the module has no outputs named a0, a1, a2, b1 and b2");
            at[n] = static_cast<std::int32_t>(found - module.outputs.begin());
        }
        for (const float rate : rates) {
            const Scenario scenario = makeScenario(module, rng, 20000, rate, Signal::Nominal, true);
            const RunResult run = runScenario(entry, scenario, fixedSchedule(scenario.length, 256));
            if (!run.fault.empty()) return fail(run.fault);
            for (std::size_t i = 0; i < static_cast<std::size_t>(scenario.length); ++i) {
                // Outputs carry volts / 10; the coefficient is the voltage.
                const float b1Out = run.outputs[static_cast<std::size_t>(at[3])][i];
                const float b2Out = run.outputs[static_cast<std::size_t>(at[4])][i];
                const double b1 = 10.0 * b1Out;
                const double b2 = 10.0 * b2Out;
                // A single-precision output cannot place a pole closer to the
                // circle than its last bit: allow one unit there in b1 and b2.
                const double slack = 10.0 * (ulp(b1Out) + ulp(b2Out));
                // Both poles of z^2 + b1 z + b2 lie inside the unit circle when |b2| < 1 and |b1|
                // < 1 + b2. For b1 = -1.8, b2 = 0.81 passes, since 1.8 < 1.81 (a double pole at
                // 0.9), and b2 = 0.75 fails, with a pole near 1.14. NaN makes the comparisons
                // false and so fails as well.
                if (std::fabs(b2) < 1.0 && std::fabs(b1) < 1.0 + b2 + slack) continue;
                return fail(format("at %.9g Hz, sample %zu: b1 %.9g and b2 %.9g (as coefficients) put a pole "
                                   "outside the unit circle by more than the outputs' rounding",
                                   static_cast<double>(rate), i, b1, b2));
            }
        }
        return pass(format("%zu sample rates", rates.size()));
    });
}

} // namespace validator
