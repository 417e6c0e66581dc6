// The validator's host for one module instance: the host core with a
// watcher that only counts, so that nothing on the host's side allocates
// while the module runs (the real-time check counts heap calls inside
// process calls). It fills inputs and outputs itself, and on 32-bit Windows
// makes every call into the module through the ABI thunk.
#pragma once

#include "abi_call.h"
#include "framework/host_api.h"
#include "host/host_core.h"
#include "host/module_description.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace validator {

using PinDesc = offline::PinInfo;

/// The module's description, with its stream pins by direction.
struct Description : offline::ModuleDescription {
    std::vector<std::int32_t> inputs;  ///< stream pins with DIR_IN
    std::vector<std::int32_t> outputs; ///< stream pins with DIR_OUT
};

/// First ABI faults seen since the last reset, across all instances, by
/// kind: stack pointer, callee-saved registers, floating-point control.
struct AbiFault {
    bool seen = false;
    std::string where;
    AbiSnapshot snapshot{};
};
struct AbiFaults {
    std::size_t calls = 0;
    AbiFault stack, registers, control;
};
AbiFaults& abiFaults();

/// OPC_OPEN calls, across all instances since the last reset, and those
/// that asked the host neither HOST_GET_SAMPLE_CLOCK nor HOST_GET_PIN_COUNT:
/// the sign of a framework module whose open skips ModuleBase::open().
struct OpenQuestions {
    std::size_t opens = 0;
    std::size_t silent = 0;
};
OpenQuestions& openQuestions();

/// One call of the host callback, a pointer argument only as null or not:
/// addresses differ from run to run and build to build.
struct HostCall {
    std::int32_t opcode;
    std::int32_t index;
    std::int32_t value;
    bool pointer;
    std::uintptr_t pointerValue; ///< the pointer as a number (HOST_SET_PIN_STATUS's position)
    float opt;
};

/// Callback calls in the order they come. A fixed area, so that watching
/// allocates nothing inside process calls; calls past its end are counted.
struct CallLog {
    static constexpr std::size_t kCapacity = 8192;
    std::array<HostCall, kCapacity> calls{};
    std::size_t count = 0;
    std::size_t dropped = 0;
    void clear() noexcept { count = dropped = 0; }
};

class Harness : private offline::CallWatcher {
public:
    static constexpr std::size_t kGuard = offline::GuardedBuffers::kGuardSamples;
    static constexpr std::uint32_t kGuardBits = offline::GuardedBuffers::kGuardBits;
    static constexpr std::uint32_t kSentinelBits = offline::GuardedBuffers::kSentinelBits;
    static constexpr std::int32_t kMaxPins = 256;

    explicit Harness(MainEntry entry);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    bool created() const noexcept { return core.created(); }
    PluginRecord* pluginRecord() const noexcept { return core.record(); }

    std::int32_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::int32_t value = 0,
                          void* pointer = nullptr, float opt = 0.0f) noexcept;
    /// One process call; the host clock grows by sampleFrames when it is not
    /// negative as a signed number.
    void process(std::int32_t bufferOffset, std::int32_t sampleFrames) noexcept;
    /// OPC_CLOSE; the record is gone afterwards.
    void close() noexcept;

    /// Asks for the description once; later calls answer the same.
    const Description& describe();
    /// Gives every stream pin a buffer of capacity samples (outputs hold the
    /// sentinel, inputs zero) and writes the addresses into pin variables.
    /// Call before open: addresses answered to HOST_GET_PIN_BUFFER stay.
    void prepare(std::size_t capacity);
    /// describe, prepare(capacity), sample rate, block size, open.
    void start(float rate, std::int32_t blockSize, std::size_t capacity);

    std::size_t capacity() const noexcept { return core.buffers().capacity(); }
    float* buffer(std::int32_t pin) noexcept { return core.buffer(pin); }
    bool guardsIntact(std::int32_t pin) const noexcept { return core.buffers().guardsIntact(pin); }
    void fillSentinel(std::int32_t pin) noexcept { core.buffers().fillSentinel(pin); }
    offline::GuardedBuffers& buffers() noexcept { return core.buffers(); }

    void setClock(std::uint32_t clock) noexcept { core.setClock(clock); }
    std::uint32_t clock() const noexcept { return core.clock(); }
    /// HOST_GET_PIN_COUNT; a negative count: the described pins.
    void setPinCount(std::int32_t count) noexcept {
        if (count >= 0) core.setPinCount(count);
        else core.resetPinCount();
    }

    /// Callback calls by host opcode (0..15); others in unknownCalls.
    std::array<std::size_t, 16> callCounts{};
    /// Pins whose buffer the module asked with HOST_GET_PIN_BUFFER.
    std::array<bool, kMaxPins> bufferAsked{};
    std::size_t unknownCalls = 0;
    /// When set, every callback call is logged there.
    CallLog* callLog = nullptr;

private:
    void hostCalled(const offline::CallbackCall& call) noexcept override;

    Description description;
    offline::HostCore core; ///< last: closed first
};

} // namespace validator
