// The entry point of a module DLL, linked with -nostartfiles in place of the C
// runtime's: a module library does no work of its own when it is loaded or
// unloaded, so the loader's call finds nothing to do. Without the runtime's
// startup, nothing runs constructors of objects at namespace scope either:
// a module library has none (constant initialisation only).
#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMainCRTStartup(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
