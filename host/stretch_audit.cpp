/*
 * Finds writes that a process call made outside its stretch, and samples it left unwritten, by
 * filling buffers with a sentinel beforehand and looking for it afterwards. before() clamps and
 * stores the stretch, then marks or copies the samples around it; check() derives the same windows
 * from the stored stretch and compares. So each call to audit needs its own before(), and check()
 * or after() must run before the next one. Inputs take one of two paths for the whole audit:
 * copied and compared in full, or marked beside the stretch only.
 */
#include "stretch_audit.h"

#include <algorithm>
#include <bit>

namespace offline {

namespace {

// Compares bit patterns, because float comparison calls 0.0 and -0.0 equal and a NaN unequal to
// itself.
bool marked(float sample) noexcept { return std::bit_cast<std::uint32_t>(sample) == GuardedBuffers::kSentinelBits; }

} // namespace

// keptInputs takes its size from the member inputs, as the parameter has been moved from by then.
// This relies on inputs being declared before keptInputs in the class.
StretchAudit::StretchAudit(GuardedBuffers& buffers, std::vector<std::int32_t> outputs, std::vector<std::int32_t> inputs,
                           Scope scope)
    : buffers(buffers), outputs(std::move(outputs)), inputs(std::move(inputs)), scope(scope),
      keptInputs(scope.inputsKept ? this->inputs.size() : 0) {
    // A window never exceeds the capacity, so assign() in before() needs no allocation.
    for (auto& copy : keptInputs) copy.reserve(buffers.capacity());
}

// Cut off at the buffer's start: with reach 16, offset 100 gives [84, 100) and offset 5 gives [0,
// 5).
StretchAudit::Window StretchAudit::reachBefore() const noexcept {
    return {offset - std::min(offset, scope.reach), offset};
}

StretchAudit::Window StretchAudit::reachAfter() const noexcept {
    const std::size_t end = offset + count;
    // Takes the smaller of the room left and reach before adding, since end + kWholeBuffer would
    // overflow. With capacity 512 and end 164, reach 16 gives [164, 180) and kWholeBuffer gives
    // [164, 512).
    return {end, end + std::min(buffers.capacity() - end, scope.reach)};
}

void StretchAudit::before(std::size_t stretchOffset, std::size_t stretchCount) {
    offset = std::min(stretchOffset, buffers.capacity());
    // With capacity 512, a call of 64 samples at 500 is audited as 12 samples.
    count = std::min(stretchCount, buffers.capacity() - offset);
    const float sentinel = std::bit_cast<float>(GuardedBuffers::kSentinelBits);
    const Window left = reachBefore(), right = reachAfter();
    auto fence = [&](float* samples) {
        std::fill(samples + left.from, samples + left.to, sentinel);
        std::fill(samples + right.from, samples + right.to, sentinel);
    };
    for (const std::int32_t pin : outputs) {
        float* samples = buffers.samples(pin);
        if (!samples) continue;
        fence(samples);
        if (scope.stretchWritten) std::fill(samples + offset, samples + offset + count, sentinel);
    }
    for (std::size_t slot = 0; slot < inputs.size(); ++slot) {
        float* samples = buffers.samples(inputs[slot]);
        if (!samples) continue;
        // A kept input stays unmarked, so the call reads its real samples. For other inputs the
        // fence overwrites what lay beside the stretch.
        if (scope.inputsKept) keptInputs[slot].assign(samples + left.from, samples + right.to);
        else fence(samples);
    }
}

bool StretchAudit::isInput(std::int32_t pin, std::size_t& slot) const noexcept {
    const auto found = std::find(inputs.begin(), inputs.end(), pin);
    // When the pin is not found, slot equals inputs.size() and must not be used as an index.
    slot = static_cast<std::size_t>(found - inputs.begin());
    return found != inputs.end();
}

StretchFault StretchAudit::check(std::int32_t pin) const noexcept {
    const float* samples = buffers.samples(pin);
    if (!samples) return {};
    std::size_t slot = 0;
    const bool input = isInput(pin, slot);
    const Window left = reachBefore(), right = reachAfter();
    if (input && scope.inputsKept) {
        const auto& copy = keptInputs[slot];
        for (std::size_t i = left.from; i < right.to; ++i) {
            // The copy starts at left.from: with offset 100 and reach 16, sample 103 is compared
            // with copy[19].
            const float was = copy[i - left.from];
            if (std::bit_cast<std::uint32_t>(samples[i]) != std::bit_cast<std::uint32_t>(was))
                return {StretchFault::Kind::InputChanged, pin, i, was, samples[i]};
        }
    } else {
        const float sentinel = std::bit_cast<float>(GuardedBuffers::kSentinelBits);
        auto outside = [&](Window window) -> StretchFault {
            for (std::size_t i = window.from; i < window.to; ++i)
                if (!marked(samples[i])) return {StretchFault::Kind::WrittenOutside, pin, i, sentinel, samples[i]};
            return {};
        };
        // Left window, stretch, right window: this order makes the fault returned the one with the
        // lowest index.
        if (StretchFault fault = outside(left)) return fault;
        if (!input && scope.stretchWritten)
            for (std::size_t i = offset; i < offset + count; ++i)
                if (marked(samples[i])) return {StretchFault::Kind::NotWritten, pin, i, sentinel, samples[i]};
        if (StretchFault fault = outside(right)) return fault;
    }
    if (!buffers.guardsIntact(pin)) return {StretchFault::Kind::GuardWritten, pin, 0, 0.0f, 0.0f};
    return {};
}

StretchFault StretchAudit::after() const noexcept {
    for (const std::int32_t pin : outputs)
        if (StretchFault fault = check(pin)) return fault;
    for (const std::int32_t pin : inputs)
        if (StretchFault fault = check(pin)) return fault;
    return {};
}

} // namespace offline
