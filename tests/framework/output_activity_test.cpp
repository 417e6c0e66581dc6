// OutputActivity on a fixture module whose outputs settle at a chosen clock
// position: the status goes out only when it changes and only to outputs the
// host holds, and sleep is asked only once the outputs have settled.
#include "fixtures/fixture_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

using namespace module_framework;

namespace {

using fixture::Harness;
using fixture::HostCall;
using fixture::pinRow;

struct Report {
    std::int32_t pin, status;
    std::uintptr_t position;
    bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << "{pin " << r.pin << ", status " << r.status << ", at " << r.position << "}";
}

/// In 0, Out 1, Rise 2, Fall 3, Out2 4, all stream pins; In, Rise and Fall
/// decide, Out and Out2 report.
class Settling {
public:
    explicit Settling(HostWord hostPins = 5, std::int32_t blockSize = 64)
        : host(std::vector<PinProperties>(5, pinRow(DT_FLOAT_STREAM))) {
        host.outputActivity.emplace(PinSet::of({0, 2, 3}), PinSet::of({1, 4}));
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
    std::vector<Report> reports() const {
        std::vector<Report> made;
        for (const HostCall& call : host.callsOf(HOST_SET_PIN_STATUS))
            made.push_back({call.index, call.value, call.pointer});
        return made;
    }
    Harness host;
};

TEST(OutputActivity, ReportsEachChangeOnceAndOnlyToOutputsTheHostHolds) {
    struct Case {
        const char* label;
        HostWord hostPins;
        std::vector<std::int32_t> outputs; ///< the outputs reported
    };
    const Case cases[] = {
        {"every pin held", 5, {1, 4}},
        {"Fall and Out2 not held", 3, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Settling s(c.hostPins);
        s.host.settlesAt = 100;
        s.host.addPinEvent(10, 0, ST_STREAMING, 0);
        s.host.addPinEvent(20, 2, ST_STREAMING, 0);
        s.host.addPinEvent(30, 1, ST_STATIC, 0); // an output's event decides nothing
        s.host.addPinEvent(40, 0, ST_STATIC, 0);
        s.host.addPinEvent(50, 2, ST_ONE_OFF, 0); // no input streams from here
        EXPECT_EQ(s.block(64), 0u);
        std::vector<Report> expected;
        for (const std::int32_t pin : c.outputs) expected.push_back({pin, ST_STREAMING, 10});
        EXPECT_EQ(s.reports(), expected);
        EXPECT_TRUE(s.host.outputActivity->settling());

        EXPECT_EQ(s.block(64), 1u) << "the stretch up to 128 settles them";
        for (const std::int32_t pin : c.outputs) expected.push_back({pin, ST_STATIC, 128});
        EXPECT_EQ(s.reports(), expected);
        EXPECT_EQ(s.block(64), 1u) << "asks again, reports nothing new";
        EXPECT_EQ(s.reports(), expected);
        for (const HostCall& call : s.host.callsOf(HOST_SET_PIN_STATUS))
            EXPECT_LT(call.index, c.hostPins);
    }
}

// The fault it replaces: a fixed wait after the inputs stop, which sleeps
// while an output still moves.
TEST(OutputActivity, AsksToSleepOnlyOnceTheOutputsHaveSettled) {
    for (const std::int32_t frames : {1, 16, 64, 1000}) {
        for (const std::uint32_t delay : {0u, 1u, 63u, 64u, 65u, 5000u}) {
            SCOPED_TRACE(testing::Message() << "blocks of " << frames << ", settling " << delay << " samples after");
            Settling s(5, frames);
            s.host.settlesAt = 5 + delay;
            s.host.addPinEvent(0, 0, ST_STREAMING, 0);
            s.host.addPinEvent(5, 0, ST_STATIC, 0);
            std::uint32_t end = 0, askedAt = 0;
            while (askedAt == 0 && end < s.host.settlesAt + 2 * static_cast<std::uint32_t>(frames) + 10) {
                end += static_cast<std::uint32_t>(frames);
                if (s.block(frames) > 0) askedAt = end;
            }
            // Stretches after the change end at block ends past 5; the first
            // that reaches settlesAt settles the outputs.
            const std::uint32_t f = static_cast<std::uint32_t>(frames);
            const std::uint32_t settledEnd = (std::max(s.host.settlesAt, 6u) + f - 1) / f * f;
            EXPECT_EQ(askedAt, settledEnd);
            const std::vector<Report> expected = {{1, ST_STREAMING, 0}, {4, ST_STREAMING, 0},
                                                  {1, ST_STATIC, settledEnd}, {4, ST_STATIC, settledEnd}};
            EXPECT_EQ(s.reports(), expected);
        }
    }
}

TEST(OutputActivity, StreamingInputOrPendingEventHoldsTheRequestBack) {
    Settling streaming;
    streaming.host.addPinEvent(0, 3, ST_STREAMING, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(streaming.block(64), 0u);
    EXPECT_TRUE(streaming.host.outputActivity->inputsStream());
    EXPECT_EQ(streaming.host.settledQuestions, 0) << "the test runs only while waiting";

    Settling pending;
    pending.host.addPinEvent(0, 0, ST_STATIC, 0);
    pending.host.addEvent(200, 1); // a kind the framework ignores
    EXPECT_EQ(pending.block(64), 0u);
    EXPECT_EQ(pending.block(64), 0u);
    EXPECT_EQ(pending.block(64), 0u);
    EXPECT_EQ(pending.block(64), 1u) << "handled at 200: the rest of its block asks";
}

// A stream input's new value shows only in a sample, so a block of none
// can't have settled anything.
TEST(OutputActivity, AStretchOfNoSamplesSettlesNothing) {
    Settling s;
    s.host.addPinEvent(0, 0, ST_STATIC, 0);
    EXPECT_EQ(s.block(0), 0u);
    EXPECT_EQ(s.host.settledQuestions, 0);
    EXPECT_EQ(s.host.outputActivity->reportedStatus(), ST_STREAMING);
    EXPECT_EQ(s.block(1), 1u);
    EXPECT_EQ(s.block(0), 0u);
    EXPECT_EQ(s.host.settledQuestions, 1);
}

TEST(OutputActivity, NothingBeforeTheFirstChange) {
    Settling s;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.block(64), 0u);
    EXPECT_TRUE(s.reports().empty());
    EXPECT_EQ(s.host.settledQuestions, 0);
    EXPECT_EQ(s.host.outputActivity->reportedStatus(), OutputActivity::kNoneReported);
}

// Outputs that move again with no change of the inputs are streaming from
// that stretch on; after a new open, reset lets the same status out again.
TEST(OutputActivity, MovingAgainAndResetReportAnew) {
    Settling s;
    s.host.addPinEvent(0, 0, ST_STATIC, 0);
    EXPECT_EQ(s.block(64), 1u);
    s.host.settlesAt = 300;
    EXPECT_EQ(s.block(64), 0u);
    EXPECT_EQ(s.block(64), 0u);
    EXPECT_EQ(s.block(64), 0u);
    EXPECT_EQ(s.block(64), 1u);
    std::vector<Report> expected = {{1, ST_STREAMING, 0}, {4, ST_STREAMING, 0}, {1, ST_STATIC, 64}, {4, ST_STATIC, 64},
                                    {1, ST_STREAMING, 64}, {4, ST_STREAMING, 64}, {1, ST_STATIC, 320},
                                    {4, ST_STATIC, 320}};
    EXPECT_EQ(s.reports(), expected);

    s.host.hostClock = 1000;
    s.host.open();
    s.host.outputActivity->reset();
    s.host.hostCalls.clear();
    s.host.settlesAt = 0;
    s.host.addPinEvent(1010, 2, ST_ONE_OFF, 0);
    EXPECT_EQ(s.block(64), 1u);
    expected = {{1, ST_STREAMING, 1010}, {4, ST_STREAMING, 1010}, {1, ST_STATIC, 1064}, {4, ST_STATIC, 1064}};
    EXPECT_EQ(s.reports(), expected);
}

} // namespace
