// Base class of every module: binds a C++ object to the host's PluginRecord.
//
// The host calls the record's two C entries; private static trampolines turn
// the record back into the object and call the noexcept virtuals below. A
// module derives from ModuleBase and replaces only what it needs. Nothing
// here throws, locks or starts a thread; the host never enters one instance
// from two threads at once.
#pragma once

#include "event.h"
#include "host_api.h"
#include "pin.h"

#include <cstdint>
#include <memory>

class ModuleBase {
public:
    /// A block routine: processes sampleFrames samples starting at index
    /// bufferOffset of every pin buffer.
    using BlockRoutine = void (ModuleBase::*)(std::int32_t bufferOffset,
                                              std::uint32_t sampleFrames);

    /// Fills the record; does not call the host. callback may be null, in
    /// which case every callHost answers 0.
    explicit ModuleBase(HostCallback callback) noexcept;
    ModuleBase(const ModuleBase&) = delete;
    ModuleBase& operator=(const ModuleBase&) = delete;

    /// What main answers to the host.
    PluginRecord* record() noexcept { return &pluginRecord; }

    // --- Virtual operations, in the order of the framework's table ----------

    /// After every change that an EV_PIN_STATUS event applies to a pin, from
    /// processWithEvents between two stretches. Default: nothing.
    virtual void onPinStatusChange(Pin& pin) noexcept;

    /// From dispatcherEntry after OPC_CLOSE only. Releases the pins and any
    /// events still pending; does not call the host.
    virtual ~ModuleBase();

    /// From processEntry, once per host block. Runs processRoutine for the
    /// stretches between due events and handles each event at its time;
    /// sampleClock grows by exactly sampleFrames.
    virtual void processWithEvents(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept;

    /// From dispatcherEntry for every opcode; routes it to the operations below.
    virtual std::int32_t dispatch(std::int32_t opcode, std::int32_t index, std::int32_t value,
                                  void* pointer, float opt) noexcept;

    /// OPC_OPEN. Reads the host's sample clock and builds the pins. A module
    /// that replaces it calls it.
    virtual void open() noexcept;

    /// OPC_CLOSE, just before the object is destroyed. Default: nothing.
    virtual void close() noexcept;

    /// Never called by the framework.
    virtual void spareHook(std::int32_t a, std::int32_t b) noexcept;

    /// OPC_SET_SAMPLE_RATE: stored unchanged, whatever the value.
    virtual void setSampleRate(float rate) noexcept;

    /// OPC_SET_BLOCK_SIZE: stored unchanged, whatever the value.
    virtual void setBlockSize(std::int32_t size) noexcept;

    virtual float getSampleRate() const noexcept;
    virtual std::int32_t getBlockSize() const noexcept;

    /// From processWithEvents for each due event, at its time.
    virtual void handleEvent(Event& event) noexcept;

    /// OPC_GET_MODULE_PROPERTIES, at any time. Default: false, writes nothing.
    virtual bool getModuleProperties(ModuleProperties* properties) noexcept;

    /// OPC_GET_PIN_PROPERTIES, at any time, and open while it builds the pins.
    /// Writes only the fields the pin uses; false for an undeclared index.
    /// Default: false, writes nothing.
    virtual bool getPinProperties(std::int32_t index, PinProperties* properties) noexcept;

    /// OPC_QUERY_5. Default: false, touches nothing.
    virtual bool query5(void* pointer) noexcept;

    /// OPC_QUERY_4. Default: false, touches nothing.
    virtual bool query4(void* pointer) noexcept;

    /// OPC_RESYNC_CLOCK: takes the host's clock and moves late events to it.
    virtual void resyncClock() noexcept;

    /// For an EV_KIND_2 event, at its time. Default: nothing.
    virtual void onKind2Event(std::uint32_t time, std::int32_t value1, std::int16_t value2) noexcept;

    // --- Services for modules ------------------------------------------------

    /// The only way to the host. Unnamed arguments are zero.
    HostWord callHost(std::int32_t opcode, std::int32_t index = 0, std::int32_t value = 0,
                      void* pointer = nullptr, float opt = 0.0f) noexcept;

    /// The pin at index, unchecked: index must lie in 0 .. pinCount - 1.
    Pin& pinAt(std::int32_t index) noexcept { return pins[index]; }

    /// The pins open built; 0 before open or when the array could not be had.
    std::int32_t builtPinCount() const noexcept { return pinCount; }

    /// Links a new node into pendingEvents, after every event due no later
    /// (so equal times keep their arrival order). Takes ownership.
    void insertEvent(Event* event) noexcept;

    std::uint32_t getSampleClock() const noexcept { return sampleClock; }
    bool hasPendingEvents() const noexcept { return pendingEvents != nullptr; }

protected:
    /// Selects the block routine that processWithEvents calls from now on.
    template <class Module>
    void setProcessRoutine(void (Module::*routine)(std::int32_t, std::uint32_t)) noexcept {
        processRoutine = static_cast<BlockRoutine>(routine);
    }

    HostCallback hostCallback;
    PluginRecord pluginRecord;
    float sampleRate = 44100.0f;      ///< Hz
    std::int32_t blockSize = 1024;    ///< samples
    std::unique_ptr<Pin[]> pins;      ///< built by open; owned here
    std::int32_t pinCount = 0;        ///< length of pins
    std::uint32_t sampleClock = 0;    ///< position of the next sample to process
    BlockRoutine processRoutine = &ModuleBase::idleRoutine;
    Event* pendingEvents = nullptr;   ///< owned; ordered by time from the clock

private:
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
    void releasePendingEvents() noexcept;
};
