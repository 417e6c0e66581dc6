/*
 * Turns a path into a loaded library whose "main" is known, or into a one-line reason why not.
 * load rules out folders and other non-regular files, makes the path absolute, sets the memory
 * baseline and only then calls the system's loader, so what the library takes while loading falls
 * after the baseline. On Windows a refused file is explained from the error code and, for format
 * errors, from its own PE header. The object that load answers owns the handle and unloads the
 * library when destroyed: the entry it gives out must not be called after that.
 */
#include "module_library.h"

#include "child_run.h"
#include "printable_text.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace offline {

namespace {

/// The file itself, never a search: a bare name would otherwise make the
/// loader look through its system paths for a library of that name.
std::string absolutePath(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::absolute(path, ignored).string();
}

#if defined(_WIN32)
/// What the PE header says the file is built for; "" when it is no PE file.
std::string machineOf(const std::string& file) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) return {};
    unsigned char dos[64] = {}, pe[6] = {};
    std::string machine;
    if (std::fread(dos, 1, sizeof dos, in) == sizeof dos && dos[0] == 'M' && dos[1] == 'Z') {
        // The PE header's offset is little-endian in bytes 60 to 63: 80 00 00 00 (hex) gives 128,
        // where the next read starts. The top byte is made unsigned first, since 0x80 or more
        // shifted left by 24 does not fit an int.
        const long at = static_cast<long>(dos[60] | dos[61] << 8 | dos[62] << 16 | static_cast<unsigned>(dos[63]) << 24);
        if (std::fseek(in, at, SEEK_SET) == 0 && std::fread(pe, 1, sizeof pe, in) == sizeof pe && pe[0] == 'P' &&
            pe[1] == 'E' && pe[2] == 0 && pe[3] == 0) {
            // The machine follows the four signature bytes, low byte first: 64 86 (hex) makes
            // 0x8664, so "x86-64".
            switch (pe[4] | pe[5] << 8) {
            case 0x014C: machine = "x86"; break;
            case 0x8664: machine = "x86-64"; break;
            case 0xAA64: machine = "ARM64"; break;
            case 0x01C4: machine = "ARM"; break;
            default: machine = "an unknown machine"; break;
            }
        }
    }
    std::fclose(in);
    return machine;
}

std::string loadFailure(DWORD code, const std::string& file) {
    switch (code) {
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH: {
        const std::string machine = machineOf(file);
        // Both codes say only that the format is wrong, so the header decides the wording: no PE
        // file, another machine, or the right machine with something else amiss.
        if (machine.empty()) return "not a Windows DLL";
        if (machine != "x86") return "built for " + machine + ", not for 32-bit x86 (wrong architecture)";
        return "not a loadable Windows DLL";
    }
    case ERROR_MOD_NOT_FOUND: return "a library it depends on is missing";
    case ERROR_PROC_NOT_FOUND: return "a function it imports is missing from its dependencies";
    case ERROR_DLL_INIT_FAILED: return "its initialisation (DllMain) failed";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_NOACCESS: return "invalid memory access while loading";
    default: return "the loader refused it";
    }
}
#endif

} // namespace

std::unique_ptr<ModuleLibrary> ModuleLibrary::load(const std::string& path, std::string& error) {
    const std::string shown = printablePath(path);
    std::error_code code;
    // The error_code overloads answer false instead of throwing when the path cannot be queried,
    // so a missing file falls through both tests to "no such file".
    if (std::filesystem::is_directory(path, code)) {
        error = shown + " is a folder, not a library file";
        return nullptr;
    }
    if (!std::filesystem::is_regular_file(path, code)) {
        error = std::filesystem::exists(path, code) ? shown + " is no regular file (a FIFO or a device)"
                                                    : "no such file: " + shown;
        return nullptr;
    }
    const std::string file = absolutePath(path);
    // What the memory limit counts from: the module's own share is what
    // comes after.
    childMemoryBaseline();
#if defined(_WIN32)
    // No error dialog boxes: a broken library is reported, not shown.
    const UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE library = LoadLibraryA(file.c_str());
    SetErrorMode(previousMode);
    if (!library) {
        const DWORD code = GetLastError();
        error = "cannot load " + shown + ": " + loadFailure(code, file) + " (Windows error " + std::to_string(code) + ")";
        return nullptr;
    }
    auto entry = reinterpret_cast<MainEntry>(reinterpret_cast<void*>(GetProcAddress(library, "main")));
    if (!entry) {
        // No ModuleLibrary owns the handle yet, so this path has to release it itself.
        FreeLibrary(library);
        error = shown + " exports no function named main";
        return nullptr;
    }
    return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(library, entry, path));
#else
    // RTLD_NOW resolves the functions at once: a missing one fails here with a reason, not later
    // in the middle of a call. RTLD_LOCAL keeps the module's symbols from being used by libraries
    // loaded after it.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        error = "cannot load " + shown + ": " + (reason ? printableText(reason) : "unknown reason");
        return nullptr;
    }
    void* symbol = dlsym(library, "main");
    // dlsym also searches the library's dependencies; only its own main counts.
    Dl_info info{};
    // dladdr names the file that holds the symbol; equivalent compares the files and not their
    // spelling, so a symbolic link to the library still matches. A main found in a dependency
    // gives false.
    const bool own = symbol && dladdr(symbol, &info) && info.dli_fname &&
                     std::filesystem::equivalent(info.dli_fname, file, code);
    if (!own) {
        dlclose(library);
        error = shown + " exports no function named main";
        return nullptr;
    }
    auto entry = reinterpret_cast<MainEntry>(symbol);
    return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(library, entry, path));
#endif
}

// Needs no null check: the private constructor is called from load alone, and only with a handle
// that was loaded.
ModuleLibrary::~ModuleLibrary() {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle));
#else
    dlclose(handle);
#endif
}

} // namespace offline
