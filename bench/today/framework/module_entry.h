// The library's one export, in one line: MODULE_ENTRY(ClassName) in exactly
// one source file of a module library, for a ModuleBase class constructed
// from a HostCallback.
//
// It defines "main": the host calls it to create an instance and gets the
// instance's record, or null when the object can't be allocated. The symbol
// is called "main" by an assembler label for ELF (C++ reserves the name);
// for Windows the library's module-definition file maps "main" to
// MODULE_ENTRY_SYMBOL.
//
// It also gives the library its own allocation functions for the nothrow
// new and the delete the framework uses, over malloc and free. The C++
// runtime's versions answer a failure by catching an exception, which
// drags the exception runtime, and with it a thread library, into the
// library; these answer null. Objects made by new (std::nothrow) go with
// delete, as the dispatcher destroys the instance after OPC_CLOSE. A module
// that uses the throwing new instead still brings the runtime with it.
#pragma once

#include "host_api.h"

#include <cstdlib>
#include <new>

/// The function behind "main", as the module-definition file names it.
#define MODULE_ENTRY_SYMBOL moduleMain

#if defined(_WIN32)
#define MODULE_ENTRY_EXPORT
#define MODULE_ENTRY_LABEL
#else
#define MODULE_ENTRY_EXPORT __attribute__((visibility("default")))
#define MODULE_ENTRY_LABEL __asm__("main")
#endif

#define MODULE_ENTRY(ClassName)                                                                     \
    extern "C" MODULE_ENTRY_EXPORT PluginRecord* MODULE_CDECL MODULE_ENTRY_SYMBOL(                  \
        HostCallback callback) noexcept MODULE_ENTRY_LABEL;                                         \
    extern "C" PluginRecord* MODULE_CDECL MODULE_ENTRY_SYMBOL(HostCallback callback) noexcept {     \
        ClassName* module = new (std::nothrow) ClassName(callback);                                 \
        return module ? module->record() : nullptr;                                                 \
    }                                                                                               \
    void* operator new(std::size_t size, const std::nothrow_t&) noexcept {                          \
        return std::malloc(size ? size : 1);                                                        \
    }                                                                                               \
    void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {                        \
        return std::malloc(size ? size : 1);                                                        \
    }                                                                                               \
    void operator delete(void* pointer) noexcept { std::free(pointer); }                            \
    void operator delete[](void* pointer) noexcept { std::free(pointer); }                          \
    void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }               \
    void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }             \
    void operator delete(void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }     \
    void operator delete[](void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }   \
    static_assert(true, "MODULE_ENTRY is used as a statement: MODULE_ENTRY(ClassName);")
