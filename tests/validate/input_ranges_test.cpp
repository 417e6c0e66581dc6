// --input-range and --activity-bound where the battery applies them: a
// narrowed input's ordinary random values stay within its span and the
// extreme ones do not, the others keep the nominal span; the bound replaces
// the level's at every block size and raises only the activity group's
// default time limit.
#include "host/validator/check_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using validator::Description;
using validator::Options;

// Builds a description by hand, so these tests need no loaded module. Tests index scenario inputs
// by the order here: inputs[0] is Level and inputs[1] is Time.
Description twoInputs() {
    Description module;
    for (const char* name : {"Level", "Time", "Out"}) {
        validator::PinDesc pin;
        // Taken before the push, so the index equals the pin's position in module.pins: Level 0,
        // Time 1, Out 2.
        pin.index = static_cast<std::int32_t>(module.pins.size());
        pin.name = name;
        pin.datatype = DT_FLOAT_STREAM;
        pin.direction = std::string(name) == "Out" ? DIR_OUT : DIR_IN;
        (pin.direction == DIR_IN ? module.inputs : module.outputs).push_back(pin.index);
        module.pins.push_back(pin);
    }
    return module;
}

struct Span {
    float low, high;
};
// Both iterators are dereferenced, so samples must not be empty.
Span spanOf(std::span<const float> samples) {
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    return {*low, *high};
}

TEST(InputRanges, NarrowOnlyTheOrdinaryInputsOfTheNamedPin) {
    const Description module = twoInputs();
    // The ranges are not passed to makeScenario; they stay in force for later calls until
    // narrowInputs is called again.
    validator::narrowInputs({{"Time", 0.25, 0.5}});
    validator::Rng rng(7);
    const auto nominal = validator::makeScenario(module, rng, 20000, 44100.0f, validator::Signal::Nominal, false);
    const auto extreme = validator::makeScenario(module, rng, 20000, 44100.0f, validator::Signal::Extreme, false);
    // Cleared before the checks, so that later tests in this process draw from the nominal span
    // again.
    validator::narrowInputs({});

    const Span time = spanOf(nominal.inputs[1]);
    EXPECT_EQ(time.low, 0.25f); // its ends are drawn too
    EXPECT_EQ(time.high, 0.5f);
    const Span level = spanOf(nominal.inputs[0]);
    EXPECT_EQ(level.low, -1.0f);
    EXPECT_EQ(level.high, 1.0f);
    EXPECT_GT(spanOf(extreme.inputs[1]).high, 1e4f);
}

TEST(InputRanges, UniformDrawsKeepToTheSpan) {
    const Description module = twoInputs();
    // Equal ends leave one possible value, and -0.125 is exact in binary, so each draw can be
    // compared with EQ.
    validator::narrowInputs({{"Level", -0.125, -0.125}});
    validator::Rng rng(3);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(validator::uniformInput(module, 0, rng), -0.125f);
    validator::narrowInputs({});
    // One draw beyond 0.5 in magnitude is enough: the narrowed span could never give it, so it
    // shows that clearing took effect.
    bool wide = false;
    for (int i = 0; i < 1000; ++i) wide = wide || std::fabs(validator::uniformInput(module, 0, rng)) > 0.5f;
    EXPECT_TRUE(wide);
}

TEST(ActivityBound, ReplacesTheLevelsAtEveryBlockSize) {
    Options options;
    options.level = 3;
    // At level 3 the bound depends on block size: 49152 samples at 1024, but 3072 at 1.
    EXPECT_EQ(validator::activityBound(options, 1024), 3 * 16384);
    EXPECT_EQ(validator::activityBound(options, 1), 3 * 16384 / 16);
    options.activityBoundSeconds = 2.5;
    // 2.5 seconds at 44100 samples a second is 110250, whatever the block size.
    EXPECT_EQ(validator::activityBound(options, 1024), 110250);
    EXPECT_EQ(validator::activityBound(options, 1), 110250);
}

TEST(ActivityBound, RaisesOnlyTheActivityGroupsDefaultTimeLimit) {
    Options options;
    EXPECT_EQ(validator::groupTimeout("activity", options), validator::kDefaultTimeoutSeconds);
    options.activityBoundSeconds = 60;
    EXPECT_GT(validator::groupTimeout("activity", options), validator::kDefaultTimeoutSeconds + 60);
    EXPECT_EQ(validator::groupTimeout("health", options), validator::kDefaultTimeoutSeconds);
    // A limit given explicitly wins even though the 60 second bound is still set and is longer
    // than it.
    options.timeoutSeconds = 30;
    options.timeoutGiven = true;
    EXPECT_EQ(validator::groupTimeout("activity", options), 30);
}

} // namespace
