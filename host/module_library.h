// A module library loaded by path at run time, and its "main".
#pragma once

#include "framework/host_api.h"

#include <memory>
#include <string>

namespace offline {

class ModuleLibrary {
public:
    /// Loads the library at path and finds its "main". On failure answers
    /// null and puts a one-line reason into error.
    static std::unique_ptr<ModuleLibrary> load(const std::string& path, std::string& error);

    ~ModuleLibrary();
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;

    MainEntry mainEntry() const noexcept { return entry; }
    const std::string& path() const noexcept { return libraryPath; }

private:
    ModuleLibrary(void* handle, MainEntry entry, std::string path) noexcept
        : handle(handle), entry(entry), libraryPath(std::move(path)) {}

    void* handle;
    MainEntry entry;
    std::string libraryPath;
};

} // namespace offline
