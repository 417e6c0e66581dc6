#include "host_instance.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace offline {

namespace {

// The callback receives only the record, so the host finds its instance by
// record. Instances may live on several threads at once.
std::mutex registryMutex;
std::unordered_map<PluginRecord*, HostInstance*>& registry() {
    static std::unordered_map<PluginRecord*, HostInstance*> instances;
    return instances;
}
// A module may call back inside main, before its record is known.
thread_local HostInstance* instanceInCreation = nullptr;

} // namespace

const char* hostOpcodeName(std::int32_t opcode) noexcept {
    switch (opcode) {
    case HOST_SET_PIN_STATUS: return "HOST_SET_PIN_STATUS";
    case HOST_FORWARD_VALUE: return "HOST_FORWARD_VALUE";
    case HOST_GET_SAMPLE_CLOCK: return "HOST_GET_SAMPLE_CLOCK";
    case HOST_GET_PIN_BUFFER: return "HOST_GET_PIN_BUFFER";
    case HOST_SLEEP: return "HOST_SLEEP";
    case HOST_QUERY_BUFFER: return "HOST_QUERY_BUFFER";
    case HOST_GET_PIN_COUNT: return "HOST_GET_PIN_COUNT";
    default: return "HOST_UNKNOWN";
    }
}

const char* dispatcherOpcodeName(std::int32_t opcode) noexcept {
    static constexpr const char* kNames[OPC_COUNT] = {
        "OPC_OPEN",           "OPC_CLOSE",        "OPC_SET_SAMPLE_RATE",       "OPC_SET_BLOCK_SIZE",
        "OPC_QUERY_4",        "OPC_QUERY_5",      "OPC_GET_PIN_PROPERTIES",    "OPC_ADD_EVENT",
        "OPC_RESYNC_CLOCK",   "OPC_GET_MODULE_PROPERTIES", "OPC_IS_IDLE", "OPC_GET_VERSION"};
    if (static_cast<std::uint32_t>(opcode) >= static_cast<std::uint32_t>(OPC_COUNT)) return "OPC_UNKNOWN";
    return kNames[opcode];
}

const char* directionName(std::int32_t direction) noexcept {
    switch (direction) {
    case DIR_IN: return "in";
    case DIR_OUT: return "out";
    case DIR_3: return "3";
    default: return "unknown";
    }
}

const char* datatypeName(std::int32_t datatype) noexcept {
    switch (datatype) {
    case DT_ENUM: return "enum";
    case DT_1: return "1";
    case 2: return "2";
    case 3: return "3";
    case DT_BOOL: return "bool";
    case DT_FLOAT_STREAM: return "float stream";
    case DT_INT: return "int";
    default: return "unknown";
    }
}

HostInstance::HostInstance(MainEntry entry) {
    instanceInCreation = this;
    record = entry(&HostInstance::callback);
    instanceInCreation = nullptr;
    if (!record) return;
    std::lock_guard lock(registryMutex);
    registry()[record] = this;
}

HostInstance::~HostInstance() {
    if (record) close();
}

HostWord MODULE_CDECL HostInstance::callback(PluginRecord* record, std::int32_t opcode,
                                             std::int32_t index, std::int32_t value, void* pointer,
                                             float opt) {
    HostInstance* instance = nullptr;
    {
        std::lock_guard lock(registryMutex);
        const auto found = registry().find(record);
        if (found != registry().end()) instance = found->second;
    }
    if (!instance) instance = instanceInCreation;
    if (!instance) return 0;
    const HostWord result = instance->answer(opcode, index, value, pointer, opt);
    instance->log.push_back({opcode, index, value, reinterpret_cast<std::uintptr_t>(pointer), opt,
                             result, instance->hostClock});
    if (instance->onCall) instance->onCall(instance->log.back());
    return result;
}

HostWord HostInstance::answer(std::int32_t opcode, std::int32_t index, std::int32_t, void*, float) {
    switch (opcode) {
    case HOST_GET_SAMPLE_CLOCK: return static_cast<HostWord>(hostClock);
    case HOST_GET_PIN_COUNT: return pinCount();
    case HOST_GET_PIN_BUFFER: return reinterpret_cast<HostWord>(buffer(index));
    default: return 0;
    }
}

void HostInstance::setPinCount(std::int32_t count) {
    pinCountOverride = count;
    if (capacity > 0) allocateBuffers(capacity);
}

std::int32_t HostInstance::pinCount() const noexcept {
    if (pinCountOverride) return *pinCountOverride;
    return static_cast<std::int32_t>(description.pins.size());
}

std::int32_t HostInstance::dispatch(std::int32_t opcode, std::int32_t index, std::int32_t value,
                                    void* pointer, float opt) {
    if (!record) return 0;
    if (opcode == OPC_CLOSE) return close();
    return record->dispatcher(record, opcode, index, value, pointer, opt);
}

const ModuleDescription& HostInstance::describe() {
    if (description.described || !description.pins.empty() || !record) return description;
    description = describeModule(
        [this](std::int32_t opcode, std::int32_t index, void* pointer) {
            return dispatch(opcode, index, 0, pointer);
        },
        kMaxPins);
    allocateBuffers(std::max<std::size_t>(static_cast<std::size_t>(std::max(blockSize, 0)), 4096));
    return description;
}

void HostInstance::setSampleRate(float rate) { dispatch(OPC_SET_SAMPLE_RATE, 0, 0, nullptr, rate); }

void HostInstance::setBlockSize(std::int32_t size) {
    blockSize = size;
    if (size > 0 && static_cast<std::size_t>(size) > capacity && !description.pins.empty())
        allocateBuffers(static_cast<std::size_t>(size));
    dispatch(OPC_SET_BLOCK_SIZE, 0, size);
}

void HostInstance::open() {
    describe();
    dispatch(OPC_OPEN);
}

void HostInstance::addEvent(const HostEvent& event) {
    HostEvent copy = event; // the module must not rely on the host's record after the call
    dispatch(OPC_ADD_EVENT, 0, 0, &copy);
}

void HostInstance::addPinEvent(std::uint32_t time, std::int32_t pin, std::int32_t status,
                               std::int32_t value) {
    addEvent(HostEvent{time, EV_PIN_STATUS, status, value, pin});
}

bool HostInstance::isIdle() { return dispatch(OPC_IS_IDLE) == 1; }

void HostInstance::process(std::int32_t bufferOffset, std::int32_t sampleFrames) {
    if (!record) return;
    record->process(record, bufferOffset, sampleFrames);
    hostClock += static_cast<std::uint32_t>(sampleFrames);
}

std::int32_t HostInstance::close() {
    if (!record) return 0;
    PluginRecord* closing = record;
    const std::int32_t answer = closing->dispatcher(closing, OPC_CLOSE, 0, 0, nullptr, 0.0f);
    std::lock_guard lock(registryMutex);
    registry().erase(closing);
    record = nullptr;
    return answer;
}

std::int32_t HostInstance::streamDatatypeOf(std::int32_t pin) const noexcept {
    const auto& pins = description.pins;
    if (pin < 0) return -1;
    if (static_cast<std::size_t>(pin) < pins.size()) return pins[static_cast<std::size_t>(pin)].datatype;
    // Copies of a last pin that allows them.
    if (!pins.empty() && (pins.back().flags & PF_AUTO_DUPLICATE)) return pins.back().datatype;
    return -1;
}

void HostInstance::allocateBuffers(std::size_t frames) {
    capacity = frames;
    const auto count = static_cast<std::size_t>(std::max(pinCount(), 0));
    buffers.assign(std::max(count, description.pins.size()), {});
    for (std::size_t pin = 0; pin < buffers.size(); ++pin) bindBuffer(static_cast<std::int32_t>(pin));
}

void HostInstance::bindBuffer(std::int32_t pin) {
    if (streamDatatypeOf(pin) != DT_FLOAT_STREAM) return;
    auto& samples = buffers[static_cast<std::size_t>(pin)];
    samples.assign(capacity + 2 * kGuardSamples, 0.0f);
    const float guard = std::bit_cast<float>(kGuardBits);
    std::fill_n(samples.begin(), kGuardSamples, guard);
    std::fill_n(samples.end() - kGuardSamples, kGuardSamples, guard);
    if (static_cast<std::size_t>(pin) >= description.pins.size()) return;
    void* variable = description.pins[static_cast<std::size_t>(pin)].variable;
    if (!variable) return; // the module asks with HOST_GET_PIN_BUFFER instead
    float* address = samples.data() + kGuardSamples;
    std::memcpy(variable, &address, sizeof address);
}

float* HostInstance::buffer(std::int32_t pin) noexcept {
    if (pin < 0 || static_cast<std::size_t>(pin) >= buffers.size()) return nullptr;
    auto& samples = buffers[static_cast<std::size_t>(pin)];
    return samples.empty() ? nullptr : samples.data() + kGuardSamples;
}

bool HostInstance::guardsIntact(std::int32_t pin) const noexcept {
    if (pin < 0 || static_cast<std::size_t>(pin) >= buffers.size()) return true;
    const auto& samples = buffers[static_cast<std::size_t>(pin)];
    if (samples.empty()) return true;
    auto intact = [](float sample) { return std::bit_cast<std::uint32_t>(sample) == kGuardBits; };
    return std::all_of(samples.begin(), samples.begin() + kGuardSamples, intact) &&
           std::all_of(samples.end() - kGuardSamples, samples.end(), intact);
}

} // namespace offline
