// The framework's heap work, watched through replaced global allocation
// functions: the framework allocates pin arrays and event nodes with nothrow
// new, so those are tracked one by one, and a test can make the next one fail.
#include "fixtures/fixture_module.h"
#include "support/built_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

using namespace module_framework;

namespace {

constexpr int kSlots = 4096;
void* liveSlots[kSlots];
int failCountdown = -1; ///< nothrow allocations to let through before one fails; -1: none fails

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
        if (slot == pointer) slot = nullptr;
}

void* allocateNothrow(std::size_t size) noexcept {
    if (failCountdown == 0) {
        failCountdown = -1;
        return nullptr;
    }
    if (failCountdown > 0) --failCountdown;
    void* pointer = std::malloc(size ? size : 1);
    if (pointer) track(pointer);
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

TEST_F(Allocation, HandledEventsAreFreedAndPendingOnesGoWithTheModule) {
    Harness host;
    host.hostClock = 1000;
    host.open();
    for (std::uint32_t time : {1010u, 1020u, 5000u, 6000u}) host.addEvent(time, EV_KIND_2);
    EXPECT_EQ(live(), 4);
    host.process(0, 64);
    EXPECT_EQ(live(), 2) << "handled nodes must be freed";
    host.close();
    EXPECT_EQ(live(), 0) << "pending nodes must be released with the module";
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
    EXPECT_EQ(live(), 0);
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
