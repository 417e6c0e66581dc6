/*
 * Drives one module instance for the validator and records how the module behaves towards its
 * host. Calls go from Harness to the host core and, where the thunk is available, on through
 * CheckedCalls, which compares the processor state before and after each call. The module's own
 * calls back arrive in hostCalled, which feeds the counters and the optional log; dispatch reads
 * those counters around OPC_OPEN. ABI faults and open counts are kept for the whole process, not
 * per instance. Buffers, sample rate and block size must be in place before the open, which is the
 * order start follows.
 */
#include "harness.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace validator {

namespace {

// Keeps bits 6 to 15, which hold the denormal, exception mask and rounding settings. Thus 0x1F80
// and 0x1FA0, which differ only in the sticky precision flag, count as equal.
constexpr std::uint32_t kMxcsrControl = 0xFFC0u;

// Keeps the low 32 bits, which is the whole address only where pointers have 32 bits. Only
// CheckedCalls uses it, and entryCaller hands that out only when the thunk is available.
std::uint32_t word(const void* pointer) noexcept {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The first fault of a kind stays, since later ones may only follow from it; where and snapshot
// therefore describe the same call.
void note(AbiFault& fault, bool bad, const AbiSnapshot& snapshot, const char* where) {
    if (!bad || fault.seen) return;
    fault.seen = true;
    fault.where = where;
    fault.snapshot = snapshot;
}

// The three kinds are judged separately, so one call can be noted under several of them. calls
// counts clean calls as well, which shows how much the absence of faults is worth.
void checkSnapshot(const AbiSnapshot& snapshot, const char* where) {
    AbiFaults& faults = abiFaults();
    ++faults.calls;
    note(faults.stack, snapshot.espBefore != snapshot.espAfter, snapshot, where);
    note(faults.registers,
         !std::equal(std::begin(snapshot.savedBefore), std::end(snapshot.savedBefore),
                     std::begin(snapshot.savedAfter)),
         snapshot, where);
    // MXCSR's low six bits are sticky exception flags that any arithmetic sets.
    note(faults.control,
         (snapshot.mxcsrBefore & kMxcsrControl) != (snapshot.mxcsrAfter & kMxcsrControl) ||
             snapshot.fpuControlBefore != snapshot.fpuControlAfter,
         snapshot, where);
}

// Every call into the module through the thunk, which restores the
// caller's state whatever the module did, noting the first fault of each kind.
class CheckedCalls final : public offline::EntryCaller {
public:
    PluginRecord* callMain(MainEntry entry, HostCallback callback) noexcept override {
        const std::uint32_t args[] = {word(reinterpret_cast<const void*>(callback))};
        AbiSnapshot snapshot;
        const std::uint32_t answer = abiCall(reinterpret_cast<const void*>(entry), args, 1, snapshot);
        checkSnapshot(snapshot, "main");
        // The answer is a 32-bit number that is widened to pointer size first; a module that
        // answers 0 yields a null record.
        return reinterpret_cast<PluginRecord*>(static_cast<std::uintptr_t>(answer));
    }
    std::int32_t callDispatcher(PluginRecord* record, std::int32_t opcode, std::int32_t index,
                                std::int32_t value, void* pointer, float opt) noexcept override {
        // The arguments keep the order of the entry's parameters, one 32-bit word each. opt
        // travels as its bit pattern: 1.0f becomes 0x3F800000, where a plain conversion would pass
        // the integer 1.
        const std::uint32_t args[] = {word(record), static_cast<std::uint32_t>(opcode),
                                      static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(value),
                                      word(pointer), std::bit_cast<std::uint32_t>(opt)};
        AbiSnapshot snapshot;
        const auto answer =
            static_cast<std::int32_t>(abiCall(reinterpret_cast<const void*>(record->dispatcher), args, 6, snapshot));
        checkSnapshot(snapshot, "the dispatcher entry");
        return answer;
    }
    void callProcess(PluginRecord* record, std::int32_t bufferOffset, std::int32_t sampleFrames) noexcept override {
        const std::uint32_t args[] = {word(record), static_cast<std::uint32_t>(bufferOffset),
                                      static_cast<std::uint32_t>(sampleFrames)};
        AbiSnapshot snapshot;
        abiCall(reinterpret_cast<const void*>(record->process), args, 3, snapshot);
        checkSnapshot(snapshot, "the process entry");
    }
};
// One object serves all harnesses, as it holds no state: the findings go to abiFaults().
CheckedCalls checkedCalls;

// With null, checkSnapshot is not reached. An AbiFaults whose calls is 0 then means that nothing
// was measured, not that the module kept the calling convention.
offline::EntryCaller* entryCaller() noexcept { return abiThunkAvailable() ? &checkedCalls : nullptr; }

} // namespace

AbiFaults& abiFaults() {
    static AbiFaults faults;
    return faults;
}

OpenQuestions& openQuestions() {
    static OpenQuestions questions;
    return questions;
}

// core is the last member, so the counters and callLog are already initialised when create runs
// the module's main, and callbacks made from there are counted.
Harness::Harness(MainEntry entry) : core(this, entryCaller()) { core.create(entry); }

// Closing in the destructor's body means that callbacks made during OPC_CLOSE still find a
// complete Harness with its counters.
Harness::~Harness() { close(); }

std::int32_t Harness::dispatch(std::int32_t opcode, std::int32_t index, std::int32_t value,
                               void* pointer, float opt) noexcept {
    if (opcode != OPC_OPEN) return core.dispatch(opcode, index, value, pointer, opt);
    // The counts are compared before and after because the module may have asked the same
    // questions earlier, for example in main.
    const std::size_t clockAsked = callCounts[HOST_GET_SAMPLE_CLOCK];
    const std::size_t countAsked = callCounts[HOST_GET_PIN_COUNT];
    const std::int32_t answer = core.dispatch(opcode, index, value, pointer, opt);
    OpenQuestions& questions = openQuestions();
    ++questions.opens;
    // One question of either kind is enough for the open not to be silent: the clock count may
    // stay at 2 as long as the pin count goes from 0 to 1.
    if (callCounts[HOST_GET_SAMPLE_CLOCK] == clockAsked && callCounts[HOST_GET_PIN_COUNT] == countAsked)
        ++questions.silent;
    return answer;
}

void Harness::process(std::int32_t bufferOffset, std::int32_t sampleFrames) noexcept {
    core.process(bufferOffset, sampleFrames);
}

void Harness::close() noexcept { core.close(); }

void Harness::hostCalled(const offline::CallbackCall& call) noexcept {
    if (CallLog* log = callLog) {
        // When the log is full the earliest calls stay and count stops at kCapacity; the next call
        // only raises dropped to 1.
        if (log->count < CallLog::kCapacity)
            log->calls[log->count++] = {call.opcode, call.index, call.value, call.pointer != 0, call.pointer, call.opt};
        else
            ++log->dropped;
    }
    // The range test comes before the cast, which would turn -1 into a huge index. Its bound of 16
    // must match the size of callCounts.
    if (call.opcode >= 0 && call.opcode < 16)
        ++callCounts[static_cast<std::size_t>(call.opcode)];
    else
        ++unknownCalls;
    // An index outside the table marks no pin, though the call has been counted above.
    if (call.opcode == HOST_GET_PIN_BUFFER && call.index >= 0 && call.index < kMaxPins)
        bufferAsked[static_cast<std::size_t>(call.index)] = true;
}

const Description& Harness::describe() {
    // Returning early keeps the pin lists below from being filled twice. Without a created
    // instance the answer is an empty description.
    if (core.described() || !core.created()) return description;
    // Only the base part is assigned; inputs and outputs belong to Description and are filled from
    // the pins afterwards, in pin order.
    static_cast<offline::ModuleDescription&>(description) = core.describe(kMaxPins);
    for (const auto& pin : description.pins) {
        if (pin.isStream() && pin.direction == DIR_IN) description.inputs.push_back(pin.index);
        if (pin.isStream() && pin.direction == DIR_OUT) description.outputs.push_back(pin.index);
    }
    return description;
}

void Harness::prepare(std::size_t capacity) {
    // The loop below needs the pins, so a caller may use prepare without asking for the
    // description first.
    describe();
    // Buffers for the described pins only; outputs start as the sentinel.
    core.prepareBuffers(capacity, 0);
    for (const auto& pin : description.pins)
        if (pin.isStream() && pin.direction != DIR_IN) fillSentinel(pin.index);
}

// The dispatcher's answers are not looked at, so a caller that cares whether the open succeeded
// must dispatch these steps itself.
void Harness::start(float rate, std::int32_t blockSize, std::size_t capacity) {
    prepare(capacity);
    // The rate travels in opt and the block size in value. Both come before OPC_OPEN so that the
    // module can rely on them while it opens.
    dispatch(OPC_SET_SAMPLE_RATE, 0, 0, nullptr, rate);
    dispatch(OPC_SET_BLOCK_SIZE, 0, blockSize);
    dispatch(OPC_OPEN);
}

} // namespace validator
