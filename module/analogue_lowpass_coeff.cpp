#include "analogue_lowpass_coeff.h"

#include <module_framework/pin_table.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

using module_framework::ModuleBase;
using module_framework::Pin;

namespace {

constexpr const char* kName = "Anal_LP_Coeff";
constexpr const char* kIdentifier = "Quillfen_Analogue_Lowpass_Coeff";
constexpr const char* kCredit = "Analogue-style low-pass coefficient generator, Quillfen";

enum PinIndex : std::int32_t {
    kCutoffPin = 0,
    kQPin = 1,
    kFirstOutputPin = 2, // a0, a1, a2, b1, b2
    kLastOutputPin = 6,
};

} // namespace

AnalogueLowpassCoeff::AnalogueLowpassCoeff(HostCallback callback) noexcept
    : ModuleBase(callback), activity({kCutoffPin, 2}, {kFirstOutputPin, kLastOutputPin - kFirstOutputPin + 1},
                                     UPDATE_PERIOD) {
    setProcessRoutine(&AnalogueLowpassCoeff::processMain);
    // Most blocks only hold values; processMain enters before it computes.
    deferFloatEnvironment();
}

bool AnalogueLowpassCoeff::getModuleProperties(ModuleProperties* properties) noexcept {
    properties->name = kName;
    properties->identifier = kIdentifier;
    properties->credit = kCredit;
    return true;
}

bool AnalogueLowpassCoeff::getPinProperties(std::int32_t index, PinProperties* properties) noexcept {
    const module_framework::PinRow pins[kPinCount] = {
        {"Cutoff", DIR_IN, DT_FLOAT_STREAM, "5", &cutoffIn},
        {"Q", DIR_IN, DT_FLOAT_STREAM, "0", &qIn},
        {"a0", DIR_OUT, DT_FLOAT_STREAM, &a0Out},
        {"a1", DIR_OUT, DT_FLOAT_STREAM, &a1Out},
        {"a2", DIR_OUT, DT_FLOAT_STREAM, &a2Out},
        {"b1", DIR_OUT, DT_FLOAT_STREAM, &b1Out},
        {"b2", DIR_OUT, DT_FLOAT_STREAM, &b2Out},
        // DIR_3 and DIR_IN alike: two lists the host sets by events.
        {"Freq Scale", DIR_3, DT_ENUM, "0", "1 Volt/Octave,1 Volt/kHz", &freqScale},
        {"Gain Comp", DIR_IN, DT_ENUM, "1", "Off,2P,4P", &gainComp},
    };
    return module_framework::describePin(pins, index, properties);
}

void AnalogueLowpassCoeff::open() noexcept {
    setProcessRoutine(&AnalogueLowpassCoeff::processMain);
    ModuleBase::open();
    twoOverFs = static_cast<float>(2.0 / double{getSampleRate()});
    coefA0 = coefA1 = coefA2 = coefB1 = coefB2 = 0.0f;
    updateCounter = 0;
    haveLastInputs = false;
    lanes = widestLaneWidth();
    unsigned char area[HOST_QUERY_BUFFER_BYTES] = {};
    callHost(HOST_QUERY_BUFFER, 0, 0, area);
}

namespace {

/// count samples of the five held values, all five streams in one loop.
/// Five output pins have five host buffers, which never overlap.
inline void writeRun(float* __restrict a0, float* __restrict a1, float* __restrict a2, float* __restrict b1,
                     float* __restrict b2, const float (&value)[5], std::uint32_t count) noexcept {
    for (std::uint32_t i = 0; i < count; ++i) {
        a0[i] = value[0];
        a1[i] = value[1];
        a2[i] = value[2];
        b1[i] = value[3];
        b2[i] = value[4];
    }
}

/// Grid points whose recalculations are computed together before their runs
/// are written: the stores of one run then no longer hold up the math of
/// the next point. 32 points are 544 samples.
constexpr std::uint32_t kBatchPoints = 32;

} // namespace

inline std::array<float*, kHeldStreams> AnalogueLowpassCoeff::outputsAt(std::int32_t at) const noexcept {
    return {a0Out + at, a1Out + at, a2Out + at, b1Out + at, b2Out + at};
}

inline void AnalogueLowpassCoeff::holdResult(const LowpassBatchOut& results, std::uint32_t k) noexcept {
    normCutoff = results.normCutoff[k];
    coefA0 = results.a0[k];
    coefA1 = results.a1[k];
    coefA2 = results.a0[k];
    coefB1 = results.b1[k];
    coefB2 = results.b2[k];
}

inline void AnalogueLowpassCoeff::rememberInputs(std::uint32_t cutoff, std::uint32_t q) noexcept {
    lastInputs = {cutoff, q, std::bit_cast<std::uint32_t>(twoOverFs), freqScale, gainComp};
    haveLastInputs = true;
}

void AnalogueLowpassCoeff::writeHeldLong(std::int32_t at, std::uint32_t count) noexcept {
    const float value[kHeldStreams] = {coefA0, coefA1, coefA2, coefB1, coefB2};
    writeHeldRun(lanes, outputsAt(at).data(), value, count);
}

inline void AnalogueLowpassCoeff::writeHeld(std::int32_t bufferOffset, std::uint32_t from,
                                            std::uint32_t count) noexcept {
    constexpr auto kPeriod = static_cast<std::uint32_t>(UPDATE_PERIOD);
    const std::int32_t at = bufferOffset + static_cast<std::int32_t>(from);
    // A static stretch: the widest stores, out of line, so that a short
    // block's path makes no call.
    if (count >= kLongRun) return writeHeldLong(at, count);
    const float value[5] = {coefA0, coefA1, coefA2, coefB1, coefB2};
    // A full period is the common run: a constant count compiles to straight stores.
    if (count == kPeriod)
        writeRun(a0Out + at, a1Out + at, a2Out + at, b1Out + at, b2Out + at, value, kPeriod);
    else
        writeRun(a0Out + at, a1Out + at, a2Out + at, b1Out + at, b2Out + at, value, count);
}

void AnalogueLowpassCoeff::processMain(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept {
    if (sampleFrames == 0 || (sampleFrames & 0x80000000u)) return;
    const float* cutoff = cutoffIn + bufferOffset;
    const float* q = qIn + bufferOffset;
    constexpr auto kPeriod = static_cast<std::uint32_t>(UPDATE_PERIOD);

    // A recalculation whose inputs equal the latest one's bit for bit would
    // give the same bits, so it is skipped and the run goes on. The choices
    // and the rate change only between stretches.
    const bool have = haveLastInputs && lastInputs.twoOverFs == std::bit_cast<std::uint32_t>(twoOverFs) &&
                      lastInputs.freqScale == freqScale && lastInputs.gainComp == gainComp;
    // Most stretches of static inputs hold their values throughout: one run.
    std::uint32_t done = updateCounter == 0 ? 0 : kPeriod - static_cast<std::uint32_t>(updateCounter);
    if (have)
        while (done < sampleFrames && std::bit_cast<std::uint32_t>(cutoff[done]) == lastInputs.cutoff &&
               std::bit_cast<std::uint32_t>(q[done]) == lastInputs.q)
            done += kPeriod;
    if (done >= sampleFrames) {
        updateCounter = static_cast<std::int16_t>((updateCounter + sampleFrames) % kPeriod);
        return writeHeld(bufferOffset, 0, sampleFrames);
    }
    // Up to the first grid point that recalculates, the held values.
    if (done > 0) writeHeld(bufferOffset, 0, done);
    updateCounter = 0;
    recalculateFrom(bufferOffset, sampleFrames, done);
}

void AnalogueLowpassCoeff::recalculateFrom(std::int32_t bufferOffset, std::uint32_t sampleFrames,
                                           std::uint32_t done) noexcept {
    const float* cutoff = cutoffIn + bufferOffset;
    const float* q = qIn + bufferOffset;
    constexpr auto kPeriod = static_cast<std::uint32_t>(UPDATE_PERIOD);
    if (sampleFrames - done <= kPeriod) return recalculateOne(bufferOffset, sampleFrames, done);
    // A short stretch cut off its block by an event: the block's later
    // stretches take the rest of the look-ahead.
    const std::uint32_t points = (sampleFrames - done + kPeriod - 1) / kPeriod;
    if (points <= kShortStretchPoints && sampleFrames < samplesToBlockEnd())
        return recalculateAhead(bufferOffset, sampleFrames, done, points);
    // The inputs of the latest recalculation stay in locals over the stretch.
    // The first grid point recalculates: no input equals its own complement.
    std::uint32_t lastCutoff = ~std::bit_cast<std::uint32_t>(cutoff[done]), lastQ = 0;

    // The next grid points of the stretch: their recalculations first, then
    // their runs.
    while (done < sampleFrames) {
        const std::uint32_t points = std::min(kBatchPoints, (sampleFrames - done + kPeriod - 1) / kPeriod);
        const std::uint32_t span = std::min(points * kPeriod, sampleFrames - done);
        float batchCutoff[kBatchPoints], batchQ[kBatchPoints];
        // Run j holds element j of these: element 0 the values held before
        // (while the first point repeats the latest inputs), element 1 + k
        // the k-th recalculation's. 1 + kBatchPoints: room for the lanes.
        float nc[1 + kBatchPoints], a0[1 + kBatchPoints], a1[1 + kBatchPoints], b1[1 + kBatchPoints],
            b2[1 + kBatchPoints];
        std::uint32_t begins[kBatchPoints + 2];
        begins[0] = 0;
        std::uint32_t count = 0;
        // Without branches: a point that repeats the inputs before it is
        // written and then written over.
        for (std::uint32_t p = 0; p < points; ++p) {
            const std::uint32_t at = done + p * kPeriod;
            const auto c = std::bit_cast<std::uint32_t>(cutoff[at]);
            const auto qBits = std::bit_cast<std::uint32_t>(q[at]);
            // As bits: nothing touches a float before the module's state holds.
            std::memcpy(&batchCutoff[count], &c, sizeof c);
            std::memcpy(&batchQ[count], &qBits, sizeof qBits);
            begins[count + 1] = p * kPeriod;
            count += static_cast<std::uint32_t>((c != lastCutoff) | (qBits != lastQ));
            lastCutoff = c;
            lastQ = qBits;
        }
        begins[count + 1] = span;
        a0[0] = coefA0;
        a1[0] = coefA1;
        b1[0] = coefB1;
        b2[0] = coefB2;
        if (count > 0) {
            enterFloatEnvironment();
            computeLowpassCoefficientsBatch(batchCutoff, batchQ, count, freqScale, gainComp, twoOverFs, lanes,
                                            {nc + 1, a0 + 1, a1 + 1, b1 + 1, b2 + 1});
            holdResult({nc, a0, a1, b1, b2}, count);
        }
        const std::uint32_t first = begins[1] == 0 ? 1 : 0; // the first point recalculated
        const std::uint32_t runs = count + 1 - first;
        if (runs == 1) { // short stretches: the held values' own run
            writeHeld(bufferOffset, done, span);
        } else {
            writeHeldRuns(lanes, outputsAt(bufferOffset + static_cast<std::int32_t>(done)).data(),
                          {nc + first, a0 + first, a1 + first, b1 + first, b2 + first}, begins + first, runs);
        }
        done += span;
        updateCounter = static_cast<std::int16_t>(span % kPeriod); // 0 unless the stretch ends here
    }
    rememberInputs(lastCutoff, lastQ);
}

void AnalogueLowpassCoeff::computeAhead(std::int32_t at, std::uint32_t clock, std::uint32_t left) noexcept {
    constexpr auto kPeriod = static_cast<std::uint32_t>(UPDATE_PERIOD);
    const std::uint32_t points = std::min(kAheadPoints, (left + kPeriod - 1) / kPeriod);
    float cutoff[kAheadPoints], q[kAheadPoints];
    for (std::uint32_t k = 0; k < points; ++k) {
        // As bits: nothing touches a float before the module's state holds.
        std::memcpy(&ahead.cutoff[k], &cutoffIn[at + static_cast<std::int32_t>(k * kPeriod)], sizeof(float));
        std::memcpy(&ahead.q[k], &qIn[at + static_cast<std::int32_t>(k * kPeriod)], sizeof(float));
        std::memcpy(&cutoff[k], &ahead.cutoff[k], sizeof(float));
        std::memcpy(&q[k], &ahead.q[k], sizeof(float));
    }
    enterFloatEnvironment();
    computeLowpassCoefficientsBatch(cutoff, q, points, freqScale, gainComp, twoOverFs, lanes,
                                    {ahead.nc, ahead.a0, ahead.a1, ahead.b1, ahead.b2});
    ahead.clock = clock;
    ahead.count = points;
    ahead.choices = {0, 0, std::bit_cast<std::uint32_t>(twoOverFs), freqScale, gainComp};
}

std::uint32_t AnalogueLowpassCoeff::aheadFor(std::int32_t at, std::uint32_t clock, std::uint32_t points,
                                             std::uint32_t left) noexcept {
    constexpr auto kPeriod = static_cast<std::uint32_t>(UPDATE_PERIOD);
    const std::uint32_t distance = clock - ahead.clock;
    const std::uint32_t k = distance / kPeriod;
    const bool covered = distance % kPeriod == 0 && k < ahead.count;
    // held: every entry ahead has from k on is this stretch's point.
    bool held = covered && ahead.choices.twoOverFs == std::bit_cast<std::uint32_t>(twoOverFs) &&
                ahead.choices.freqScale == freqScale && ahead.choices.gainComp == gainComp;
    for (std::uint32_t j = 0; held && j < points && k + j < ahead.count; ++j) {
        const std::int32_t i = at + static_cast<std::int32_t>(j * kPeriod);
        held = ahead.cutoff[k + j] == std::bit_cast<std::uint32_t>(cutoffIn[i]) &&
               ahead.q[k + j] == std::bit_cast<std::uint32_t>(qIn[i]);
    }
    if (held && ahead.count - k >= points) return k;
    // A point ahead that no longer serves (a list changed, as a rule): for
    // a while, only what each stretch needs. Past that, one look-ahead
    // tries again.
    if (covered && !held) ahead.briefUntil = clock + left + kBriefSamples;
    const bool brief = static_cast<std::int32_t>(ahead.briefUntil - clock) > 0;
    computeAhead(at, clock, brief ? std::min(left, points * kPeriod) : left);
    return 0;
}

void AnalogueLowpassCoeff::recalculateOne(std::int32_t bufferOffset, std::uint32_t sampleFrames,
                                          std::uint32_t done) noexcept {
    constexpr auto kPeriod = static_cast<std::uint32_t>(UPDATE_PERIOD);
    const std::int32_t at = bufferOffset + static_cast<std::int32_t>(done);
    const std::uint32_t span = sampleFrames - done;
    std::uint32_t c, qBits;
    if (samplesToBlockEnd() > done + kPeriod) {
        // Grid points follow in the block: from the look-ahead.
        const std::uint32_t k = aheadFor(at, getSampleClock() + done, 1, samplesToBlockEnd() - done);
        holdResult({ahead.nc, ahead.a0, ahead.a1, ahead.b1, ahead.b2}, k);
        c = ahead.cutoff[k];
        qBits = ahead.q[k];
    } else {
        c = std::bit_cast<std::uint32_t>(cutoffIn[at]);
        qBits = std::bit_cast<std::uint32_t>(qIn[at]);
        float cutoff, q;
        std::memcpy(&cutoff, &c, sizeof c);
        std::memcpy(&q, &qBits, sizeof qBits);
        float nc[4], a0[4], a1[4], b1[4], b2[4]; // room for one lane group
        enterFloatEnvironment();
        const LowpassBatchOut results{nc, a0, a1, b1, b2};
        computeLowpassCoefficientsBatch(&cutoff, &q, 1, freqScale, gainComp, twoOverFs, lanes, results);
        holdResult(results, 0);
    }
    writeHeld(bufferOffset, done, span);
    updateCounter = static_cast<std::int16_t>(span % kPeriod);
    rememberInputs(c, qBits);
}

void AnalogueLowpassCoeff::recalculateAhead(std::int32_t bufferOffset, std::uint32_t sampleFrames,
                                            std::uint32_t done, std::uint32_t points) noexcept {
    constexpr auto kPeriod = static_cast<std::uint32_t>(UPDATE_PERIOD);
    const std::int32_t at = bufferOffset + static_cast<std::int32_t>(done);
    const std::uint32_t span = sampleFrames - done;
    const std::uint32_t k = aheadFor(at, getSampleClock() + done, points, samplesToBlockEnd() - done);
    // Every point recalculates, a period a run: a point that repeats the
    // inputs before it gives the same bits.
    std::uint32_t begins[kShortStretchPoints + 1];
    for (std::uint32_t j = 0; j < points; ++j) begins[j] = j * kPeriod;
    begins[points] = span;
    writeHeldRuns(lanes, outputsAt(at).data(), {ahead.nc + k, ahead.a0 + k, ahead.a1 + k, ahead.b1 + k, ahead.b2 + k},
                  begins, points);
    const std::uint32_t last = k + points - 1;
    holdResult({ahead.nc, ahead.a0, ahead.a1, ahead.b1, ahead.b2}, last);
    updateCounter = static_cast<std::int16_t>(span % kPeriod);
    rememberInputs(ahead.cutoff[last], ahead.q[last]);
}

void AnalogueLowpassCoeff::onPinStatusChange(Pin&) noexcept {
    // Whichever pin changed, list pins too. A host that holds fewer pins than
    // the table: a missing input counts as static, a missing output is not
    // reported.
    activity.onPinStatusChange(*this);
    if (activity.windingDown()) setProcessRoutine(&AnalogueLowpassCoeff::processWindDown);
    else setProcessRoutine(&AnalogueLowpassCoeff::processMain);
}

void AnalogueLowpassCoeff::processWindDown(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept {
    processMain(bufferOffset, sampleFrames);
    activity.afterStretch(*this, sampleFrames);
}
