// module-host new: a module project to start from, written into a folder.
#pragma once

#include <string>
#include <vector>

namespace app {

struct ProjectFile {
    std::string name; ///< relative to the project folder
    std::string text;
};

/// Whether name can name the module, its files and its library on every
/// platform; false, with error set, when it can't.
bool checkModuleName(const std::string& name, std::string& error);

/// The module's class, CMake project and target: name with a fixed suffix,
/// so that no name is a keyword, a macro or a name CMake keeps.
std::string moduleIdentifier(const std::string& name);

/// The project's files for a module called name (checked), built against
/// ModuleFramework frameworkVersion ("1.0").
std::vector<ProjectFile> newProjectFiles(const std::string& name, const std::string& frameworkVersion);

} // namespace app
