#include "module_library.h"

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

} // namespace

std::unique_ptr<ModuleLibrary> ModuleLibrary::load(const std::string& path, std::string& error) {
    std::error_code code;
    if (!std::filesystem::is_regular_file(path, code)) {
        error = "no such file: " + path;
        return nullptr;
    }
    const std::string file = absolutePath(path);
#if defined(_WIN32)
    // No error dialog boxes: a broken library is reported, not shown.
    const UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE library = LoadLibraryA(file.c_str());
    SetErrorMode(previousMode);
    if (!library) {
        error = "cannot load " + path + " (Windows error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    auto entry = reinterpret_cast<MainEntry>(reinterpret_cast<void*>(GetProcAddress(library, "main")));
    if (!entry) {
        FreeLibrary(library);
        error = path + " exports no function named main";
        return nullptr;
    }
    return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(library, entry, path));
#else
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        error = "cannot load " + path + ": " + (reason ? reason : "unknown reason");
        return nullptr;
    }
    void* symbol = dlsym(library, "main");
    // dlsym also searches the library's dependencies; only its own main counts.
    Dl_info info{};
    const bool own = symbol && dladdr(symbol, &info) && info.dli_fname &&
                     std::filesystem::equivalent(info.dli_fname, file, code);
    if (!own) {
        dlclose(library);
        error = path + " exports no function named main";
        return nullptr;
    }
    auto entry = reinterpret_cast<MainEntry>(symbol);
    return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(library, entry, path));
#endif
}

ModuleLibrary::~ModuleLibrary() {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle));
#else
    dlclose(handle);
#endif
}

} // namespace offline
