// Loading a library and making an instance of its module, checking what it
// hands over before the host relies on it. Meant for an isolated run.
#pragma once

#include "host/host_instance.h"
#include "host/module_library.h"

#include <memory>
#include <string>

namespace app {

/// Whether path names a file (not a folder); checked before a child starts.
bool checkLibraryFile(const std::string& path, std::string& error);

/// Loads the library; null with a one-line error.
std::unique_ptr<offline::ModuleLibrary> loadModuleLibrary(const std::string& path, std::string& error);

/// The instance a command drives; final, so that deleting it needs no
/// virtual destructor.
class ModuleInstance final : public offline::HostInstance {
public:
    using HostInstance::HostInstance;
};

/// Checks main, calls it, checks the record and the texts of its
/// description, then describes it. Null with a one-line error.
std::unique_ptr<ModuleInstance> createInstance(const offline::ModuleLibrary& library, std::string& error);

} // namespace app
