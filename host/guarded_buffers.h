// The host's sample buffers for one instance, each between two guard zones.
#pragma once

#include "own_memory.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace offline {

/// One buffer of 32-bit float samples per stream pin, indexed by pin.
/// Every buffer is laid out as kGuardSamples guard samples, capacity()
/// samples, kGuardSamples guard samples; every guard sample holds kGuardBits.
/// The first sample lies on a 64-byte boundary, where a module's vector
/// loads of a whole cache line may expect it.
/// allocate() and the destructor touch the heap; nothing else does.
class GuardedBuffers {
public:
    /// Samples of guard zone before and after every buffer.
    static constexpr std::size_t kGuardSamples = 64;
    /// Bytes the first sample of every buffer is aligned to.
    static constexpr std::size_t kAlignment = 64;
    /// The bits of each guard sample: a quiet NaN no module computes.
    static constexpr std::uint32_t kGuardBits = 0x7FC0A5A5u;
    /// The bits a host may fill output samples with to see which ones a
    /// block wrote: another quiet NaN no module computes.
    static constexpr std::uint32_t kSentinelBits = 0x7FC05A5Au;

    GuardedBuffers() = default;
    ~GuardedBuffers();
    GuardedBuffers(const GuardedBuffers&) = delete;
    GuardedBuffers& operator=(const GuardedBuffers&) = delete;

    /// Set-up: drops every buffer, then gives each pin in pins a buffer of
    /// frames samples, all zero. Indices must not be negative.
    void allocate(std::size_t frames, std::span<const std::int32_t> pins);
    /// Samples per buffer, guards not counted.
    std::size_t capacity() const noexcept { return frames; }

    /// The first sample of the pin's buffer; null for a pin without one.
    float* samples(std::int32_t pin) noexcept;
    const float* samples(std::int32_t pin) const noexcept;
    /// False once anything wrote into one of the pin's guard zones; true
    /// for a pin without a buffer.
    bool guardsIntact(std::int32_t pin) const noexcept;
    /// Every sample of the pin's buffer (guards excepted) set to value.
    void fill(std::int32_t pin, float value) noexcept;
    void fillSentinel(std::int32_t pin) noexcept;

    /// Under AddressSanitizer: keeps the guard zones poisoned from now on,
    /// so that a stray access faults where it happens; without it nothing.
    void setPoisoning(bool on) noexcept;
    /// With poisoning: only samples offset .. offset + count - 1 of every
    /// buffer stay reachable until exposeAll(). The host brackets a process
    /// call with them.
    void exposeOnly(std::size_t offset, std::size_t count) noexcept {
        if (poisoning) exposeOnlyPoisoned(offset, count);
    }
    void exposeAll() noexcept {
        if (poisoning) exposeAllPoisoned();
    }

private:
    void poisonGuards(bool poisoned) const noexcept;
    void exposeOnlyPoisoned(std::size_t offset, std::size_t count) noexcept;
    void exposeAllPoisoned() noexcept;

    std::size_t frames = 0;
    bool poisoning = false;
    /// On kAlignment boundaries, the guard zone before the first sample a
    /// whole number of them; module-host's own memory.
    static_assert(kGuardSamples * sizeof(float) % kAlignment == 0);
    std::vector<std::vector<float, OwnAllocator<float, kAlignment>>> byPin; ///< guard, samples, guard; empty: no buffer
};

} // namespace offline
