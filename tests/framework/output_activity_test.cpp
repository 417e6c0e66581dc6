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

struct PinEvent {
    std::uint32_t at;
    std::int32_t pin, status;
};

/// What the outputs report, each status sent to both Out and Out2.
struct Status {
    std::int32_t status;
    std::uintptr_t position;
};

std::vector<Report> onBothOutputs(const std::vector<Status>& statuses) {
    std::vector<Report> reports;
    for (const Status& s : statuses)
        for (const std::int32_t pin : {1, 4}) reports.push_back({pin, s.status, s.position});
    return reports;
}

// The reports follow what the module says its outputs did in each stretch
// after a change that leaves no input streaming: nothing for outputs that
// did not move, one report for outputs that settle within the stretch.
TEST(OutputActivity, ReportsWhatTheOutputsDid) {
    struct Case {
        const char* label;
        std::vector<PinEvent> events;
        std::vector<Harness::Moves> moves;
        std::vector<Status> reports;
        std::vector<std::uint32_t> sleepsAt; ///< ends of the blocks that asked, of four of 64
    };
    const Case cases[] = {
        {"a change after which nothing moved reports nothing", {{10, 0, ST_STATIC}, {70, 2, ST_STATIC}}, {{5, 6}},
         {}, {128, 192, 256}},
        {"settled within the change's stretch: static at the settling sample", {{10, 0, ST_STATIC}}, {{10, 40}},
         {{ST_STATIC, 39}}, {64, 128, 192, 256}},
        {"a jump: one-off at its sample", {{10, 0, ST_STATIC}}, {{12, 13}}, {{ST_ONE_OFF, 12}}, {64, 128, 192, 256}},
        {"moving past the stretch's end: streaming from the change, static where it settled",
         {{10, 0, ST_STATIC}}, {{10, 100}}, {{ST_STREAMING, 10}, {ST_STATIC, 99}}, {128, 192, 256}},
        {"outputs reported streaming that did not move are static from the change",
         {{0, 0, ST_STREAMING}, {20, 0, ST_STATIC}}, {{0, 20}}, {{ST_STREAMING, 0}, {ST_STATIC, 20}},
         {64, 128, 192, 256}},
        {"a jump that ends a reported move is static", {{0, 0, ST_STREAMING}, {20, 0, ST_STATIC}}, {{0, 21}},
         {{ST_STREAMING, 0}, {ST_STATIC, 20}}, {64, 128, 192, 256}},
        {"streaming goes out once while an input streams",
         {{0, 0, ST_STREAMING}, {20, 2, ST_STREAMING}, {30, 0, ST_STATIC}, {40, 3, ST_STATIC}}, {{0, 300}},
         {{ST_STREAMING, 0}}, {}},
        {"moving again with no change of the inputs", {{0, 0, ST_STATIC}}, {{0, 5}, {70, 72}, {150, 200}},
         {{ST_STATIC, 4}, {ST_STATIC, 71}, {ST_STREAMING, 128}, {ST_STATIC, 199}}, {64, 128, 256}},
        {"each change that moves them gets its report", {{0, 0, ST_STATIC}, {100, 3, ST_ONE_OFF}}, {{0, 2}, {100, 101}},
         {{ST_STATIC, 1}, {ST_ONE_OFF, 100}}, {128, 192, 256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Settling s;
        s.host.outputMoves = c.moves;
        for (const PinEvent& e : c.events) s.host.addPinEvent(e.at, e.pin, e.status, 0);
        std::vector<std::uint32_t> sleeps;
        for (std::uint32_t end = 64; end <= 256; end += 64)
            if (s.block(64) > 0) sleeps.push_back(end);
        EXPECT_EQ(s.reports(), onBothOutputs(c.reports));
        EXPECT_EQ(sleeps, c.sleepsAt);
    }
}

// A module's sample past its stretch can't stamp a report in a later one.
TEST(OutputActivity, ASamplePastTheStretchCountsAsItsLast) {
    for (const OutputActivity::Stretch answer :
         {OutputActivity::Stretch::settledAt(64), OutputActivity::Stretch::jumpedAt(UINT32_MAX)}) {
        Settling s;
        s.host.outputAnswer = answer;
        s.host.addPinEvent(10, 0, ST_STATIC, 0);
        s.block(64);
        ASSERT_EQ(s.reports().size(), 2u);
        EXPECT_EQ(s.reports()[0].position, 63u);
    }
}

TEST(OutputActivity, ReportsOnlyToOutputsTheHostHolds) {
    for (const HostWord hostPins : {5, 3}) {
        SCOPED_TRACE(testing::Message() << hostPins << " pins held");
        Settling s(hostPins);
        s.host.outputMoves = {{10, 80}};
        s.host.addPinEvent(10, 3, ST_STREAMING, 0); // Fall: counts as static when not held
        s.host.addPinEvent(10, 0, ST_STATIC, 0);
        s.block(64);
        s.block(64);
        const std::vector<Report> held = onBothOutputs({{ST_STREAMING, 10}});
        const std::vector<Report> notHeld = {{1, ST_STREAMING, 10}, {1, ST_STATIC, 79}};
        EXPECT_EQ(s.reports(), hostPins == 5 ? held : notHeld);
    }
}

// The fault it replaces: a fixed wait after the inputs stop, which sleeps
// while an output still moves. A bool answer says only whether the outputs
// have settled by the stretch's end: static at its last sample.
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
            EXPECT_EQ(s.reports(), onBothOutputs({{ST_STREAMING, 0}, {ST_STATIC, settledEnd - 1}}));
            EXPECT_EQ(s.block(frames), 1u) << "asks again, reports nothing new";
            EXPECT_EQ(s.reports().size(), 4u);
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
    EXPECT_TRUE(s.host.outputActivity->settling());
    EXPECT_EQ(s.block(1), 1u);
    EXPECT_EQ(s.block(0), 0u);
    EXPECT_EQ(s.host.settledQuestions, 1);
    EXPECT_EQ(s.reports(), onBothOutputs({{ST_STATIC, 0}}));
}

TEST(OutputActivity, NothingBeforeTheFirstChange) {
    Settling s;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.block(64), 0u);
    EXPECT_TRUE(s.reports().empty());
    EXPECT_EQ(s.host.settledQuestions, 0);
    EXPECT_EQ(s.host.outputActivity->reportedStatus(), OutputActivity::kNoneReported);
}

// After a new open, reset lets the streaming status out again.
TEST(OutputActivity, ResetReportsAnew) {
    Settling s;
    s.host.addPinEvent(0, 0, ST_STREAMING, 0);
    s.block(64);
    s.host.hostClock = 1000;
    s.host.open();
    s.host.outputActivity->reset();
    s.host.hostCalls.clear();
    s.host.addPinEvent(1010, 2, ST_STREAMING, 0);
    EXPECT_EQ(s.block(64), 0u);
    EXPECT_EQ(s.reports(), onBothOutputs({{ST_STREAMING, 1010}}));
}

} // namespace
