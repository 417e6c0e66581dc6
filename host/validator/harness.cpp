#include "harness.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace validator {

namespace {

// The callback gets only the record: a fixed table finds its harness
// without allocating.
constexpr std::size_t kSlots = 1024;
struct Slot {
    PluginRecord* record;
    Harness* harness;
};
Slot slots[kSlots];
Harness* inCreation = nullptr;

Harness* findHarness(PluginRecord* record) noexcept {
    for (auto& slot : slots)
        if (slot.record == record && record) return slot.harness;
    return inCreation;
}

void registerHarness(PluginRecord* record, Harness* harness) noexcept {
    for (auto& slot : slots)
        if (!slot.record) {
            slot = {record, harness};
            return;
        }
}

void unregisterHarness(PluginRecord* record) noexcept {
    for (auto& slot : slots)
        if (slot.record == record) slot = {nullptr, nullptr};
}

constexpr std::uint32_t kMxcsrControl = 0xFFC0u;

std::uint32_t word(const void* pointer) noexcept {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

void note(AbiFault& fault, bool bad, const AbiSnapshot& snapshot, const char* where) {
    if (!bad || fault.seen) return;
    fault.seen = true;
    fault.where = where;
    fault.snapshot = snapshot;
}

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

} // namespace

AbiFaults& abiFaults() {
    static AbiFaults faults;
    return faults;
}

Harness::Harness(MainEntry entry) {
    inCreation = this;
    if (abiThunkAvailable()) {
        const std::uint32_t args[] = {word(reinterpret_cast<const void*>(&Harness::callback))};
        AbiSnapshot snapshot;
        record = reinterpret_cast<PluginRecord*>(static_cast<std::uintptr_t>(
            abiCall(reinterpret_cast<const void*>(entry), args, 1, snapshot)));
        checkSnapshot(snapshot, "main");
    } else {
        record = entry(&Harness::callback);
    }
    inCreation = nullptr;
    if (record) registerHarness(record, this);
}

Harness::~Harness() { close(); }

std::int32_t Harness::dispatch(std::int32_t opcode, std::int32_t index, std::int32_t value,
                               void* pointer, float opt) noexcept {
    if (!record) return 0;
    PluginRecord* target = record;
    std::int32_t result;
    if (abiThunkAvailable()) {
        const std::uint32_t args[] = {word(target), static_cast<std::uint32_t>(opcode),
                                      static_cast<std::uint32_t>(index),
                                      static_cast<std::uint32_t>(value), word(pointer),
                                      std::bit_cast<std::uint32_t>(opt)};
        AbiSnapshot snapshot;
        result = static_cast<std::int32_t>(
            abiCall(reinterpret_cast<const void*>(target->dispatcher), args, 6, snapshot));
        checkSnapshot(snapshot, "the dispatcher entry");
    } else {
        result = target->dispatcher(target, opcode, index, value, pointer, opt);
    }
    if (opcode == OPC_CLOSE) {
        unregisterHarness(target);
        record = nullptr;
    }
    return result;
}

void Harness::process(std::int32_t bufferOffset, std::int32_t sampleFrames) noexcept {
    if (!record) return;
    if (abiThunkAvailable()) {
        const std::uint32_t args[] = {word(record), static_cast<std::uint32_t>(bufferOffset),
                                      static_cast<std::uint32_t>(sampleFrames)};
        AbiSnapshot snapshot;
        abiCall(reinterpret_cast<const void*>(record->process), args, 3, snapshot);
        checkSnapshot(snapshot, "the process entry");
    } else {
        record->process(record, bufferOffset, sampleFrames);
    }
    if (sampleFrames >= 0) hostClock += static_cast<std::uint32_t>(sampleFrames);
}

void Harness::close() noexcept {
    if (record) dispatch(OPC_CLOSE);
}

HostWord MODULE_CDECL Harness::callback(PluginRecord* record, std::int32_t opcode,
                                        std::int32_t index, std::int32_t value, void* pointer, float opt) {
    Harness* harness = findHarness(record);
    if (!harness) return 0;
    if (CallLog* log = harness->callLog) {
        if (log->count < CallLog::kCapacity)
            log->calls[log->count++] = {opcode, index, value, pointer != nullptr,
                                        reinterpret_cast<std::uintptr_t>(pointer), opt};
        else
            ++log->dropped;
    }
    if (opcode >= 0 && opcode < 16)
        ++harness->callCounts[static_cast<std::size_t>(opcode)];
    else
        ++harness->unknownCalls;
    return harness->answer(opcode, index);
}

HostWord Harness::answer(std::int32_t opcode, std::int32_t index) noexcept {
    switch (opcode) {
    case HOST_GET_SAMPLE_CLOCK: return static_cast<HostWord>(hostClock);
    case HOST_GET_PIN_COUNT:
        return pinCountAnswer >= 0 ? pinCountAnswer
                                   : static_cast<HostWord>(description.pins.size());
    case HOST_GET_PIN_BUFFER:
        if (index >= 0 && index < kMaxPins) bufferAsked[static_cast<std::size_t>(index)] = true;
        return reinterpret_cast<HostWord>(buffer(index));
    default: return 0;
    }
}

const Description& Harness::describe() {
    if (describedOnce || !record) return description;
    describedOnce = true;
    static_cast<offline::ModuleDescription&>(description) = offline::describeModule(
        [this](std::int32_t opcode, std::int32_t index, void* pointer) {
            return dispatch(opcode, index, 0, pointer);
        },
        kMaxPins);
    for (const auto& pin : description.pins) {
        if (pin.isStream() && pin.direction == DIR_IN) description.inputs.push_back(pin.index);
        if (pin.isStream() && pin.direction == DIR_OUT) description.outputs.push_back(pin.index);
    }
    return description;
}

void Harness::prepare(std::size_t capacity) {
    describe();
    frames = capacity;
    buffers.assign(description.pins.size(), {});
    const float guard = std::bit_cast<float>(kGuardBits);
    for (const auto& pin : description.pins) {
        if (!pin.isStream()) continue;
        auto& samples = buffers[static_cast<std::size_t>(pin.index)];
        samples.assign(frames + 2 * kGuard, 0.0f);
        std::fill_n(samples.begin(), kGuard, guard);
        std::fill_n(samples.end() - kGuard, kGuard, guard);
        if (pin.direction != DIR_IN) fillSentinel(pin.index);
        if (!pin.variable) continue; // the module asks with HOST_GET_PIN_BUFFER
        float* address = samples.data() + kGuard;
        std::memcpy(pin.variable, &address, sizeof address);
    }
}

void Harness::start(float rate, std::int32_t blockSize, std::size_t capacity) {
    prepare(capacity);
    dispatch(OPC_SET_SAMPLE_RATE, 0, 0, nullptr, rate);
    dispatch(OPC_SET_BLOCK_SIZE, 0, blockSize);
    dispatch(OPC_OPEN);
}

float* Harness::buffer(std::int32_t pin) noexcept {
    if (pin < 0 || static_cast<std::size_t>(pin) >= buffers.size()) return nullptr;
    auto& samples = buffers[static_cast<std::size_t>(pin)];
    return samples.empty() ? nullptr : samples.data() + kGuard;
}

bool Harness::guardsIntact(std::int32_t pin) const noexcept {
    if (pin < 0 || static_cast<std::size_t>(pin) >= buffers.size()) return true;
    const auto& samples = buffers[static_cast<std::size_t>(pin)];
    if (samples.empty()) return true;
    auto intact = [](float sample) { return std::bit_cast<std::uint32_t>(sample) == kGuardBits; };
    return std::all_of(samples.begin(), samples.begin() + kGuard, intact) &&
           std::all_of(samples.end() - kGuard, samples.end(), intact);
}

void Harness::fillSentinel(std::int32_t pin) noexcept {
    float* samples = buffer(pin);
    if (samples) std::fill_n(samples, frames, std::bit_cast<float>(kSentinelBits));
}

} // namespace validator
