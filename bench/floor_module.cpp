// A floor as a module library, so that module-host bench times it beside the
// module in the same rounds by the same loop. Built once per floor, chosen by
// BENCH_FLOOR (0 F0, 1 F0r, 2 F1 .. 5 F4, 6 F5).
//
// It has the module's pin shape (two stream inputs, five stream outputs, two
// lists) and the least event work the interface asks of any module: each
// OPC_ADD_EVENT a node from the heap linked at the list's end; in the process
// call each due node unlinked and freed, and for a status event one
// HOST_SET_PIN_STATUS for each of the five outputs. The block is never cut
// at an event. F5 does that alone, with no output written: its events case
// minus its static case is the floor of one event.
#include "floors.h"

#include "framework/host_api.h"
#include "framework/module_entry.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#ifndef BENCH_FLOOR
#error "BENCH_FLOOR names the floor"
#endif

namespace {

enum Floor { kF0, kF0r, kF1, kF2, kF3, kF4, kF5 };
constexpr Floor kFloor = static_cast<Floor>(BENCH_FLOOR);
constexpr const char* kNames[] = {"floor F0", "floor F0r", "floor F1", "floor F2", "floor F3", "floor F4", "floor F5"};

struct Node {
    HostEvent event;
    Node* next;
};

struct FloorModule {
    PluginRecord record;
    HostCallback host;
    float rate = 44100.0f;
    std::uint32_t clock = 0;
    Node* head = nullptr;
    Node* tail = nullptr;
    // Written by the host: the buffers of pins 0 .. 6.
    float* in[2] = {};
    float* out[bench::kOutputs] = {};
    std::int16_t lists[2] = {0, 1};
    bench::FloorRuns runs;
    bench::FloorRecalc recalc{44100.0f};
    bench::FloorFastest fastest{44100.0f};
    bench::FloorLanes lanes{44100.0f};
};

FloorModule* self(PluginRecord* record) noexcept { return static_cast<FloorModule*>(record->object); }

bool describe(FloorModule& m, std::int32_t index, PinProperties* p) noexcept {
    static const char* const kPinNames[] = {"in 0", "in 1", "out 0", "out 1", "out 2", "out 3", "out 4",
                                            "list 0", "list 1"};
    if (index < 0 || index > 8) return false;
    p->name = kPinNames[index];
    if (index < 7) {
        p->direction = index < 2 ? DIR_IN : DIR_OUT;
        p->datatype = DT_FLOAT_STREAM;
        p->variable = index < 2 ? static_cast<void*>(&m.in[index]) : static_cast<void*>(&m.out[index - 2]);
        if (index < 2) p->defaultValue = "0";
        return true;
    }
    p->direction = index == 7 ? DIR_3 : DIR_IN;
    p->datatype = DT_ENUM;
    p->variable = &m.lists[index - 7];
    p->defaultValue = index == 7 ? "0" : "1";
    p->choiceList = index == 7 ? "first,second" : "first,second,third";
    return true;
}

void freeAll(FloorModule& m) noexcept {
    while (Node* node = m.head) {
        m.head = node->next;
        std::free(node);
    }
    m.tail = nullptr;
}

std::int32_t MODULE_CDECL dispatcher(PluginRecord* record, std::int32_t opcode, std::int32_t index, std::int32_t,
                                     void* pointer, float opt) noexcept {
    FloorModule& m = *self(record);
    switch (opcode) {
    case OPC_OPEN:
        m.clock = static_cast<std::uint32_t>(m.host(record, HOST_GET_SAMPLE_CLOCK, 0, 0, nullptr, 0));
        m.recalc = bench::FloorRecalc(m.rate);
        m.fastest = bench::FloorFastest(m.rate);
        m.lanes = bench::FloorLanes(m.rate);
        return 0;
    case OPC_CLOSE:
        freeAll(m);
        m.~FloorModule();
        std::free(&m);
        return 1;
    case OPC_SET_SAMPLE_RATE: m.rate = opt; return 0;
    case OPC_GET_PIN_PROPERTIES: return describe(m, index, static_cast<PinProperties*>(pointer)) ? 1 : 0;
    case OPC_ADD_EVENT: {
        Node* node = static_cast<Node*>(std::malloc(sizeof(Node)));
        if (!node) return 0;
        std::memcpy(&node->event, pointer, sizeof(HostEvent));
        node->next = nullptr;
        if (m.tail) m.tail->next = node;
        else m.head = node;
        m.tail = node;
        return 0;
    }
    case OPC_RESYNC_CLOCK:
        m.clock = static_cast<std::uint32_t>(m.host(record, HOST_GET_SAMPLE_CLOCK, 0, 0, nullptr, 0));
        return 0;
    case OPC_GET_MODULE_PROPERTIES: {
        auto* properties = static_cast<ModuleProperties*>(pointer);
        properties->name = properties->identifier = properties->credit = kNames[kFloor];
        return 1;
    }
    case OPC_IS_IDLE: return m.head ? 0 : 1;
    case OPC_GET_VERSION: return FRAMEWORK_VERSION;
    default: return 0;
    }
}

void MODULE_CDECL process(PluginRecord* record, std::int32_t offset, std::int32_t frames) noexcept {
    FloorModule& m = *self(record);
    if (frames <= 0) return;
    const auto count = static_cast<std::uint32_t>(frames);
    while (Node* node = m.head) {
        if (static_cast<std::int32_t>(node->event.time - m.clock) >= frames) break;
        m.head = node->next;
        if (!m.head) m.tail = nullptr;
        if (node->event.kind == EV_PIN_STATUS && node->event.param3 < 2)
            for (std::int32_t pin = 2; pin < 7; ++pin)
                m.host(record, HOST_SET_PIN_STATUS, pin, node->event.param1,
                       reinterpret_cast<void*>(static_cast<std::uintptr_t>(node->event.time)), 0);
        std::free(node);
    }
    m.clock += count;
    float* out[bench::kOutputs];
    for (int k = 0; k < bench::kOutputs; ++k) out[k] = m.out[k] + offset;
    const float* cutoff = m.in[0] + offset;
    const float* q = m.in[1] + offset;
    switch (kFloor) {
    case kF0: {
        bool aligned = frames % 16 == 0;
        for (float* o : out) aligned = aligned && reinterpret_cast<std::uintptr_t>(o) % 64 == 0;
        if (aligned) bench::floorWidest(out, frames);
        else bench::floorStores(out, frames);
        return;
    }
    case kF0r: return m.runs.process(out, frames);
    case kF1: return bench::floorStores(out, frames);
    case kF2: return m.recalc.process(cutoff, q, out, frames);
    case kF3: return m.fastest.process(cutoff, q, out, frames);
    case kF4: return m.lanes.process(cutoff, q, out, frames);
    case kF5: return;
    }
}

} // namespace

extern "C" MODULE_ENTRY_EXPORT PluginRecord* MODULE_CDECL MODULE_ENTRY_SYMBOL(HostCallback callback) noexcept
    MODULE_ENTRY_LABEL;
extern "C" PluginRecord* MODULE_CDECL MODULE_ENTRY_SYMBOL(HostCallback callback) noexcept {
    // malloc, not new: the library carries no exception runtime.
    void* memory = std::malloc(sizeof(FloorModule));
    if (!memory) return nullptr;
    auto* m = new (memory) FloorModule;
    std::memset(&m->record, 0, sizeof m->record);
    m->record.magic = PLUGIN_MAGIC;
    m->record.dispatcher = &dispatcher;
    m->record.object = m;
    m->record.one = 1;
    m->record.process = &process;
    m->host = callback;
    return &m->record;
}
