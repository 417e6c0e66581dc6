/* framework/host_api.h as a host or module author in C (or C++) includes it:
   the types, codes and records, a dispatcher and a process entry of the C
   calling convention, and the 32-bit layout checks where the language has
   them. The PROBE_ macros make the faults the check must catch. */
#include "framework/host_api.h"

/* Spelled out, not through MODULE_CDECL: the check is that the header's
   pointer types carry the convention whatever the compiler's default. */
#if !MODULE_ABI_32
#define PROBE_CDECL
#define PROBE_STDCALL
#elif defined(_MSC_VER)
#define PROBE_CDECL __cdecl
#define PROBE_STDCALL __stdcall
#else
#define PROBE_CDECL __attribute__((cdecl))
#define PROBE_STDCALL __attribute__((stdcall))
#endif

#if defined(PROBE_BROKEN_LAYOUT)
/* A layout check that cannot hold: it must stop the compilation. */
MODULE_STATIC_ASSERT(sizeof(PluginRecord) == 107);
#endif

static int32_t PROBE_CDECL probeDispatcher(PluginRecord* record, int32_t opcode, int32_t index,
                                           int32_t value, void* pointer, float opt) {
    (void)record; (void)index; (void)value; (void)pointer; (void)opt;
    return opcode == OPC_GET_VERSION ? FRAMEWORK_VERSION : 0;
}

#if defined(PROBE_WRONG_CONVENTION)
/* A callee-pops entry where the host calls caller-pops ones. */
static void PROBE_STDCALL probeProcess(PluginRecord* record, int32_t bufferOffset, int32_t sampleFrames) {
#else
static void PROBE_CDECL probeProcess(PluginRecord* record, int32_t bufferOffset, int32_t sampleFrames) {
#endif
    (void)record; (void)bufferOffset; (void)sampleFrames;
}

PluginRecord* probeRecord(PluginRecord* record);
PluginRecord* probeRecord(PluginRecord* record) {
    DispatcherEntry dispatcher = probeDispatcher;
    ProcessEntry process = probeProcess;
    record->magic = PLUGIN_MAGIC;
    record->dispatcher = dispatcher;
    record->one = 1;
    record->process = process;
    return record;
}

int32_t probeCodes(const PinProperties* pin, const HostEvent* event);
int32_t probeCodes(const PinProperties* pin, const HostEvent* event) {
    unsigned char area[HOST_QUERY_BUFFER_BYTES];
    area[0] = 0;
    return pin->direction == DIR_3 || pin->datatype == DT_FORWARD_TO_HOST || event->kind == EV_MODULE_MESSAGE ||
           pin->flags == PF_AUTO_DUPLICATE || event->param1 == ST_STREAMING || OPC_COUNT == 12 ||
           HOST_SLEEP == area[0];
}
