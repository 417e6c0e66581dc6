// A set of pins by index, for the activity helpers: a range, pins named one
// by one, or both.
//
//   PinSet{0, 2}                  pins 0 and 1: a range, {first, count}
//   PinRange{2, 5}                pins 2 .. 6
//   PinSet::of({0, 2, 3})         pins 0, 2 and 3 (each below kListedLimit)
//
// Fixed size, no allocation; a pin named twice is in the set once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace module_framework {

/// Pins first .. first + count - 1; none when count is 0 or less.
struct PinRange {
    std::int32_t first;
    std::int32_t count;
};

class PinSet {
public:
    /// Pins that PinSet::of can name: 0 .. kListedLimit - 1.
    static constexpr std::int32_t kListedLimit = 64;

    /// No pins.
    constexpr PinSet() noexcept = default;
    constexpr PinSet(PinRange range) noexcept : range(range), low(rangeBelowLimit(range)) {}
    constexpr PinSet(std::int32_t first, std::int32_t count) noexcept : PinSet(PinRange{first, count}) {}

    /// The pins listed; an index outside 0 .. kListedLimit - 1 does not
    /// compile.
    template <std::size_t N>
    static consteval PinSet of(const std::int32_t (&pins)[N]) {
        PinSet set;
        for (const std::int32_t pin : pins) {
            if (pin < 0 || pin >= kListedLimit) outsideTheListedLimit();
            set.low |= std::uint64_t{1} << pin;
        }
        return set;
    }

    constexpr bool contains(std::int32_t pin) const noexcept {
        if (pin >= 0 && pin < kListedLimit) return low >> pin & 1u;
        return range.count > 0 && pin >= range.first && std::int64_t{pin} < rangeEnd();
    }

    constexpr bool empty() const noexcept { return low == 0 && range.count <= 0; }

    /// Whether every pin of the set lies in 0 .. limit - 1.
    constexpr bool within(std::int32_t limit) const noexcept {
        // The highest of the low pins is bit_width - 1.
        if (low != 0 && static_cast<std::int32_t>(std::bit_width(low)) > limit) return false;
        return range.count <= 0 || (range.first >= 0 && rangeEnd() <= limit);
    }

    /// Calls visit(pin) for each pin of the set in 0 .. limit - 1, in
    /// ascending order.
    template <class Visit>
    constexpr void forEachBelow(std::int32_t limit, Visit visit) const {
        // A bit at a time, from copies that visit cannot change: the
        // activity helpers run this at every status change.
        const std::uint64_t pins = low;
        const PinRange r = range;
        if (limit <= 0) return;
        for (std::uint64_t b = pins & bitsBelow(limit); b != 0; b &= b - 1) visit(std::countr_zero(b));
        const std::int64_t end = std::int64_t{r.first} + r.count;
        if (limit <= kListedLimit || r.count <= 0 || end <= kListedLimit) return;
        const std::int64_t to = end < limit ? end : limit;
        for (std::int64_t pin = r.first > kListedLimit ? r.first : kListedLimit; pin < to; ++pin)
            visit(static_cast<std::int32_t>(pin));
    }

private:
    static void outsideTheListedLimit() noexcept {}

    constexpr std::int64_t rangeEnd() const noexcept { return std::int64_t{range.first} + range.count; }

    /// Bits 0 .. count - 1; all of them from kListedLimit on.
    static constexpr std::uint64_t bitsBelow(std::int64_t count) noexcept {
        if (count <= 0) return 0;
        return count >= kListedLimit ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    }

    static constexpr std::uint64_t rangeBelowLimit(PinRange r) noexcept {
        if (r.count <= 0) return 0;
        const std::int64_t end = std::int64_t{r.first} + r.count;
        return bitsBelow(end) & ~bitsBelow(r.first);
    }

    PinRange range{0, 0};
    /// Bit k: pin k, for the pins below kListedLimit, listed or in range.
    std::uint64_t low = 0;
};

} // namespace module_framework
