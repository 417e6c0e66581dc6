// "Anal_LP_Coeff": five coefficient streams of a second-order low-pass
// section, computed from the Cutoff and Q inputs on every 17th sample.
#pragma once

#include "held_runs.h"
#include "lowpass_coefficients.h"

#include <module_framework/activity.h>
#include <module_framework/module_base.h>

#include <array>
#include <cstdint>

class AnalogueLowpassCoeff final : public module_framework::ModuleBase {
public:
    /// Samples from one recalculation to the next.
    static constexpr std::int16_t UPDATE_PERIOD = 17;
    /// Pins in the table: Cutoff, Q, a0, a1, a2, b1, b2, Freq Scale, Gain Comp.
    static constexpr std::int32_t kPinCount = 9;

    explicit AnalogueLowpassCoeff(HostCallback callback) noexcept;

    void onPinStatusChange(module_framework::Pin& pin) noexcept override;
    void open() noexcept override;
    bool getModuleProperties(ModuleProperties* properties) noexcept override;
    bool getPinProperties(std::int32_t index, PinProperties* properties) noexcept override;

    /// The running block routine: writes the held coefficients to every
    /// sample of the stretch, recalculating on the 17-sample grid.
    void processMain(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept;
    /// While neither input streams: processMain, then counts down towards
    /// the sleep request.
    void processWindDown(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept;

private:
    /// From a grid point at which the inputs differ from the latest
    /// recalculation's to the stretch's end; out of line, so that stretches
    /// that only hold values stay light.
    __attribute__((noinline)) void recalculateFrom(std::int32_t bufferOffset, std::uint32_t sampleFrames,
                                                   std::uint32_t done) noexcept;
    /// The same for a stretch that holds one grid point: a short block, or
    /// one between close events.
    void recalculateOne(std::int32_t bufferOffset, std::uint32_t sampleFrames, std::uint32_t done) noexcept;
    /// The same for a stretch of a few grid points that ends before its
    /// block: from the look-ahead.
    /// Out of line, so that the other paths stay as they were.
    __attribute__((noinline)) void recalculateAhead(std::int32_t bufferOffset, std::uint32_t sampleFrames,
                                                    std::uint32_t done, std::uint32_t points) noexcept;
    /// The entry of ahead that holds the points grid points from sample at
    /// on (clock position clock); recalculated first, from there to the
    /// block's end (left samples), when ahead does not hold them all.
    std::uint32_t aheadFor(std::int32_t at, std::uint32_t clock, std::uint32_t points, std::uint32_t left) noexcept;
    /// Recalculates into ahead the grid points of left samples from sample
    /// at (clock position clock) on, up to kAheadPoints.
    __attribute__((noinline)) void computeAhead(std::int32_t at, std::uint32_t clock, std::uint32_t left) noexcept;
    void writeHeld(std::int32_t bufferOffset, std::uint32_t from, std::uint32_t count) noexcept;
    /// The five output buffers from sample at on: a0, a1, a2, b1, b2.
    std::array<float*, kHeldStreams> outputsAt(std::int32_t at) const noexcept;
    /// Element k of a batch's results becomes the held values.
    void holdResult(const LowpassBatchOut& results, std::uint32_t k) noexcept;
    /// The inputs of the latest recalculation, as bits, under today's choices and rate.
    void rememberInputs(std::uint32_t cutoff, std::uint32_t q) noexcept;
    __attribute__((noinline)) void writeHeldLong(std::int32_t at, std::uint32_t count) noexcept;

    // Buffer addresses, written only by the host (through the pin table).
    float* cutoffIn = nullptr;
    float* qIn = nullptr;
    float* a0Out = nullptr;
    float* a1Out = nullptr;
    float* a2Out = nullptr;
    float* b1Out = nullptr;
    float* b2Out = nullptr;

    float twoOverFs = 0.0f;  ///< 2 / sample rate, 1/Hz; set by open
    float normCutoff = 0.0f; ///< of the latest recalculation
    float coefA0 = 0.0f;
    float coefA1 = 0.0f;
    float coefA2 = 0.0f;
    float coefB1 = 0.0f;
    float coefB2 = 0.0f;
    /// Output statuses and the sleep countdown. The countdown is at least
    /// UPDATE_PERIOD: the grid must read the final inputs before the module
    /// sleeps, or it would hold coefficients of the old ones.
    module_framework::ActivityRule activity;
    std::int16_t freqScale = kVoltPerOctave;  ///< pin 7; default "1 Volt/Octave"
    std::int16_t gainComp = kGainCompTwoPole; ///< pin 8; default "2P"
    std::int16_t updateCounter = 0;           ///< 0 .. 16; 0: the next sample recalculates
    LaneWidth lanes = LaneWidth::kTwo;        ///< of the batched recalculation; set by open

    /// Inputs of the latest recalculation, bit for bit: an identical one is
    /// skipped. Cleared by open. Read and written field by field, never as
    /// one wide load of narrow stores.
    struct RecalcInputs {
        std::uint32_t cutoff, q, twoOverFs;
        std::int16_t freqScale, gainComp;
    };
    RecalcInputs lastInputs{};
    bool haveLastInputs = false;

    /// Recalculations of the block's later grid points, made by a short
    /// stretch that ends before its block: events that cut a block into
    /// such stretches then cost one batch, not a recalculation or a small
    /// batch each. An entry serves only a point whose inputs and choices are
    /// its own, so it holds the bits a recalculation there would give.
    static constexpr std::uint32_t kAheadPoints = 32;
    /// Stretches of at most this many points take theirs from ahead.
    static constexpr std::uint32_t kShortStretchPoints = 8;
    /// Samples without look-ahead after one that went unused.
    static constexpr std::uint32_t kBriefSamples = 4096;
    struct Ahead {
        std::uint32_t clock = 0; ///< position of entry 0; entry k is 17 k samples later
        std::uint32_t count = 0;
        RecalcInputs choices{}; ///< twoOverFs and the lists; cutoff and q unused
        std::uint32_t briefUntil = 0; ///< before this position, no look-ahead beyond the stretch
        std::uint32_t cutoff[kAheadPoints], q[kAheadPoints];
        float nc[kAheadPoints], a0[kAheadPoints], a1[kAheadPoints], b1[kAheadPoints], b2[kAheadPoints];
    };
    Ahead ahead;
};
