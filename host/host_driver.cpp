/*
 * Drives one module instance through a HostCore: the constructor runs the module's main, the
 * set-up methods describe the pins, make buffers and send opcodes, and the destructor closes the
 * instance. Callbacks from the module arrive in hostCalled(), which fills the borrowed log before
 * passing them to the watcher. OPC_OPEN takes its own path, so that atomic counters shared by the
 * drivers of the whole process can tally it.
 */
#include "host_driver.h"

#include <algorithm>
#include <atomic>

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
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295. The table is
    // indexed by opcode value, so its order must follow those values.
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

namespace {

// Instances of several threads open at once (the stress tests).
std::atomic<std::size_t> opens{0};
std::atomic<std::size_t> silentOpens{0};

} // namespace

HostDriver::OpenTally HostDriver::openTally() noexcept {
    return {opens.load(std::memory_order_relaxed), silentOpens.load(std::memory_order_relaxed)};
}

void HostDriver::resetOpenTally() noexcept {
    opens.store(0, std::memory_order_relaxed);
    silentOpens.store(0, std::memory_order_relaxed);
}

HostDriver::HostDriver(MainEntry entry, EntryCaller* caller, CallLog* log, CallWatcher* also)
    : callLog(log), watcher(also), core(nullptr, caller) {
    // Must precede create(): main may already call back, and those calls reach the log only once
    // the core has its watcher.
    watchCore();
    core.create(entry);
}

HostDriver::~HostDriver() { core.close(); }

void HostDriver::hostCalled(const CallbackCall& call) noexcept {
    if (CallLog* log = callLog) {
        // A full log keeps its oldest calls: the 8193rd only raises lost, yet the watcher still
        // receives it.
        if (log->count < CallLog::kCapacity) log->entries[log->count++] = call;
        else ++log->lost;
    }
    if (watcher) watcher->hostCalled(call);
}

std::span<const CallbackCall> HostDriver::calls() const noexcept {
    if (!callLog) return {};
    return callLog->calls();
}

std::int32_t HostDriver::dispatchOpen(std::int32_t index, std::int32_t value, void* pointer, float opt) noexcept {
    // A reference, not a copy, so the comparison after the dispatch sees what the module asked
    // meanwhile. If the clock count stays at 3 but the pin count goes from 1 to 2, the open is not
    // silent.
    const auto& counts = core.callCounts();
    const std::size_t clockAsked = counts[HOST_GET_SAMPLE_CLOCK];
    const std::size_t countAsked = counts[HOST_GET_PIN_COUNT];
    const std::int32_t answer = core.dispatch(OPC_OPEN, index, value, pointer, opt);
    opens.fetch_add(1, std::memory_order_relaxed);
    if (counts[HOST_GET_SAMPLE_CLOCK] == clockAsked && counts[HOST_GET_PIN_COUNT] == countAsked)
        silentOpens.fetch_add(1, std::memory_order_relaxed);
    return answer;
}

void HostDriver::setPinCount(std::int32_t count) {
    if (count >= 0) core.setPinCount(count);
    else core.resetPinCount();
    if (capacity() > 0) prepareBuffers(capacity());
}

const ModuleDescription& HostDriver::describe() { return core.describe(kMaxPins); }

void HostDriver::setBlockSize(std::int32_t size) {
    blockSize = size;
    // The sign test comes before the cast, which would turn a negative size into a huge one. With
    // no buffers yet, nothing is made here and open() uses the stored size.
    if (size > 0 && capacity() > 0 && static_cast<std::size_t>(size) > capacity())
        prepareBuffers(static_cast<std::size_t>(size));
    dispatch(OPC_SET_BLOCK_SIZE, 0, size);
}

void HostDriver::open() {
    describe();
    if (capacity() == 0) prepareBuffers(std::max<std::size_t>(static_cast<std::size_t>(std::max(blockSize, 0)), 4096));
    dispatch(OPC_OPEN);
}

void HostDriver::start(float rate, std::int32_t size, std::size_t frames) {
    const ModuleDescription& module = describe();
    prepareBuffers(frames);
    // Comes after prepareBuffers(), whose zeroed buffers would otherwise replace the sentinel.
    // DIR_3 streams are filled too.
    for (const auto& pin : module.pins)
        if (pin.isStream() && pin.direction != DIR_IN) fillSentinel(pin.index);
    setSampleRate(rate);
    // Declared as asked, whatever the buffers hold: a host may promise a
    // block its buffers' stretches never reach.
    blockSize = size;
    // Not sent through setBlockSize(): with 256 frames and a size of 512, that would make new
    // buffers and lose the sentinel.
    dispatch(OPC_SET_BLOCK_SIZE, 0, size);
    dispatch(OPC_OPEN);
}

void HostDriver::prepareBuffers(std::size_t frames) { core.prepareBuffers(frames, core.pinCount()); }

} // namespace offline
