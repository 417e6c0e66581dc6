/*
 * Drives one module instance through a HostCore and keeps a growing log of the module's callbacks.
 * Requests go out through the core, and callbacks return through hostCalled(), which appends to
 * the log and then runs onCall. open() describes first, because describing also makes the buffers.
 * A block size set before that decides how large they become.
 */
#include "host_instance.h"

#include <algorithm>

namespace offline {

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

// The log is declared before core, so it already exists when main calls back from create(). onCall
// is still empty then: those calls are logged but not forwarded.
HostInstance::HostInstance(MainEntry entry) : core(this) { core.create(entry); }

void HostInstance::hostCalled(const CallbackCall& call) noexcept {
    log.push_back(call);
    // The reference points into the vector, so onCall must not keep it: the next push_back may
    // move the entries.
    if (onCall) onCall(log.back());
}

void HostInstance::setPinCount(std::int32_t count) {
    core.setPinCount(count);
    if (bufferCapacity() > 0) allocateBuffers(bufferCapacity());
}

std::int32_t HostInstance::dispatch(std::int32_t opcode, std::int32_t index, std::int32_t value,
                                    void* pointer, float opt) {
    return core.dispatch(opcode, index, value, pointer, opt);
}

const ModuleDescription& HostInstance::describe() {
    // Leaving early on later calls keeps the existing buffers, whose addresses the module may
    // hold. Without an instance nothing is asked or allocated.
    if (core.described() || !core.created()) return core.description();
    core.describe(kMaxPins);
    // The inner max turns a negative block size into 0 before the cast. A size of 1024 gives 4096
    // samples, 8192 gives 8192.
    allocateBuffers(std::max<std::size_t>(static_cast<std::size_t>(std::max(blockSize, 0)), 4096));
    return core.description();
}

void HostInstance::setSampleRate(float rate) { dispatch(OPC_SET_SAMPLE_RATE, 0, 0, nullptr, rate); }

void HostInstance::setBlockSize(std::int32_t size) {
    blockSize = size;
    // Before describe() there are no pins, so no buffer is made here and describe() uses the
    // stored size. Growth comes before the module hears of the larger block; a smaller one keeps
    // the buffers.
    if (size > 0 && static_cast<std::size_t>(size) > bufferCapacity() && !core.description().pins.empty())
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
    core.process(bufferOffset, sampleFrames);
}

std::int32_t HostInstance::close() { return core.close(); }

void HostInstance::allocateBuffers(std::size_t frames) { core.prepareBuffers(frames, core.pinCount()); }

} // namespace offline
