// The framework's heap work, watched through replaced global allocation
// functions: the framework allocates pin arrays and event nodes with nothrow
// new, so those are tracked one by one and counted with their frees, and a
// test can make the next one fail.
#include "fixtures/fixture_module.h"
#include "support/built_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

using namespace module_framework;

namespace {

constexpr int kSlots = 4096;
void* liveSlots[kSlots];
int failCountdown = -1; ///< nothrow allocations to let through before one fails; -1: none fails
int nothrowAllocations = 0; ///< made so far
int nothrowFrees = 0;       ///< of tracked allocations, so far

void track(void* pointer) noexcept {
    for (void*& slot : liveSlots)
        if (!slot) {
            slot = pointer;
            return;
        }
    std::abort(); // more live nothrow allocations than any test makes
}

void untrack(void* pointer) noexcept {
    for (void*& slot : liveSlots)
        if (slot == pointer) {
            slot = nullptr;
            ++nothrowFrees;
        }
}

void* allocateNothrow(std::size_t size) noexcept {
    if (failCountdown == 0) {
        failCountdown = -1;
        return nullptr;
    }
    if (failCountdown > 0) --failCountdown;
    void* pointer = std::malloc(size ? size : 1);
    if (pointer) {
        track(pointer);
        ++nothrowAllocations;
    }
    return pointer;
}

void* allocate(std::size_t size) {
    void* pointer = std::malloc(size ? size : 1);
    if (!pointer) throw std::bad_alloc();
    return pointer;
}

void release(void* pointer) noexcept {
    if (!pointer) return;
    untrack(pointer);
    std::free(pointer);
}

/// The nothrow allocations still live.
int liveNothrow() {
    int count = 0;
    for (void* slot : liveSlots) count += slot != nullptr;
    return count;
}

bool isLive(const void* pointer) {
    for (void* slot : liveSlots)
        if (slot == pointer) return true;
    return false;
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNothrow(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }

namespace {

using fixture::Harness;
using fixture::pinRow;

class Allocation : public testing::Test {
protected:
    void SetUp() override {
        failCountdown = -1;
        baseline = liveNothrow();
    }
    void TearDown() override { failCountdown = -1; }
    /// Live nothrow allocations made since the test began.
    int live() const { return liveNothrow() - baseline; }
    int baseline = 0;
};

TEST_F(Allocation, EventWithoutANodeIsDroppedAndStillAnswersZero) {
    Harness host;
    host.hostClock = 1000;
    host.open();
    HostEvent event{1010, EV_KIND_2, 1, 0, 0};
    failCountdown = 0;
    EXPECT_EQ(host.dispatch(OPC_ADD_EVENT, 0, 0, &event), 0);
    EXPECT_EQ(failCountdown, -1) << "the node was not asked for with nothrow new";
    EXPECT_TRUE(host.idle());
    host.process(0, 64);
    EXPECT_EQ(host.routines.size(), 1u);
    EXPECT_TRUE(host.handled.empty());

    // The next event gets its node and works.
    event.time = 1070;
    EXPECT_EQ(host.dispatch(OPC_ADD_EVENT, 0, 0, &event), 0);
    host.process(0, 64);
    EXPECT_EQ(host.handled.size(), 1u);
}

TEST_F(Allocation, PinArrayThatCantBeHadLeavesAWorkingModuleWithoutPins) {
    std::int32_t variable = 0;
    Harness host({pinRow(DT_INT, &variable), pinRow(DT_INT, &variable)});
    failCountdown = 0;
    host.open();
    EXPECT_EQ(failCountdown, -1) << "the pin array was not asked for with nothrow new";
    EXPECT_EQ(host.module().builtPinCount(), 0);
    host.addPinEvent(0, 0, ST_STREAMING, 4);
    host.process(0, 16);
    EXPECT_TRUE(host.changes.empty());
    EXPECT_EQ(variable, 0);
    EXPECT_EQ(host.module().getSampleClock(), 16u);
    // A later open that gets its array builds the pins.
    host.open();
    EXPECT_EQ(host.module().builtPinCount(), 2);
}

TEST_F(Allocation, SecondOpenReleasesTheEarlierPinArray) {
    std::int32_t variable = 0;
    Harness host(std::vector<PinProperties>(4, pinRow(DT_INT, &variable)));
    host.open();
    ASSERT_EQ(live(), 1);
    host.hostPinCount = 2;
    host.open();
    EXPECT_EQ(live(), 1) << "the first array was not released";
    EXPECT_EQ(host.module().builtPinCount(), 2);
    host.close();
    EXPECT_EQ(live(), 0) << "the pins did not go with the module";
}

// A handled node is freed into the instance's pool; the next events take it.
TEST_F(Allocation, HandledNodesServeTheNextEventsAndGoWithTheModule) {
    Harness host;
    host.hostClock = 1000;
    host.open();
    for (std::uint32_t time : {1010u, 1020u, 5000u, 6000u}) host.addEvent(time, EV_KIND_2);
    EXPECT_EQ(live(), 4);
    host.process(0, 64);
    EXPECT_EQ(live(), 4) << "the two handled nodes are kept";
    const int before = nothrowAllocations;
    host.addEvent(1070, EV_KIND_2);
    host.addEvent(1080, EV_KIND_2);
    EXPECT_EQ(nothrowAllocations, before) << "a kept node was there";
    host.addEvent(1090, EV_KIND_2);
    EXPECT_EQ(nothrowAllocations, before + 1) << "none kept: one from the heap";
    EXPECT_EQ(live(), 5);
    host.close();
    EXPECT_EQ(live(), 0) << "pending and kept nodes must be released with the module";
}

// Of 300 handled nodes, 256 are kept and the rest freed in the same block.
TEST_F(Allocation, AtMost256HandledNodesAreKept) {
    Harness host;
    host.open();
    for (std::uint32_t k = 0; k < 300; ++k) host.addEvent(k / 4, EV_KIND_2);
    EXPECT_EQ(live(), 300);
    const int freesBefore = nothrowFrees;
    host.process(0, 100);
    EXPECT_EQ(host.handled.size(), 300u);
    EXPECT_EQ(live(), 256);
    EXPECT_EQ(nothrowFrees, freesBefore + 44);
    const int before = nothrowAllocations;
    for (std::uint32_t k = 0; k < 257; ++k) host.addEvent(200, EV_KIND_2);
    EXPECT_EQ(nothrowAllocations, before + 1) << "256 kept nodes, then one from the heap";
    host.close();
    EXPECT_EQ(live(), 0);
}

// The pool is the object's: its close is not the end of it, its destructor is.
TEST_F(Allocation, KeptNodesOutliveCloseAndGoWithTheObject) {
    Harness host;
    host.open();
    for (std::uint32_t time : {1u, 2u, 3u}) host.addEvent(time, EV_KIND_2);
    host.process(0, 8);
    host.module().ModuleBase::close();
    EXPECT_EQ(live(), 3) << "close freed the kept nodes";
    host.addEvent(9, EV_KIND_2);
    host.process(8, 8);
    EXPECT_EQ(host.handled.size(), 4u);
    host.close();
    EXPECT_EQ(live(), 0);
}

// In the steady state, pin-status events cost the heap nothing: neither
// their hand-over nor the process call that handles them.
TEST_F(Allocation, PinStatusEventsMakeNoHeapCallOnceNodesAreKept) {
    std::int32_t variable = 0;
    Harness host({pinRow(DT_INT, &variable), pinRow(DT_INT, &variable)});
    host.open();
    const auto blockOfEvents = [&](std::uint32_t start) {
        for (std::uint32_t k = 0; k < 16; ++k)
            host.addPinEvent(start + k, static_cast<std::intptr_t>(k % 2), ST_STATIC, static_cast<std::int32_t>(k));
    };
    blockOfEvents(0);
    host.process(0, 16);
    for (std::uint32_t start : {16u, 32u, 48u}) {
        const int allocations = nothrowAllocations, frees = nothrowFrees;
        blockOfEvents(start);
        EXPECT_EQ(nothrowAllocations, allocations) << "hand-over at " << start;
        host.process(0, 16);
        EXPECT_EQ(nothrowAllocations, allocations) << "process at " << start;
        EXPECT_EQ(nothrowFrees, frees) << "process at " << start;
    }
    EXPECT_EQ(host.changes.size(), 64u);
    EXPECT_EQ(variable, 15);
}

TEST_F(Allocation, DeferredCallIsFreedOnceAfterItsRun) {
    Harness host;
    host.open();
    auto* call = new (std::nothrow) DeferredCall{
        &host.module(), fixture::FixtureModule::deferredRoutineMember()};
    ASSERT_NE(call, nullptr);
    host.addEvent(3, EV_DEFERRED_CALL, 0, 0, reinterpret_cast<std::intptr_t>(call));
    EXPECT_EQ(live(), 2);
    host.process(0, 8);
    EXPECT_EQ(host.deferredRuns, 1);
    EXPECT_FALSE(isLive(call));
    EXPECT_EQ(live(), 1) << "only the node is kept";
}

// A module's own handleEvent may leave a DeferredCall unrun; the record is
// freed when its node is, kept or not.
TEST_F(Allocation, DeferredCallLeftUnrunIsFreedWithItsHandledNode) {
    Harness host;
    host.skipFrameworkHandleEvent = true;
    host.open();
    // The first call's node is the 256th kept, the second's is freed.
    for (std::uint32_t k = 0; k + 1 < EventPool::kKept; ++k) host.addEvent(0, EV_KIND_2);
    std::vector<DeferredCall*> calls;
    for (std::uint32_t time : {1u, 2u}) {
        calls.push_back(new (std::nothrow) DeferredCall{&host.module(), fixture::FixtureModule::deferredRoutineMember()});
        host.addEvent(time, EV_DEFERRED_CALL, 0, 0, reinterpret_cast<std::intptr_t>(calls.back()));
    }
    host.process(0, 8);
    EXPECT_EQ(host.handled.size(), EventPool::kKept + 1);
    EXPECT_EQ(host.deferredRuns, 0);
    for (DeferredCall* call : calls) EXPECT_FALSE(isLive(call)) << "a call record leaked";
    EXPECT_EQ(live(), static_cast<int>(EventPool::kKept));
}

TEST_F(Allocation, DeferredCallStillPendingGoesWithTheModuleUnrun) {
    Harness host;
    host.open();
    auto* call = new (std::nothrow) DeferredCall{&host.module(), fixture::FixtureModule::deferredRoutineMember()};
    ASSERT_NE(call, nullptr);
    host.addEvent(1000, EV_DEFERRED_CALL, 0, 0, reinterpret_cast<std::intptr_t>(call));
    host.process(0, 8);
    EXPECT_EQ(live(), 2);
    host.close();
    EXPECT_EQ(host.deferredRuns, 0);
    EXPECT_EQ(live(), 0) << "the pending call record leaked";
}

TEST_F(Allocation, DeferredCallWithoutANodeIsFreed) {
    Harness host;
    host.open();
    std::unique_ptr<DeferredCall> call(
        new (std::nothrow) DeferredCall{&host.module(), fixture::FixtureModule::deferredRoutineMember()});
    ASSERT_NE(call, nullptr);
    failCountdown = 0;
    std::unique_ptr<Event> event = Event::deferredCall(5, std::move(call));
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(failCountdown, -1) << "the node was not asked for with nothrow new";
    EXPECT_EQ(live(), 0) << "the call record leaked";
    host.module().insertEvent(std::move(event));
    EXPECT_TRUE(host.idle());
}

TEST_F(Allocation, ReorderedEventsAndTheirCallsGoWithTheModule) {
    Harness host;
    host.open();
    for (std::uint32_t time : {0x7FFFFFF6u, 0x8000000Au, 3u}) {
        std::unique_ptr<DeferredCall> call(
            new (std::nothrow) DeferredCall{&host.module(), fixture::FixtureModule::deferredRoutineMember()});
        host.module().insertEvent(Event::deferredCall(time, std::move(call)));
    }
    EXPECT_EQ(live(), 6);
    host.hostClock = 100;
    host.dispatch(OPC_RESYNC_CLOCK); // re-sorts the list
    EXPECT_EQ(live(), 6);
    host.close();
    EXPECT_EQ(host.deferredRuns, 0);
    EXPECT_EQ(live(), 0) << "a node or call record leaked";
}

} // namespace

namespace {

HostWord MODULE_CDECL silentHost(PluginRecord*, std::int32_t, std::int32_t, std::int32_t, void*, float) {
    return 0;
}

// A module library allocates with its own functions (module_entry.h), out of
// this program's reach; the fixture's module class refuses its allocation.
TEST_F(Allocation, MainAnswersNullWhenTheModuleCantBeHad) {
    std::string error;
    const auto library =
        offline::ModuleLibrary::load(testing_support::builtLibraryPath("fixture_null_main"), error);
    ASSERT_TRUE(library) << error;
    EXPECT_EQ(library->mainEntry()(&silentHost), nullptr);
}

} // namespace
