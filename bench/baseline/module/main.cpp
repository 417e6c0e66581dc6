// The library's one export. Its symbol is "main": the module-definition file
// names it for Windows, an assembler label for ELF (C++ reserves the name).
#include "analogue_lowpass_coeff.h"

#include <new>

#if defined(_WIN32)
#define MODULE_EXPORT
#else
#define MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" MODULE_EXPORT PluginRecord* MODULE_CDECL moduleMain(HostCallback callback) noexcept
#if !defined(_WIN32)
    __asm__("main")
#endif
    ;

extern "C" PluginRecord* MODULE_CDECL moduleMain(HostCallback callback) noexcept {
    auto* module = new (std::nothrow) AnalogueLowpassCoeff(callback);
    return module ? module->record() : nullptr;
}
