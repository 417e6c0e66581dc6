/*
 * Takes a library from a path to a described module instance in three steps: check the path, load
 * the file, then create the instance. Every step answers false or null with the reason in error.
 * Creation goes on only while the entry, the instance, its record and its description each pass,
 * so a caller that gets a host has one that passed them all.
 */
#include "module_session.h"

#include "isolation.h"

#include "host/printable_text.h"
#include "host/record_check.h"

#include <filesystem>

namespace app {

bool checkLibraryFile(const std::string& path, std::string& error) {
    std::error_code failed;
    const std::string shown = offline::printablePath(path);
    // Asked first, since a folder is no regular file either and would get the message about a FIFO
    // or a device.
    if (std::filesystem::is_directory(path, failed)) return error = shown + " is a folder, not a library file", false;
    if (!std::filesystem::is_regular_file(path, failed))
        return error = std::filesystem::exists(path, failed) ? shown + " is no regular file (a FIFO or a device)"
                                                             : "no such file: " + shown,
               false;
    return true;
}

std::unique_ptr<offline::ModuleLibrary> loadModuleLibrary(const std::string& path, std::string& error) {
    childPhase("loading the library");
    return offline::ModuleLibrary::load(path, error);
}

std::unique_ptr<offline::HostDriver> createInstance(const offline::ModuleLibrary& library, std::string& error,
                                                    offline::CallLog* log, offline::CallWatcher* watcher) {
    const std::string path = offline::printablePath(library.path());
    if (!offline::checkMainEntry(library.mainEntry(), error)) return error = path + ": " + error, nullptr;
    childPhase("calling main");
    auto host = std::make_unique<offline::HostDriver>(library.mainEntry(), nullptr, log, watcher);
    if (!host->created()) return error = "main of " + path + " answered no instance", nullptr;
    if (!offline::checkRecord(host->record(), error)) {
        error = path + ": " + error;
        // The record is not to be trusted with OPC_CLOSE either.
        host.release();
        return nullptr;
    }
    childPhase("asking for the description");
    // The record has passed its check by now, so a fault here lets host be destroyed in the
    // ordinary way, unlike the release above.
    if (const std::string& fault = host->describe().fault; !fault.empty()) {
        error = path + ": " + fault;
        return nullptr;
    }
    childPhase("running the module");
    return host;
}

} // namespace app
