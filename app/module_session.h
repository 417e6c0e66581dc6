// Loading a library and making an instance of its module, checking what it
// hands over before the host relies on it. Meant for an isolated run.
#pragma once

#include "host/host_driver.h"
#include "host/module_library.h"

#include <memory>
#include <string>

namespace app {

/// Whether path names a file (not a folder); checked before a child starts.
bool checkLibraryFile(const std::string& path, std::string& error);

/// Loads the library; null with a one-line error.
std::unique_ptr<offline::ModuleLibrary> loadModuleLibrary(const std::string& path, std::string& error);

/// Checks main, calls it, checks the record, then describes it with every
/// text checked. Null with a one-line error. log, when given, sees every
/// callback call from main on.
std::unique_ptr<offline::HostDriver> createInstance(const offline::ModuleLibrary& library, std::string& error,
                                                    offline::CallLog* log = nullptr);

} // namespace app
