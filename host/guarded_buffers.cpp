/*
 * Keeps one float buffer per pin between two zones of a known bit pattern, so that a stray write
 * can be found afterwards by comparing bits, or caught as it happens under AddressSanitizer.
 * allocate lays out the memory; the other methods find it again from byPin and frames. The
 * poisoning methods close and open ranges of that same memory, and the poisoning flag decides
 * whether they do anything.
 */
#include "guarded_buffers.h"

#include <algorithm>
#include <bit>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ASAN 1
#endif
#endif
#if defined(HOST_ASAN)
#include <sanitizer/asan_interface.h>
#define HOST_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define HOST_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define HOST_POISON(p, n) ((void)(p), (void)(n))
#define HOST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace offline {

namespace {

constexpr std::size_t kGuard = GuardedBuffers::kGuardSamples;

// Compares bits because a NaN is unequal to itself: == on the floats would fail even for an
// untouched guard.
bool isGuard(float sample) noexcept {
    return std::bit_cast<std::uint32_t>(sample) == GuardedBuffers::kGuardBits;
}

} // namespace

GuardedBuffers::~GuardedBuffers() {
    // Memory handed back to the heap must be reachable again.
    exposeAll();
    poisonGuards(false);
}

void GuardedBuffers::allocate(std::size_t count, std::span<const std::int32_t> pins) {
    // Both calls work out their ranges from the old frames and byPin, so they come before either
    // changes.
    exposeAll();
    poisonGuards(false);
    frames = count;
    byPin.clear();
    std::int32_t highest = -1;
    for (std::int32_t pin : pins) highest = std::max(highest, pin);
    // Pins 0 and 3 give four slots; slots 1 and 2 stay empty vectors, which the other methods take
    // as no buffer. Without pins highest stays -1 and the size is 0.
    byPin.resize(static_cast<std::size_t>(highest + 1));
    const float guard = std::bit_cast<float>(kGuardBits);
    for (std::int32_t pin : pins) {
        if (pin < 0) continue;
        auto& memory = byPin[static_cast<std::size_t>(pin)];
        // With 256 frames this is 384 floats: guard 0 to 63, samples 64 to 319, guard 320 to 383.
        memory.assign(frames + 2 * kGuard, 0.0f);
        std::fill_n(memory.begin(), kGuard, guard);
        std::fill_n(memory.end() - kGuard, kGuard, guard);
    }
    poisonGuards(poisoning);
}

float* GuardedBuffers::samples(std::int32_t pin) noexcept {
    if (pin < 0 || static_cast<std::size_t>(pin) >= byPin.size()) return nullptr;
    auto& memory = byPin[static_cast<std::size_t>(pin)];
    return memory.empty() ? nullptr : memory.data() + kGuard;
}

const float* GuardedBuffers::samples(std::int32_t pin) const noexcept {
    return const_cast<GuardedBuffers*>(this)->samples(pin);
}

bool GuardedBuffers::guardsIntact(std::int32_t pin) const noexcept {
    const float* first = samples(pin);
    if (!first) return true;
    const float* before = first - kGuard;
    const float* after = first + frames;
    // The scan itself reads the guards, so they are opened first, and closed again only when
    // poisoning is on.
    HOST_UNPOISON(before, kGuard * sizeof(float));
    HOST_UNPOISON(after, kGuard * sizeof(float));
    // A lambda, not the function's address: inlined, the scan is a few vector compares.
    const auto guard = [](float sample) noexcept { return isGuard(sample); };
    const bool intact = std::all_of(before, first, guard) && std::all_of(after, after + kGuard, guard);
    if (poisoning) {
        HOST_POISON(before, kGuard * sizeof(float));
        HOST_POISON(after, kGuard * sizeof(float));
    }
    return intact;
}

void GuardedBuffers::fill(std::int32_t pin, float value) noexcept {
    if (float* first = samples(pin)) std::fill_n(first, frames, value);
}

void GuardedBuffers::fillSentinel(std::int32_t pin) noexcept {
    fill(pin, std::bit_cast<float>(kSentinelBits));
}

void GuardedBuffers::setPoisoning(bool on) noexcept {
    if (on == poisoning) return;
    if (!on) {
        // The flag is cleared last, because both calls do nothing once it is false.
        exposeAll();
        poisonGuards(false);
        poisoning = false;
        return;
    }
    poisoning = true;
    poisonGuards(true);
}

void GuardedBuffers::exposeOnlyPoisoned(std::size_t offset, std::size_t count) noexcept {
    offset = std::min(offset, frames);
    // offset is already at most frames, so the subtraction cannot wrap. With 256 frames, offset
    // 250 and count 20 leave 6 samples; offset 300 leaves none.
    count = std::min(count, frames - offset);
    for (auto& memory : byPin) {
        if (memory.empty()) continue;
        float* first = memory.data() + kGuard;
        // Closing the whole buffer first also ends an earlier window.
        HOST_POISON(first, frames * sizeof(float));
        HOST_UNPOISON(first + offset, count * sizeof(float));
    }
}

void GuardedBuffers::exposeAllPoisoned() noexcept {
    for (auto& memory : byPin)
        if (!memory.empty()) HOST_UNPOISON(memory.data() + kGuard, frames * sizeof(float));
}

void GuardedBuffers::poisonGuards(bool poisoned) const noexcept {
    if (!poisoning) return;
    for (const auto& memory : byPin) {
        if (memory.empty()) continue;
        const float* first = memory.data() + kGuard;
        if (poisoned) {
            HOST_POISON(first - kGuard, kGuard * sizeof(float));
            HOST_POISON(first + frames, kGuard * sizeof(float));
        } else {
            HOST_UNPOISON(first - kGuard, kGuard * sizeof(float));
            HOST_UNPOISON(first + frames, kGuard * sizeof(float));
        }
    }
}

} // namespace offline
