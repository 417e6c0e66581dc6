// The module library that this build made, loaded for a test.
#pragma once

#include "host/module_library.h"

#include <memory>
#include <string>

namespace testing_support {

/// Path of the built module library (Anal_LP_Coeff.so or .dll) in the
/// test program's own folder; MODULE_UNDER_TEST names another one there.
std::string builtModulePath();

/// Path of another library built into the test program's folder, by its
/// base name (no suffix), for fixture libraries.
std::string builtLibraryPath(const std::string& baseName);

/// The built module, loaded once per test program; fails the test if it
/// cannot be loaded.
const offline::ModuleLibrary& builtModule();

} // namespace testing_support
