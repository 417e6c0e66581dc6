#include "cli.h"
#include "command.h"
#include "new_command.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHelp =
    "usage: module-host new NAME [--dir DIR]\n"
    "\n"
    "Writes a module project to start from into DIR (default: NAME in the\n"
    "current folder): CMakeLists.txt, NAME.cpp (a stream input In, a stream\n"
    "output Out and a list Polarity, with OutputActivity) and README.md.\n"
    "It builds against the SDK and passes validate --strict as written.\n"
    "\n"
    "NAME names the module's class, library and files: a C++ identifier\n"
    "starting with a capital letter. DIR must not exist, or be an empty\n"
    "folder; nothing is ever overwritten.\n"
    "\n"
    "  --dir DIR   the project folder\n";

constexpr std::size_t kMaxNameLength = 64;

// The framework's C++ names, visible in the module's source beside its class.
constexpr const char* kFrameworkNames[] = {
    "ActivityRule", "BlockRoutine", "DeferredCall", "DispatcherEntry", "DispatcherOpcode",
    "Event", "EventKind", "EventList", "FloatEnvironment", "HostCallback", "HostEvent",
    "HostOpcode", "HostWord", "MainEntry", "ModuleBase", "ModuleBaseTestAccess",
    "ModuleFramework", "ModuleProperties", "OutputActivity", "Pin", "PinDatatype",
    "PinDirection", "PinFlags", "PinProperties", "PinRange", "PinSet", "PinStatus", "PluginRecord",
    "ProcessEntry", "Stretch"};
// host_api.h's codes and macros, by their family prefixes.
constexpr const char* kFrameworkPrefixes[] = {"OPC_", "HOST_", "DIR_", "DT_", "ST_", "PF_", "EV_",
                                              "PLUGIN_", "FRAMEWORK_", "MODULE_"};
// Targets CMake makes itself.
constexpr const char* kCMakeTargets[] = {"ALL_BUILD", "INSTALL", "PACKAGE", "RUN_TESTS", "ZERO_CHECK"};
// Windows opens a device for these names, with any extension.
constexpr const char* kWindowsDevices[] = {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4",
                                           "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",
                                           "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A file of the new project: created, never replaced. created tells whether
// the file is this call's, also when writing it failed.
bool writeNew(const fs::path& path, const std::string& text, bool& created) {
    created = false;
#if defined(_WIN32)
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    created = true;
    DWORD written = 0;
    const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
                    written == text.size();
    return CloseHandle(file) != 0 && ok;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    created = true;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && done == text.size();
#endif
}

// The folder the project goes into: absent with an existing parent folder,
// or an empty folder. Answers whether it must be made.
bool checkProjectFolder(const fs::path& dir, bool& make, std::string& error) {
    std::error_code code;
    const auto status = fs::status(dir, code);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) return error = dir.string() + " exists and is not a folder", false;
        if (!fs::is_empty(dir, code) || code)
            return error = dir.string() + " exists and is not empty; new writes only into a new or empty folder",
                   false;
        make = false;
        return true;
    }
    // A dangling link or an unreadable place: nothing to write into.
    if (fs::is_symlink(fs::symlink_status(dir, code)))
        return error = dir.string() + " is a link to nothing", false;
    fs::path absolute = fs::absolute(dir, code).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path(); // "DIR/"
    const fs::path parent = absolute.parent_path();
    if (!fs::is_directory(parent, code))
        return error = "no folder " + parent.string() + " to make " + dir.string() + " in", false;
    make = true;
    return true;
}

} // namespace

bool checkModuleName(const std::string& name, std::string& error) {
    const auto refuse = [&](const std::string& why) { return error = "NAME '" + name + "' " + why, false; };
    if (name.empty()) return error = "new needs a NAME (see new --help)", false;
    if (name.size() > kMaxNameLength)
        return refuse("is longer than " + std::to_string(kMaxNameLength) + " characters");
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    if (!std::all_of(name.begin(), name.end(), word) || std::isdigit(static_cast<unsigned char>(name[0])))
        return refuse("is not an identifier: letters, digits and '_', not starting with a digit");
    // Keywords and the members of a module are all lower case: a capital
    // first letter keeps the class clear of them, and of reserved names.
    if (!std::isupper(static_cast<unsigned char>(name[0])))
        return refuse("must start with a capital letter: it names the module's class");
    if (name.find("__") != std::string::npos) return refuse("holds '__', which C++ reserves");
    for (const char* taken : kFrameworkNames)
        if (name == taken) return refuse("is a name of the framework's");
    for (const std::string prefix : kFrameworkPrefixes)
        if (name.compare(0, prefix.size(), prefix) == 0)
            return refuse("looks like a code of the framework's (" + prefix + "...)");
    for (const char* taken : kCMakeTargets)
        if (name == taken) return refuse("is a target CMake makes itself");
    for (const char* device : kWindowsDevices)
        if (upper(name) == device) return refuse("is a device name on Windows: no file may be called that");
    return true;
}

int runNew(const std::vector<std::string>& args) {
    ArgReader reader(args);
    std::string name, dirText, error;
    bool haveDir = false;
    while (reader.next()) {
        if (!reader.isOption()) {
            if (!name.empty())
                return optionError("new", "new takes one NAME; '" + reader.positional() + "' is a second");
            name = reader.positional();
            if (name.empty()) return optionError("new", "NAME is empty");
            continue;
        }
        if (reader.name() == "help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (!reader.valueOf({"dir"}, dirText, error)) return optionError("new", error);
        if (dirText.empty()) return optionError("new", "--dir needs a folder");
        haveDir = true;
    }
    if (!checkModuleName(name, error)) return usageError(error);
    const fs::path dir = haveDir ? fs::path(dirText) : fs::path(name);
    bool make = false;
    if (!checkProjectFolder(dir, make, error)) return usageError(error);

    const auto files = newProjectFiles(name, MODULE_FRAMEWORK_RELEASE);
    std::error_code code;
    if (make && !fs::create_directory(dir, code))
        return workError("cannot make the folder " + dir.string() + (code ? ": " + code.message() : ""));
    std::vector<fs::path> written;
    for (const auto& file : files) {
        const fs::path path = dir / file.name;
        bool created = false;
        if (!writeNew(path, file.text, created)) {
            // Only what this run made goes again.
            if (created) written.push_back(path);
            for (const auto& done : written) fs::remove(done, code);
            if (make) fs::remove(dir, code);
            if (!created && fs::exists(path, code))
                return workError(path.string() +
                                 " appeared while new was writing; it was left alone and nothing was written");
            return workError("cannot write " + path.string() + "; nothing was written");
        }
        written.push_back(path);
    }
    for (auto path : written) std::printf("wrote %s\n", path.make_preferred().string().c_str());
    const std::string project = fs::path(dir).make_preferred().string();
    const std::string build = (dir / "build").make_preferred().string();
    std::printf("\nnext, with SDK the folder that holds bin/module-host:\n"
                "  cmake -S %s -B %s -DCMAKE_PREFIX_PATH=SDK && cmake --build %s && ctest --test-dir %s\n",
                project.c_str(), build.c_str(), build.c_str(), build.c_str());
    return 0;
}

} // namespace app
