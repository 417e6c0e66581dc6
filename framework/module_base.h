// Base class of every module: binds a C++ object to the host's PluginRecord.
//
// Writing a module: derive from ModuleBase and replace what describes and
// runs it; usually only these:
//
//   getModuleProperties  [dispatcher]       the module's name, identifier and credit
//   getPinProperties     [dispatcher][open] one pin's PinProperties: write only the
//                                           fields the pin uses
//   open                 [dispatcher]       call ModuleBase::open() before anything
//                                           that uses a pin: it reads the clock and
//                                           builds the pins, and without it no
//                                           event reaches a pin
//   onPinStatusChange    [process]          an input's status or a setting's value
//                                           changed; report the outputs' status here
//   a block routine      [process]          fills one stretch of every buffer; select
//                                           it with setProcessRoutine (constructor,
//                                           open, onPinStatusChange)
//
// ActivityRule (activity.h) covers the usual output status and sleep request;
// OutputActivity (output_activity.h) the same for outputs that settle after
// their inputs stop.
// Everything else below is advanced: the framework's default is what the host
// expects, and a module replaces it only for a reason of its own.
//
// Where each operation runs:
//   [dispatcher] inside a dispatcher call, between blocks;
//   [process]    inside the process entry, the audio path: never allocate,
//                lock, wait or throw there;
//   [open]       inside the framework's open;
//   [any]        either; [never called] by the framework or the host.
// The host never enters one instance from two threads at once, so nothing
// here locks; nothing throws or starts a thread either.
//
// The framework's C++ names live in namespace module_framework (a module's
// source file may say `using namespace module_framework;`); host_api.h's C
// names stay global, as the interface names them.
//
// The host calls the record's two C entries; private static trampolines turn
// the record back into the object and call the noexcept virtuals below, under
// the module's own floating-point state (float_environment.h); the host's is
// back on return, and during every callHost.
#pragma once

#include "event.h"
#include "event_list.h"
#include "event_pool.h"
#include "float_environment.h"
#include "host_api.h"
#include "pin.h"
#include "pin_set.h"

#include <cstdint>
#include <memory>
#include <type_traits>

namespace module_framework {

struct ModuleBaseTestAccess;

class ModuleBase {
public:
    /// A block routine: processes sampleFrames samples starting at index
    /// bufferOffset of every pin buffer. sampleFrames never has its top bit
    /// set: the framework keeps such a host count from every routine.
    using BlockRoutine = void (ModuleBase::*)(std::int32_t bufferOffset,
                                              std::uint32_t sampleFrames);

    /// Fills the record; does not call the host. callback may be null, in
    /// which case every callHost answers 0.
    explicit ModuleBase(HostCallback callback) noexcept;
    ModuleBase(const ModuleBase&) = delete;
    ModuleBase& operator=(const ModuleBase&) = delete;

    /// What main answers to the host [any]. The host's to use: the module
    /// never writes through it.
    PluginRecord* record() noexcept { return &pluginRecord; }

    // --- Virtual operations, in the order of the framework's table ----------
    // Usually replaced: onPinStatusChange, open, getModuleProperties,
    // getPinProperties. The rest are advanced.
    //
    // The order, the destructor second among them, is the framework's
    // operation table as it has always been listed. The host never sees this
    // table: it reaches an instance only through the record's two C entries
    // (host_api.h), so neither the order nor the spare slot is part of the
    // 32-bit interface, and a module is compiled against the headers of the
    // library it links. New operations go at the end.

    /// [process] Usually replaced. After every change that an EV_PIN_STATUS
    /// event applies to a pin, between two stretches; pin shows the new
    /// status and value. Default: nothing.
    virtual void onPinStatusChange(Pin& pin) noexcept;

    /// [dispatcher] After OPC_CLOSE only. Releases the pins, any events
    /// still pending and the kept nodes of handled ones; does not call the
    /// host.
    virtual ~ModuleBase();

    /// [process] Advanced. Once per host block: runs the block routine for
    /// the stretches between due events and handles each event at its time;
    /// the clock grows by exactly sampleFrames. A count with its top bit set
    /// (a host's negative count) reaches no routine and no event.
    virtual void processWithEvents(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept;

    /// [dispatcher] Advanced. Every opcode; routes it to the operations below.
    /// Runs under the module's floating-point state, except for
    /// OPC_ADD_EVENT, OPC_IS_IDLE and OPC_GET_VERSION, which the framework
    /// answers without arithmetic.
    virtual std::int32_t dispatch(std::int32_t opcode, std::int32_t index, std::int32_t value,
                                  void* pointer, float opt) noexcept;

    /// [dispatcher] Usually replaced; OPC_OPEN. The framework's open reads
    /// the host's sample clock (HOST_GET_SAMPLE_CLOCK), asks the pin count
    /// (HOST_GET_PIN_COUNT) and builds the pins. A module's open calls it
    /// before anything that uses a pin. A host that sees OPC_OPEN return
    /// without those two questions sees a module whose open skipped it.
    virtual void open() noexcept;

    /// [dispatcher] Advanced; OPC_CLOSE, just before the object is destroyed.
    /// Default: nothing.
    virtual void close() noexcept;

    /// [never called] Advanced. A spare slot of the table, for a module's
    /// own use: nothing in the framework or the host calls it. It stays so
    /// that a module that replaces it still builds. Default: nothing.
    virtual void spareHook(std::int32_t a, std::int32_t b) noexcept;

    /// [dispatcher] Advanced; OPC_SET_SAMPLE_RATE, in Hz: stored unchanged,
    /// whatever the value.
    virtual void setSampleRate(float rate) noexcept;

    /// [dispatcher] Advanced; OPC_SET_BLOCK_SIZE, in samples: stored
    /// unchanged, whatever the value.
    virtual void setBlockSize(std::int32_t size) noexcept;

    /// [any] The sample rate last set, in Hz; 44100 until then.
    virtual float getSampleRate() const noexcept;
    /// [any] The block length last set, in samples; 1024 until then.
    virtual std::int32_t getBlockSize() const noexcept;

    /// [process] Advanced. Each due event, at its time: applies a pin event
    /// to its pin, passes EV_KIND_2 to onKind2Event, runs and frees a
    /// DeferredCall; ignores any other kind.
    virtual void handleEvent(Event& event) noexcept;

    /// [dispatcher] Usually replaced; OPC_GET_MODULE_PROPERTIES, at any time.
    /// Default: false, writes nothing.
    virtual bool getModuleProperties(ModuleProperties* properties) noexcept;

    /// [dispatcher][open] Usually replaced; OPC_GET_PIN_PROPERTIES at any
    /// time, and open while it builds the pins. Writes only the fields the
    /// pin uses; false for an undeclared index, negative ones too. Default:
    /// false, writes nothing.
    virtual bool getPinProperties(std::int32_t index, PinProperties* properties) noexcept;

    /// [dispatcher] Advanced; OPC_QUERY_5, a question of the host's whose
    /// meaning it does not tell. Default: false, touches nothing.
    virtual bool query5(void* pointer) noexcept;

    /// [dispatcher] Advanced; OPC_QUERY_4, as query5.
    virtual bool query4(void* pointer) noexcept;

    /// [dispatcher] Advanced; OPC_RESYNC_CLOCK: takes the host's clock and
    /// moves late events to it.
    virtual void resyncClock() noexcept;

    /// [process] Advanced. An EV_KIND_2 (EV_MODULE_MESSAGE) event at its
    /// time, with its time, param1 and the low 16 bits of param2. Default:
    /// nothing.
    virtual void onKind2Event(std::uint32_t time, std::int32_t value1, std::int16_t value2) noexcept;

    // --- Services for modules ------------------------------------------------

    /// [any] The only way to the host. Unnamed arguments are zero.
    HostWord callHost(std::int32_t opcode, std::int32_t index = 0, std::int32_t value = 0,
                      void* pointer = nullptr, float opt = 0.0f) noexcept {
        if (!hostCallback) return 0;
        // The host runs under its own floating-point state, the module under its.
        if (floatEnvironment && floatEnvironment->changesWords())
            return callUnderHostWords(opcode, index, value, pointer, opt);
        return hostCallback(&pluginRecord, opcode, index, value, pointer, opt);
    }

    /// [any] The pin at index; its fields are read-only. For a pin the host
    /// does not hold (hasPin false: before open, past the host's pin count,
    /// a negative index) the instance's absent pin: unbound, ST_STATIC, no
    /// variable, index -1; a status sent through it reaches no host, and a
    /// change applied to it is ignored.
    Pin& pinAt(std::int32_t index) noexcept { return hasPin(index) ? pins[index] : absentPin; }

    /// [any] Whether the host holds pin index, so that open built it.
    bool hasPin(std::int32_t index) const noexcept {
        return static_cast<std::uint32_t>(index) < static_cast<std::uint32_t>(pinCount);
    }

    /// [any] The pins open built; 0 before open, when the array could not be
    /// had, or when the module's open skipped the framework's.
    std::int32_t builtPinCount() const noexcept { return pinCount; }

    /// [any] The position of the next sample to process, on the host's
    /// HOST_GET_SAMPLE_CLOCK scale; during a block routine, its first sample.
    std::uint32_t getSampleClock() const noexcept { return sampleClock; }

    /// [process] During a block routine: the samples from its first one to
    /// the end of the host's block, which the input buffers hold, so that a
    /// routine can read ahead of its stretch; 0 outside processWithEvents.
    std::uint32_t samplesToBlockEnd() const noexcept { return blockSamplesLeft; }

    /// [any] Whether any event is pending, however far ahead.
    bool hasPendingEvents() const noexcept { return !pendingEvents.empty(); }

    /// [dispatcher][process] Queues event after every pending event due no
    /// later (so equal times keep their arrival order); the list owns it from
    /// now on. Immediate for an event not earlier than the last pending one.
    /// Null is ignored.
    void insertEvent(std::unique_ptr<Event> event) noexcept;

protected:
    /// [constructor] For a module whose block routines often compute
    /// nothing (they hold values): from now on they start under the host's
    /// floating-point state, and each calls enterFloatEnvironment before its
    /// first floating-point arithmetic. Saves reading the host's words on
    /// every block.
    void deferFloatEnvironment() noexcept { floatEnvironmentOnDemand = true; }
    /// [process] The module's floating-point state for the rest of this
    /// entry (see deferFloatEnvironment); nothing when it holds already.
    void enterFloatEnvironment() noexcept;

    /// [any] Selects the block routine that processWithEvents calls from the
    /// next stretch on.
    template <class Module>
    void setProcessRoutine(void (Module::*routine)(std::int32_t, std::uint32_t)) noexcept {
        static_assert(std::is_base_of_v<ModuleBase, Module>, "a routine of the module's own class");
        processRoutine = static_cast<BlockRoutine>(routine);
    }

private:
    friend struct ModuleBaseTestAccess; // the framework's own tests look inside
    // The activity helpers walk pins below builtPinCount() at every status
    // change: they take builtPin, without pinAt's check.
    friend class ActivityRule;
    friend class OutputActivity;

    /// index in 0 .. builtPinCount() - 1.
    Pin& builtPin(std::int32_t index) noexcept { return pins[index]; }
    /// Pin::sendOutputStatus of each built pin of outputs, in index order,
    /// in one pass: the reports of one status change.
    void sendOutputStatuses(const PinSet& outputs, std::uint32_t clock, std::int32_t status) noexcept;

    static std::int32_t MODULE_CDECL dispatcherEntry(PluginRecord* record, std::int32_t opcode,
                                                     std::int32_t index, std::int32_t value,
                                                     void* pointer, float opt) noexcept;
    static void MODULE_CDECL processEntry(PluginRecord* record, std::int32_t bufferOffset,
                                          std::int32_t sampleFrames) noexcept;
    static ModuleBase* fromRecord(PluginRecord* record) noexcept {
        return static_cast<ModuleBase*>(record->object);
    }

    void idleRoutine(std::int32_t, std::uint32_t) noexcept {}

    void addEvent(const HostEvent& hostEvent) noexcept;
    /// callHost when the host's words must be back for the call; out of
    /// line, so that the common call stays short.
    __attribute__((noinline)) HostWord callUnderHostWords(std::int32_t opcode, std::int32_t index, std::int32_t value,
                                                          void* pointer, float opt) noexcept;

    HostCallback hostCallback;
    PluginRecord pluginRecord;
    float sampleRate = 44100.0f;      ///< Hz
    std::int32_t blockSize = 1024;    ///< samples
    std::unique_ptr<Pin[]> pins;      ///< built by open
    std::int32_t pinCount = 0;        ///< length of pins
    /// Pins 0 .. boundPinCount - 1 are bound; those past the declared ones
    /// (without PF_AUTO_DUPLICATE) are not.
    std::int32_t boundPinCount = 0;
    Pin absentPin;                    ///< what pinAt answers for a pin not built; never bound
    std::uint32_t sampleClock = 0;    ///< position of the next sample to process
    std::uint32_t blockSamplesLeft = 0; ///< from the running stretch to the block's end
    BlockRoutine processRoutine = &ModuleBase::idleRoutine;
    /// Handled nodes for the next OPC_ADD_EVENT; freed with the object.
    EventPool eventPool;
    EventList pendingEvents;          ///< ordered by distance from sampleClock
    /// The entry running now: the host's floating-point words, which
    /// callHost puts back for the call. Null outside an entry.
    FloatEnvironment* floatEnvironment = nullptr;
    bool floatEnvironmentOnDemand = false;
};

} // namespace module_framework
