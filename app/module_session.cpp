#include "module_session.h"

#include "isolation.h"

#include "host/record_check.h"

#include <filesystem>

namespace app {

bool checkLibraryFile(const std::string& path, std::string& error) {
    std::error_code failed;
    if (std::filesystem::is_directory(path, failed)) return error = path + " is a folder, not a library file", false;
    if (!std::filesystem::is_regular_file(path, failed)) return error = "no such file: " + path, false;
    return true;
}

std::unique_ptr<offline::ModuleLibrary> loadModuleLibrary(const std::string& path, std::string& error) {
    childPhase("loading the library");
    return offline::ModuleLibrary::load(path, error);
}

std::unique_ptr<ModuleInstance> createInstance(const offline::ModuleLibrary& library, std::string& error) {
    const std::string& path = library.path();
    if (!offline::checkMainEntry(library.mainEntry(), error)) return error = path + ": " + error, nullptr;
    childPhase("calling main");
    auto host = std::make_unique<ModuleInstance>(library.mainEntry());
    if (!host->created()) return error = "main of " + path + " answered no instance", nullptr;
    if (!offline::checkRecord(host->pluginRecord(), error)) {
        error = path + ": " + error;
        // The record is not to be trusted with OPC_CLOSE either.
        host.release();
        return nullptr;
    }
    childPhase("asking for the description");
    const auto ask = [&](std::int32_t opcode, std::int32_t index, void* pointer) {
        return host->dispatch(opcode, index, 0, pointer);
    };
    if (!offline::checkDescriptionTexts(ask, offline::HostInstance::kMaxPins, error)) {
        error = path + ": " + error;
        return nullptr;
    }
    host->describe();
    childPhase("running the module");
    return host;
}

} // namespace app
