// The binary boundary between a module library and its host.
//
// Every record that crosses the boundary is declared here, once. The layouts
// are those of the host's 32-bit Windows interface: integers and addresses are
// 4 bytes, little-endian, floats IEEE single precision, and every function
// pointer uses the C calling convention (arguments pushed right to left, the
// caller pops them).
//
// Other platforms (the native test build): every field that holds an address
// widens to the pointer size and is aligned to it; every other field stays 32
// bits wide; the order of fields never changes. The host callback's answer is
// a HostWord so that HOST_GET_PIN_BUFFER can answer an address.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__i386__) || defined(_M_IX86)
#define MODULE_ABI_32 1
#define MODULE_CDECL __attribute__((cdecl))
#else
#define MODULE_ABI_32 0
#define MODULE_CDECL
#endif

extern "C" {

struct PluginRecord;

/// Signed, 32 bits in the host's interface; pointer-wide elsewhere (see top).
using HostWord = std::intptr_t;

/// The host's function, called only through ModuleBase::callHost.
/// record: the calling instance's PluginRecord; opcode: a HostOpcode;
/// index, value, pointer, opt: the opcode's arguments, zero where unused.
using HostCallback = HostWord(MODULE_CDECL*)(PluginRecord* record, std::int32_t opcode,
                                             std::int32_t index, std::int32_t value,
                                             void* pointer, float opt);

/// Carries every request but audio processing. opt is passed as a 4-byte float.
using DispatcherEntry = std::int32_t(MODULE_CDECL*)(PluginRecord* record, std::int32_t opcode,
                                                    std::int32_t index, std::int32_t value,
                                                    void* pointer, float opt);

/// Fills one block: samples bufferOffset .. bufferOffset + sampleFrames - 1 of
/// every pin buffer.
using ProcessEntry = void(MODULE_CDECL*)(PluginRecord* record, std::int32_t bufferOffset,
                                         std::int32_t sampleFrames);

/// The library's one export, named "main": creates an instance and answers
/// its record, or null when the instance cannot be allocated.
using MainEntry = PluginRecord*(MODULE_CDECL*)(HostCallback callback);

// --- Codes -------------------------------------------------------------------

/// The value at offset 0 of every PluginRecord; the bytes 4C 50 45 53 in memory.
inline constexpr std::uint32_t PLUGIN_MAGIC = 0x5345504C;
/// What OPC_GET_VERSION answers.
inline constexpr std::int32_t FRAMEWORK_VERSION = 1000;

/// Opcodes of the dispatcher entry (host to module). Compared as unsigned, so
/// a negative opcode is unknown like any above 11; unknown ones answer 0.
enum DispatcherOpcode : std::int32_t {
    OPC_OPEN = 0,                  ///< open the instance; answers 0
    OPC_CLOSE = 1,                 ///< close and destroy the instance; answers 1
    OPC_SET_SAMPLE_RATE = 2,       ///< opt: sample rate in Hz; answers 0
    OPC_SET_BLOCK_SIZE = 3,        ///< value: block length in samples; answers 0
    OPC_QUERY_4 = 4,               ///< pointer: host area; answers 1 or 0
    OPC_QUERY_5 = 5,               ///< pointer: host area; answers 1 or 0
    OPC_GET_PIN_PROPERTIES = 6,    ///< index: pin; pointer: PinProperties; 1 or 0
    OPC_ADD_EVENT = 7,             ///< pointer: HostEvent, copied; answers 0
    OPC_RESYNC_CLOCK = 8,          ///< re-read the host's sample clock; answers 0
    OPC_GET_MODULE_PROPERTIES = 9, ///< pointer: ModuleProperties; 1 or 0
    OPC_IS_IDLE = 10,              ///< answers 1 when no event is pending
    OPC_GET_VERSION = 11,          ///< answers FRAMEWORK_VERSION
};
inline constexpr std::int32_t OPC_COUNT = 12;

/// Opcodes of the host callback (module to host).
enum HostOpcode : std::int32_t {
    HOST_SET_PIN_STATUS = 0,   ///< index: pin; value: PinStatus; pointer: sample position as a number
    HOST_FORWARD_VALUE = 2,    ///< index: pin of datatype 1; value: its new value
    HOST_GET_SAMPLE_CLOCK = 3, ///< answers the host's sample position, unsigned 32-bit
    HOST_GET_PIN_BUFFER = 7,   ///< index: stream pin without variable; answers its buffer address
    HOST_SLEEP = 10,           ///< the module may sleep until its next event
    HOST_QUERY_BUFFER = 11,    ///< pointer: a 100-byte area of the module's, not read back
    HOST_GET_PIN_COUNT = 14,   ///< answers the pins the host holds for the instance
};
/// Size of the area that HOST_QUERY_BUFFER hands the host.
inline constexpr std::size_t HOST_QUERY_BUFFER_BYTES = 100;

/// Pin directions.
enum PinDirection : std::int32_t {
    DIR_IN = 0,
    DIR_OUT = 1,
    DIR_3 = 3, ///< a further direction, passed to the host unchanged
};

/// Pin datatypes; 1, 2 and 3 have no name and only 1 has an effect
/// (HOST_FORWARD_VALUE).
enum PinDatatype : std::int32_t {
    DT_ENUM = 0,         ///< 16-bit choice index into choiceList
    DT_1 = 1,            ///< value forwarded to the host, stored nowhere
    DT_BOOL = 4,         ///< 8-bit flag, 1 or 0
    DT_FLOAT_STREAM = 5, ///< variable holds the address of a float sample buffer
    DT_INT = 6,          ///< 32-bit integer
};

/// Pin statuses, compared as signed numbers.
enum PinStatus : std::int32_t {
    ST_STATIC = 0,    ///< the value is steady
    ST_ONE_OFF = 1,   ///< one change, seen once, then back to ST_STATIC
    ST_STREAMING = 2, ///< the value changes continually
};

/// Pin flag bits.
enum PinFlags : std::int32_t {
    PF_AUTO_DUPLICATE = 8, ///< on the last declared pin: the host may hold more copies of it
};

/// Event kinds; any other kind splits the block and is otherwise ignored.
enum EventKind : std::int32_t {
    EV_PIN_STATUS = 0,    ///< param3: pin; param1: status; param2: value
    EV_KIND_2 = 2,        ///< to onKind2Event with time, param1, low 16 bits of param2
    EV_DEFERRED_CALL = 3, ///< param3: a DeferredCall, run once and freed
};

// --- Records -----------------------------------------------------------------

/// The record through which the host drives one instance. Lives inside the
/// module object, so its address is fixed for the object's life; never
/// changed after construction.
struct PluginRecord {
    std::uint32_t magic;          ///< PLUGIN_MAGIC
    DispatcherEntry dispatcher;   ///< every request but processing
    std::int32_t zero1[6];        ///< zero
    void* object;                 ///< the module object; both entries find it here
    std::int32_t zero2;           ///< zero
    std::int32_t one;             ///< the value 1
    ProcessEntry process;         ///< one block of audio
    std::int32_t zero3[15];       ///< zero
};

/// The module's description. Owned by the host; the module writes the three
/// addresses of its own zero-terminated texts, valid while the library is
/// loaded, and nothing else.
struct ModuleProperties {
    const char* name;       ///< display name
    const char* identifier; ///< unique identifier
    const char* credit;     ///< one-line credit text
};

/// One pin's description. The module writes only the fields it uses: the
/// framework clears the record before its own questions, the host's record
/// keeps whatever the host put into the others.
struct PinProperties {
    void* variable;          ///< module variable carrying the value, or null; for a stream
                             ///< pin, a member holding the buffer address the host keeps
    std::int32_t direction;  ///< PinDirection
    std::int32_t datatype;   ///< PinDatatype
    const char* name;        ///< pin name text
    const char* defaultValue;///< default value as text, or null
    const char* choiceList;  ///< comma-separated choices of a list pin, or null
    std::int32_t flags;      ///< PinFlags bits
    std::int32_t reserved;   ///< cleared by the framework, otherwise untouched
};

/// A timed event as the host hands it to OPC_ADD_EVENT; copied, not kept.
struct HostEvent {
    std::uint32_t time;   ///< due sample position, on the HOST_GET_SAMPLE_CLOCK scale
    std::int32_t kind;    ///< EventKind
    std::int32_t param1;  ///< status, or first parameter of EV_KIND_2
    std::int32_t param2;  ///< value, or (low 16 bits) second parameter of EV_KIND_2
    std::intptr_t param3; ///< pin index, or address of a DeferredCall
};

} // extern "C"

#if MODULE_ABI_32
static_assert(sizeof(void*) == 4);
static_assert(sizeof(PluginRecord) == 108);
static_assert(offsetof(PluginRecord, magic) == 0);
static_assert(offsetof(PluginRecord, dispatcher) == 4);
static_assert(offsetof(PluginRecord, zero1) == 8);
static_assert(offsetof(PluginRecord, object) == 32);
static_assert(offsetof(PluginRecord, zero2) == 36);
static_assert(offsetof(PluginRecord, one) == 40);
static_assert(offsetof(PluginRecord, process) == 44);
static_assert(offsetof(PluginRecord, zero3) == 48);

static_assert(sizeof(ModuleProperties) == 12);
static_assert(offsetof(ModuleProperties, name) == 0);
static_assert(offsetof(ModuleProperties, identifier) == 4);
static_assert(offsetof(ModuleProperties, credit) == 8);

static_assert(sizeof(PinProperties) == 32);
static_assert(offsetof(PinProperties, variable) == 0);
static_assert(offsetof(PinProperties, direction) == 4);
static_assert(offsetof(PinProperties, datatype) == 8);
static_assert(offsetof(PinProperties, name) == 12);
static_assert(offsetof(PinProperties, defaultValue) == 16);
static_assert(offsetof(PinProperties, choiceList) == 20);
static_assert(offsetof(PinProperties, flags) == 24);
static_assert(offsetof(PinProperties, reserved) == 28);

static_assert(sizeof(HostEvent) == 20);
static_assert(offsetof(HostEvent, time) == 0);
static_assert(offsetof(HostEvent, kind) == 4);
static_assert(offsetof(HostEvent, param1) == 8);
static_assert(offsetof(HostEvent, param2) == 12);
static_assert(offsetof(HostEvent, param3) == 16);
#endif
