// A set of pins by index, for the activity helpers: a range, pins named one
// by one, or both.
//
//   PinSet{0, 2}                  pins 0 and 1: a range, {first, count}
//   PinRange{2, 5}                pins 2 .. 6
//   PinSet::of({0, 2, 3})         pins 0, 2 and 3 (each below kListedLimit)
//
// Fixed size, no allocation; a pin named twice is in the set once.
#pragma once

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
    constexpr PinSet(PinRange range) noexcept : range(range) {}
    constexpr PinSet(std::int32_t first, std::int32_t count) noexcept : range{first, count} {}

    /// The pins listed; an index outside 0 .. kListedLimit - 1 does not
    /// compile.
    template <std::size_t N>
    static consteval PinSet of(const std::int32_t (&pins)[N]) {
        PinSet set;
        for (const std::int32_t pin : pins) {
            if (pin < 0 || pin >= kListedLimit) outsideTheListedLimit();
            set.listed |= std::uint64_t{1} << pin;
        }
        return set;
    }

    constexpr bool contains(std::int32_t pin) const noexcept {
        if (pin >= 0 && pin < kListedLimit && (listed >> pin & 1u)) return true;
        return range.count > 0 && pin >= range.first && std::int64_t{pin} < rangeEnd();
    }

    constexpr bool empty() const noexcept { return listed == 0 && range.count <= 0; }

    /// Whether every pin of the set lies in 0 .. limit - 1.
    constexpr bool within(std::int32_t limit) const noexcept {
        for (std::int32_t pin = kListedLimit - 1; pin >= 0; --pin)
            if (listed >> pin & 1u) {
                if (pin >= limit) return false;
                break;
            }
        return range.count <= 0 || (range.first >= 0 && rangeEnd() <= limit);
    }

    /// Calls visit(pin) for each pin of the set in 0 .. limit - 1, in
    /// ascending order.
    template <class Visit>
    constexpr void forEachBelow(std::int32_t limit, Visit visit) const {
        const std::int32_t low = limit < kListedLimit ? limit : kListedLimit;
        for (std::int32_t pin = 0; pin < low; ++pin)
            if (contains(pin)) visit(pin);
        if (range.count <= 0) return;
        const std::int64_t from = range.first > low ? range.first : low;
        const std::int64_t to = rangeEnd() < limit ? rangeEnd() : limit;
        for (std::int64_t pin = from; pin < to; ++pin) visit(static_cast<std::int32_t>(pin));
    }

private:
    static void outsideTheListedLimit() noexcept {}

    constexpr std::int64_t rangeEnd() const noexcept { return std::int64_t{range.first} + range.count; }

    PinRange range{0, 0};
    std::uint64_t listed = 0; ///< bit k: pin k, for pins PinSet::of names
};

} // namespace module_framework
