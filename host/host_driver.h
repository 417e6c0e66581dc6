// The driver of one module instance, under every command and the validator:
// the host core with the set-up calls in the order a host makes them, the
// description read and checked once, buffers sized for the run, a fixed log
// of the callback calls and counts of them by opcode.
//
// Heap: describe(), prepareBuffers(), start(), and open(), setBlockSize()
// or setPinCount() when they make buffers. Nothing on the driver's side of
// a dispatch or process call allocates, logging included.
#pragma once

#include "framework/host_api.h"
#include "host_core.h"
#include "module_description.h"
#include "own_memory.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace offline {

const char* hostOpcodeName(std::int32_t opcode) noexcept;
const char* dispatcherOpcodeName(std::int32_t opcode) noexcept;
const char* directionName(std::int32_t direction) noexcept;
const char* datatypeName(std::int32_t datatype) noexcept;

/// Callback calls in the order they came, in a fixed area so that logging
/// allocates nothing inside the module's calls; calls past its end are
/// counted as lost, not kept.
struct CallLog {
    /// validate and record keep a scenario's calls (a golden record holds up
    /// to this many per scenario); render empties it after every call into
    /// the module.
    static constexpr std::size_t kCapacity = 8192;
    std::array<CallbackCall, kCapacity> entries;
    std::size_t count = 0;
    std::size_t lost = 0;

    /// On the heap it is module-host's own memory (about 300 KiB).
    static void* operator new(std::size_t bytes) {
        ownBytesTaken(bytes);
        return ::operator new(bytes);
    }
    static void operator delete(void* pointer, std::size_t bytes) noexcept {
        ::operator delete(pointer);
        ownBytesGiven(bytes);
    }

    void clear() noexcept { count = lost = 0; }
    std::span<const CallbackCall> calls() const noexcept { return {entries.data(), count}; }
};

class HostDriver final : private CallWatcher {
public:
    static constexpr std::size_t kGuardSamples = GuardedBuffers::kGuardSamples;
    /// Pins described at most, and the size of every per-pin table. A module
    /// that answers 1 for every index stops here: no module comes near it,
    /// and fixed tables of this size cost a driver a kilobyte.
    static constexpr std::int32_t kMaxPins = HostCore::kAskedPins;

    /// Calls entry with this driver's callback; calls made inside main reach
    /// it. caller as for HostCore (null: direct calls); log, when given,
    /// keeps every callback call from main on; watcher, when given, sees
    /// each after the driver has counted and logged it. All are borrowed.
    explicit HostDriver(MainEntry entry, EntryCaller* caller = nullptr, CallLog* log = nullptr,
                        CallWatcher* watcher = nullptr);
    /// Closes the instance if it is still open.
    ~HostDriver();
    HostDriver(const HostDriver&) = delete;
    HostDriver& operator=(const HostDriver&) = delete;

    bool created() const noexcept { return core.created(); }
    /// The record main answered; null before and after.
    PluginRecord* record() const noexcept { return core.record(); }

    // --- What the host answers --------------------------------------------------
    /// HOST_GET_SAMPLE_CLOCK; process() moves it on.
    void setClock(std::uint32_t clock) noexcept { core.setClock(clock); }
    std::uint32_t clock() const noexcept { return core.clock(); }
    /// HOST_GET_PIN_COUNT; a negative count: the described pins. Buffers
    /// already made are made anew for the new count.
    void setPinCount(std::int32_t count);

    // --- Calls into the module ----------------------------------------------------
    std::int32_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::int32_t value = 0,
                          void* pointer = nullptr, float opt = 0.0f) noexcept {
        if (opcode == OPC_OPEN) return dispatchOpen(index, value, pointer, opt);
        return core.dispatch(opcode, index, value, pointer, opt);
    }
    /// Reads the description once, every text checked before it is copied
    /// (description().fault tells why reading stopped); later calls answer
    /// the same.
    const ModuleDescription& describe();
    void setSampleRate(float rate) noexcept { dispatch(OPC_SET_SAMPLE_RATE, 0, 0, nullptr, rate); }
    /// OPC_SET_BLOCK_SIZE; buffers already made grow to a larger block.
    void setBlockSize(std::int32_t size);
    /// Describes and prepares buffers for max(block size, 4096) samples first
    /// when that is not done yet, then OPC_OPEN.
    void open();
    /// describe, prepareBuffers(frames) with every output holding the
    /// sentinel, sample rate, block size, OPC_OPEN: for a host that watches
    /// which samples a block writes.
    void start(float rate, std::int32_t blockSize, std::size_t frames);
    /// OPC_ADD_EVENT with a copy: the module may not keep the host's record.
    void addEvent(const HostEvent& event) noexcept {
        HostEvent copy = event;
        dispatch(OPC_ADD_EVENT, 0, 0, &copy);
    }
    void addPinEvent(std::uint32_t time, std::int32_t pin, std::int32_t status, std::int32_t value) noexcept {
        addEvent(HostEvent{time, EV_PIN_STATUS, status, value, pin});
    }
    bool isIdle() noexcept { return dispatch(OPC_IS_IDLE) == 1; }
    /// One process call; the clock grows by sampleFrames unless negative.
    void process(std::int32_t bufferOffset, std::int32_t sampleFrames) noexcept {
        core.process(bufferOffset, sampleFrames);
    }
    /// OPC_CLOSE; the module's answer, or 0 when already closed.
    std::int32_t close() noexcept { return core.close(); }

    // --- Buffers ---------------------------------------------------------------------
    /// Gives every stream pin below max(pin count, described pins) a buffer
    /// of frames zero samples and writes the addresses into the pins'
    /// variables. Addresses answered to HOST_GET_PIN_BUFFER are not
    /// refreshed: prepare before open.
    void prepareBuffers(std::size_t frames);
    std::size_t capacity() const noexcept { return core.buffers().capacity(); }
    /// The pin's first sample (64-byte aligned), or null for a pin without one.
    float* buffer(std::int32_t pin) noexcept { return core.buffer(pin); }
    bool guardsIntact(std::int32_t pin) const noexcept { return core.buffers().guardsIntact(pin); }
    void fillSentinel(std::int32_t pin) noexcept { core.buffers().fillSentinel(pin); }
    GuardedBuffers& buffers() noexcept { return core.buffers(); }

    // --- What the module asked ------------------------------------------------------
    /// Where callback calls are logged from now on; null: nowhere.
    void logCallsTo(CallLog* log) noexcept {
        callLog = log;
        watchCore();
    }
    /// The log's calls; none without a log.
    std::span<const CallbackCall> calls() const noexcept;
    void clearCalls() noexcept {
        if (callLog) callLog->clear();
    }
    /// Callback calls by host opcode, for opcodes 0 .. 15.
    const std::array<std::size_t, 16>& callCounts() const noexcept { return core.callCounts(); }
    /// Pins whose buffer the module asked with HOST_GET_PIN_BUFFER.
    const std::array<bool, kMaxPins>& bufferAsked() const noexcept { return core.bufferAsked(); }

    /// OPC_OPEN calls in this process since the last reset, and those during
    /// which the module asked neither HOST_GET_SAMPLE_CLOCK nor
    /// HOST_GET_PIN_COUNT: a framework module whose open skips the
    /// framework's builds no pins.
    struct OpenTally {
        std::size_t opens = 0;
        std::size_t silent = 0;
    };
    static OpenTally openTally() noexcept;
    static void resetOpenTally() noexcept;

private:
    void hostCalled(const CallbackCall& call) noexcept override;
    /// OPC_OPEN, tallied.
    std::int32_t dispatchOpen(std::int32_t index, std::int32_t value, void* pointer, float opt) noexcept;
    /// The core calls the driver back only for a log or a watcher: without
    /// them a callback call costs the core's own work alone.
    void watchCore() noexcept { core.setWatcher(callLog || watcher ? this : nullptr); }

    std::int32_t blockSize = 1024;
    CallLog* callLog;
    CallWatcher* watcher;
    HostCore core; ///< last: it closes the instance while the log still stands
};

} // namespace offline
