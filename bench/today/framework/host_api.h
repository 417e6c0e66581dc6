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
//
// The header is also C, for hosts and modules written in it: C11 checks the
// 32-bit layouts as C++ does, C99 compiles it without those checks. It needs
// only <stdint.h> and <stddef.h>, so it compiles freestanding too. In C the
// codes are plain enumerators (int, 32 bits on every target here) and the
// constants macros; in C++ they keep their 32-bit types.
#ifndef MODULE_FRAMEWORK_HOST_API_H
#define MODULE_FRAMEWORK_HOST_API_H

#include <stddef.h>
#include <stdint.h>

#if defined(__i386__) || defined(_M_IX86)
#define MODULE_ABI_32 1
#else
#define MODULE_ABI_32 0
#endif

/// The C calling convention of 32-bit Windows on a function or a function
/// pointer; empty where there is only one convention.
#if defined(_MSC_VER) && MODULE_ABI_32
#define MODULE_CDECL __cdecl
#elif (defined(__GNUC__) || defined(__clang__)) && MODULE_ABI_32
#define MODULE_CDECL __attribute__((cdecl))
#else
#define MODULE_CDECL
#endif

/// A compile-time check of a layout: C++11 and C11 have one, C99 has none.
#if defined(__cplusplus)
#define MODULE_STATIC_ASSERT(condition) static_assert(condition, #condition)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define MODULE_STATIC_ASSERT(condition) _Static_assert(condition, #condition)
#else
// A declaration that may repeat, so that the caller's semicolon stays legal.
#define MODULE_STATIC_ASSERT(condition) extern int module_static_assert_unchecked
#endif

/// An enumeration whose codes are 32-bit in C++; C gives enumerators int.
#if defined(__cplusplus)
#define MODULE_CODES(Name) enum Name : int32_t
#else
#define MODULE_CODES(Name) enum Name
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PluginRecord PluginRecord;
typedef struct ModuleProperties ModuleProperties;
typedef struct PinProperties PinProperties;
typedef struct HostEvent HostEvent;

/// Signed, 32 bits in the host's interface; pointer-wide elsewhere (see top).
typedef intptr_t HostWord;

/// The host's function, called only through ModuleBase::callHost.
/// record: the calling instance's PluginRecord; opcode: a HostOpcode;
/// index, value, pointer, opt: the opcode's arguments, zero where unused.
typedef HostWord(MODULE_CDECL* HostCallback)(PluginRecord* record, int32_t opcode, int32_t index,
                                             int32_t value, void* pointer, float opt);

/// Carries every request but audio processing. opt is passed as a 4-byte float.
typedef int32_t(MODULE_CDECL* DispatcherEntry)(PluginRecord* record, int32_t opcode, int32_t index,
                                               int32_t value, void* pointer, float opt);

/// Fills one block: samples bufferOffset .. bufferOffset + sampleFrames - 1 of
/// every pin buffer.
typedef void(MODULE_CDECL* ProcessEntry)(PluginRecord* record, int32_t bufferOffset,
                                         int32_t sampleFrames);

/// The library's one export, named "main": creates an instance and answers
/// its record, or null when the instance cannot be allocated.
typedef PluginRecord*(MODULE_CDECL* MainEntry)(HostCallback callback);

// --- Codes -------------------------------------------------------------------

#ifdef __cplusplus
/// The value at offset 0 of every PluginRecord; the bytes 4C 50 45 53 in memory.
inline constexpr uint32_t PLUGIN_MAGIC = 0x5345504C;
/// What OPC_GET_VERSION answers.
inline constexpr int32_t FRAMEWORK_VERSION = 1000;
/// Dispatcher opcodes 0 .. OPC_COUNT - 1 are known.
inline constexpr int32_t OPC_COUNT = 12;
/// Size of the area that HOST_QUERY_BUFFER hands the host.
inline constexpr size_t HOST_QUERY_BUFFER_BYTES = 100;
#else
#define PLUGIN_MAGIC ((uint32_t)0x5345504Cu)
#define FRAMEWORK_VERSION ((int32_t)1000)
#define OPC_COUNT ((int32_t)12)
#define HOST_QUERY_BUFFER_BYTES ((size_t)100)
#endif

/// Opcodes of the dispatcher entry (host to module). Compared as unsigned, so
/// a negative opcode is unknown like any above 11; unknown ones answer 0.
MODULE_CODES(DispatcherOpcode) {
    OPC_OPEN = 0,                  ///< open the instance; answers 0
    OPC_CLOSE = 1,                 ///< close and destroy the instance; answers 1
    OPC_SET_SAMPLE_RATE = 2,       ///< opt: sample rate in Hz; answers 0
    OPC_SET_BLOCK_SIZE = 3,        ///< value: block length in samples; answers 0
    /// Two questions of the host's about the area at pointer, whose meaning
    /// the host does not tell. The framework answers 0 ("no") and touches
    /// nothing; only a module that knows what is asked answers otherwise.
    OPC_QUERY_4 = 4,
    OPC_QUERY_5 = 5,               ///< as OPC_QUERY_4
    OPC_GET_PIN_PROPERTIES = 6,    ///< index: pin; pointer: PinProperties; 1 or 0
    OPC_ADD_EVENT = 7,             ///< pointer: HostEvent, copied; answers 0
    OPC_RESYNC_CLOCK = 8,          ///< re-read the host's sample clock; answers 0
    OPC_GET_MODULE_PROPERTIES = 9, ///< pointer: ModuleProperties; 1 or 0
    OPC_IS_IDLE = 10,              ///< answers 1 when no event is pending
    OPC_GET_VERSION = 11,          ///< answers FRAMEWORK_VERSION
};

/// Opcodes of the host callback (module to host).
MODULE_CODES(HostOpcode) {
    HOST_SET_PIN_STATUS = 0,   ///< index: pin; value: PinStatus; pointer: sample position as a number
    HOST_FORWARD_VALUE = 2,    ///< index: pin of datatype 1; value: its new value
    HOST_GET_SAMPLE_CLOCK = 3, ///< answers the host's sample position, unsigned 32-bit
    HOST_GET_PIN_BUFFER = 7,   ///< index: stream pin without variable; answers its buffer address
    HOST_SLEEP = 10,           ///< the module may sleep until its next event
    HOST_QUERY_BUFFER = 11,    ///< pointer: a 100-byte area of the module's, not read back
    HOST_GET_PIN_COUNT = 14,   ///< answers the pins the host holds for the instance
};

/// Pin directions.
MODULE_CODES(PinDirection) {
    DIR_IN = 0,
    DIR_OUT = 1,
    /// A third direction that the host defines and the framework passes on
    /// unchanged; nothing in the framework treats it apart from DIR_IN. Our
    /// module declares its Freq Scale list with it and its Gain Comp list
    /// with DIR_IN: both are list pins the host sets by events alike.
    DIR_3 = 3,
};

/// Pin datatypes; 1, 2 and 3 have no name in the host's interface and only 1
/// has an effect.
MODULE_CODES(PinDatatype) {
    DT_ENUM = 0,         ///< 16-bit choice index into choiceList
    /// The pin stores nothing: each new value is handed straight back to the
    /// host with HOST_FORWARD_VALUE. DT_FORWARD_TO_HOST says so.
    DT_1 = 1,
    DT_FORWARD_TO_HOST = DT_1,
    DT_BOOL = 4,         ///< 8-bit flag, 1 or 0
    DT_FLOAT_STREAM = 5, ///< variable holds the address of a float sample buffer
    DT_INT = 6,          ///< 32-bit integer
};

/// Pin statuses, compared as signed numbers.
MODULE_CODES(PinStatus) {
    ST_STATIC = 0,    ///< the value is steady
    ST_ONE_OFF = 1,   ///< one change, seen once, then back to ST_STATIC
    ST_STREAMING = 2, ///< the value changes continually
};

/// Pin flag bits.
MODULE_CODES(PinFlags) {
    PF_AUTO_DUPLICATE = 8, ///< on the last declared pin: the host may hold more copies of it
};

/// Event kinds; any other kind splits the block and is otherwise ignored.
MODULE_CODES(EventKind) {
    EV_PIN_STATUS = 0, ///< param3: pin; param1: status; param2: value
    /// A message for the module that the framework does not read: at its
    /// time, onKind2Event gets time, param1 and the low 16 bits of param2.
    /// EV_MODULE_MESSAGE says so.
    EV_KIND_2 = 2,
    EV_MODULE_MESSAGE = EV_KIND_2,
    EV_DEFERRED_CALL = 3, ///< param3: a DeferredCall, run once and freed
};

// --- Records -----------------------------------------------------------------

/// The record through which the host drives one instance. Lives inside the
/// module object, so its address is fixed for the object's life; never
/// changed after construction.
struct PluginRecord {
    uint32_t magic;             ///< PLUGIN_MAGIC
    DispatcherEntry dispatcher; ///< every request but processing
    int32_t zero1[6];           ///< zero
    void* object;               ///< the module object; both entries find it here
    int32_t zero2;              ///< zero
    int32_t one;                ///< the value 1
    ProcessEntry process;       ///< one block of audio
    int32_t zero3[15];          ///< zero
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
    void* variable;           ///< module variable carrying the value, or null; for a stream
                              ///< pin, a member holding the buffer address the host keeps
    int32_t direction;        ///< PinDirection
    int32_t datatype;         ///< PinDatatype
    const char* name;         ///< pin name text
    const char* defaultValue; ///< default value as text (a list's: the choice's index), or null
    const char* choiceList;   ///< comma-separated choices of a list pin, or null
    int32_t flags;            ///< PinFlags bits
    int32_t reserved;         ///< cleared by the framework, otherwise untouched
};

/// A timed event as the host hands it to OPC_ADD_EVENT; copied, not kept.
struct HostEvent {
    uint32_t time;   ///< due sample position, on the HOST_GET_SAMPLE_CLOCK scale
    int32_t kind;    ///< EventKind
    int32_t param1;  ///< status, or first parameter of EV_KIND_2
    int32_t param2;  ///< value, or (low 16 bits) second parameter of EV_KIND_2
    intptr_t param3; ///< pin index, or address of a DeferredCall
};

#ifdef __cplusplus
} // extern "C"
#endif

#if MODULE_ABI_32
MODULE_STATIC_ASSERT(sizeof(void*) == 4);
MODULE_STATIC_ASSERT(sizeof(PluginRecord) == 108);
MODULE_STATIC_ASSERT(offsetof(PluginRecord, magic) == 0);
MODULE_STATIC_ASSERT(offsetof(PluginRecord, dispatcher) == 4);
MODULE_STATIC_ASSERT(offsetof(PluginRecord, zero1) == 8);
MODULE_STATIC_ASSERT(offsetof(PluginRecord, object) == 32);
MODULE_STATIC_ASSERT(offsetof(PluginRecord, zero2) == 36);
MODULE_STATIC_ASSERT(offsetof(PluginRecord, one) == 40);
MODULE_STATIC_ASSERT(offsetof(PluginRecord, process) == 44);
MODULE_STATIC_ASSERT(offsetof(PluginRecord, zero3) == 48);

MODULE_STATIC_ASSERT(sizeof(ModuleProperties) == 12);
MODULE_STATIC_ASSERT(offsetof(ModuleProperties, name) == 0);
MODULE_STATIC_ASSERT(offsetof(ModuleProperties, identifier) == 4);
MODULE_STATIC_ASSERT(offsetof(ModuleProperties, credit) == 8);

MODULE_STATIC_ASSERT(sizeof(PinProperties) == 32);
MODULE_STATIC_ASSERT(offsetof(PinProperties, variable) == 0);
MODULE_STATIC_ASSERT(offsetof(PinProperties, direction) == 4);
MODULE_STATIC_ASSERT(offsetof(PinProperties, datatype) == 8);
MODULE_STATIC_ASSERT(offsetof(PinProperties, name) == 12);
MODULE_STATIC_ASSERT(offsetof(PinProperties, defaultValue) == 16);
MODULE_STATIC_ASSERT(offsetof(PinProperties, choiceList) == 20);
MODULE_STATIC_ASSERT(offsetof(PinProperties, flags) == 24);
MODULE_STATIC_ASSERT(offsetof(PinProperties, reserved) == 28);

MODULE_STATIC_ASSERT(sizeof(HostEvent) == 20);
MODULE_STATIC_ASSERT(offsetof(HostEvent, time) == 0);
MODULE_STATIC_ASSERT(offsetof(HostEvent, kind) == 4);
MODULE_STATIC_ASSERT(offsetof(HostEvent, param1) == 8);
MODULE_STATIC_ASSERT(offsetof(HostEvent, param2) == 12);
MODULE_STATIC_ASSERT(offsetof(HostEvent, param3) == 16);
#endif

#endif // MODULE_FRAMEWORK_HOST_API_H
