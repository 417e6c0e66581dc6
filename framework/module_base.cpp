#include "module_base.h"

#include "float_environment.h"

#include <cstring>
#include <new>

namespace module_framework {

ModuleBase::ModuleBase(HostCallback callback) noexcept : hostCallback(callback) {
    std::memset(&pluginRecord, 0, sizeof pluginRecord);
    pluginRecord.magic = PLUGIN_MAGIC;
    pluginRecord.dispatcher = &ModuleBase::dispatcherEntry;
    pluginRecord.object = this;
    pluginRecord.one = 1;
    pluginRecord.process = &ModuleBase::processEntry;
}

ModuleBase::~ModuleBase() = default;

std::int32_t MODULE_CDECL ModuleBase::dispatcherEntry(PluginRecord* record, std::int32_t opcode,
                                                      std::int32_t index, std::int32_t value,
                                                      void* pointer, float opt) noexcept {
    ModuleBase* module = fromRecord(record);
    // The framework answers these itself, without arithmetic or host calls.
    if (opcode == OPC_ADD_EVENT || opcode == OPC_IS_IDLE || opcode == OPC_GET_VERSION)
        return module->dispatch(opcode, index, value, pointer, opt);
    FloatEnvironment environment(true);
    FloatEnvironment* const outer = module->floatEnvironment; // a host may call in from its callback
    module->floatEnvironment = &environment;
    if (opcode != OPC_CLOSE) {
        const std::int32_t answer = module->dispatch(opcode, index, value, pointer, opt);
        module->floatEnvironment = outer;
        return answer;
    }
    module->dispatch(opcode, index, value, pointer, opt);
    delete module;
    return 1;
}

void MODULE_CDECL ModuleBase::processEntry(PluginRecord* record, std::int32_t bufferOffset,
                                           std::int32_t sampleFrames) noexcept {
    ModuleBase* module = fromRecord(record);
    FloatEnvironment environment(!module->floatEnvironmentOnDemand);
    FloatEnvironment* const outer = module->floatEnvironment;
    module->floatEnvironment = &environment;
    // The count is a 32-bit number of samples; processWithEvents keeps one
    // with its top bit set from the routines.
    module->processWithEvents(bufferOffset, static_cast<std::uint32_t>(sampleFrames));
    module->floatEnvironment = outer;
}

std::int32_t ModuleBase::dispatch(std::int32_t opcode, std::int32_t index, std::int32_t value,
                                  void* pointer, float opt) noexcept {
    switch (static_cast<std::uint32_t>(opcode)) {
    case OPC_OPEN: open(); return 0;
    case OPC_CLOSE: close(); return 0;
    case OPC_SET_SAMPLE_RATE: setSampleRate(opt); return 0;
    case OPC_SET_BLOCK_SIZE: setBlockSize(value); return 0;
    case OPC_QUERY_4: return query4(pointer) ? 1 : 0;
    case OPC_QUERY_5: return query5(pointer) ? 1 : 0;
    // A null record would be written through; a host that sends one gets 0.
    case OPC_GET_PIN_PROPERTIES:
        return pointer && getPinProperties(index, static_cast<PinProperties*>(pointer)) ? 1 : 0;
    case OPC_ADD_EVENT:
        if (pointer) addEvent(*static_cast<const HostEvent*>(pointer));
        return 0;
    case OPC_RESYNC_CLOCK: resyncClock(); return 0;
    case OPC_GET_MODULE_PROPERTIES:
        return pointer && getModuleProperties(static_cast<ModuleProperties*>(pointer)) ? 1 : 0;
    case OPC_IS_IDLE: return pendingEvents.empty() ? 1 : 0;
    case OPC_GET_VERSION: return FRAMEWORK_VERSION;
    default: return 0;
    }
}

HostWord ModuleBase::callUnderHostWords(std::int32_t opcode, std::int32_t index, std::int32_t value, void* pointer,
                                        float opt) noexcept {
    floatEnvironment->toHost();
    const HostWord answer = hostCallback(&pluginRecord, opcode, index, value, pointer, opt);
    floatEnvironment->toModule();
    return answer;
}

void ModuleBase::sendOutputStatuses(const PinSet& outputs, std::uint32_t clock, std::int32_t status) noexcept {
    void* const position = reinterpret_cast<void*>(static_cast<std::uintptr_t>(clock));
    // A pin open left unbound reaches no host, as through sendOutputStatus;
    // the bound ones are a prefix, so no pin object is read.
    outputs.forEachBelow(boundPinCount,
                         [&](std::int32_t pin) { callHost(HOST_SET_PIN_STATUS, pin, status, position); });
}

void ModuleBase::enterFloatEnvironment() noexcept {
    if (floatEnvironment) floatEnvironment->enter();
}

void ModuleBase::open() noexcept {
    sampleClock = static_cast<std::uint32_t>(callHost(HOST_GET_SAMPLE_CLOCK));
    pendingEvents.restoreOrder(sampleClock); // events queued before, measured from the new clock
    const auto hostPins = static_cast<std::int32_t>(callHost(HOST_GET_PIN_COUNT));

    // A second open replaces the first array; an array that cannot be had
    // leaves the module without pins, still working.
    pins.reset();
    pinCount = 0;
    boundPinCount = 0;
    if (hostPins > 0) {
        pins.reset(new (std::nothrow) Pin[static_cast<std::size_t>(hostPins)]);
        if (pins) pinCount = hostPins;
    }

    // The question for j comes before the comparison with the pin count, as
    // hosts have always seen it: a module declaring enough pins is asked once
    // more, for index pinCount, and that answer is not used.
    PinProperties properties;
    std::int32_t declared = 0;
    for (;; ++declared) {
        properties = PinProperties{};
        if (!getPinProperties(declared, &properties)) break;
        if (declared >= pinCount) break;
        pins[declared].init(this, declared, properties.datatype, properties.variable);
    }
    boundPinCount = declared < pinCount ? declared : pinCount;
    if (declared < 1) return;
    properties = PinProperties{};
    getPinProperties(declared - 1, &properties);
    if (!(properties.flags & PF_AUTO_DUPLICATE)) return;
    for (std::int32_t k = declared; k < pinCount; ++k)
        pins[k].init(this, k, properties.datatype, nullptr);
    boundPinCount = pinCount;
}

void ModuleBase::onPinStatusChange(Pin&) noexcept {}
void ModuleBase::close() noexcept {}
void ModuleBase::spareHook(std::int32_t, std::int32_t) noexcept {}
void ModuleBase::setSampleRate(float rate) noexcept { sampleRate = rate; }
void ModuleBase::setBlockSize(std::int32_t size) noexcept { blockSize = size; }
float ModuleBase::getSampleRate() const noexcept { return sampleRate; }
std::int32_t ModuleBase::getBlockSize() const noexcept { return blockSize; }
bool ModuleBase::getModuleProperties(ModuleProperties*) noexcept { return false; }
bool ModuleBase::getPinProperties(std::int32_t, PinProperties*) noexcept { return false; }
bool ModuleBase::query5(void*) noexcept { return false; }
bool ModuleBase::query4(void*) noexcept { return false; }
void ModuleBase::onKind2Event(std::uint32_t, std::int32_t, std::int16_t) noexcept {}


// --- Timed events and the splitting of blocks at their times -----------------
//
// Times, the clock and counts are unsigned 32-bit and wrap after 2^32 - 1
// samples (hours, not days, at audio rates). Every comparison of an event
// time with the clock therefore uses the distance between them as a signed
// 32-bit number (eventDistance): an event up to 2^31 - 1 samples ahead is in
// the future, one up to 2^31 behind is late, across the wrap as anywhere else.

void ModuleBase::addEvent(const HostEvent& hostEvent) noexcept {
    // Without a node the event is dropped; the host is told nothing either way.
    insertEvent(eventPool.take(hostEvent));
}

void ModuleBase::insertEvent(std::unique_ptr<Event> event) noexcept {
    pendingEvents.insert(std::move(event), sampleClock);
}

void ModuleBase::resyncClock() noexcept {
    sampleClock = static_cast<std::uint32_t>(callHost(HOST_GET_SAMPLE_CLOCK));
    pendingEvents.moveLateTo(sampleClock);
    // A jump of more than 2^31 turns some future events late and some late
    // ones future; measured from the new clock, the list may need sorting.
    pendingEvents.restoreOrder(sampleClock);
}

void ModuleBase::processWithEvents(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept {
    const std::uint32_t end = sampleClock + sampleFrames;
    // A count with its top bit set is a host's negative count: nothing to
    // process, so no routine sees it (split at an event, its rest would
    // become a real stretch of two billion samples). The clock still moves.
    if (sampleFrames & 0x80000000u) {
        sampleClock = end;
        pendingEvents.restoreOrder(sampleClock);
        return;
    }
    std::uint32_t remaining = sampleFrames;
    while (Event* event = pendingEvents.front()) {
        const std::int32_t due = eventDistance(event->time, sampleClock);
        std::uint32_t frames = 0; // due now or late
        if (due > 0) frames = static_cast<std::uint32_t>(due) < remaining ? static_cast<std::uint32_t>(due) : remaining;
        if (frames > 0) {
            blockSamplesLeft = remaining;
            (this->*processRoutine)(bufferOffset, frames);
            remaining -= frames;
            sampleClock += frames;
            if (remaining == 0) { // due at or after the block's end: stays pending
                blockSamplesLeft = 0;
                return;
            }
            bufferOffset += static_cast<std::int32_t>(frames);
        }
        std::unique_ptr<Event> handled = pendingEvents.popFront();
        handleEvent(*handled);
        eventPool.give(std::move(handled));
    }
    blockSamplesLeft = remaining;
    (this->*processRoutine)(bufferOffset, remaining);
    blockSamplesLeft = 0;
    const bool jumped = sampleClock != end - remaining; // a handler resynced or reopened
    sampleClock = end;
    if (jumped) pendingEvents.restoreOrder(sampleClock);
}

void ModuleBase::handleEvent(Event& event) noexcept {
    switch (event.kind) {
    case EV_PIN_STATUS: {
        // An index outside the built pins is ignored; so is a pin open left
        // unbound, by setPinStatus itself.
        const std::intptr_t index = event.param3;
        if (index < 0 || index >= pinCount) return;
        builtPin(static_cast<std::int32_t>(index)).setPinStatus(event.param1, event.param2);
        return;
    }
    case EV_KIND_2:
        onKind2Event(event.time, event.param1, static_cast<std::int16_t>(event.param2 & 0xFFFF));
        return;
    case EV_DEFERRED_CALL: {
        // Freed when the run returns; the event no longer refers to it.
        const std::unique_ptr<DeferredCall> call = event.takeDeferredCall();
        if (call) (call->target->*call->routine)();
        return;
    }
    default: return;
    }
}

} // namespace module_framework
