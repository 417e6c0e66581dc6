// The host's side of one module instance, under every program that drives a
// module: the offline host, the validator, the benchmark, the fuzz target
// and the tests' fixture host.
//
// It calls main, the dispatcher and the process entry, finds itself from the
// record the callback receives, answers and counts the callback's calls, and
// keeps the instance's guarded sample buffers. It knows no module's pins or
// formulas.
//
// Heap: only describe() and prepareBuffers() allocate (set-up). create,
// dispatch, process, close and the callback never do, so a host whose
// watcher allocates nothing either makes no heap call inside process calls.
#pragma once

#include "framework/host_api.h"
#include "guarded_buffers.h"
#include "instance_table.h"
#include "module_description.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace offline {

/// One call of the host callback as the module made it, with the core's
/// answer and the host's sample clock when it came.
struct CallbackCall {
    std::int32_t opcode;
    std::int32_t index;
    std::int32_t value;
    std::uintptr_t pointer;
    float opt;
    HostWord answer;
    std::uint32_t hostClock; ///< samples, as HOST_GET_SAMPLE_CLOCK answered then
};

/// Sees every callback call after the core has answered it and before the
/// answer goes back to the module. It runs inside the module's calls,
/// process included, on the thread that made them: whether it may allocate
/// there is the watcher's own business (the validator's must not).
class CallWatcher {
public:
    virtual void hostCalled(const CallbackCall& call) noexcept = 0;

protected:
    ~CallWatcher() = default;
};

/// How the core enters the module. Without one it calls the entries
/// directly; the validator passes one that checks the calling convention
/// and the floating-point state around every call (32-bit Windows).
class EntryCaller {
public:
    virtual PluginRecord* callMain(MainEntry entry, HostCallback callback) noexcept = 0;
    virtual std::int32_t callDispatcher(PluginRecord* record, std::int32_t opcode, std::int32_t index,
                                        std::int32_t value, void* pointer, float opt) noexcept = 0;
    virtual void callProcess(PluginRecord* record, std::int32_t bufferOffset,
                             std::int32_t sampleFrames) noexcept = 0;

protected:
    ~EntryCaller() = default;
};

/// The host of one instance. Like the instance it serves, a core is used
/// from one thread at a time; separate cores share only the instance table,
/// which any thread may use.
class HostCore {
public:
    /// Pins whose HOST_GET_PIN_BUFFER calls are kept in bufferAsked().
    static constexpr std::int32_t kAskedPins = 1024;

    /// watcher and caller are borrowed and must outlive the core; null
    /// means no watcher and direct calls.
    explicit HostCore(CallWatcher* watcher = nullptr, EntryCaller* caller = nullptr) noexcept;
    /// Closes the instance if it is still open.
    ~HostCore();
    HostCore(const HostCore&) = delete;
    HostCore& operator=(const HostCore&) = delete;

    // --- Creation ------------------------------------------------------------
    /// Calls entry (the library's main) with the core's callback; calls the
    /// module makes inside main reach this core. Answers created(): false
    /// when main answered null, or when the table of instances is full (the
    /// instance is then closed at once). Once per core.
    bool create(MainEntry entry) noexcept;
    /// The same for a module built into the program: make(callback) builds
    /// it and answers its record. Called directly, never through the caller.
    template <class Make>
    bool createWith(Make&& make) {
        if (instance) return false;
        PluginRecord* made = nullptr;
        {
            CreationHandOff handOff(this);
            made = make(&HostCore::callback);
        }
        return adopt(made);
    }
    bool created() const noexcept { return instance != nullptr; }
    /// The instance's record; null before create and after close.
    PluginRecord* record() const noexcept { return instance; }
    /// Callback calls, in this process so far, whose record no core drives
    /// (answered 0, seen by no watcher).
    static std::size_t strayCalls() noexcept;

    // --- What the callback answers (any time, also between calls) -------------
    /// HOST_GET_SAMPLE_CLOCK: unsigned 32-bit samples. process() advances it
    /// by sampleFrames, modulo 2^32, unless the count is negative.
    void setClock(std::uint32_t clock) noexcept { hostClock = clock; }
    std::uint32_t clock() const noexcept { return hostClock; }
    /// HOST_GET_PIN_COUNT, any value; until set, the number of pins
    /// describe() found.
    void setPinCount(std::int32_t count) noexcept { pinCountAnswer = count; }
    void resetPinCount() noexcept { pinCountAnswer.reset(); }
    std::int32_t pinCount() const noexcept;
    /// What an opcode whose answer the module ignores (HOST_SET_PIN_STATUS,
    /// HOST_FORWARD_VALUE, HOST_SLEEP, HOST_QUERY_BUFFER, unknown ones
    /// below 16) answers; 0 unless set. HOST_GET_PIN_BUFFER answers
    /// buffer(index), null for a pin without a buffer.
    void setFixedAnswer(std::int32_t opcode, HostWord answer) noexcept;

    // --- What the module asked ---------------------------------------------------
    /// Callback calls this core answered, by host opcode, for opcodes 0 .. 15.
    const std::array<std::size_t, 16>& callCounts() const noexcept { return counts; }
    /// Pins below kAskedPins whose buffer the module asked with HOST_GET_PIN_BUFFER.
    const std::array<bool, kAskedPins>& bufferAsked() const noexcept { return asked; }
    /// Where calls go after they are counted; null: nowhere. Borrowed. A
    /// core without one answers at the least cost.
    void setWatcher(CallWatcher* to) noexcept { watcher = to; }

    // --- Calls into the module: no heap, safe for a real-time host ------------
    /// One dispatcher call; 0 without an instance. OPC_CLOSE closes.
    std::int32_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::int32_t value = 0,
                          void* pointer = nullptr, float opt = 0.0f) noexcept {
        if (!instance) return 0;
        if (opcode == OPC_CLOSE) return closeInstance(index, value, pointer, opt);
        return callDispatcher(instance, opcode, index, value, pointer, opt);
    }
    /// One process call for samples bufferOffset .. bufferOffset +
    /// sampleFrames - 1 of every buffer; then the clock moves on by
    /// sampleFrames unless that is negative. Nothing without an instance.
    void process(std::int32_t bufferOffset, std::int32_t sampleFrames) noexcept;
    /// OPC_CLOSE; the record is gone afterwards. Answers the dispatcher's
    /// answer (1), or 0 when there is no instance.
    std::int32_t close() noexcept;

    // --- Set-up: these allocate -----------------------------------------------
    /// Reads the module's properties and its pins 0, 1, ... (at most
    /// maxPins) once through describeModule, every text checked; later
    /// calls answer the same.
    const ModuleDescription& describe(std::int32_t maxPins);
    const ModuleDescription& description() const noexcept { return module; }
    bool described() const noexcept { return describedOnce; }
    /// Gives a buffer of frames samples to every stream pin below
    /// max(pinSlots, described pins) (copies of a last pin with
    /// PF_AUTO_DUPLICATE count as its datatype), and writes each buffer's
    /// address into the variable of a described pin that names one.
    /// Addresses a module asked with HOST_GET_PIN_BUFFER are not refreshed:
    /// prepare before OPC_OPEN.
    void prepareBuffers(std::size_t frames, std::int32_t pinSlots);
    /// Buffers for exactly these pins, with no pin variable written: for a
    /// host that knows its module's pins without asking.
    void prepareBuffers(std::size_t frames, std::span<const std::int32_t> pins) {
        sampleBuffers.allocate(frames, pins);
    }

    // --- Buffers ---------------------------------------------------------------
    /// The pin's first sample (guard zones lie before and after capacity()
    /// samples); null for a pin without a buffer. Owned by the core.
    float* buffer(std::int32_t pin) noexcept { return sampleBuffers.samples(pin); }
    GuardedBuffers& buffers() noexcept { return sampleBuffers; }
    const GuardedBuffers& buffers() const noexcept { return sampleBuffers; }

private:
    static HostWord MODULE_CDECL callback(PluginRecord* record, std::int32_t opcode, std::int32_t index,
                                          std::int32_t value, void* pointer, float opt);
    HostWord answer(std::int32_t opcode, std::int32_t index) noexcept;
    [[gnu::noinline]] static HostWord callbackInFull(PluginRecord* record, std::int32_t opcode, std::int32_t index,
                                                     std::int32_t value, void* pointer, float opt) noexcept;
    bool adopt(PluginRecord* made) noexcept;
    std::int32_t callDispatcher(PluginRecord* target, std::int32_t opcode, std::int32_t index,
                                std::int32_t value, void* pointer, float opt) noexcept {
        if (caller) return caller->callDispatcher(target, opcode, index, value, pointer, opt);
        return target->dispatcher(target, opcode, index, value, pointer, opt);
    }
    std::int32_t closeInstance(std::int32_t index, std::int32_t value, void* pointer, float opt) noexcept;

    CallWatcher* watcher;
    EntryCaller* caller;
    PluginRecord* instance = nullptr;
    std::uint32_t hostClock = 0;
    std::optional<std::int32_t> pinCountAnswer;
    std::array<HostWord, 16> fixedAnswers{};
    std::array<std::size_t, 16> counts{};
    std::array<bool, kAskedPins> asked{};
    bool describedOnce = false;
    ModuleDescription module;
    GuardedBuffers sampleBuffers;
};

} // namespace offline
