// The entry point of a module DLL, linked with -nostartfiles in place of the C
// runtime's: a module library does no work of its own when it is loaded or
// unloaded, so the loader's call finds nothing to do. Without the runtime's
// startup nothing would construct an object at namespace scope either: a
// library that has one refuses to load rather than run with it unconstructed.
#if defined(_WIN32)
#include <windows.h>

// The linker's list of constructors: -1, the constructors, 0.
extern "C" void (*__CTOR_LIST__[])();

extern "C" BOOL WINAPI DllMainCRTStartup(HINSTANCE, DWORD reason, LPVOID) {
    return reason != DLL_PROCESS_ATTACH || __CTOR_LIST__[1] == nullptr;
}
#endif
