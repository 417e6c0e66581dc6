// Drives one instance through a sequence decoded from the input: dispatcher
// calls (every opcode, unknown ones, odd arguments), events of every kind at
// late, near, far-future and wrapped times, and blocks of any length at any
// offset inside guarded buffers. The host is well behaved; every property
// checked below holds whatever the input, and a failure aborts.
//
// Two modes, chosen by the first byte:
//  - the coefficient module, run twice in lockstep: the shadow instance also
//    gets events of kinds it ignores and other bytes outside each stretch of
//    its input buffers, so its outputs must match the primary's bit for bit;
//  - the framework alone, under a fixture module whose pin table (every
//    datatype, with and without variables, auto-duplication) comes from the
//    input, and which checks the block splitting from inside.
#include "framework/module_base.h"
#include "host/host_core.h"
#include "module/analogue_lowpass_coeff.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

using namespace module_framework;

namespace {

// Aborting makes the fuzzing engine record the input as a crash. The function does not return, so
// it can end a switch or a noexcept override without an error path.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}
// Unlike assert, this also runs in builds that define NDEBUG. The second argument names the rule
// that was broken and is printed by fail.
void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Comparing patterns instead of floats tells -0.0 from 0.0 and lets a NaN equal itself, which ==
// would not.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }
// Signed distance on the wrapping 32-bit clock: above 0 is ahead, 0 or below is due. Time 5 seen
// from clock 0xFFFFFFFB gives 10, so an event just after the wrap still counts as ahead. At
// exactly half the range the result is INT32_MIN, which reads as late.
std::int32_t distance(std::uint32_t time, std::uint32_t clock) {
    return static_cast<std::int32_t>(time - clock);
}

/// The input, read front to back; zeros once it runs out.
class Input {
public:
    // Keeps a pointer into the caller's bytes without copying them, so the data must outlive the
    // object.
    Input(const std::uint8_t* data, std::size_t size) : p(data), left(size) {}
    bool empty() const { return left == 0; }
    // Returning 0 at the end lets a decoder finish a half-read operation; the operation loops then
    // stop through empty().
    std::uint8_t u8() {
        if (!left) return 0;
        --left;
        return *p++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return u16() | (std::uint32_t{u16()} << 16); }
    // The modulo makes any byte a valid index. Listing an entry several times in a table raises
    // its share of the picks.
    template <class T, std::size_t N>
    T pick(const std::array<T, N>& table) { return table[u8() % N]; }

private:
    const std::uint8_t* p;
    std::size_t left;
};

// Output samples outside each stretch hold the sentinel.
constexpr std::uint32_t kUnwrittenBits = offline::GuardedBuffers::kSentinelBits;

/// One of the host's sample buffers, as the checks read it.
class BufferView {
public:
    // Holds a reference to the buffers, so a view must not outlive the host it came from.
    BufferView(offline::GuardedBuffers& all, std::int32_t pin) : all(all), pin(pin) {}
    float* samples() { return all.samples(pin); }
    /// True when every sample of [from, to) still holds fill.
    bool holds(std::size_t from, std::size_t to, float fill) {
        // Callers pass ends such as to + 32 that can lie past the buffer, where the poisoned guard
        // zone must not be read. With capacity 17 and the range [17, 49) the end becomes 17, no
        // sample is compared and the answer is true.
        to = std::min(to, all.capacity());
        for (std::size_t i = from; i < to; ++i)
            if (bits(samples()[i]) != bits(fill)) return false;
        return true;
    }

private:
    offline::GuardedBuffers& all;
    std::int32_t pin;
};

// --- The fixture module of the framework mode --------------------------------

struct PinRow {
    // Can be a value that has no case in checkPinAfter, such as 7 or -3; such a pin must then
    // leave its slot untouched.
    std::int32_t datatype;
    bool hasVariable;
};

// Overrides the base's hooks to watch it from inside: processWithEvents notes the state at block
// entry, routine and handleEvent check each step against it, and the totals are compared once the
// base returns.
class FixtureModule final : public ModuleBase {
public:
    static constexpr std::size_t kMaxPins = 12;

    // The copy into rows is not bounds-checked, so the table may hold at most kMaxPins rows;
    // runFrameworkMode draws its size within that limit.
    FixtureModule(HostCallback callback, const std::vector<PinRow>& table, bool autoDuplicate) noexcept
        : ModuleBase(callback), declared(static_cast<std::int32_t>(table.size())), autoDup(autoDuplicate) {
        std::copy(table.begin(), table.end(), rows.begin());
        // Gives the slots a known content, so that checkPinAfter can tell bytes the base wrote
        // from bytes it left alone.
        for (auto& slot : slots) slot.fill(kCanary);
        setProcessRoutine(&FixtureModule::routine);
    }

    bool getPinProperties(std::int32_t index, PinProperties* properties) noexcept override {
        // The unsigned comparison also rejects negative indexes: -1 becomes 0xFFFFFFFF. Returning
        // before any write keeps the caller's record unchanged, which checkDescriptionQueries
        // verifies.
        if (static_cast<std::uint32_t>(index) >= static_cast<std::uint32_t>(declared)) return false;
        const PinRow& row = rows[static_cast<std::size_t>(index)];
        // With a null variable the module offers no storage of its own for the pin; the slot, when
        // given, is where the pin's value or buffer address is stored.
        properties->variable = row.hasVariable ? slots[static_cast<std::size_t>(index)].data() : nullptr;
        properties->direction = index % 2 ? DIR_OUT : DIR_IN;
        properties->datatype = row.datatype;
        properties->name = "pin";
        // The flag goes on the last declared pin alone. Pins beyond it can then be built as its
        // copies, so other code here must expect indexes at or above declared.
        if (index == declared - 1 && autoDup) properties->flags = PF_AUTO_DUPLICATE;
        return true;
    }

    void processWithEvents(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept override {
        // These fields must be set before the base call, because routine and handleEvent read them
        // while it runs.
        entryClock = getSampleClock();
        entryOffset = bufferOffset;
        blockFrames = sampleFrames;
        nextOffset = bufferOffset;
        covered = 0;
        routineCalls = 0;
        clockMoved = false;
        ModuleBase::processWithEvents(bufferOffset, sampleFrames);
        // Such a length counts as nothing to do, so the coverage and clock checks further down do
        // not apply and are skipped.
        if (sampleFrames & 0x80000000u) {
            check(routineCalls == 0, "a block of top-bit length reaches no routine");
            return;
        }
        // This holds for an empty block too: it must still reach the routine, with a count of 0.
        check(routineCalls >= 1, "the block routine runs at least once per block");
        check(covered == sampleFrames, "the stretches cover the block exactly");
        // The sum wraps like the clock itself: entry 0xFFFFFFF0 plus 32 frames must give 16. A
        // deferred resync or open during the block makes the entry value useless, hence the flag.
        if (!clockMoved) check(getSampleClock() == entryClock + sampleFrames, "the clock grows by the block");
    }

    // Checks one stretch against the running totals. If a block of 64 at offset 8 is split after
    // 10 samples, the calls are (8, 10) and (18, 54): nextOffset goes 8, 18, 72 and covered ends
    // at 64.
    void routine(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept {
        ++routineCalls;
        check(!(sampleFrames & 0x80000000u), "no routine gets a top-bit count");
        check(bufferOffset == nextOffset, "stretches follow each other");
        check(sampleFrames > 0 || blockFrames == 0, "only an empty block has an empty stretch");
        // Written as a subtraction because covered + sampleFrames could wrap. covered cannot
        // exceed blockFrames here, since this same check passed for the stretches before.
        check(sampleFrames <= blockFrames - covered, "a stretch stays inside its block");
        // The clock must stand at the stretch's first sample while the routine runs, so the base
        // may add a stretch's length only after its call.
        if (!clockMoved)
            check(getSampleClock() - entryClock == static_cast<std::uint32_t>(bufferOffset - entryOffset),
                  "during a stretch the clock is its first sample");
        nextOffset = bufferOffset + static_cast<std::int32_t>(sampleFrames);
        covered += sampleFrames;
        // Every bound stream pin gets the stretch, whatever the pin count.
        for (std::int32_t i = 0; i < builtPinCount(); ++i) {
            Pin& pin = pinAt(i);
            if (!pin.isBound() || pin.datatype() != DT_FLOAT_STREAM || !pin.variable()) continue;
            float* buffer = nullptr;
            // The variable of a stream pin holds a float pointer. Copying its bytes avoids reading
            // an unsigned char slot through a pointer of another type.
            std::memcpy(&buffer, pin.variable(), sizeof buffer);
            // Fills exactly the stretch. A wrong offset or length would overwrite sentinels or
            // guard zones, which the host checks after the block.
            if (buffer) std::fill_n(buffer + bufferOffset, sampleFrames, static_cast<float>(i));
        }
    }

    void handleEvent(Event& event) noexcept override {
        // An event is due once its time is at or before the clock. For an empty block blockFrames
        // is 0 and the check is skipped.
        if (blockFrames != 0) check(distance(event.time, getSampleClock()) <= 0, "no event is handled early");
        // Lets the hooks called from the base compare what they get with the event. It is cleared
        // again right after the base call, so it does not outlast the event.
        handled = &event;
        statusChanges = 0;
        lastForwardIndex = -1;
        // Kept at full width until the range check has passed. Narrowing first could turn a large
        // value into a valid pin index.
        const std::intptr_t index = event.param3;
        // Decided before the base handles the event, from the state it finds. The order of the
        // terms matters: pinAt is reached just for an index inside the built pins.
        const bool reachesPin = event.kind == EV_PIN_STATUS && index >= 0 && index < builtPinCount() &&
                                pinAt(static_cast<std::int32_t>(index)).isBound();
        ModuleBase::handleEvent(event);
        handled = nullptr;
        if (event.kind != EV_PIN_STATUS) return;
        check(statusChanges == (reachesPin ? 1 : 0), "a pin event reaches its bound pin once, others none");
        if (reachesPin) checkPinAfter(pinAt(static_cast<std::int32_t>(index)), event);
    }

    // Runs inside ModuleBase::handleEvent. Comparing the address as well as the index catches a
    // copied pin that merely carries a valid index.
    void onPinStatusChange(Pin& pin) noexcept override {
        ++statusChanges;
        check(pin.owner() == this && pin.index() >= 0 && pin.index() < builtPinCount() && &pinAt(pin.index()) == &pin,
              "onPinStatusChange gets a built pin");
        // A one-off status must still be visible at this point; checkPinAfter expects it back at
        // static once the base has returned.
        check(handled && pin.status() == handled->param1, "the pin shows the new status during the change");
    }

    // The second value is the low half of param2, so 65537 must arrive as 1.
    void onKind2Event(std::uint32_t time, std::int32_t value1, std::int16_t value2) noexcept override {
        check(handled && handled->kind == EV_KIND_2 && time == handled->time && value1 == handled->param1 &&
                  value2 == static_cast<std::int16_t>(handled->param2 & 0xFFFF),
              "onKind2Event gets the event's words");
    }

    // Deferred routines; a DeferredCall names one of them (its routine type
    // is not noexcept, so neither are they).
    void countRun() { ++deferredRuns; }
    // The flag is set first so that the clock checks stand down for the rest of the block. The
    // next processWithEvents clears it.
    void resyncRun() {
        clockMoved = true;
        resyncClock();
    }
    // Opening moves the clock as well, so it needs the same flag as resyncRun.
    void reopenRun() {
        clockMoved = true;
        open();
    }

    // handleEvent resets the index to -1 before each event, so a value forwarded for an earlier
    // event cannot satisfy the check for datatype 1.
    std::int32_t lastForwardIndex = -1, lastForwardValue = 0; ///< set by the host
    // Compared at the end of the run with the number of deferred calls queued, which it may not
    // exceed.
    int deferredRuns = 0;

private:
    static constexpr unsigned char kCanary = 0xAB;

    // Checks the stored value by datatype, then that the rest of the slot is intact. Called after
    // the base has finished with the event, and just for an event that reached a bound pin.
    void checkPinAfter(Pin& pin, const Event& event) {
        check(pin.status() == (event.param1 == ST_ONE_OFF ? ST_STATIC : event.param1), "a one-off status returns to static");
        // Stays 0 for datatypes that store nothing, so the whole slot must then still hold the
        // canary.
        std::size_t width = 0;
        switch (pin.datatype()) {
        case DT_ENUM: {
            std::int16_t stored;
            std::memcpy(&stored, pin.variable(), sizeof stored);
            // 65537 must be stored as 1, and -1 as -1.
            check(stored == static_cast<std::int16_t>(event.param2 & 0xFFFF), "an enum stores the low 16 bits");
            width = 2;
            break;
        }
        case DT_BOOL: {
            std::uint8_t stored;
            std::memcpy(&stored, pin.variable(), sizeof stored);
            // The whole word decides, not its low byte: 1024 has a low byte of 0 and must still
            // store 1.
            check(stored == (event.param2 != 0 ? 1 : 0), "a bool stores 1 or 0");
            width = 1;
            break;
        }
        case DT_INT: {
            std::int32_t stored;
            std::memcpy(&stored, pin.variable(), sizeof stored);
            check(stored == event.param2, "an int stores the value");
            width = 4;
            break;
        }
        case DT_1:
            // This datatype goes out through the host callback, and hostCalled records it while
            // the base handles the event. The width stays 0, so a slot the pin has must be
            // untouched.
            check(lastForwardIndex == pin.index() && lastForwardValue == event.param2, "datatype 1 forwards the value");
            break;
        case DT_FLOAT_STREAM: return; // the slot holds the host's buffer address
        default: break;
        }
        // A module variable is written at its width and no wider.
        const auto& row = rows[static_cast<std::size_t>(std::min<std::int32_t>(pin.index(), declared - 1))];
        // Copies of an auto-duplicated last pin have indexes at or past declared and no slot of
        // their own, so there is nothing to inspect for them.
        if (pin.index() >= declared || !row.hasVariable) return;
        const auto& slot = slots[static_cast<std::size_t>(pin.index())];
        // For an enum this covers bytes 2 to 15 of the slot, for an int bytes 4 to 15.
        for (std::size_t b = width; b < slot.size(); ++b) check(slot[b] == kCanary, "a pin store stays in its width");
    }

    std::array<PinRow, kMaxPins> rows{};
    // The base stores ints and pointers straight into these bytes, so they need a suitable
    // alignment. As a slot is 16 bytes long, aligning the array aligns each slot.
    alignas(16) std::array<std::array<unsigned char, 16>, kMaxPins> slots{};
    std::int32_t declared;
    bool autoDup;

    std::uint32_t entryClock = 0, blockFrames = 0, covered = 0;
    std::int32_t entryOffset = 0, nextOffset = 0;
    int routineCalls = 0, statusChanges = 0;
    bool clockMoved = false;
    // Non-null just while ModuleBase::handleEvent runs; the hooks require that.
    const Event* handled = nullptr;
};

// --- The host ------------------------------------------------------------------

/// The host core, with the checks of every callback call. hostClock and
/// pinCount are handed to the core before each call into the module; the
/// guard zones stay poisoned, and so is every sample outside a block's stretch.
class Host final : private offline::CallWatcher {
public:
    Host(std::size_t bufferFrames, float inputFill, std::uint32_t clock, std::int32_t pins)
        : capacity(bufferFrames), inputFill(inputFill), hostClock(clock), pinCount(pins), core(this) {
        core.buffers().setPoisoning(true);
    }

    // Without a callback the instance cannot ask for a clock or a pin count; runModuleMode then
    // takes its clock as 0 after an open or a resync.
    void createModule(bool withCallback) {
        core.createWith([&](HostCallback callback) {
            module = new AnalogueLowpassCoeff(withCallback ? callback : nullptr);
            return module->record();
        });
        check(core.created(), "the host takes the instance");
    }
    // Both pointers name the same object. A non-null fixture is also what tells hostCalled and
    // fillOf which mode is running.
    void createFixture(const std::vector<PinRow>& table, bool autoDup) {
        core.createWith([&](HostCallback callback) {
            fixture = new FixtureModule(callback, table, autoDup);
            module = fixture;
            return module->record();
        });
        check(core.created(), "the host takes the instance");
    }

    std::int32_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::int32_t value = 0,
                          void* pointer = nullptr, float opt = 0.0f) {
        // The module may call back during the dispatch, so the clock and pin count it would be
        // told have to be current beforehand.
        handOver();
        const std::int32_t answer = core.dispatch(opcode, index, value, pointer, opt);
        check(offline::HostCore::strayCalls() == 0, "the callback gets a known record");
        return answer;
    }

    /// Asks for every pin, then gives a buffer to each stream pin among
    /// pinSlots (copies of an auto-duplicated last pin too) and writes the
    /// address into the variable of each one that names one.
    void describe(std::int32_t pinSlots) {
        handOver();
        const auto& description = core.describe(64);
        declaredPins = static_cast<std::int32_t>(description.pins.size());
        core.prepareBuffers(capacity, pinSlots);
        for (const auto& pin : description.pins) {
            // A stream pin without a variable is left out of these two lists but can still get a
            // buffer and a place in bufferPins.
            if (!pin.isStream() || !pin.variable) continue;
            // The split at index 2 follows the coefficient module's layout, with inputs 0 and 1
            // first. The framework mode works from bufferPins and does not use these lists.
            if (pin.index < 2) inputPins.push_back(pin.index);
            else outputPins.push_back(pin.index);
        }
        // Taking the larger count means that 0 slots still covers the declared pins, while 24
        // slots also covers copies beyond them. Pins without a buffer are skipped.
        for (std::int32_t pin = 0; pin < std::max(pinSlots, declaredPins); ++pin)
            if (core.buffer(pin)) bufferPins.push_back(pin);
        // Needed before the first block, because the checks of untouched samples compare against
        // this content from the start.
        for (std::int32_t pin : bufferPins) core.buffers().fill(pin, fillOf(pin));
    }

    BufferView buffer(std::int32_t pin) { return BufferView(core.buffers(), pin); }
    /// What a buffer holds outside the stretches: the input level or the sentinel.
    float fillOf(std::int32_t pin) const {
        // The fixture writes to its bound stream pins whatever their direction, so in that mode
        // the buffers all start from the sentinel.
        const bool input = module != fixture && pin < 2;
        return input ? inputFill : std::bit_cast<float>(kUnwrittenBits);
    }

    void process(std::int32_t offset, std::uint32_t frames) {
        handOver();
        core.process(offset, static_cast<std::int32_t>(frames));
        // Advanced after the call, so during the block the host's clock names its first sample.
        // The sum wraps, and a top-bit length moves it too, as moduleClock does in runModuleMode.
        hostClock += frames;
        for (std::int32_t pin : bufferPins) check(core.buffers().guardsIntact(pin), "guard zones stay intact");
        check(offline::HostCore::strayCalls() == 0, "the callback gets a known record");
    }

    void close() {
        // The pointers are cleared after the dispatch, because hostCalled may still need them
        // while the close runs.
        check(dispatch(OPC_CLOSE) == 1, "OPC_CLOSE answers 1");
        module = nullptr;
        fixture = nullptr;
    }

    ModuleBase* module = nullptr;
    FixtureModule* fixture = nullptr;
    const std::size_t capacity;
    const float inputFill;
    std::uint32_t hostClock;
    std::int32_t pinCount;
    std::int32_t declaredPins = 0;
    std::vector<std::int32_t> inputPins, outputPins;
    std::vector<std::int32_t> bufferPins; ///< every pin with a buffer

private:
    // The operations change hostClock and pinCount directly, so both are passed on at each entry
    // into the module and not when they change.
    void handOver() {
        core.setClock(hostClock);
        core.setPinCount(pinCount);
    }

    // Called back while the module is inside a dispatch, a block or its creation. It judges the
    // module's request and does not produce the answer, which is already in the call record.
    void hostCalled(const offline::CallbackCall& call) noexcept override {
        switch (call.opcode) {
        case HOST_GET_SAMPLE_CLOCK:
        case HOST_GET_PIN_COUNT: return;
        case HOST_GET_PIN_BUFFER:
            check(fixture && call.index >= 0 && call.index < pinCount,
                  "a pin buffer is asked only for a pin without variable");
            // A stream pin in range has a buffer in the framework mode, since pinCount stays at or
            // below the 24 slots given to describe. An answer of 0 thus means the pin is of
            // another datatype.
            check(call.answer != 0, "a pin buffer is asked only for a stream pin");
            return;
        case HOST_QUERY_BUFFER:
            check(call.pointer != 0, "HOST_QUERY_BUFFER hands an area");
            // the host may write all of it
            std::memset(reinterpret_cast<void*>(call.pointer), 0x5C, HOST_QUERY_BUFFER_BYTES);
            return;
        case HOST_SET_PIN_STATUS:
            check(fixture || (call.index >= 2 && call.index <= 6 && call.index < module->builtPinCount()),
                  "statuses are reported for built outputs");
            return;
        case HOST_FORWARD_VALUE:
            check(fixture != nullptr, "only datatype 1 forwards");
            // Left here for checkPinAfter, which reads both fields once the base has finished with
            // the event.
            fixture->lastForwardIndex = call.index;
            fixture->lastForwardValue = call.value;
            return;
        case HOST_SLEEP: return;
        default: fail("the module sends only known host opcodes");
        }
    }

    offline::HostCore core;
};

// --- Decoding ----------------------------------------------------------------

constexpr std::array<std::size_t, 6> kCapacities{1, 17, 64, 1024, 4096, 16384};

// Bytes below 200, about 78 percent, pick a listed value; the others take a raw 32-bit pattern,
// which can be any NaN. A first byte of 28 gives entry 12, the quiet NaN; FLT_MIN / 4 is a
// subnormal.
float decodeFloat(Input& in) {
    static constexpr std::array<float, 16> kValues{
        0.0f,  0.5f, 1.0f,  -0.5f, 1.2f, 2.5f, 0.1f, -1.0f, 1e30f, -1e30f, std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), FLT_MIN / 4, FLT_MAX, -0.0f};
    const std::uint8_t choice = in.u8();
    if (choice < 200) return kValues[choice % kValues.size()];
    return std::bit_cast<float>(in.u32());
}

// Zero, negative and tiny rates are listed on purpose beside the usual ones: the module must
// answer them all alike.
float decodeSampleRate(Input& in) {
    static constexpr std::array<float, 8> kRates{44100.0f, 48000.0f, 96000.0f, 0.0f, -44100.0f, 1.0f, 1e-30f, 8000.0f};
    const std::uint8_t choice = in.u8();
    if (choice < 200) return kRates[choice % kRates.size()];
    return std::bit_cast<float>(in.u32());
}

// 65537 shows whether 16-bit stores drop the high half, and 1024 whether a bool looks beyond the
// low byte.
std::int32_t decodeInt(Input& in) {
    static constexpr std::array<std::int32_t, 10> kInts{0, 1, 2, 3, -1, 17, 1024, 65537, INT32_MAX, INT32_MIN};
    const std::uint8_t choice = in.u8();
    if (choice < 200) return kInts[choice % kInts.size()];
    return static_cast<std::int32_t>(in.u32());
}

// The arithmetic wraps like the clock. Case 4 gives distances up to INT32_MAX and case 5 starts at
// INT32_MIN. Case 2 reaches 65535 samples ahead, more than the largest buffer, so such an event
// can stay pending over several blocks.
std::uint32_t decodeTime(Input& in, std::uint32_t clock) {
    switch (in.u8() % 9) {
    case 0: return clock;
    case 1: return clock + in.u8();
    case 2: return clock + in.u16();
    case 3: return clock - 1 - in.u16();          // late
    case 4: return clock + 0x7FFFFFFFu - in.u8(); // as far ahead as can be
    case 5: return clock + 0x80000000u + in.u8(); // so far it reads as late
    case 6: return 0xFFFFFFFFu - in.u8();          // just before the wrap
    case 7: return in.u8();                        // just after it
    default: return in.u32();
    }
}

HostEvent decodeEvent(Input& in, std::uint32_t clock, std::int32_t pinCount) {
    // Four of the nine entries are pin events. EV_DEFERRED_CALL is not offered here, because its
    // param3 must be a real pointer; newDeferredCall serves those events.
    static constexpr std::array<std::int32_t, 9> kKinds{EV_PIN_STATUS, EV_PIN_STATUS, EV_PIN_STATUS, EV_PIN_STATUS,
                                                        1,             EV_KIND_2,     4,             -1,
                                                        1000};
    static constexpr std::array<std::int32_t, 6> kStatuses{ST_STATIC, ST_ONE_OFF, ST_STREAMING, ST_STREAMING, 3, -1};
    HostEvent event{};
    event.time = decodeTime(in, clock);
    event.kind = in.pick(kKinds);
    event.param1 = in.u8() < 240 ? in.pick(kStatuses) : static_cast<std::int32_t>(in.u32());
    event.param2 = decodeInt(in);
    const std::uint8_t pin = in.u8();
    // With 9 pins the first branch yields 0 to 11, so indexes just past the end occur; the second
    // yields -1 to -3. The callers' pin counts are not negative, which keeps the modulus above 0.
    event.param3 = pin < 200 ? pin % (pinCount + 3) : pin < 250 ? -1 - (pin % 3) : static_cast<std::int32_t>(in.u32());
    return event;
}

/// Frames and offset of one block, inside the buffers. A length with its top
/// bit set means nothing to do; the framework leaves pending events for later.
std::pair<std::int32_t, std::uint32_t> decodeBlock(Input& in, std::size_t capacity) {
    // The returned pair holds the offset first and the frames second.
    std::uint32_t frames = 0;
    const auto cap = static_cast<std::uint32_t>(capacity);
    switch (in.u8() % 8) {
    case 0: frames = 0; break;
    case 1: frames = 1; break;
    case 2: frames = std::min(17u, cap); break;
    case 3: frames = in.u16() % (cap + 1); break;
    case 4: frames = cap; break;
    // An odd length that still fits: with capacity 17 a remainder of 16 becomes 17, and with
    // capacity 1 the result is 1.
    case 5: frames = std::min(cap, (in.u16() % cap) | 1u); break;
    case 6: frames = 0x80000000u | in.u32(); break;
    default: frames = in.u8() % (cap + 1); break;
    }
    // Keeps offset + frames within the capacity: 17 frames in 64 leave offsets 0 to 47, and a full
    // block forces offset 0. A top-bit length touches no sample, so its offset may be anywhere up
    // to the capacity.
    const std::uint32_t room = frames & 0x80000000u ? cap : cap - frames;
    return {static_cast<std::int32_t>(in.u16() % (room + 1)), frames};
}

void fillInputs(Host& host, std::int32_t offset, std::uint32_t frames, const float (&values)[2][2],
                std::uint8_t pattern) {
    for (std::int32_t pin : host.inputPins) {
        float* samples = host.buffer(pin).samples() + offset;
        // With the pin's pattern bit set, samples 0 to 6 take the first value, 7 to 13 the second,
        // and so on, counted from the start of the stretch. The NaN test in runModuleMode depends
        // on this 7.
        for (std::uint32_t i = 0; i < frames; ++i)
            samples[i] = (pattern & (1 << pin)) && (i / 7) % 2 ? values[pin][1] : values[pin][0];
    }
}

// --- Module mode ---------------------------------------------------------------

/// What the outputs of the coefficient module must show, whatever the input.
struct OutputModel {
    std::uint32_t grid = 0;   ///< samples processed since the latest open, modulo 17
    bool gridKnown = true;    ///< false once an open from a deferred call may have run
    bool deferredOpenQueued = false; ///< until the instance is seen idle
    // Until one sample has been seen since the open there is nothing to compare with, so the first
    // values may be anything.
    bool haveLast = false;
    std::array<std::uint32_t, 5> last{};
    bool nanQ = false;        ///< a Q that is not a number was read since the latest open

    // A deferred open still in the queue could run later and restart the grid unseen, so the grid
    // counts as known just when none is pending.
    void opened() {
        grid = 0;
        gridKnown = !deferredOpenQueued;
        haveLast = false;
        nanQ = false;
    }
};

// Must run after the block and before restoreStretch, which overwrites the samples checked here.
// It also moves the model on by the block.
void checkOutputs(Host& host, std::int32_t offset, std::uint32_t frames, OutputModel& model) {
    const float unwritten = std::bit_cast<float>(kUnwrittenBits);
    const auto from = static_cast<std::size_t>(offset);
    const bool nothing = frames == 0 || (frames & 0x80000000u);
    // For an empty or top-bit block the stretch collapses to a point, so the samples on both sides
    // of the offset must be untouched.
    const std::size_t to = nothing ? from : from + frames;
    float* out[5];
    for (std::size_t k = 0; k < 5 && k < host.outputPins.size(); ++k) {
        BufferView buf = host.buffer(host.outputPins[k]);
        // Looks at 32 samples on each side, cut at the buffer's ends. A stray write further away
        // is found by the scan of whole buffers at the end of runModuleMode.
        check(buf.holds(from >= 32 ? from - 32 : 0, from, unwritten) && buf.holds(to, to + 32, unwritten),
              "outputs outside the stretch are untouched");
        out[k] = buf.samples();
    }
    if (nothing || host.outputPins.size() != 5) return;
    for (std::size_t i = from; i < to; ++i) {
        const float a0 = out[0][i], a1 = out[1][i], a2 = out[2][i], b1 = out[3][i], b2 = out[4][i];
        check(bits(a2) == bits(a0), "a2 equals a0 bit for bit");
        // A NaN fails the equality in the next branch even when the module is right, so it is
        // handled apart.
        if (std::isnan(a0)) {
            check(std::isnan(a1), "a1 is not a number with a0");
        } else if (std::fabs(a0) >= FLT_MIN) {
            check(a1 == 2.0f * a0, "a1 is twice a0");
        }
        if (!model.nanQ)
            check(std::isfinite(a0) && std::isfinite(a1) && std::isfinite(b1) && std::isfinite(b2),
                  "coefficients are finite unless Q was not a number");
        const std::array<std::uint32_t, 5> now{bits(a0), bits(a1), bits(a2), bits(b1), bits(b2)};
        // With a period of 17 and grid at 10 on entry, the eighth sample of the stretch is a grid
        // point: 10 + 7 = 17.
        const bool onGrid = (model.grid + (i - from)) % AnalogueLowpassCoeff::UPDATE_PERIOD == 0;
        if (model.gridKnown && !onGrid && model.haveLast) check(now == model.last, "values change only on the grid");
        // Carried over to the next block, so a change that falls on a block border off the grid is
        // caught as well.
        model.last = now;
        model.haveLast = true;
    }
    model.grid = (model.grid + frames) % AnalogueLowpassCoeff::UPDATE_PERIOD;
}

void restoreStretch(Host& host, std::int32_t offset, std::uint32_t frames) {
    // fill_n would otherwise take the top-bit length as a real count and run far past the buffer.
    if (frames & 0x80000000u) return;
    for (std::int32_t pin : host.bufferPins) std::fill_n(host.buffer(pin).samples() + offset, frames, host.fillOf(pin));
}

void checkDescriptionQueries(Input& in, Host& host, std::int32_t declared, bool hasProperties) {
    PinProperties properties;
    // A fixed pattern shows whether a refused query wrote to the record.
    std::memset(&properties, 0x3C, sizeof properties);
    const PinProperties before = properties;
    // Nine declared pins give -1 to 10 here, so both edges of the valid range are hit often; the
    // other branch takes arbitrary indexes.
    const std::int32_t index = in.u8() < 200 ? static_cast<std::int32_t>(in.u8() % (declared + 3)) - 1
                                              : static_cast<std::int32_t>(in.u32());
    const bool null = in.u8() % 8 == 0;
    const std::int32_t answer = host.dispatch(OPC_GET_PIN_PROPERTIES, index, 0, null ? nullptr : &properties);
    const bool declaredPin = index >= 0 && index < declared;
    check(answer == (declaredPin && !null ? 1 : 0), "OPC_GET_PIN_PROPERTIES answers 1 exactly for a declared pin");
    if (answer == 0) check(std::memcmp(&properties, &before, sizeof before) == 0, "an undeclared pin leaves the record");
    else check(properties.name && std::strlen(properties.name) > 0, "a declared pin has a name");

    ModuleProperties description{};
    const bool nullDescription = in.u8() % 8 == 0;
    const std::int32_t described = host.dispatch(OPC_GET_MODULE_PROPERTIES, 0, 0, nullDescription ? nullptr : &description);
    check(described == (hasProperties && !nullDescription ? 1 : 0), "OPC_GET_MODULE_PROPERTIES answers as declared");
    if (described)
        check(description.name && description.identifier && description.credit && std::strlen(description.name) &&
                  std::strlen(description.identifier) && std::strlen(description.credit),
              "the description has three texts");
}

// The area may be null, and when it is not, the fill pattern reveals a write.
void checkQuery(Input& in, Host& host) {
    unsigned char area[64];
    std::memset(area, 0x77, sizeof area);
    const std::int32_t opcode = in.u8() % 2 ? OPC_QUERY_4 : OPC_QUERY_5;
    check(host.dispatch(opcode, decodeInt(in), decodeInt(in), in.u8() % 4 ? area : nullptr) == 0,
          "the queries answer 0");
    for (unsigned char byte : area) check(byte == 0x77, "the queries touch nothing");
}

void checkUnknownOpcode(Input& in, Host& host) {
    static constexpr std::array<std::int32_t, 5> kOpcodes{OPC_COUNT, 13, 1000, -1, INT32_MIN};
    const std::int32_t opcode = in.u8() < 200 ? in.pick(kOpcodes) : static_cast<std::int32_t>(in.u32());
    // A raw value can hit a real opcode, whose effects the caller has not prepared for, so it is
    // dropped. The unsigned comparison keeps negative values as unknown ones.
    if (static_cast<std::uint32_t>(opcode) < static_cast<std::uint32_t>(OPC_COUNT)) return;
    unsigned char area[32];
    std::memset(area, 0x11, sizeof area);
    check(host.dispatch(opcode, decodeInt(in), decodeInt(in), area, decodeFloat(in)) == 0,
          "an unknown opcode answers 0");
    for (unsigned char byte : area) check(byte == 0x11, "an unknown opcode touches nothing");
}

// Nothing here deletes the object: it passes to the module with the event that carries its address
// in param3. The fixture flag must match the target's real type, since the fixture's routines are
// called through a ModuleBase pointer.
DeferredCall* newDeferredCall(ModuleBase* target, std::uint8_t which, bool fixture) {
    using Routine = void (ModuleBase::*)();
    Routine routine = nullptr;
    if (fixture) {
        static const Routine kRoutines[3] = {static_cast<Routine>(&FixtureModule::countRun),
                                             static_cast<Routine>(&FixtureModule::resyncRun),
                                             static_cast<Routine>(&FixtureModule::reopenRun)};
        routine = kRoutines[which % 3];
    } else {
        // The order is relied on by runModuleMode, which reads which % 3 as 0 resync, 1 close and
        // 2 open.
        static const Routine kRoutines[3] = {&ModuleBase::resyncClock, &ModuleBase::close, &ModuleBase::open};
        routine = kRoutines[which % 3];
    }
    return new DeferredCall{target, routine};
}

// Bounds the time a single input can take, however long it is.
constexpr int kMaxOps = 300;

void runModuleMode(Input& in) {
    const std::uint8_t flags = in.u8();
    const bool withCallback = (flags & 1) == 0;
    const std::size_t capacity = in.pick(kCapacities);
    const std::uint32_t clock = in.u8() < 128 ? in.u32() : 0xFFFFFFFFu - in.u8();
    std::int32_t pins = in.u8();
    // Bytes below 240 give 0 to 12, around the nine declared pins; higher ones stay as they are
    // and give counts far above what the module declares.
    pins = pins < 240 ? pins % 13 : pins;

    // The shadow reads other bytes outside each stretch and gets extra events
    // of kinds that only split blocks; its outputs must stay the primary's.
    Host primary(capacity, 0.25f, clock, pins), shadow(capacity, 7.5f, clock, pins);
    primary.createModule(withCallback);
    shadow.createModule(withCallback);
    Host* both[2] = {&primary, &shadow};
    for (Host* host : both) host->describe(0);
    check(primary.declaredPins == AnalogueLowpassCoeff::kPinCount && primary.outputPins.size() == 5,
          "the module declares its nine pins");
    OutputModel models[2];

    // The pending list is kept in order of distance from the clock, so its
    // order holds only while every event lies within half the clock's range
    // of it; beyond that, which the framework leaves to chance, an ignored
    // event can stand ahead of a real one. The comparison with the shadow
    // stops once that may have happened.
    std::uint32_t moduleClock = 0;
    // Once false it stays false: nothing later can prove that the two pending lists agree again.
    bool ordered = true;
    // A quarter of the range on each side of the clock, so two events that pass are at most half
    // the range apart.
    auto place = [&](std::uint32_t time) {
        const std::int32_t d = distance(time, moduleClock);
        if (d > (1 << 30) || d < -(1 << 30)) ordered = false;
    };
    // Call it before the open or resync it accompanies, because it asks whether events are pending
    // while the old clock still holds. Both instances are asked, since the shadow can have noise
    // events the primary lacks. With events pending, a changed clock may upset their order.
    auto clockFromHost = [&] {
        const std::uint32_t next = withCallback ? primary.hostClock : 0;
        const bool idle = primary.dispatch(OPC_IS_IDLE) == 1 && shadow.dispatch(OPC_IS_IDLE) == 1;
        if (next != moduleClock && !idle) ordered = false;
        moduleClock = next;
    };

    for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
        switch (in.u8() % 16) {
        case 0:
            clockFromHost();
            for (Host* host : both) check(host->dispatch(OPC_OPEN) == 0, "OPC_OPEN answers 0");
            for (auto& model : models) model.opened();
            break;
        case 1: {
            const float rate = decodeSampleRate(in);
            for (Host* host : both) check(host->dispatch(OPC_SET_SAMPLE_RATE, 0, 48000, nullptr, rate) == 0, "rate");
            break;
        }
        case 2: {
            const std::int32_t size = decodeInt(in);
            for (Host* host : both) check(host->dispatch(OPC_SET_BLOCK_SIZE, 0, size) == 0, "block size");
            break;
        }
        // Sent to the primary alone: if a query changed its state, the comparison with the shadow
        // could show it.
        case 3: checkQuery(in, primary); break;
        case 4: checkDescriptionQueries(in, primary, AnalogueLowpassCoeff::kPinCount, true); break;
        case 5:
        case 6: {
            const HostEvent event = decodeEvent(in, primary.hostClock, pins);
            const bool null = in.u8() % 16 == 0;
            // Times are drawn around the host's clock, which may have jumped since the module last
            // read it, so the distance is measured again from moduleClock.
            if (!null) place(event.time);
            for (Host* host : both) {
                HostEvent copy = event; // not read after the call
                check(host->dispatch(OPC_ADD_EVENT, 0, 0, null ? nullptr : &copy) == 0, "OPC_ADD_EVENT answers 0");
                // Spoils the caller's record straight after the call, so a module that kept its
                // address instead of the content would misbehave later.
                std::memset(&copy, 0xEE, sizeof copy);
                if (!null) check(host->dispatch(OPC_IS_IDLE) == 0, "not idle with an event pending");
            }
            break;
        }
        case 7: {
            HostEvent noise = decodeEvent(in, shadow.hostClock, pins);
            noise.kind = in.u8() % 2 ? 1 : EV_KIND_2;
            place(noise.time);
            shadow.dispatch(OPC_ADD_EVENT, 0, 0, &noise);
            break;
        }
        case 8:
            clockFromHost();
            for (Host* host : both) check(host->dispatch(OPC_RESYNC_CLOCK) == 0, "OPC_RESYNC_CLOCK answers 0");
            break;
        case 9:
            for (Host* host : both) {
                const std::int32_t idle = host->dispatch(OPC_IS_IDLE);
                check(idle == 0 || idle == 1, "OPC_IS_IDLE answers a bool");
                check(host->dispatch(OPC_GET_VERSION) == FRAMEWORK_VERSION, "OPC_GET_VERSION answers 1000");
            }
            break;
        case 10: checkUnknownOpcode(in, primary); break;
        case 11: {
            const std::uint32_t jump = in.u8() % 2 ? 0xFFFFFFFFu - in.u8() : in.u32();
            // Only the host's clock jumps. moduleClock follows at the next open or resync, through
            // clockFromHost.
            for (Host* host : both) host->hostClock = jump;
            break;
        }
        case 12: {
            const std::uint8_t count = in.u8();
            for (Host* host : both) host->pinCount = count < 240 ? count % 13 : count;
            pins = primary.pinCount;
            break;
        }
        case 13:
            if (!withCallback) break; // no clock to place it by
            {
                const std::uint32_t time = decodeTime(in, primary.hostClock);
                const std::uint8_t which = in.u8();
                place(time);
                if (which % 3 != 1) ordered = false; // moves the clock inside a block
                // gridKnown stays false until an open is sent with no deferred one left in the
                // queue, because the moment the deferred one runs is not tracked.
                if (which % 3 == 2)
                    for (auto& model : models) model.gridKnown = false, model.deferredOpenQueued = true;
                for (Host* host : both) {
                    HostEvent event{time, EV_DEFERRED_CALL, 0, 0, 0};
                    // Each instance needs a DeferredCall of its own, as the record names its
                    // target and is handed over with the event.
                    event.param3 = reinterpret_cast<std::intptr_t>(newDeferredCall(host->module, which, false));
                    host->dispatch(OPC_ADD_EVENT, 0, 0, &event);
                }
            }
            break;
        default: {
            // Asked before the block, since processing it may use up the pending events.
            const bool idle = primary.dispatch(OPC_IS_IDLE) == 1 && shadow.dispatch(OPC_IS_IDLE) == 1;
            const auto [offset, frames] = decodeBlock(in, capacity);
            if ((frames & 0x80000000u) && !idle) ordered = false; // pending events end up half the range away
            float values[2][2];
            for (auto& pin : values)
                for (float& value : pin) value = decodeFloat(in);
            const std::uint8_t pattern = in.u8();
            const bool nothing = frames == 0 || (frames & 0x80000000u);
            for (Host* host : both) {
                if (!nothing) fillInputs(*host, offset, frames, values, pattern);
                host->process(offset, frames);
            }
            for (int h = 0; h < 2; ++h) {
                // An idle instance has no deferred open left to run, so the next OPC_OPEN can make
                // the grid known again.
                if (models[h].deferredOpenQueued && both[h]->dispatch(OPC_IS_IDLE) == 1)
                    models[h].deferredOpenQueued = false;
                // Set before checkOutputs so that this block is already excused. Pin 1 carries Q;
                // its second value first appears at sample 7, so it counts just with more than 7
                // frames and the pin's pattern bit set.
                if (!nothing && (std::isnan(values[1][0]) || ((pattern & 2) && frames > 7 && std::isnan(values[1][1]))))
                    models[h].nanQ = true;
                checkOutputs(*both[h], offset, frames, models[h]);
            }
            // Kept in step with the host's clock, top-bit lengths included.
            moduleClock += frames;
            if (!nothing && ordered)
                for (std::int32_t pin : primary.outputPins)
                    check(std::memcmp(primary.buffer(pin).samples() + offset, shadow.buffer(pin).samples() + offset,
                                      frames * sizeof(float)) == 0,
                          "ignored events and bytes outside the stretch change no output");
            // Comes after the comparison, which still needs the outputs, and gives the next block
            // known contents around its stretch.
            for (Host* host : both) restoreStretch(*host, offset, frames);
            break;
        }
        }
    }
    for (Host* host : both) {
        // The stretches have been restored by now, so a sample without the sentinel was written
        // outside its block.
        for (std::int32_t pin : host->outputPins)
            check(host->buffer(pin).holds(0, capacity, std::bit_cast<float>(kUnwrittenBits)),
                  "no output sample is left written outside its stretch");
        host->close();
    }
}

// --- Framework mode --------------------------------------------------------------

void runFrameworkMode(Input& in) {
    static constexpr std::array<std::int32_t, 9> kDatatypes{DT_ENUM, DT_1, 2, 3, DT_BOOL, DT_FLOAT_STREAM, DT_INT, 7, -3};
    const std::size_t capacity = in.pick(kCapacities);
    const std::uint32_t clock = in.u8() < 128 ? in.u32() : 0xFFFFFFFFu - in.u8();
    const std::size_t declared = in.u8() % (FixtureModule::kMaxPins + 1);
    std::vector<PinRow> table;
    for (std::size_t i = 0; i < declared; ++i) {
        const std::uint8_t row = in.u8();
        // The top bit decides about the variable and the remainder picks the datatype: 0x83 is
        // 131, remainder 5, a stream with a variable, while 5 is a stream without one.
        table.push_back({kDatatypes[row % kDatatypes.size()], (row & 0x80) != 0});
    }
    const bool autoDup = in.u8() % 2;
    std::int32_t pins = in.u8() % 25;

    Host host(capacity, 0.0f, clock, pins);
    host.createFixture(table, autoDup);
    host.describe(24); // the most pins the host ever holds here
    check(host.declaredPins == static_cast<std::int32_t>(declared), "the host sees the declared pins");
    int deferredMade = 0;

    for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
        switch (in.u8() % 12) {
        case 0: check(host.dispatch(OPC_OPEN) == 0, "OPC_OPEN answers 0"); break;
        case 1: host.pinCount = in.u8() % 25; break;
        case 2:
        case 3: {
            const HostEvent event = decodeEvent(in, host.hostClock, pins);
            HostEvent copy = event;
            host.dispatch(OPC_ADD_EVENT, 0, 0, &copy);
            break;
        }
        case 4: {
            HostEvent event{decodeTime(in, host.hostClock), EV_DEFERRED_CALL, 0, 0, 0};
            event.param3 = reinterpret_cast<std::intptr_t>(newDeferredCall(host.module, in.u8(), true));
            ++deferredMade;
            host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
            break;
        }
        case 5: host.dispatch(OPC_RESYNC_CLOCK); break;
        case 6: host.hostClock = in.u8() % 2 ? 0xFFFFFFFFu - in.u8() : in.u32(); break;
        case 7: checkDescriptionQueries(in, host, static_cast<std::int32_t>(declared), false); break;
        case 8: checkQuery(in, host); break;
        case 9: checkUnknownOpcode(in, host); break;
        default: {
            const auto [offset, frames] = decodeBlock(in, capacity);
            // Most rules of this mode are checked during this call, by the fixture's overrides;
            // what follows looks at the buffers from outside.
            host.process(offset, frames);
            const float unwritten = std::bit_cast<float>(kUnwrittenBits);
            const auto from = static_cast<std::size_t>(offset);
            // A top-bit length gives an empty stretch, so nothing around the offset may have been
            // written.
            const std::size_t to = frames & 0x80000000u ? from : from + frames;
            for (std::int32_t pin : host.bufferPins)
                check(host.buffer(pin).holds(from >= 32 ? from - 32 : 0, from, unwritten) &&
                          host.buffer(pin).holds(to, to + 32, unwritten),
                      "stream buffers outside the stretch are untouched");
            restoreStretch(host, offset, frames);
            break;
        }
        }
    }
    // Has to come before close, which clears the fixture pointer. Fewer runs than calls is fine,
    // as some may still be pending.
    check(host.fixture->deferredRuns <= deferredMade, "a deferred call runs at most once");
    host.close();
}

} // namespace

// libFuzzer looks this function up by its unmangled name, hence extern "C". An empty input reads
// as 0 and takes the module mode with no operations.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    if (in.u8() % 2) runFrameworkMode(in);
    else runModuleMode(in);
    return 0;
}
