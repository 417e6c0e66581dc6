// Runs of held output values, written with the widest stores the lane
// width allows (lowpass_batch.cpp): a batch of grid points leaves one run
// per recalculation.
#pragma once

#include "lowpass_coefficients.h"

#include <cstdint>

/// The five outputs: a0, a1, a2, b1, b2.
inline constexpr std::uint32_t kHeldStreams = 5;

/// count runs in each stream from out[s] on: run r holds element r of its
/// values (a2's are a0's) from sample begins[r] to begins[r + 1]. Every run
/// but the last starts and ends on the 17-sample grid, begins[0] at 0. The
/// streams never overlap.
void writeHeldRuns(LaneWidth lanes, float* const out[kHeldStreams], const LowpassBatchOut& values,
                   const std::uint32_t* begins, std::uint32_t count) noexcept;

/// count >= kLongRun samples of value[s] in each stream s from out[s] on.
inline constexpr std::uint32_t kLongRun = 128;
void writeHeldRun(LaneWidth lanes, float* const out[kHeldStreams], const float (&value)[kHeldStreams],
                  std::uint32_t count) noexcept;
