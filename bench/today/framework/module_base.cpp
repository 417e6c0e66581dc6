#include "module_base.h"

#include "float_environment.h"

#include <cstring>
#include <new>

namespace {

// Out of line, so that the common call, with nothing to switch, stays short.
__attribute__((noinline)) HostWord callUnderHostWords(FloatEnvironment& environment, HostCallback callback,
                                                      PluginRecord* record, std::int32_t opcode, std::int32_t index,
                                                      std::int32_t value, void* pointer, float opt) noexcept {
    environment.toHost();
    const HostWord answer = callback(record, opcode, index, value, pointer, opt);
    environment.toModule();
    return answer;
}

} // namespace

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

HostWord ModuleBase::callHost(std::int32_t opcode, std::int32_t index, std::int32_t value,
                              void* pointer, float opt) noexcept {
    if (!hostCallback) return 0;
    // The host runs under its own floating-point state, the module under its.
    if (floatEnvironment && floatEnvironment->changesWords())
        return callUnderHostWords(*floatEnvironment, hostCallback, &pluginRecord, opcode, index, value, pointer, opt);
    return hostCallback(&pluginRecord, opcode, index, value, pointer, opt);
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
    if (declared < 1) return;
    properties = PinProperties{};
    getPinProperties(declared - 1, &properties);
    if (!(properties.flags & PF_AUTO_DUPLICATE)) return;
    for (std::int32_t k = declared; k < pinCount; ++k)
        pins[k].init(this, k, properties.datatype, nullptr);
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
