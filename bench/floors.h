// The floors: what any implementation of the module must do at least, as
// plain functions, for module_bench and for the floor libraries that
// module-host bench times beside the module (floor_module.cpp).
#pragma once

#include "module/lowpass_coefficients.h"

#include <cstdint>

namespace bench {

/// Output pins in table order: a0, a1, a2, b1, b2.
inline constexpr int kOutputs = 5;

/// F0: the five outputs' constants in the widest aligned stores this
/// processor runs (AVX where CPUID says so natively, else SSE2), 64-byte
/// aligned buffers, frames a multiple of 16.
void floorWidest(float* const out[kOutputs], std::int32_t frames) noexcept;
/// F0r: the stores of 17-sample runs, a new value every 17 samples counted
/// across calls, as a recalculating module must make them.
struct FloorRuns {
    std::int32_t phase = 0;
    std::uint32_t serial = 0;
    void process(float* const out[kOutputs], std::int32_t frames) noexcept;
};

/// F1: five float streams of constants, the stores every implementation makes.
void floorStores(float* const out[kOutputs], std::int32_t frames) noexcept;

/// F2: F1 plus one recalculation per 17 samples, from the inputs at those
/// samples, counted across calls like the module's grid.
struct FloorRecalc {
    float twoOverFs;
    std::int32_t phase = 0;
    explicit FloorRecalc(float sampleRate) noexcept;
    void process(const float* cutoff, const float* q, float* const out[kOutputs],
                 std::int32_t frames) noexcept;
};

/// F3: F1 plus one recalculation per 17 samples through the module's
/// fastest math as of commit 793d5f9 (its batched, interleaved scalar
/// recalculation with exp2).
struct FloorFastest {
    float twoOverFs;
    std::int32_t phase = 0;
    explicit FloorFastest(float sampleRate) noexcept;
    void process(const float* cutoff, const float* q, float* const out[kOutputs],
                 std::int32_t frames) noexcept;
};

/// F4: F1 plus one recalculation per 17 samples through the module's own
/// math in lanes (the widest this processor runs), batches of 32.
struct FloorLanes {
    float twoOverFs;
    LaneWidth lanes; ///< the widest, asked once: no guarded static in a library
    std::int32_t phase = 0;
    explicit FloorLanes(float sampleRate) noexcept;
    void process(const float* cutoff, const float* q, float* const out[kOutputs],
                 std::int32_t frames) noexcept;
};

} // namespace bench
