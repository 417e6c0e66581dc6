// PinSet: which pins a range, a list or both name, in order, below a limit.
#include "framework/pin_set.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

using namespace module_framework;

namespace {

// Keeps the visiting order and any repeats, so comparing the result with a plain vector also
// catches a pin visited twice or out of order.
std::vector<std::int32_t> below(const PinSet& set, std::int32_t limit) {
    std::vector<std::int32_t> pins;
    set.forEachBelow(limit, [&](std::int32_t pin) { pins.push_back(pin); });
    return pins;
}

TEST(PinSet, NamesItsPinsInOrderBelowTheLimit) {
    struct Case {
        const char* label;
        PinSet set;
        std::int32_t limit;
        std::vector<std::int32_t> pins;
        bool within;
    };
    // The field within speaks of the whole set, not of what was visited: {1, 63} fits a limit of
    // 64 but not 63, and a set naming no pin fits even with a negative count. PinSet{-2, 4} names
    // -2 to 1, so 0 and 1 are visited but the set isn't within.
    const Case cases[] = {
        {"a range", PinSet{2, 3}, 9, {2, 3, 4}, true},
        {"a range cut by the limit", PinRange{2, 5}, 4, {2, 3}, false},
        {"a list, twice named", PinSet::of({3, 0, 3, 2}), 9, {0, 2, 3}, true},
        {"a list cut by the limit", PinSet::of({0, 2, 63}), 3, {0, 2}, false},
        {"a list to the last listed pin", PinSet::of({1, 63}), 64, {1, 63}, true},
        {"a list just past the limit", PinSet::of({1, 63}), 63, {1}, false},
        {"a list below a high limit", PinSet::of({5}), 1000, {5}, true},
        {"a list, no limit", PinSet::of({0}), 0, {}, false},
        {"a list, a negative limit", PinSet::of({0}), -1, {}, false},
        {"empty", PinSet{}, 9, {}, true},
        {"a range of no pins", PinSet{4, 0}, 9, {}, true},
        {"a negative count", PinSet{4, -3}, 9, {}, true},
        {"a negative first pin", PinSet{-2, 4}, 9, {0, 1}, false},
        {"a range across the listed limit", PinSet{60, 8}, 66, {60, 61, 62, 63, 64, 65}, false},
        {"a range, no limit", PinSet{0, 3}, 0, {}, false},
        {"a range past the listed pins", PinSet{62, 4}, 100, {62, 63, 64, 65}, true},
        {"a range to the end of int32", PinSet{INT32_MAX - 1, INT32_MAX}, 70, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(below(c.set, c.limit), c.pins);
        EXPECT_EQ(c.set.within(c.limit), c.within);
        // Checks only that visited pins are members; the refusals after the loop cover the other
        // direction.
        for (const std::int32_t pin : c.pins) EXPECT_TRUE(c.set.contains(pin)) << pin;
    }
    EXPECT_FALSE(PinSet::of({0, 2}).contains(1));
    EXPECT_FALSE((PinSet{2, 3}.contains(5)));
    // In 32 bits INT32_MIN minus the first pin wraps to 2, which would pass for an offset inside
    // the count.
    EXPECT_FALSE((PinSet{INT32_MAX - 1, INT32_MAX}.contains(INT32_MIN)));
}

} // namespace
