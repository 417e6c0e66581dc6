// ActivityRule on a fixture module: what it reports, how long it waits
// before the sleep request, and that its countdown neither wraps nor asks
// while an event is pending or an input streams.
#include "fixtures/fixture_module.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

using namespace module_framework;

namespace {

using fixture::HostCall;
using fixture::Harness;
using fixture::pinRow;

/// Two inputs (0, 1) and three outputs (2 .. 4), all stream pins.
class Rule {
public:
    explicit Rule(std::int32_t blockSize, std::int32_t minimum = 0, HostWord hostPins = 5)
        : host(std::vector<PinProperties>(5, pinRow(DT_FLOAT_STREAM))) {
        host.activity.emplace(PinRange{0, 2}, PinRange{2, 3}, minimum);
        host.hostPinCount = hostPins;
        host.dispatch(OPC_SET_BLOCK_SIZE, 0, blockSize);
        host.open();
        host.hostCalls.clear();
    }
    /// Sleep requests made by one block.
    std::size_t block(std::int32_t frames) {
        const std::size_t before = host.callsOf(HOST_SLEEP).size();
        host.process(0, frames);
        return host.callsOf(HOST_SLEEP).size() - before;
    }
    Harness host;
};

TEST(ActivityRule, OutputsReportTheLargerInputStatusAtTheChange) {
    struct Case {
        const char* label;
        std::int32_t pin0, pin1; ///< statuses sent at 10 and 20
        std::int32_t atTwenty;   ///< what the outputs get at 20
    };
    const Case cases[] = {
        {"both static", ST_STATIC, ST_STATIC, ST_STATIC},
        {"one streams", ST_STREAMING, ST_STATIC, ST_STREAMING},
        {"one-off and static", ST_STATIC, ST_ONE_OFF, ST_ONE_OFF},
        {"odd negative statuses", -5, -2, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rule rule(64);
        rule.host.addPinEvent(10, 0, c.pin0, 0);
        rule.host.addPinEvent(20, 1, c.pin1, 0);
        rule.block(64);
        const auto reports = rule.host.callsOf(HOST_SET_PIN_STATUS);
        ASSERT_EQ(reports.size(), 6u);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(reports[k].index, static_cast<std::int32_t>(2 + k));
            EXPECT_EQ(reports[k].pointer, 10u);
            EXPECT_EQ(reports[3 + k].index, static_cast<std::int32_t>(2 + k));
            EXPECT_EQ(reports[3 + k].value, c.atTwenty);
            EXPECT_EQ(reports[3 + k].pointer, 20u);
        }
    }
}

TEST(ActivityRule, PinsTheHostDoesNotHoldAreStaticAndUnreported) {
    Rule rule(64, 0, 3); // inputs 0, 1 and output 2 only
    rule.host.addPinEvent(10, 1, ST_STREAMING, 0);
    rule.host.addPinEvent(20, 0, -3, 0);
    rule.block(64);
    std::vector<std::int32_t> pins, statuses;
    for (const HostCall& call : rule.host.callsOf(HOST_SET_PIN_STATUS)) {
        pins.push_back(call.index);
        statuses.push_back(call.value);
    }
    EXPECT_EQ(pins, (std::vector<std::int32_t>{2, 2}));
    EXPECT_EQ(statuses, (std::vector<std::int32_t>{ST_STREAMING, ST_STREAMING}));

    Rule fewer(64, 0, 1); // input 1 missing: it counts as static
    fewer.host.addPinEvent(10, 0, -3, 0);
    fewer.block(64);
    EXPECT_TRUE(fewer.host.callsOf(HOST_SET_PIN_STATUS).empty());
    EXPECT_TRUE(fewer.host.activity->windingDown());
    EXPECT_EQ(fewer.host.activity->samplesLeft(), 64 - 54);
}

// In 0, Out 1, Rise 2, Fall 3: the inputs are no range.
TEST(ActivityRule, AnySetOfPinsDecides) {
    Harness host(std::vector<PinProperties>(4, pinRow(DT_FLOAT_STREAM)));
    host.activity.emplace(PinSet::of({0, 2, 3}), PinSet::of({1}));
    host.open();
    host.hostCalls.clear();
    host.addPinEvent(10, 3, ST_STREAMING, 0);
    host.addPinEvent(20, 3, ST_STATIC, 0);
    host.addPinEvent(30, 1, ST_STREAMING, 0); // the output's own status decides nothing
    host.process(0, 64);
    std::vector<std::int32_t> pins, statuses;
    for (const HostCall& call : host.callsOf(HOST_SET_PIN_STATUS)) {
        pins.push_back(call.index);
        statuses.push_back(call.value);
    }
    EXPECT_EQ(pins, (std::vector<std::int32_t>{1, 1, 1}));
    EXPECT_EQ(statuses, (std::vector<std::int32_t>{ST_STREAMING, ST_STATIC, ST_STATIC}));
    EXPECT_TRUE(host.activity->windingDown());
}

TEST(ActivityRule, WaitsOneBlockLengthOrTheLongerMinimum) {
    struct Case {
        std::int32_t blockSize, minimum;
        std::int32_t wait; ///< samples after the change before the request
    };
    const Case cases[] = {
        {64, 0, 64}, {64, 17, 64}, {8, 17, 17}, {0, 17, 17}, {-5, 17, 17},
        {0, 0, 0}, {INT32_MIN, 0, 0}, {INT32_MIN, 17, 17}, {1, 1000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "block size " << c.blockSize << ", minimum " << c.minimum);
        Rule rule(c.blockSize, c.minimum);
        rule.host.addPinEvent(5, 0, ST_STATIC, 0);
        // Stretches of one sample from the change on: the request follows
        // the stretch that uses up the wait, and every one after it.
        EXPECT_EQ(rule.block(5), 0u);
        std::int32_t first = -1;
        for (std::int32_t n = 1; n <= c.wait + 3 && n < 2000; ++n) {
            const std::size_t asked = rule.block(1);
            if (asked && first < 0) first = n;
            if (first >= 0) {
                EXPECT_EQ(asked, 1u) << n;
            }
        }
        EXPECT_EQ(first, std::max(c.wait, 1));
    }
}

TEST(ActivityRule, EveryChangeWhileStaticStartsTheWaitAgain) {
    Rule rule(64);
    rule.host.addPinEvent(10, 0, ST_STATIC, 0);
    rule.host.addPinEvent(100, 1, ST_STATIC, 0);
    EXPECT_EQ(rule.block(64), 0u);
    EXPECT_EQ(rule.block(64), 0u); // the first wait ran out at 74; from 100 on, 64 more
    EXPECT_EQ(rule.block(64), 1u);
}

TEST(ActivityRule, StreamingInputOrPendingEventHoldsTheRequestBack) {
    Rule streaming(16);
    streaming.host.addPinEvent(0, 1, ST_STREAMING, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(streaming.block(64), 0u);
    EXPECT_FALSE(streaming.host.activity->windingDown());

    Rule pending(16);
    pending.host.addPinEvent(0, 0, ST_STATIC, 0);
    pending.host.addEvent(200, 1); // a kind the framework ignores
    EXPECT_EQ(pending.block(64), 0u);
    EXPECT_EQ(pending.block(64), 0u);
    EXPECT_EQ(pending.block(64), 0u);
    EXPECT_EQ(pending.block(64), 1u) << "handled at 200: the rest of its block asks";
}

// Stretches of 2^31 - 1 samples, the longest a routine gets: without
// saturation the third would wrap the countdown to a large positive count.
TEST(ActivityRule, CountdownSaturates) {
    Rule rule(64);
    rule.host.addPinEvent(0, 0, ST_STATIC, 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rule.block(INT32_MAX), 1u) << i;
        EXPECT_LE(rule.host.activity->samplesLeft(), 0);
    }
    EXPECT_EQ(rule.host.activity->samplesLeft(), INT32_MIN);
}

} // namespace
