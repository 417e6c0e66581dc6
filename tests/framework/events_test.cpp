// Timed events through a fixture module: the splitting of blocks at event
// times, the order of pending events, the clock (across its wrap too),
// resync, the event kinds and the idle answer.
#include "fixtures/fixture_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace module_framework;

namespace {

using fixture::Harness;
using fixture::HandledEvent;
using fixture::Kind2Call;
using fixture::RoutineCall;
using fixture::pinRow;

struct QueuedEvent {
    std::uint32_t time;
    std::int32_t tag; ///< param1, names the event in the handled log
    std::int32_t kind = EV_KIND_2;
};

struct Block {
    std::int32_t offset;
    std::int32_t frames;
};

struct SplitCase {
    const char* name;
    std::uint32_t clock;
    std::vector<QueuedEvent> events; ///< in arrival order
    std::vector<Block> blocks;
    std::vector<RoutineCall> routines;
    std::vector<HandledEvent> handled;
    std::uint32_t endClock;
    bool idleAfter;
};

void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class BlockSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(BlockSplit, RoutineRunsBetweenEventsAndEachEventAtItsTime) {
    const SplitCase& c = GetParam();
    Harness host;
    host.hostClock = c.clock;
    host.open();
    for (const QueuedEvent& event : c.events) host.addEvent(event.time, event.kind, event.tag);
    for (const Block& block : c.blocks) host.process(block.offset, block.frames);
    EXPECT_EQ(host.routines, c.routines);
    EXPECT_EQ(host.handled, c.handled);
    EXPECT_EQ(host.module().getSampleClock(), c.endClock);
    EXPECT_EQ(host.idle(), c.idleAfter);
}

constexpr std::uint32_t kNearWrap = 0xFFFFFFF0u;

INSTANTIATE_TEST_SUITE_P(
    Events, BlockSplit,
    testing::Values(
        SplitCase{"NoEvent", 1000, {}, {{5, 64}}, {{'A', 5, 64, 1000}}, {}, 1064, true},
        SplitCase{"OneEventInside", 1000, {{1010, 1}}, {{0, 64}},
                  {{'A', 0, 10, 1000}, {'A', 10, 54, 1010}}, {{1, 1010, 1010}}, 1064, true},
        SplitCase{"OffsetCarriesOver", 1000, {{1010, 1}}, {{128, 64}},
                  {{'A', 128, 10, 1000}, {'A', 138, 54, 1010}}, {{1, 1010, 1010}}, 1064, true},
        SplitCase{"DueNow", 1000, {{1000, 1}}, {{0, 64}}, {{'A', 0, 64, 1000}}, {{1, 1000, 1000}}, 1064, true},
        SplitCase{"Late", 1000, {{990, 1}}, {{0, 64}}, {{'A', 0, 64, 1000}}, {{1, 990, 1000}}, 1064, true},
        SplitCase{"AtTheBlockEndWaitsForTheNextBlock", 1000, {{1064, 1}}, {{0, 64}},
                  {{'A', 0, 64, 1000}}, {}, 1064, false},
        SplitCase{"AtTheEndHandledFirstNextBlock", 1000, {{1064, 1}}, {{0, 64}, {0, 64}},
                  {{'A', 0, 64, 1000}, {'A', 0, 64, 1064}}, {{1, 1064, 1064}}, 1128, true},
        SplitCase{"EqualTimesInArrivalOrder", 1000, {{1010, 1}, {1010, 2}, {1010, 3}}, {{0, 64}},
                  {{'A', 0, 10, 1000}, {'A', 10, 54, 1010}},
                  {{1, 1010, 1010}, {2, 1010, 1010}, {3, 1010, 1010}}, 1064, true},
        SplitCase{"ArrivalOutOfTimeOrderIsSorted", 1000, {{1030, 3}, {1005, 1}, {1020, 2}, {1005, 4}},
                  {{0, 64}},
                  {{'A', 0, 5, 1000}, {'A', 5, 15, 1005}, {'A', 20, 10, 1020}, {'A', 30, 34, 1030}},
                  {{1, 1005, 1005}, {4, 1005, 1005}, {2, 1020, 1020}, {3, 1030, 1030}}, 1064, true},
        SplitCase{"ZeroSamplesHandlesEverythingWithoutMovingTheClock", 1000,
                  {{5000, 3}, {1010, 2}, {990, 1}}, {{7, 0}}, {{'A', 7, 0, 1000}},
                  {{1, 990, 1000}, {2, 1010, 1000}, {3, 5000, 1000}}, 1000, true},
        SplitCase{"IgnoredKindsStillSplit", 1000, {{1010, 1, 1}, {1020, 2, 4}, {1030, 3, -1}}, {{0, 64}},
                  {{'A', 0, 10, 1000}, {'A', 10, 10, 1010}, {'A', 20, 10, 1020}, {'A', 30, 34, 1030}},
                  {{1, 1010, 1010}, {2, 1020, 1020}, {3, 1030, 1030}}, 1064, true},
        SplitCase{"FarFutureStaysPending", 1000, {{1000000, 1}}, {{0, 64}, {0, 64}},
                  {{'A', 0, 64, 1000}, {'A', 0, 64, 1064}}, {}, 1128, false},
        // The clock wraps after 2^32 - 1: an event just past it is 21 samples ahead.
        SplitCase{"BlockSpanningTheWrapSplitsAtTheRightOffset", kNearWrap, {{5, 1}}, {{0, 64}},
                  {{'A', 0, 21, kNearWrap}, {'A', 21, 43, 5}}, {{1, 5, 5}}, 0x30, true},
        SplitCase{"EventJustBeforeTheWrap", kNearWrap, {{0xFFFFFFFFu, 1}, {0, 2}}, {{0, 64}},
                  {{'A', 0, 15, kNearWrap}, {'A', 15, 1, 0xFFFFFFFFu}, {'A', 16, 48, 0}},
                  {{1, 0xFFFFFFFFu, 0xFFFFFFFFu}, {2, 0, 0}}, 0x30, true},
        SplitCase{"InsertionAcrossTheWrapKeepsTimeOrder", kNearWrap,
                  {{0x10, 3}, {0xFFFFFFF5u, 1}, {0, 2}}, {{0, 64}},
                  {{'A', 0, 5, kNearWrap}, {'A', 5, 11, 0xFFFFFFF5u}, {'A', 16, 16, 0}, {'A', 32, 32, 0x10}},
                  {{1, 0xFFFFFFF5u, 0xFFFFFFF5u}, {2, 0, 0}, {3, 0x10, 0x10}}, 0x30, true},
        SplitCase{"LateAcrossTheWrap", 5, {{kNearWrap, 1}}, {{0, 64}}, {{'A', 0, 64, 5}},
                  {{1, kNearWrap, 5}}, 69, true},
        // A negative count reaches no routine and handles nothing; the clock
        // still moves, so the event is late afterwards.
        SplitCase{"TopBitCountReachesNoRoutine", 1000, {{1010, 1}}, {{0, INT32_MIN}, {0, 8}},
                  {{'A', 0, 8, 0x800003E8u}}, {{1, 1010, 0x800003E8u}}, 0x800003F0u, true},
        SplitCase{"LargestTopBitCount", 1000, {}, {{3, -1}}, {}, {}, 999, true},
        SplitCase{"EndAtTheWrapWaits", 0xFFFFFFC0u, {{0, 1}}, {{0, 64}, {0, 8}},
                  {{'A', 0, 64, 0xFFFFFFC0u}, {'A', 0, 8, 0}}, {{1, 0, 0}}, 8, true}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

struct ResyncCase {
    const char* name;
    std::uint32_t openClock;
    std::uint32_t hostClock;
    std::vector<std::uint32_t> times; ///< pending, tags 1, 2, 3 ...
    std::vector<std::uint32_t> after; ///< their times after resync, in list order
};

void PrintTo(const ResyncCase& c, std::ostream* out) { *out << c.name; }

class Resync : public testing::TestWithParam<ResyncCase> {};

TEST_P(Resync, TakesTheHostClockAndMovesLateEventsToIt) {
    const ResyncCase& c = GetParam();
    Harness host;
    host.hostClock = c.openClock;
    host.open();
    for (std::size_t i = 0; i < c.times.size(); ++i)
        host.addEvent(c.times[i], EV_KIND_2, static_cast<std::int32_t>(i + 1));
    host.hostClock = c.hostClock;
    host.hostCalls.clear();
    EXPECT_EQ(host.dispatch(OPC_RESYNC_CLOCK), 0);
    ASSERT_EQ(host.hostCalls.size(), 1u);
    EXPECT_EQ(host.hostCalls[0].opcode, HOST_GET_SAMPLE_CLOCK);
    EXPECT_EQ(host.module().getSampleClock(), c.hostClock);
    EXPECT_FALSE(host.idle());

    host.process(0, 0); // hands over every event, in list order
    std::vector<std::uint32_t> times;
    std::vector<std::int32_t> tags;
    for (const HandledEvent& event : host.handled) {
        times.push_back(event.time);
        tags.push_back(event.tag);
    }
    EXPECT_EQ(times, c.after);
    std::vector<std::int32_t> arrival;
    for (std::size_t i = 0; i < c.times.size(); ++i) arrival.push_back(static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(tags, arrival) << "resync must not reorder the list";
}

INSTANTIATE_TEST_SUITE_P(
    Events, Resync,
    testing::Values(ResyncCase{"Forward", 1000, 5000, {4000, 4990, 6000}, {5000, 5000, 6000}},
                    ResyncCase{"Backward", 9000, 5000, {9000, 9100}, {9000, 9100}},
                    ResyncCase{"AcrossTheWrap", 0xFFFFFF00u, 0x10, {0xFFFFFFF0u, 0x5, 0x20},
                               {0x10, 0x10, 0x20}}),
    [](const testing::TestParamInfo<ResyncCase>& info) { return std::string(info.param.name); });

// The pending list keeps the order by distance from the clock, with equal
// distances in arrival order, whichever way an event comes in: at the end
// (the tail link), before the tail (a walk), across the wrap, and after the
// clock jumps (open, resync, a top-bit count), which may call for a re-sort.
// process(0, 0) hands over every event in list order.

/// Tags in the order a zero-sample block hands the events over.
std::vector<std::int32_t> handOverOrder(Harness& host) {
    host.handled.clear();
    host.process(0, 0);
    std::vector<std::int32_t> tags;
    for (const HandledEvent& event : host.handled) tags.push_back(event.tag);
    return tags;
}

struct OrderCase {
    const char* name;
    std::uint32_t clock;
    std::vector<QueuedEvent> events; ///< in arrival order
    std::vector<std::int32_t> order; ///< tags, first due first
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class PendingOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(PendingOrder, ByDistanceFromTheClockThenArrival) {
    const OrderCase& c = GetParam();
    Harness host;
    host.hostClock = c.clock;
    host.open();
    for (const QueuedEvent& event : c.events) host.addEvent(event.time, event.kind, event.tag);
    EXPECT_EQ(handOverOrder(host), c.order);
}

constexpr std::uint32_t kHalf = 0x80000000u;

INSTANTIATE_TEST_SUITE_P(
    Events, PendingOrder,
    testing::Values(
        OrderCase{"TimeOrderAppends", 1000, {{1010, 1}, {1020, 2}, {1030, 3}}, {1, 2, 3}},
        OrderCase{"EqualToTheLastAppends", 1000, {{1010, 1}, {1020, 2}, {1020, 3}, {1020, 4}}, {1, 2, 3, 4}},
        OrderCase{"EarlierThanTheLastWalks", 1000, {{1030, 1}, {1010, 2}, {1020, 3}}, {2, 3, 1}},
        OrderCase{"EqualInTheMiddleGoesAfterItsEquals", 1000,
                  {{1010, 1}, {1030, 2}, {1020, 3}, {1020, 4}, {1010, 5}}, {1, 5, 3, 4, 2}},
        OrderCase{"AfterAWalkTheLastIsStillTheLast", 1000, {{1030, 1}, {1010, 2}, {1040, 3}, {1030, 4}},
                  {2, 1, 4, 3}},
        OrderCase{"LateBeforeEverything", 1000, {{1010, 1}, {990, 2}, {1000, 3}}, {2, 3, 1}},
        OrderCase{"TimeOrderAcrossTheWrapAppends", 0xFFFFFFF0u,
                  {{0xFFFFFFF5u, 1}, {3, 2}, {0x10, 3}, {0xFFFFFFF8u, 4}}, {1, 4, 2, 3}},
        OrderCase{"LateAcrossTheWrapBeforeTheFuture", 5, {{0x10, 1}, {0xFFFFFFF0u, 2}}, {2, 1}},
        // 2^31 - 1 ahead is the farthest future; 2^31 away is the latest late.
        OrderCase{"HalfTheRangeAwayIsLate", 0, {{0x7FFFFFFFu, 1}, {kHalf, 2}, {0, 3}}, {2, 3, 1}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST(PendingOrder, EmptiedListTakesNewEventsInOrder) {
    Harness host;
    host.hostClock = 1000;
    host.open();
    host.addEvent(1010, EV_KIND_2, 1);
    EXPECT_EQ(handOverOrder(host), (std::vector<std::int32_t>{1}));
    for (std::int32_t tag : {2, 3}) host.addEvent(1020, EV_KIND_2, tag);
    host.addEvent(1015, EV_KIND_2, 4);
    EXPECT_EQ(handOverOrder(host), (std::vector<std::int32_t>{4, 2, 3}));
}

// Events queued at clock 0: tag 1 is the farthest future, tag 2 late by
// almost half the range, so 2 stands first. 100 samples on, both are ahead
// and 1 is nearer: the jump calls for a re-sort. Tag 3 and 4 arrive after
// the jump, one before and one after the others.
struct JumpCase {
    const char* name;
    void (*jump)(Harness&);
    std::vector<std::int32_t> order;
    std::vector<std::uint32_t> times; ///< when handed over, in that order
};

void PrintTo(const JumpCase& c, std::ostream* out) { *out << c.name; }

class ClockJump : public testing::TestWithParam<JumpCase> {};

TEST_P(ClockJump, ListIsInOrderFromTheNewClock) {
    const JumpCase& c = GetParam();
    Harness host;
    host.open();
    host.addEvent(0x7FFFFFF6u, EV_KIND_2, 1);
    host.addEvent(0x8000000Au, EV_KIND_2, 2);
    ASSERT_EQ(host.module().getSampleClock(), 0u);
    c.jump(host);
    const std::uint32_t clock = host.module().getSampleClock();
    host.addEvent(clock + 5, EV_KIND_2, 3);
    host.addEvent(clock + 0x7FFFFFF0u, EV_KIND_2, 4);
    host.handled.clear();
    host.process(0, 0);
    std::vector<std::int32_t> tags;
    std::vector<std::uint32_t> times;
    for (const HandledEvent& event : host.handled) {
        tags.push_back(event.tag);
        times.push_back(event.time);
    }
    EXPECT_EQ(tags, c.order);
    EXPECT_EQ(times, c.times);
}

INSTANTIATE_TEST_SUITE_P(
    Events, ClockJump,
    testing::Values(
        JumpCase{"Resync",
                 [](Harness& host) {
                     host.hostClock = 100;
                     host.dispatch(OPC_RESYNC_CLOCK);
                 },
                 {3, 1, 2, 4}, {105, 0x7FFFFFF6u, 0x8000000Au, 0x80000054u}},
        JumpCase{"Open",
                 [](Harness& host) {
                     host.hostClock = 100;
                     host.open();
                 },
                 {3, 1, 2, 4}, {105, 0x7FFFFFF6u, 0x8000000Au, 0x80000054u}},
        // Half the range on, 1 is late and 2 just ahead.
        JumpCase{"TopBitCount", [](Harness& host) { host.process(0, INT32_MIN); },
                 {1, 3, 2, 4}, {0x7FFFFFF6u, 0x80000005u, 0x8000000Au, 0xFFFFFFF0u}},
        // Both late from there: they move to the clock in their order, and
        // 4 lies across the wrap.
        JumpCase{"ResyncMakesBothLate",
                 [](Harness& host) {
                     host.hostClock = 0x80000100u;
                     host.dispatch(OPC_RESYNC_CLOCK);
                 },
                 {2, 1, 3, 4}, {0x80000100u, 0x80000100u, 0x80000105u, 0x000000F0u}}),
    [](const testing::TestParamInfo<JumpCase>& info) { return std::string(info.param.name); });

// Two events due at one sample keep their arrival order through the re-sort
// a jump calls for: 2 and 3 are late by almost half the range, 1 the farthest
// future, so the list holds 2, 3, 1; 100 samples on, 1 is nearest and the
// list must be sorted again.
TEST(PendingOrder, EqualTimesKeepArrivalOrderThroughAJump) {
    Harness host;
    host.open();
    host.addEvent(0x7FFFFFF6u, EV_KIND_2, 1);
    host.addEvent(0x8000000Au, EV_KIND_2, 2);
    host.addEvent(0x8000000Au, EV_KIND_2, 3);
    host.hostClock = 100;
    host.dispatch(OPC_RESYNC_CLOCK);
    EXPECT_EQ(handOverOrder(host), (std::vector<std::int32_t>{1, 2, 3}));
}

TEST(PendingOrder, TopBitBlockThenTheLateEventFirst) {
    Harness host;
    host.open();
    host.addEvent(5, EV_KIND_2, 1);
    host.addEvent(0x80000010u, EV_KIND_2, 2); // late by almost half the range: first
    host.process(0, INT32_MIN);               // clock 2^31: 1 is late now, 2 is 16 ahead
    EXPECT_TRUE(host.routines.empty());
    host.process(0, 32);
    EXPECT_EQ(host.handled, (std::vector<HandledEvent>{{1, 5, kHalf}, {2, 0x80000010u, 0x80000010u}}));
    EXPECT_EQ(host.routines, (std::vector<RoutineCall>{{'A', 0, 16, kHalf}, {'A', 16, 16, 0x80000010u}}));
}

TEST(PendingOrder, ModuleQueuesItsOwnDeferredCall) {
    Harness host;
    host.hostClock = 100;
    host.open();
    auto call = std::unique_ptr<DeferredCall>(
        new DeferredCall{&host.module(), fixture::FixtureModule::deferredRoutineMember()});
    host.module().insertEvent(Event::deferredCall(110, std::move(call)));
    host.module().insertEvent(nullptr);
    EXPECT_FALSE(host.idle());
    host.process(0, 8);
    EXPECT_EQ(host.deferredRuns, 0);
    host.process(8, 8);
    EXPECT_EQ(host.deferredRuns, 1);
    EXPECT_EQ(host.routines, (std::vector<RoutineCall>{{'A', 0, 8, 100}, {'A', 8, 2, 108}, {'A', 10, 6, 110}}));
    EXPECT_TRUE(host.idle());
}

TEST(EventKinds, Kind2ReachesTheModuleWithTimeFirstParameterAndLow16Bits) {
    Harness host;
    host.hostClock = 1000;
    host.open();
    host.addEvent(1010, EV_KIND_2, -7, 0x12345678);
    host.addEvent(1020, EV_KIND_2, 8, 0x0001FFFF);
    host.addEvent(990, EV_KIND_2, INT32_MIN, -32768);
    host.process(0, 64);
    EXPECT_EQ(host.kind2Calls, (std::vector<Kind2Call>{
                                   {990, INT32_MIN, -32768},
                                   {1010, -7, 0x5678},
                                   {1020, 8, -1},
                               }));
    EXPECT_TRUE(host.changes.empty());
}

TEST(EventKinds, UnknownKindsHaveNoEffect) {
    std::int32_t variable = 0;
    Harness host({pinRow(DT_INT, &variable)});
    host.open();
    host.hostCalls.clear();
    for (std::int32_t kind : {1, 4, 5, 1000, -1, INT32_MIN}) host.addEvent(3, kind, ST_STREAMING, 9, 0);
    host.process(0, 8);
    EXPECT_EQ(host.handled.size(), 6u);
    EXPECT_TRUE(host.changes.empty());
    EXPECT_TRUE(host.kind2Calls.empty());
    EXPECT_EQ(host.deferredRuns, 0);
    EXPECT_TRUE(host.hostCalls.empty());
    EXPECT_EQ(variable, 0);
    EXPECT_EQ(host.module().pinAt(0).status(), ST_STATIC);
}

TEST(EventKinds, EventIsCopiedFromTheHostsRecord) {
    std::int32_t variable = 0;
    Harness host({pinRow(DT_INT, &variable)});
    host.open();
    host.addPinEvent(2, 0, ST_STREAMING, 31); // the harness scribbles its record after the call
    host.process(0, 8);
    ASSERT_EQ(host.changes.size(), 1u);
    EXPECT_EQ(variable, 31);
    EXPECT_EQ(host.handled, (std::vector<HandledEvent>{{ST_STREAMING, 2, 2}}));
}

TEST(EventKinds, DeferredCallRunsOnceAndIsFreed) {
    Harness host;
    host.open();
    auto* call = new DeferredCall{&host.module(), fixture::FixtureModule::deferredRoutineMember()};
    host.addEvent(10, EV_DEFERRED_CALL, 0, 0, reinterpret_cast<std::intptr_t>(call));
    host.process(0, 5);
    EXPECT_EQ(host.deferredRuns, 0) << "runs at its time, not before";
    host.process(5, 10);
    EXPECT_EQ(host.deferredRuns, 1);
    ASSERT_EQ(host.param3AfterHandling.size(), 1u);
    EXPECT_EQ(host.param3AfterHandling[0], 0) << "the event no longer refers to the freed record";
    host.process(15, 64);
    EXPECT_EQ(host.deferredRuns, 1);
    EXPECT_TRUE(host.idle());
}

TEST(EventKinds, DeferredCallEventWithoutRecordIsHarmless) {
    Harness host;
    host.open();
    host.addEvent(0, EV_DEFERRED_CALL, 0, 0, 0);
    host.process(0, 4);
    EXPECT_EQ(host.handled.size(), 1u);
    EXPECT_EQ(host.deferredRuns, 0);
}

TEST(EventRoutine, SwitchedRoutineServesTheSamplesFromTheEventOn) {
    std::int32_t variable = 0;
    Harness host({pinRow(DT_INT, &variable)});
    host.switchRoutineOnStatus = true;
    host.hostClock = 1000;
    host.open();
    host.addPinEvent(1010, 0, ST_STREAMING, 1);
    host.addPinEvent(1040, 0, ST_STATIC, 0);
    host.process(0, 64);
    host.process(0, 16);
    EXPECT_EQ(host.routines, (std::vector<RoutineCall>{
                                 {'A', 0, 10, 1000},
                                 {'B', 10, 30, 1010},
                                 {'A', 40, 24, 1040},
                                 {'A', 0, 16, 1064},
                             }));
}

// A routine may read its block's buffers ahead of its stretch, to the end.
TEST(EventRoutine, EachStretchSeesTheSamplesToItsBlocksEnd) {
    Harness host;
    host.hostClock = 1000;
    host.open();
    for (std::uint32_t time : {1010u, 1040u, 1064u, 1070u}) host.addEvent(time, EV_KIND_2);
    host.process(0, 64); // the event at the block's end stays pending
    EXPECT_EQ(host.module().samplesToBlockEnd(), 0u);
    host.process(0, 16);
    EXPECT_EQ(host.samplesToBlockEnd, (std::vector<std::uint32_t>{64, 54, 24, 16, 10}));
    EXPECT_EQ(host.module().samplesToBlockEnd(), 0u);
}

TEST(EventIdle, AnswersZeroWhileAnyEventIsPending) {
    Harness host;
    EXPECT_TRUE(host.idle());
    host.hostClock = 1000;
    host.open();
    EXPECT_TRUE(host.idle());
    host.addEvent(1010, EV_KIND_2);
    host.addEvent(2'000'000'000u, 1);
    EXPECT_FALSE(host.idle());
    host.process(0, 64);
    EXPECT_FALSE(host.idle()) << "a far-future event is pending all the same";
    host.process(0, 0);
    EXPECT_TRUE(host.idle());
}

// Handled nodes are kept and taken again: a node carries its new event
// only, whatever kind it held, and goes into the list by its new time.
TEST(EventLifetime, KeptNodesCarryOnlyTheirNewEvent) {
    std::int32_t variable = 0;
    Harness host({pinRow(DT_INT, &variable)});
    host.open();
    host.addEvent(5, EV_DEFERRED_CALL, 1);
    host.addPinEvent(6, 0, ST_STREAMING, 7);
    host.addEvent(7, EV_KIND_2, 2, 0x10001);
    host.process(0, 8);
    host.addPinEvent(20, 0, ST_STATIC, 9);
    host.addEvent(12, EV_KIND_2, 3, 0x12345);
    host.addEvent(14, EV_DEFERRED_CALL, 4);
    host.process(8, 16);
    EXPECT_EQ(host.handled, (std::vector<HandledEvent>{
                                {1, 5, 5}, {ST_STREAMING, 6, 6}, {2, 7, 7}, {3, 12, 12}, {4, 14, 14},
                                {ST_STATIC, 20, 20}}));
    EXPECT_EQ(host.kind2Calls, (std::vector<Kind2Call>{{7, 2, 1}, {12, 3, 0x2345}}));
    EXPECT_EQ(variable, 9);
    EXPECT_EQ(host.deferredRuns, 0);
    ASSERT_EQ(host.changes.size(), 2u);
    EXPECT_EQ(host.changes[1].status, ST_STATIC);
    EXPECT_TRUE(host.idle());
}

TEST(EventLifetime, PendingEventsGoWithTheModule) {
    Harness host;
    host.open();
    for (std::uint32_t time : {100u, 50u, 5000u}) host.addEvent(time, EV_KIND_2);
    host.process(0, 8);
    EXPECT_EQ(host.close(), 1);
    EXPECT_TRUE(host.handled.empty()) << "destruction must not handle pending events";
    EXPECT_EQ(host.order, (std::vector<std::string>{"host:3", "host:14", "close", "destroyed"}));
}

} // namespace
