#include "analogue_lowpass_coeff.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>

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

AnalogueLowpassCoeff::AnalogueLowpassCoeff(HostCallback callback) noexcept : ModuleBase(callback) {
    setProcessRoutine(&AnalogueLowpassCoeff::processMain);
}

bool AnalogueLowpassCoeff::getModuleProperties(ModuleProperties* properties) noexcept {
    properties->name = kName;
    properties->identifier = kIdentifier;
    properties->credit = kCredit;
    return true;
}

bool AnalogueLowpassCoeff::getPinProperties(std::int32_t index, PinProperties* properties) noexcept {
    struct Row {
        const char* name;
        std::int32_t direction;
        std::int32_t datatype;
        const char* defaultValue; // null: not written
        const char* choiceList;   // null: not written
    };
    static constexpr Row kRows[kPinCount] = {
        {"Cutoff", DIR_IN, DT_FLOAT_STREAM, "5", nullptr},
        {"Q", DIR_IN, DT_FLOAT_STREAM, "0", nullptr},
        {"a0", DIR_OUT, DT_FLOAT_STREAM, nullptr, nullptr},
        {"a1", DIR_OUT, DT_FLOAT_STREAM, nullptr, nullptr},
        {"a2", DIR_OUT, DT_FLOAT_STREAM, nullptr, nullptr},
        {"b1", DIR_OUT, DT_FLOAT_STREAM, nullptr, nullptr},
        {"b2", DIR_OUT, DT_FLOAT_STREAM, nullptr, nullptr},
        {"Freq Scale", DIR_3, DT_ENUM, "0", "1 Volt/Octave,1 Volt/kHz"},
        {"Gain Comp", DIR_IN, DT_ENUM, "1", "Off,2P,4P"},
    };
    void* const variables[kPinCount] = {&cutoffIn, &qIn,   &a0Out,     &a1Out,   &a2Out,
                                        &b1Out,    &b2Out, &freqScale, &gainComp};

    // Unsigned, so negative indices are out of range too.
    if (static_cast<std::uint32_t>(index) >= static_cast<std::uint32_t>(kPinCount)) return false;
    const Row& row = kRows[index];
    properties->variable = variables[index];
    properties->direction = row.direction;
    properties->datatype = row.datatype;
    properties->name = row.name;
    if (row.defaultValue) properties->defaultValue = row.defaultValue;
    if (row.choiceList) properties->choiceList = row.choiceList;
    return true;
}

void AnalogueLowpassCoeff::open() noexcept {
    setProcessRoutine(&AnalogueLowpassCoeff::processMain);
    ModuleBase::open();
    twoOverFs = static_cast<float>(2.0 / double{sampleRate});
    coefA0 = coefA1 = coefA2 = coefB1 = coefB2 = 0.0f;
    updateCounter = 0;
    haveLastInputs = false;
    unsigned char area[HOST_QUERY_BUFFER_BYTES] = {};
    callHost(HOST_QUERY_BUFFER, 0, 0, area);
}

AnalogueLowpassCoeff::RecalcInputs AnalogueLowpassCoeff::inputsOf(float cutoff, float q) const noexcept {
    return {std::bit_cast<std::uint32_t>(cutoff), std::bit_cast<std::uint32_t>(q),
            std::bit_cast<std::uint32_t>(twoOverFs), freqScale, gainComp};
}

void AnalogueLowpassCoeff::recalculate(float cutoff, float q) noexcept {
    const RecalcInputs inputs = inputsOf(cutoff, q);
    if (haveLastInputs && inputs == lastInputs) return; // same bits in, same bits out
    lastInputs = inputs;
    haveLastInputs = true;

    const LowpassCoefficients c = computeLowpassCoefficients(cutoff, q, freqScale, gainComp, twoOverFs);
    normCutoff = c.normCutoff;
    coefA0 = c.a0;
    coefA1 = c.a1;
    coefA2 = c.a2;
    coefB1 = c.b1;
    coefB2 = c.b2;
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

} // namespace

void AnalogueLowpassCoeff::processMain(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept {
    if (sampleFrames == 0 || (sampleFrames & 0x80000000u)) return;
    const float* cutoff = cutoffIn + bufferOffset;
    const float* q = qIn + bufferOffset;
    float* a0 = a0Out + bufferOffset;
    float* a1 = a1Out + bufferOffset;
    float* a2 = a2Out + bufferOffset;
    float* b1 = b1Out + bufferOffset;
    float* b2 = b2Out + bufferOffset;
    constexpr auto kPeriod = static_cast<std::uint32_t>(UPDATE_PERIOD);

    // Between two recalculations every sample carries the same five values,
    // so the stretch is written as runs. A run also spans the grid points
    // ahead whose inputs equal the latest recalculation's bit for bit: their
    // recalculation would be skipped, so their values are the same too.
    std::uint32_t done = 0;
    while (done < sampleFrames) {
        if (updateCounter == 0) recalculate(cutoff[done], q[done]);
        std::uint32_t run = std::min(sampleFrames - done, kPeriod - static_cast<std::uint32_t>(updateCounter));
        // lastInputs is set: the counter leaves 0 only after a recalculation.
        while (done + run < sampleFrames && inputsOf(cutoff[done + run], q[done + run]) == lastInputs)
            run += std::min(sampleFrames - done - run, kPeriod);
        const float value[5] = {coefA0, coefA1, coefA2, coefB1, coefB2};
        // A full period is the common run: a constant count compiles to straight stores.
        if (run == kPeriod)
            writeRun(a0 + done, a1 + done, a2 + done, b1 + done, b2 + done, value, kPeriod);
        else
            writeRun(a0 + done, a1 + done, a2 + done, b1 + done, b2 + done, value, run);
        updateCounter = static_cast<std::int16_t>((updateCounter + run) % kPeriod);
        done += run;
    }
}

void AnalogueLowpassCoeff::onPinStatusChange(Pin&) noexcept {
    // A host that holds fewer pins than the table: a missing input counts
    // as static, a missing output is not reported.
    const std::int32_t built = builtPinCount();
    const std::int32_t cutoffStatus = built > kCutoffPin ? pinAt(kCutoffPin).status : ST_STATIC;
    const std::int32_t qStatus = built > kQPin ? pinAt(kQPin).status : ST_STATIC;
    const std::int32_t status = std::max(cutoffStatus, qStatus);
    for (std::int32_t pin = kFirstOutputPin; pin <= kLastOutputPin && pin < built; ++pin)
        pinAt(pin).sendOutputStatus(sampleClock, status);

    if (status < ST_STREAMING) {
        sleepCountdown = getBlockSize();
        setProcessRoutine(&AnalogueLowpassCoeff::processWindDown);
    } else {
        setProcessRoutine(&AnalogueLowpassCoeff::processMain);
    }
}

void AnalogueLowpassCoeff::processWindDown(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept {
    processMain(bufferOffset, sampleFrames);
    // Saturates: a host may go on calling for days after the request.
    const std::int64_t next = std::int64_t{sleepCountdown} - std::int64_t{sampleFrames};
    sleepCountdown = static_cast<std::int32_t>(std::max<std::int64_t>(next, INT32_MIN));
    if (sleepCountdown > 0 || hasPendingEvents()) return;
    callHost(HOST_SLEEP);
}
