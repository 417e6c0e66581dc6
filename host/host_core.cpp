/*
 * Drives one module instance: the module's entry returns a record, adopt enters it in the instance
 * table, and a callback finds its core again by that record. Calls into the module go out directly
 * or through the caller; calls back are answered from the clock, the pin count, the buffers or the
 * fixed answers, then counted. prepareBuffers works from the pins that describe read, so describe
 * comes first. Closing takes the record out of the table.
 */
#include "host_core.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace offline {

namespace {

// Shared by the whole process, since a stray call has no core to count it.
std::atomic<std::size_t> strays{0};

} // namespace

std::size_t HostCore::strayCalls() noexcept { return strays.load(std::memory_order_relaxed); }

HostCore::HostCore(CallWatcher* watcher, EntryCaller* caller) noexcept : watcher(watcher), caller(caller) {}

HostCore::~HostCore() { close(); }

bool HostCore::create(MainEntry entry) noexcept {
    if (instance || !entry) return false;
    PluginRecord* made = nullptr;
    {
        // The record is not in the table until adopt runs, so the hand-off covers callbacks made
        // from inside main and ends with this block.
        CreationHandOff handOff(this);
        made = caller ? caller->callMain(entry, &HostCore::callback) : entry(&HostCore::callback);
    }
    return adopt(made);
}

bool HostCore::adopt(PluginRecord* made) noexcept {
    if (!made) return false;
    if (!InstanceTable::add(made, this)) {
        // Nobody could answer its callbacks.
        callDispatcher(made, OPC_CLOSE, 0, 0, nullptr, 0.0f);
        return false;
    }
    instance = made;
    return true;
}

HostWord MODULE_CDECL HostCore::callback(PluginRecord* record, std::int32_t opcode, std::int32_t index,
                                         std::int32_t value, void* pointer, float opt) {
    // The common call (a record in its home slot, no watcher, no buffer
    // asked) calls nothing, so it saves no registers.
    HostCore* core = InstanceTable::findAtHome(record);
    // A miss here need not be a stray call: callbackInFull looks again with find before it counts
    // one.
    if (!core || core->watcher || opcode == HOST_GET_PIN_BUFFER) [[unlikely]]
        return callbackInFull(record, opcode, index, value, pointer, opt);
    const HostWord result = core->answer(opcode, index);
    // As unsigned, opcode -1 becomes 4294967295, so one comparison turns away negative and too
    // large opcodes; those are answered but not counted.
    if (static_cast<std::uint32_t>(opcode) < core->counts.size()) ++core->counts[static_cast<std::size_t>(opcode)];
    return result;
}

HostWord HostCore::callbackInFull(PluginRecord* record, std::int32_t opcode, std::int32_t index, std::int32_t value,
                                  void* pointer, float opt) noexcept {
    HostCore* core = InstanceTable::find(record);
    if (!core) {
        strays.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    const HostWord result = core->answer(opcode, index);
    if (static_cast<std::uint32_t>(opcode) < core->counts.size()) ++core->counts[static_cast<std::size_t>(opcode)];
    if (core->watcher)
        core->watcher->hostCalled(
            {opcode, index, value, reinterpret_cast<std::uintptr_t>(pointer), opt, result, core->hostClock});
    return result;
}

HostWord HostCore::answer(std::int32_t opcode, std::int32_t index) noexcept {
    switch (opcode) {
    case HOST_GET_SAMPLE_CLOCK: return static_cast<HostWord>(hostClock);
    case HOST_GET_PIN_COUNT: return pinCount();
    case HOST_GET_PIN_BUFFER:
        if (static_cast<std::uint32_t>(index) < static_cast<std::uint32_t>(kAskedPins))
            asked[static_cast<std::size_t>(index)] = true;
        return reinterpret_cast<HostWord>(buffer(index));
    default:
        // Reached only by opcodes without a case above, so a fixed answer stored for the clock,
        // pin count or buffer opcode has no effect.
        if (static_cast<std::uint32_t>(opcode) < fixedAnswers.size())
            return fixedAnswers[static_cast<std::size_t>(opcode)];
        return 0;
    }
}

std::int32_t HostCore::pinCount() const noexcept {
    if (pinCountAnswer) return *pinCountAnswer;
    return static_cast<std::int32_t>(module.pins.size());
}

void HostCore::setFixedAnswer(std::int32_t opcode, HostWord value) noexcept {
    if (static_cast<std::uint32_t>(opcode) < fixedAnswers.size()) fixedAnswers[static_cast<std::size_t>(opcode)] = value;
}

std::int32_t HostCore::closeInstance(std::int32_t index, std::int32_t value, void* pointer, float opt) noexcept {
    PluginRecord* closing = instance;
    const std::int32_t result = callDispatcher(closing, OPC_CLOSE, index, value, pointer, opt);
    // Calls made during OPC_CLOSE still reach this core.
    InstanceTable::remove(closing, this);
    // Cleared last, so created() stays true during the close. From here dispatch returns 0, and
    // the destructor's close after an explicit one reaches no module.
    instance = nullptr;
    return result;
}

std::int32_t HostCore::close() noexcept { return dispatch(OPC_CLOSE); }

void HostCore::process(std::int32_t bufferOffset, std::int32_t sampleFrames) noexcept {
    if (!instance) return;
    // A negative count is no block: no sample is the module's, and the
    // host's clock stays.
    const bool nothing = sampleFrames < 0 || bufferOffset < 0;
    // Offset -1 with 64 frames opens no sample, yet the module is still called with both values
    // and the clock moves on by 64.
    sampleBuffers.exposeOnly(nothing ? 0 : static_cast<std::size_t>(bufferOffset),
                             nothing ? 0 : static_cast<std::size_t>(sampleFrames));
    if (caller) caller->callProcess(instance, bufferOffset, sampleFrames);
    else instance->process(instance, bufferOffset, sampleFrames);
    sampleBuffers.exposeAll();
    // Added after the call, so callbacks inside the block read the clock as it stood at the start.
    // It wraps: 4294967290 plus 10 gives 4.
    if (sampleFrames >= 0) hostClock += static_cast<std::uint32_t>(sampleFrames);
}

const ModuleDescription& HostCore::describe(std::int32_t maxPins) {
    if (describedOnce || !instance) return module;
    describedOnce = true;
    module = describeModule(
        [this](std::int32_t opcode, std::int32_t index, void* pointer) { return dispatch(opcode, index, 0, pointer); },
        maxPins);
    return module;
}

void HostCore::prepareBuffers(std::size_t frames, std::int32_t pinSlots) {
    const auto& pins = module.pins;
    // With 3 described pins and pinSlots 6, pins 3 to 5 take the last pin's datatype if it has
    // PF_AUTO_DUPLICATE, else -1 and so no buffer. A negative pinSlots counts as 0.
    const std::size_t slots = std::max(static_cast<std::size_t>(std::max(pinSlots, 0)), pins.size());
    const bool copies = !pins.empty() && (pins.back().flags & PF_AUTO_DUPLICATE);
    std::vector<std::int32_t> streams;
    for (std::size_t pin = 0; pin < slots; ++pin) {
        const std::int32_t datatype = pin < pins.size() ? pins[pin].datatype
                                      : copies          ? pins.back().datatype
                                                        : -1;
        if (datatype == DT_FLOAT_STREAM) streams.push_back(static_cast<std::int32_t>(pin));
    }
    sampleBuffers.allocate(frames, streams);
    // Every declared pin, whatever pin count the host answers: a module on
    // the framework may read a variable of a pin it did not build.
    for (const auto& pin : pins) {
        if (!pin.isStream() || !pin.variable) continue; // without one the module asks HOST_GET_PIN_BUFFER
        // The earlier buffers went with allocate, so each call must write the new addresses over
        // the old ones.
        float* address = buffer(pin.index);
        std::memcpy(pin.variable, &address, sizeof address);
    }
}

} // namespace offline
