// "Biquad": a second-order section applied to In. Its coefficients arrive on
// the inputs a0, a1, a2, b1 and b2 in the voltage convention, each the
// sample times 10, as a coefficient module writes them:
//   H(z) = (a0 + a1 z^-1 + a2 z^-2) / (1 + b1 z^-1 + b2 z^-2)
// The section is taken anew every sample, so stepped coefficients step it.
#include <module_framework/module_base.h>
#include <module_framework/module_entry.h>
#include <module_framework/output_activity.h>
#include <module_framework/pin_table.h>

#include <bit>
#include <cmath>
#include <cstdint>

using namespace module_framework;

namespace {

enum : std::int32_t { kIn, kA0, kA1, kA2, kB1, kB2, kOut };

/// The section's arithmetic, single precision throughout, in the order
/// written (the library is built without contraction into fused
/// multiply-adds), so both builds give the same bits.
///
/// Step form: the state is the last output y1 and the last step d1 = y1 - y2,
/// and each sample computes the next step,
///   d = 10 (a0 x + a1 x1 + a2 x2 + b2 d1) - c y1,  c = 1 + 10 b1 + 10 b2,
/// which is the direct form rearranged. At a low section frequency both
/// poles lie near z = 1, where the direct form's -b1 y1 - b2 y2 cancels to a
/// small remainder and single precision keeps too few of its digits (0.017
/// dB off at 20 Hz and a Q of 12); here the small c and the small step carry
/// them.
class Section {
public:
    /// Out never leaves +-kLimit, and a non-number becomes 0: any coefficients,
    /// an unstable section included, give finite output.
    static constexpr float kLimit = 0x1p64f;
    /// Output and step below this magnitude (5.4e-20, 385 dB under 10 V) are
    /// set to 0 here, not left to the floating-point mode: a tail decays to an
    /// exact 0 through no subnormal numbers.
    static constexpr float kTiny = 0x1p-64f;
    /// With every input held, two outputs in a row within this share of the
    /// steady value x (a0 + a1 + a2) / c (2^-16, 96 dB under it) end the
    /// approach there: rounding alone can keep a section circling it for ever
    /// (by 3e-6 of it for Anal_LP_Coeff's section at Cutoff 1.064 and Q 1).
    static constexpr float kSettle = 0x1p-16f;

    void reset() noexcept { *this = Section(); }

    float step(float x, float a0, float a1, float a2, float b1, float b2) noexcept {
        const bool same = bits(x) == bits(x1) && bits(x1) == bits(x2) && heldCoefficients(a0, a1, a2, b1, b2);
        if (settled && same) return y1;
        settled = false;
        // 1 + 10 t as (8 t + 1) + 2 t: exact (two subtractions of near-equal
        // numbers) where c is small, the poles near z = 1, and where rounding
        // would move them most.
        const float t = b1 + b2;
        const float c = (8.0f * t + 1.0f) + 2.0f * t;
        const float n = a0 * x + a1 * x1 + a2 * x2 + b2 * d1;
        float d = 10.0f * n - c * y1;
        float y = y1 + d;
        if (!(std::fabs(y) <= kLimit)) {
            y = y > 0.0f ? kLimit : y < 0.0f ? -kLimit : 0.0f;
            d = y - y1;
        }
        if (same) {
            const float steady = x * (10.0f * (a0 + a1 + a2)) / c;
            const float near = kSettle * std::fabs(steady) + kTiny;
            if (std::fabs(steady) <= kLimit && std::fabs(y - steady) <= near && std::fabs(y1 - steady) <= near) {
                d = steady - y1;
                y = steady;
                settled = true;
            }
        }
        if (std::fabs(y) < kTiny) y = 0.0f;
        if (std::fabs(d) < kTiny) d = 0.0f;
        x2 = x1;
        x1 = x;
        y1 = y;
        d1 = d;
        coefficients[0] = a0;
        coefficients[1] = a1;
        coefficients[2] = a2;
        coefficients[3] = b1;
        coefficients[4] = b2;
        return y;
    }

    float lastOutput() const noexcept { return y1; }

    /// Whether, while these inputs hold, every later sample is the last one:
    /// the section has settled on them, or one more sample leaves its state
    /// as it is, bit for bit.
    bool holds(float x, float a0, float a1, float a2, float b1, float b2) const noexcept {
        if (settled) return bits(x) == bits(x1) && bits(x1) == bits(x2) && heldCoefficients(a0, a1, a2, b1, b2);
        Section next = *this;
        next.step(x, a0, a1, a2, b1, b2);
        return !next.settled && bits(next.x1) == bits(x1) && bits(next.x2) == bits(x2) &&
               bits(next.y1) == bits(y1) && bits(next.d1) == bits(d1);
    }

    static std::uint32_t bits(float v) noexcept { return std::bit_cast<std::uint32_t>(v); }

private:
    bool heldCoefficients(float a0, float a1, float a2, float b1, float b2) const noexcept {
        return bits(a0) == bits(coefficients[0]) && bits(a1) == bits(coefficients[1]) &&
               bits(a2) == bits(coefficients[2]) && bits(b1) == bits(coefficients[3]) &&
               bits(b2) == bits(coefficients[4]);
    }

    float x1 = 0.0f, x2 = 0.0f; ///< the last two inputs
    float y1 = 0.0f;            ///< the last output
    float d1 = 0.0f;            ///< the last step, y1 - y2
    float coefficients[5] = {}; ///< the last sample's a0, a1, a2, b1, b2
    bool settled = false;       ///< y1 is the steady value of the inputs held since
};

class Biquad final : public ModuleBase {
public:
    explicit Biquad(HostCallback callback) noexcept : ModuleBase(callback) {}

    bool getModuleProperties(ModuleProperties* p) noexcept override {
        p->name = "Biquad";
        p->identifier = "Quillfen_Example_Biquad";
        p->credit = "Example second-order filter module on the module framework";
        return true;
    }

    // Unpatched, a0 is 1 V (the coefficient 1) and the rest 0: Out is In.
    bool getPinProperties(std::int32_t index, PinProperties* p) noexcept override {
        const PinRow pins[] = {
            {"In", DIR_IN, DT_FLOAT_STREAM, "0", &in},
            {"a0", DIR_IN, DT_FLOAT_STREAM, "1", &a0},
            {"a1", DIR_IN, DT_FLOAT_STREAM, "0", &a1},
            {"a2", DIR_IN, DT_FLOAT_STREAM, "0", &a2},
            {"b1", DIR_IN, DT_FLOAT_STREAM, "0", &b1},
            {"b2", DIR_IN, DT_FLOAT_STREAM, "0", &b2},
            {"Out", DIR_OUT, DT_FLOAT_STREAM, &out},
        };
        return describePin(pins, index, p);
    }

    void open() noexcept override {
        ModuleBase::open(); // builds the pins: every replacement of open calls it first
        section.reset();
        activity.reset();
        setProcessRoutine(&Biquad::process);
    }

    // Out streams while any input does; once none does, it reports what Out
    // does as the section rings out, and sleeps once Out holds.
    void onPinStatusChange(Pin&) noexcept override { activity.onPinStatusChange(*this); }

    void process(std::int32_t offset, std::uint32_t frames) noexcept {
        const auto first = static_cast<std::uint32_t>(offset);
        std::uint32_t changes = 0, last = 0; // samples at which Out changed, the latest of them
        for (std::uint32_t i = first; i < first + frames; ++i) {
            const float before = section.lastOutput();
            const float y = section.step(in[i], a0[i], a1[i], a2[i], b1[i], b2[i]);
            out[i] = y;
            if (Section::bits(y) != Section::bits(before)) {
                ++changes;
                last = i - first;
            }
        }
        activity.afterStretch(*this, frames, [&] {
            using Stretch = OutputActivity::Stretch;
            const std::uint32_t end = first + frames - 1;
            if (!section.holds(in[end], a0[end], a1[end], a2[end], b1[end], b2[end])) return Stretch::moving();
            if (changes == 0) return Stretch::unchanged();
            return changes == 1 ? Stretch::jumpedAt(last) : Stretch::settledAt(last);
        });
    }

private:
    float* in = nullptr; // buffer addresses, kept by the host
    float* a0 = nullptr;
    float* a1 = nullptr;
    float* a2 = nullptr;
    float* b1 = nullptr;
    float* b2 = nullptr;
    float* out = nullptr;
    Section section;
    OutputActivity activity{PinSet{kIn, kOut - kIn}, PinSet::of({kOut})}; // In and the coefficients decide
};

} // namespace

MODULE_ENTRY(Biquad);
