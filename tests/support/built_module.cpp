#include "built_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace testing_support {

namespace {

std::filesystem::path programFolder() {
#if defined(_WIN32)
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path();
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

} // namespace

std::string builtLibraryPath(const std::string& baseName) {
#if defined(_WIN32)
    const char* suffix = ".dll";
#else
    const char* suffix = ".so";
#endif
    return (programFolder() / (baseName + suffix)).string();
}

std::string builtModulePath() {
    // Another library of the same module in the same folder, for checking
    // it against the same tables (the validator's module written in C).
    const char* other = std::getenv("MODULE_UNDER_TEST");
    return builtLibraryPath(other && *other ? other : "Anal_LP_Coeff");
}

const offline::ModuleLibrary& builtModule() {
    static const std::unique_ptr<offline::ModuleLibrary> library = [] {
        std::string error;
        auto loaded = offline::ModuleLibrary::load(builtModulePath(), error);
        if (!loaded) {
            ADD_FAILURE() << error;
            std::abort();
        }
        return loaded;
    }();
    return *library;
}

} // namespace testing_support
