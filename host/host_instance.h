// The host's side of one module instance, played offline.
//
// Calls main with the host callback, answers the HOST_ opcodes (a settable
// sample clock and pin count, one sample buffer per stream pin), records
// every callback call, and drives the dispatcher and process entries.
#pragma once

#include "framework/host_api.h"
#include "module_description.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace offline {

/// One call of the host callback, with the host's sample clock at the time.
struct CallbackCall {
    std::int32_t opcode;
    std::int32_t index;
    std::int32_t value;
    std::uintptr_t pointer;
    float opt;
    HostWord answer;
    std::uint32_t hostClock;
};

const char* hostOpcodeName(std::int32_t opcode) noexcept;
const char* dispatcherOpcodeName(std::int32_t opcode) noexcept;
const char* directionName(std::int32_t direction) noexcept;
const char* datatypeName(std::int32_t datatype) noexcept;

class HostInstance {
public:
    /// Samples of guard zone before and after every buffer.
    static constexpr std::size_t kGuardSamples = 64;
    /// The bits each guard sample holds (a quiet NaN no module computes).
    static constexpr std::uint32_t kGuardBits = 0x7FC0A5A5u;
    /// Pins described at most; a module answering 1 for every index stops here.
    static constexpr std::int32_t kMaxPins = 1024;

    /// Calls entry with this host's callback. created() tells whether main
    /// answered a record.
    explicit HostInstance(MainEntry entry);
    /// Sends OPC_CLOSE unless close() already did.
    ~HostInstance();
    HostInstance(const HostInstance&) = delete;
    HostInstance& operator=(const HostInstance&) = delete;

    bool created() const noexcept { return record != nullptr; }
    PluginRecord* pluginRecord() const noexcept { return record; }

    // --- What the host answers ---------------------------------------------
    void setSampleClock(std::uint32_t clock) noexcept { hostClock = clock; }
    std::uint32_t sampleClock() const noexcept { return hostClock; }
    /// HOST_GET_PIN_COUNT; by default the number of described pins.
    /// Set it before open: buffers are made anew for the new count.
    void setPinCount(std::int32_t count);
    std::int32_t pinCount() const noexcept;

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
    bool closed() const noexcept { return record == nullptr; }

    // --- Buffers -------------------------------------------------------------
    /// (Re)allocates every stream pin's buffer for frames samples and hands
    /// the addresses to the module's pin variables. describe() allocates
    /// max(block size, 4096), setBlockSize more when it needs more. Addresses
    /// a module asked with HOST_GET_PIN_BUFFER are not refreshed: reallocate
    /// only before open.
    void allocateBuffers(std::size_t frames);
    std::size_t bufferCapacity() const noexcept { return capacity; }
    /// The pin's buffer, or null for a pin without one.
    float* buffer(std::int32_t pin) noexcept;
    /// False once anything wrote into the pin's guard zones.
    bool guardsIntact(std::int32_t pin) const noexcept;

    // --- The log -------------------------------------------------------------
    const std::vector<CallbackCall>& calls() const noexcept { return log; }
    void clearCalls() noexcept { log.clear(); }
    /// Called for every callback call, after it is logged.
    std::function<void(const CallbackCall&)> onCall;

private:
    static HostWord MODULE_CDECL callback(PluginRecord* record, std::int32_t opcode,
                                          std::int32_t index, std::int32_t value, void* pointer,
                                          float opt);
    HostWord answer(std::int32_t opcode, std::int32_t index, std::int32_t value, void* pointer,
                    float opt);
    std::int32_t streamDatatypeOf(std::int32_t pin) const noexcept;
    void bindBuffer(std::int32_t pin);

    PluginRecord* record = nullptr;
    std::uint32_t hostClock = 0;
    std::optional<std::int32_t> pinCountOverride;
    std::int32_t blockSize = 1024;
    ModuleDescription description;
    std::size_t capacity = 0;
    std::vector<std::vector<float>> buffers; ///< by pin index; guard, samples, guard
    std::vector<CallbackCall> log;
};

} // namespace offline
