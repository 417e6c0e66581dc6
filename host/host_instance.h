// The offline host's side of one module instance: the host core with a
// log of every callback call, buffers sized for the block, and the set-up
// calls in the order a host makes them.
#pragma once

#include "framework/host_api.h"
#include "host_core.h"
#include "module_description.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace offline {

const char* hostOpcodeName(std::int32_t opcode) noexcept;
const char* dispatcherOpcodeName(std::int32_t opcode) noexcept;
const char* directionName(std::int32_t direction) noexcept;
const char* datatypeName(std::int32_t datatype) noexcept;

class HostInstance : private CallWatcher {
public:
    /// Samples of guard zone before and after every buffer.
    static constexpr std::size_t kGuardSamples = GuardedBuffers::kGuardSamples;
    /// The bits each guard sample holds (a quiet NaN no module computes).
    static constexpr std::uint32_t kGuardBits = GuardedBuffers::kGuardBits;
    /// Pins described at most; a module answering 1 for every index stops here.
    static constexpr std::int32_t kMaxPins = 1024;

    /// Calls entry with this host's callback. created() tells whether main
    /// answered a record.
    explicit HostInstance(MainEntry entry);
    HostInstance(const HostInstance&) = delete;
    HostInstance& operator=(const HostInstance&) = delete;

    bool created() const noexcept { return core.created(); }
    PluginRecord* pluginRecord() const noexcept { return core.record(); }

    // --- What the host answers ---------------------------------------------
    void setSampleClock(std::uint32_t clock) noexcept { core.setClock(clock); }
    std::uint32_t sampleClock() const noexcept { return core.clock(); }
    /// HOST_GET_PIN_COUNT; by default the number of described pins.
    /// Set it before open: buffers are made anew for the new count.
    void setPinCount(std::int32_t count);
    std::int32_t pinCount() const noexcept { return core.pinCount(); }

    // --- Driving the instance ------------------------------------------------
    std::int32_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::int32_t value = 0,
                          void* pointer = nullptr, float opt = 0.0f);
    /// Asks for the description and every pin (once; later calls answer the
    /// same) and gives every stream pin a buffer.
    const ModuleDescription& describe();
    void setSampleRate(float rate);
    void setBlockSize(std::int32_t size);
    /// Describes first if needed, so that buffers and pin count are ready.
    void open();
    void addEvent(const HostEvent& event);
    void addPinEvent(std::uint32_t time, std::int32_t pin, std::int32_t status, std::int32_t value);
    bool isIdle();
    /// One block through the process entry; the host clock then grows by
    /// sampleFrames. The stretch must lie inside bufferCapacity().
    void process(std::int32_t bufferOffset, std::int32_t sampleFrames);
    /// OPC_CLOSE; answers the module's answer (1), or 0 when already closed.
    std::int32_t close();
    bool closed() const noexcept { return !core.created(); }

    // --- Buffers -------------------------------------------------------------
    /// (Re)allocates every stream pin's buffer for frames samples and hands
    /// the addresses to the module's pin variables. describe() allocates
    /// max(block size, 4096), setBlockSize more when it needs more. Addresses
    /// a module asked with HOST_GET_PIN_BUFFER are not refreshed: reallocate
    /// only before open.
    void allocateBuffers(std::size_t frames);
    std::size_t bufferCapacity() const noexcept { return core.buffers().capacity(); }
    /// The pin's buffer, or null for a pin without one.
    float* buffer(std::int32_t pin) noexcept { return core.buffer(pin); }
    /// False once anything wrote into the pin's guard zones.
    bool guardsIntact(std::int32_t pin) const noexcept { return core.buffers().guardsIntact(pin); }
    GuardedBuffers& buffers() noexcept { return core.buffers(); }

    // --- The log -------------------------------------------------------------
    const std::vector<CallbackCall>& calls() const noexcept { return log; }
    void clearCalls() noexcept { log.clear(); }
    /// Called for every callback call, after it is logged.
    std::function<void(const CallbackCall&)> onCall;

private:
    void hostCalled(const CallbackCall& call) noexcept override;

    std::int32_t blockSize = 1024;
    std::vector<CallbackCall> log;
    HostCore core; ///< last: it sends OPC_CLOSE, unless close() did, while the log still stands
};

} // namespace offline
