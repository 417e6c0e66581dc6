// The host core under a probe module built into this program: the hand-off
// during creation, the full table, checked calls, buffers and guards, the
// clock, and no heap call on the host's side of a process call. Replaces the
// global operator new, so it is a program of its own.
#include "host/host_core.h"

#include "framework/module_base.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

using namespace module_framework;

namespace {

// Switched on just around the stretch being measured, so that setup and the test framework's own
// allocations stay out of heapCalls.
bool countHeap = false;
int heapCalls = 0;

// A size of zero becomes 1 because malloc(0) may return null, which the callers would take for
// exhausted memory.
void* allocateNothrow(std::size_t size) noexcept {
    if (countHeap) ++heapCalls;
    return std::malloc(size ? size : 1);
}

void* allocate(std::size_t size) {
    void* pointer = allocateNothrow(size);
    if (!pointer) throw std::bad_alloc();
    return pointer;
}

} // namespace

// The replacements belong together: all the news here take from malloc, so all the deletes must
// give back with free. A form left to the library could pair the wrong two.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNothrow(size); }
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }

namespace {

using offline::CallbackCall;
using offline::HostCore;

// A running total over the whole program, so a test compares it with a value taken beforehand.
int probesDestroyed = 0;

/// Pin 0: stream input with a variable; pin 1: a list; pin 2: stream output
/// without a variable whose copies the host may hold.
class ProbeModule final : public ModuleBase {
public:
    explicit ProbeModule(HostCallback callback) noexcept : ModuleBase(callback), callback(callback) {
        // Runs while the module's main is still executing, before any record has been returned to
        // the core. The answer is kept so that a test can tell which core gave it.
        clockInConstructor = static_cast<std::uint32_t>(callHost(HOST_GET_SAMPLE_CLOCK));
        setProcessRoutine(&ProbeModule::routine);
    }
    ~ProbeModule() override { ++probesDestroyed; }

    // Returning false from index 3 on ends the list, so describe finds three pins. Pin 0 hands out
    // the address of input, which preparing the buffers fills in; pin 2 has no variable, so its
    // buffers and those of its copies are asked for through the callback.
    bool getPinProperties(std::int32_t index, PinProperties* properties) noexcept override {
        switch (index) {
        case 0: properties->datatype = DT_FLOAT_STREAM; properties->variable = &input; break;
        case 1: properties->datatype = DT_ENUM; break;
        case 2: properties->datatype = DT_FLOAT_STREAM; properties->flags = PF_AUTO_DUPLICATE; break;
        default: return false;
        }
        properties->name = "probe";
        return true;
    }

    // Makes exactly four host calls per block. The expected counts in the watcher test include
    // them, so a call added or removed here changes that table too.
    void routine(std::int32_t, std::uint32_t) noexcept {
        clockInRoutine = static_cast<std::uint32_t>(callHost(HOST_GET_SAMPLE_CLOCK));
        callHost(HOST_GET_PIN_COUNT);
        callHost(HOST_SET_PIN_STATUS, 2, ST_STREAMING);
        callHost(HOST_SLEEP);
    }

    /// A call with a record no host handed out.
    HostWord callWithForeignRecord() noexcept {
        // Goes to the raw callback with a zeroed record on the stack, since callHost would speak
        // for this module's own record.
        PluginRecord foreign{};
        return callback(&foreign, HOST_GET_SAMPLE_CLOCK, 0, 0, nullptr, 0.0f);
    }

    HostCallback callback;

    float* input = nullptr;
    std::uint32_t clockInConstructor = 0;
    std::uint32_t clockInRoutine = 0;
};

ProbeModule* lastProbe = nullptr;

// Nothing is thrown across the entry: a failed allocation becomes a null record. The probe is not
// deleted here; closing the instance destroys it, as probesDestroyed shows.
PluginRecord* MODULE_CDECL probeMain(HostCallback callback) {
    lastProbe = new (std::nothrow) ProbeModule(callback);
    return lastProbe ? lastProbe->record() : nullptr;
}

// Valid only while the core holds an instance made by probeMain, because the downcast is
// unchecked. The shared record further down has no such object behind it.
ProbeModule& probeOf(HostCore& core) { return *static_cast<ProbeModule*>(static_cast<ModuleBase*>(core.record()->object)); }

/// Keeps what it sees in fixed storage: allocates nothing.
class CountingWatcher final : public offline::CallWatcher {
public:
    // Counting goes on after the storage is full, so count may exceed kKept; check it before
    // reading an entry of kept.
    void hostCalled(const CallbackCall& call) noexcept override {
        if (count < kKept) kept[count] = call;
        ++count;
    }
    static constexpr int kKept = 16;
    CallbackCall kept[kKept]{};
    int count = 0;
};

/// A log that grows: allocates inside the module's calls.
class GrowingWatcher final : public offline::CallWatcher {
public:
    // Nothing is reserved, so the vector has to reallocate as calls arrive, which is what the heap
    // test wants to see.
    void hostCalled(const CallbackCall& call) noexcept override { log.push_back(call); }
    std::vector<CallbackCall> log;
};

TEST(HostCoreCreation, CallsMadeInsideMainReachTheCreatingCore) {
    for (const bool throughMain : {true, false}) {
        SCOPED_TRACE(throughMain ? "create(main)" : "createWith");
        CountingWatcher watcher;
        HostCore core(&watcher);
        // Set before creation, so the constructor can read 777 only if its call reached this very
        // core.
        core.setClock(777);
        if (throughMain) {
            ASSERT_TRUE(core.create(&probeMain));
        } else {
            ASSERT_TRUE(core.createWith([](HostCallback callback) { return probeMain(callback); }));
        }
        EXPECT_EQ(probeOf(core).clockInConstructor, 777u);
        ASSERT_EQ(watcher.count, 1);
        EXPECT_EQ(watcher.kept[0].opcode, HOST_GET_SAMPLE_CLOCK);
        EXPECT_EQ(watcher.kept[0].answer, 777);
    }
}

TEST(HostCoreCreation, ACallWithAForeignRecordIsAnsweredZeroAndCounted) {
    CountingWatcher watcher;
    HostCore core(&watcher);
    core.setClock(5);
    ASSERT_TRUE(core.create(&probeMain));
    // The stray count is shared by all cores, so only the difference across the call means
    // anything.
    const std::size_t before = HostCore::strayCalls();
    // The clock stands at 5, so an answer of 0 cannot be the clock of the core.
    EXPECT_EQ(probeOf(core).callWithForeignRecord(), 0);
    EXPECT_EQ(HostCore::strayCalls(), before + 1);
    EXPECT_EQ(watcher.count, 1) << "only the constructor's call reached the core";
}

// The capacity is shared by all live cores in the program, so this relies on earlier tests having
// released theirs. Filling every slot makes the next creation fail after the module's main has
// already built its instance, which must then be destroyed.
TEST(HostCoreCreation, ATableFullRefusesTheInstanceAndClosesIt) {
    std::vector<std::unique_ptr<HostCore>> cores;
    for (std::size_t i = 0; i < offline::InstanceTable::kCapacity; ++i) {
        cores.push_back(std::make_unique<HostCore>());
        ASSERT_TRUE(cores.back()->create(&probeMain)) << i;
    }
    const int destroyedBefore = probesDestroyed;
    HostCore refused;
    EXPECT_FALSE(refused.create(&probeMain));
    EXPECT_FALSE(refused.created());
    EXPECT_EQ(probesDestroyed, destroyedBefore + 1) << "the refused instance was not closed";

    // Destroying one core closes its instance and frees its slot, so the next creation must
    // succeed.
    cores.pop_back();
    HostCore taken;
    EXPECT_TRUE(taken.create(&probeMain)) << "a freed slot is not taken again";
}

TEST(HostCoreCreation, EveryLiveInstanceIsFoundAfterSlotsWereFreedAndTakenAgain) {
    // Callbacks of each instance answer its own clock, whichever slots its
    // record took after many others came and went.
    std::vector<std::unique_ptr<HostCore>> cores(offline::InstanceTable::kCapacity);
    // A fatal assertion in here leaves only the lambda, and the calling loop goes on.
    auto make = [&](std::size_t i) {
        cores[i] = std::make_unique<HostCore>();
        ASSERT_TRUE(cores[i]->create(&probeMain)) << i;
        cores[i]->describe(16);
        cores[i]->prepareBuffers(4, 0);
        // A different clock for each index, so an answer from the wrong core shows as the wrong
        // number.
        cores[i]->setClock(static_cast<std::uint32_t>(1000 + i));
    };
    for (std::size_t i = 0; i < cores.size(); ++i) make(i);
    // The starts run 0, 1, 2, 0, 1, 2, 0, 1, so every index is replaced at least twice while the
    // other two thirds stay live around it.
    for (int round = 0; round < 8; ++round)
        for (std::size_t i = static_cast<std::size_t>(round) % 3; i < cores.size(); i += 3) {
            cores[i].reset();
            make(i);
        }
    for (std::size_t i = 0; i < cores.size(); ++i) {
        // The routine reads the clock before the block advances it, so it sees 1000 + i and not
        // one more.
        cores[i]->process(0, 1);
        ASSERT_EQ(probeOf(*cores[i]).clockInRoutine, 1000 + i) << i;
    }
}

// Static storage, with a dispatcher that frees nothing on close. The record therefore stays valid
// after the first core has closed it, and can be called again.
PluginRecord sharedRecord{};
HostCallback sharedCallback = nullptr;

PluginRecord* MODULE_CDECL sharedMain(HostCallback callback) {
    sharedCallback = callback;
    sharedRecord.magic = PLUGIN_MAGIC;
    sharedRecord.dispatcher = [](PluginRecord*, std::int32_t opcode, std::int32_t, std::int32_t, void*,
                                 float) -> std::int32_t { return opcode == OPC_CLOSE ? 1 : 0; };
    return &sharedRecord;
}

// Both cores register the same record address and the later one answers for it. Closing the first
// must not remove the entry that now belongs to the second.
TEST(HostCoreCreation, AModuleThatAnswersOneRecordTwiceKeepsTheSecondCoreWhenTheFirstCloses) {
    HostCore first, second;
    ASSERT_TRUE(first.create(&sharedMain));
    ASSERT_TRUE(second.create(&sharedMain));
    second.setClock(42);
    first.close();
    EXPECT_EQ(sharedCallback(&sharedRecord, HOST_GET_SAMPLE_CLOCK, 0, 0, nullptr, 0.0f), 42);
}

/// Forwards to the entries and counts what went through it.
class CountingCaller final : public offline::EntryCaller {
public:
    PluginRecord* callMain(MainEntry entry, HostCallback callback) noexcept override {
        ++mains;
        return entry(callback);
    }
    std::int32_t callDispatcher(PluginRecord* record, std::int32_t opcode, std::int32_t index,
                                std::int32_t value, void* pointer, float opt) noexcept override {
        ++dispatches;
        return record->dispatcher(record, opcode, index, value, pointer, opt);
    }
    void callProcess(PluginRecord* record, std::int32_t bufferOffset, std::int32_t sampleFrames) noexcept override {
        ++processes;
        record->process(record, bufferOffset, sampleFrames);
    }
    int mains = 0, dispatches = 0, processes = 0;
};

TEST(HostCoreCalls, EveryEntryGoesThroughTheCaller) {
    // Declared outside the inner scope because the core still uses the caller in its destructor.
    CountingCaller caller;
    {
        HostCore core(nullptr, &caller);
        ASSERT_TRUE(core.create(&probeMain));
        EXPECT_EQ(core.dispatch(OPC_GET_VERSION), FRAMEWORK_VERSION);
        // A block of zero frames still reaches the process entry, and no buffers have to be
        // prepared for it.
        core.process(0, 0);
        EXPECT_EQ(caller.mains, 1);
        // Just the version request: creating the instance sends no dispatcher call through the
        // caller.
        EXPECT_EQ(caller.dispatches, 1);
        EXPECT_EQ(caller.processes, 1);
    }
    EXPECT_EQ(caller.dispatches, 2) << "closing at destruction bypassed the caller";
}

TEST(HostCoreCalls, TheClockMovesByEachBlockModuloTwoToThe32AndNotForANegativeCount) {
    struct Case {
        std::uint32_t start;
        std::int32_t frames;
        std::uint32_t after;
    };
    // The wrapping case: 0xFFFFFFF0 plus 32 is 0x100000010, of which the low 32 bits are 0x10.
    // INT32_MIN is there because it has no positive counterpart, so code that negates the count
    // would go wrong.
    for (const Case c : {Case{1000, 64, 1064}, Case{0xFFFFFFF0u, 32, 0x10u}, Case{1000, 0, 1000},
                         Case{1000, -5, 1000}, Case{1000, INT32_MIN, 1000}}) {
        SCOPED_TRACE(c.frames);
        HostCore core;
        ASSERT_TRUE(core.create(&probeMain));
        core.describe(16);
        core.prepareBuffers(64, 0);
        core.setClock(c.start);
        core.process(0, c.frames);
        EXPECT_EQ(core.clock(), c.after);
        // The routine must see the clock as it stood at the start of the block. For zero or
        // negative counts the test does not settle whether the routine runs.
        if (c.frames > 0) {
            EXPECT_EQ(probeOf(core).clockInRoutine, c.start);
        }
    }
}

TEST(HostCoreCalls, CallsAreCountedAndAnsweredAlikeWithAndWithoutAWatcher) {
    // Without a watcher the callback takes its shortest path. The probe asks
    // the clock in its constructor, at open and in its routine, the pin
    // count at open and in its routine, and the buffers of pin 2 and its
    // copy 3, which have no variable.
    struct Count {
        std::int32_t opcode;
        std::size_t calls;
    };
    // These add up to 1 + 3 + 2 + 1 + 2 = 9, the number the watcher must have seen.
    const Count expected[] = {{HOST_SET_PIN_STATUS, 1}, {HOST_GET_SAMPLE_CLOCK, 3}, {HOST_GET_PIN_BUFFER, 2},
                              {HOST_SLEEP, 1},          {HOST_GET_PIN_COUNT, 2}};
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watched" : "no watcher");
        CountingWatcher watcher;
        HostCore core(watched ? &watcher : nullptr);
        core.setClock(300);
        ASSERT_TRUE(core.create(&probeMain));
        core.describe(16);
        // The pin count and the buffers must be in place before the open below, which asks for
        // both. With 4 pins, pin 2 gets one copy, pin 3.
        core.setPinCount(4);
        core.prepareBuffers(64, 4);
        core.dispatch(OPC_OPEN);
        core.process(0, 64);
        ProbeModule& probe = probeOf(core);
        EXPECT_EQ(probe.clockInRoutine, 300u);
        for (std::int32_t pin : {2, 3})
            EXPECT_EQ(probe.pinAt(pin).storage(), reinterpret_cast<std::uintptr_t>(core.buffer(pin))) << pin;
        // Opcodes missing from the table stay at zero, so a call nobody expected fails the
        // comparison as well.
        std::array<std::size_t, 16> counts{};
        for (const Count& c : expected) counts[static_cast<std::size_t>(c.opcode)] = c.calls;
        EXPECT_EQ(core.callCounts(), counts);
        // Pin 0 gets its address through its variable, pin 1 is no stream and pin 4 lies past the
        // count, so only 2 and 3 are asked for.
        for (std::int32_t pin = 0; pin < 5; ++pin) EXPECT_EQ(core.bufferAsked()[pin], pin == 2 || pin == 3) << pin;
        EXPECT_EQ(watcher.count, watched ? 9 : 0);
    }
}

TEST(HostCoreCalls, NoHeapCallOnTheHostsSideOfAProcessCall) {
    // The growing watcher shows that the count sees what the host's side does.
    struct Case {
        const char* name;
        bool growing;
        bool allocates;
    };
    for (const Case c : {Case{"counting watcher", false, false}, Case{"growing log", true, true}}) {
        SCOPED_TRACE(c.name);
        CountingWatcher counting;
        GrowingWatcher growing;
        // The two watchers are unrelated pointer types, so one is cast to the base to give the
        // conditional a common type.
        HostCore core(c.growing ? static_cast<offline::CallWatcher*>(&growing) : &counting);
        ASSERT_TRUE(core.create(&probeMain));
        core.describe(16);
        core.prepareBuffers(256, 4);
        core.dispatch(OPC_OPEN);
        // Reset after creation, description, buffers and open, all of which may allocate; only the
        // eight blocks and idle queries are measured.
        heapCalls = 0;
        countHeap = true;
        for (int block = 0; block < 8; ++block) {
            core.process(0, 256);
            core.dispatch(OPC_IS_IDLE);
        }
        // Off before the expectation, whose message may itself allocate.
        countHeap = false;
        // Checked in both directions: if the growing log gave zero, the counter would be blind and
        // the other case would prove nothing.
        EXPECT_EQ(heapCalls > 0, c.allocates) << heapCalls << " heap calls";
    }
}

TEST(HostCoreBuffers, StreamPinsAndTheirCopiesGetBuffersAndVariablesTheirAddresses) {
    HostCore core;
    ASSERT_TRUE(core.create(&probeMain));
    ASSERT_EQ(core.describe(16).pins.size(), 3u);
    // With five pins, pin 2 stands for itself and its copies 3 and 4, although the module
    // describes only three.
    core.prepareBuffers(32, 5);
    EXPECT_EQ(core.buffers().capacity(), 32u);
    for (std::int32_t pin : {0, 2, 3, 4}) EXPECT_NE(core.buffer(pin), nullptr) << pin;
    // Below the range, the list pin, and one past the last pin: each gives null.
    for (std::int32_t pin : {-1, 1, 5}) EXPECT_EQ(core.buffer(pin), nullptr) << pin;
    EXPECT_EQ(probeOf(core).input, core.buffer(0));

    core.setPinCount(5);
    core.dispatch(OPC_OPEN);
    ProbeModule& probe = probeOf(core);
    // Checked first because the loop below indexes pins up to 4.
    ASSERT_EQ(probe.builtPinCount(), 5);
    for (std::int32_t pin : {2, 3, 4})
        EXPECT_EQ(probe.pinAt(pin).storage(), reinterpret_cast<std::uintptr_t>(core.buffer(pin))) << pin;
}

TEST(HostCoreBuffers, EveryBufferStartsOnA64ByteBoundary) {
    // A 64-byte step is 16 floats. Lengths such as 1, 3 and 1001 are no multiple of that, so a
    // later pin laid directly behind an earlier one would miss the boundary.
    for (const std::size_t frames : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{1001}}) {
        offline::GuardedBuffers buffers;
        const std::int32_t pins[] = {0, 2, 5, 6};
        buffers.allocate(frames, pins);
        for (const std::int32_t pin : pins)
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffers.samples(pin)) % 64, 0u) << frames << " samples, pin " << pin;
    }
}

TEST(HostCoreBuffers, AWriteIntoEitherGuardZoneShows) {
    struct Case {
        std::ptrdiff_t at;
        bool intact;
    };
    constexpr std::ptrdiff_t kFrames = 32;
    // Signed, so that -guard below is a negative offset and not a huge unsigned one.
    const auto guard = static_cast<std::ptrdiff_t>(offline::GuardedBuffers::kGuardSamples);
    // Samples 0 to 31 belong to the module. The other four offsets are the nearest and the
    // farthest sample of each guard zone, so a check that skips an edge is noticed.
    for (const Case c : {Case{0, true}, Case{kFrames - 1, true}, Case{kFrames, false}, Case{-1, false},
                         Case{kFrames + guard - 1, false}, Case{-guard, false}}) {
        SCOPED_TRACE(c.at);
        // New buffers for each case, so damage done by one does not carry over into the next.
        offline::GuardedBuffers buffers;
        const std::int32_t pins[] = {3};
        buffers.allocate(kFrames, pins);
        buffers.fillSentinel(3);
        EXPECT_TRUE(buffers.guardsIntact(3));
        buffers.samples(3)[c.at] = 0.5f;
        EXPECT_EQ(buffers.guardsIntact(3), c.intact);
    }
}

} // namespace
