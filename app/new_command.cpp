#include "cli.h"
#include "command.h"
#include "new_command.h"
#include "output_files.h"
#include "host/printable_text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace app {

namespace {

std::string shown(const std::string& path) { return offline::printablePath(path); }

namespace fs = std::filesystem;

constexpr const char* kHelp =
    "usage: module-host new NAME [--dir DIR]\n"
    "\n"
    "Writes a module project to start from into DIR (default: NAME in the\n"
    "current folder): CMakeLists.txt, NAME.h (the class: a stream input In,\n"
    "a stream output Out and a list Polarity, with OutputActivity),\n"
    "NAME_entry.cpp (the library's MODULE_ENTRY), NAME_test.cpp (a unit test\n"
    "of the class that ctest runs) and README.md. It builds against the SDK\n"
    "and passes its tests and validate --strict as written.\n"
    "\n"
    "NAME names the module, its files and its library (NAME.so, NAME.dll):\n"
    "a letter, then letters, digits and '_', at most 64 of them, and not a\n"
    "name Windows keeps for a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9, in\n"
    "any case). The class, the CMake project and the target are NAMEModule.\n"
    "DIR must not exist, or be an empty folder; nothing is ever overwritten,\n"
    "and a run that fails or is interrupted leaves nothing behind.\n"
    "\n"
    "  --dir DIR   the project folder\n";

constexpr std::size_t kMaxNameLength = 64;

// Windows opens a device for these names, in any case and with any extension.
constexpr const char* kWindowsDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM0", "COM1", "COM2", "COM3",
                                           "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "LPT0", "LPT1",
                                           "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isNameCharacter(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A file name's part before its first dot, as Windows compares it with its devices.
bool isDeviceName(const std::string& fileName) {
    std::string stem = fileName.substr(0, fileName.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == ':')) stem.pop_back();
    for (char& c : stem) c = upperAscii(c);
    for (const char* device : kWindowsDevices)
        if (stem == device) return true;
    return false;
}

// Every name new refuses, and why. Anything else builds: the C++ and CMake
// names are NAME with a suffix, and so clear of every keyword, macro and
// name that CMake or the framework has.
struct NameRule {
    bool (*refuses)(const std::string& name);
    const char* why;
};
constexpr NameRule kNameRules[] = {
    {[](const std::string& n) { return n.size() > kMaxNameLength; }, "is longer than 64 characters"},
    {[](const std::string& n) { return !isAsciiLetter(n[0]); }, "does not start with a letter (A-Z, a-z)"},
    {[](const std::string& n) {
         for (const char c : n)
             if (!isNameCharacter(c)) return true;
         return false;
     },
     "holds a character other than a letter (A-Z, a-z), a digit or '_'"},
    {isDeviceName, "is a device name on Windows: no file may be called that"},
};

// What new has made so far, so that a failure or an interrupt takes it all away again.
struct Made {
    fs::path folder; // empty: the folder was there before
    std::vector<fs::path> files;

    // Answers what could not be removed, with why; empty when all went.
    std::string undo() {
        std::string left;
        std::error_code code;
        for (auto file = files.rbegin(); file != files.rend(); ++file)
            if (!fs::remove(*file, code) && code) left += "; " + shown(file->string()) + " is left: " + code.message();
        files.clear();
        if (!folder.empty() && !fs::remove(folder, code) && code)
            left += "; " + shown(folder.string()) + " is left: " + code.message();
        folder.clear();
        return left;
    }
};

// Creates path, never replacing a file, and writes text into it. On failure
// answers false with errno's reason; created tells whether the file is this
// call's, also when writing it failed.
bool writeNew(const fs::path& path, const std::string& text, bool& created, std::string& reason) {
    created = false;
#if defined(_WIN32)
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd < 0) return reason = systemReason(errno), false;
    created = true;
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
#if defined(_WIN32)
        const int n = ::_write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
#endif
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC; // no progress on a regular file: it is full
            break;
        }
        done += static_cast<std::size_t>(n);
    }
#if defined(_WIN32)
    if (::_close(fd) != 0 && error == 0) error = errno;
#else
    if (::close(fd) != 0 && error == 0) error = errno;
#endif
    if (error != 0) return reason = systemReason(error), false;
    return true;
}

// Holds back Ctrl-C and termination while new writes, so that it can take
// back what it wrote before it ends; arrived() tells whether one came.
class InterruptHold {
public:
#if defined(_WIN32)
    InterruptHold() {
        seen.store(false);
        SetConsoleCtrlHandler(onControl, TRUE);
    }
    ~InterruptHold() { SetConsoleCtrlHandler(onControl, FALSE); }
    /// The interrupt's signal number, as the program's exit code counts it; 0: none.
    int arrived() const { return seen.load() ? 2 : 0; }

private:
    // Ctrl-C and Ctrl-Break wait for new; a closing console does not wait
    // for anyone, and goes on to the program's own handler.
    static BOOL WINAPI onControl(DWORD event) {
        if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
        seen.store(true);
        return TRUE;
    }
    static inline std::atomic<bool> seen{false};
#else
    InterruptHold() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : kSignals) sigaddset(&held, signal);
        ::sigprocmask(SIG_BLOCK, &held, &before);
    }
    // A signal held back is delivered here: the program's handler ends it.
    ~InterruptHold() { ::sigprocmask(SIG_SETMASK, &before, nullptr); }
    /// The signal held back; 0: none.
    int arrived() const {
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        for (const int signal : kSignals)
            if (sigismember(&pending, signal) == 1) return signal;
        return 0;
    }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    sigset_t before;
#endif
};

// The folder the project goes into: absent with an existing parent folder,
// or an empty folder. Answers whether it must be made.
bool checkProjectFolder(const fs::path& dir, bool& make, std::string& error) {
#if defined(_WIN32)
    for (const auto& part : dir)
        if (isDeviceName(part.string()))
            return error = "--dir " + shown(dir.string()) + ": " + shown(part.string()) +
                           " is a device name on Windows; no folder can be called that",
                   false;
#endif
    std::error_code code;
    const auto status = fs::status(dir, code);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) return error = shown(dir.string()) + " exists and is not a folder", false;
        if (!fs::is_empty(dir, code) || code)
            return error = shown(dir.string()) + " exists and is not empty; new writes only into a new or empty folder",
                   false;
        make = false;
        return true;
    }
    // A dangling link or an unreadable place: nothing to write into.
    if (fs::is_symlink(fs::symlink_status(dir, code)))
        return error = shown(dir.string()) + " is a link to nothing", false;
    fs::path absolute = fs::absolute(dir, code).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path(); // "DIR/"
    const fs::path parent = absolute.parent_path();
    if (!fs::is_directory(parent, code))
        return error = "no folder " + shown(parent.string()) + " to make " + shown(dir.string()) + " in", false;
    make = true;
    return true;
}

// Makes the folder if asked and writes every file; on failure error says
// what and why, and made holds what is to go again.
bool writeProject(const fs::path& dir, bool make, const std::vector<ProjectFile>& files, Made& made,
                  std::string& error) {
    std::error_code code;
    if (make) {
        if (!fs::create_directory(dir, code))
            return error = "cannot make the folder " + shown(dir.string()) + ": " +
                           (code ? code.message() : "it appeared while new was writing, and was left alone"),
                   false;
        made.folder = dir;
    }
    for (const auto& file : files) {
        const fs::path path = dir / file.name;
        bool created = false;
        std::string reason;
        const bool written = writeNew(path, file.text, created, reason);
        // Only what this run made goes again.
        if (created) made.files.push_back(path);
        if (written) continue;
        if (!created && fs::exists(path, code))
            return error = shown(path.string()) + " appeared while new was writing; it was left alone", false;
        return error = "cannot write " + shown(path.string()) + ": " + reason, false;
    }
    return true;
}

} // namespace

std::string moduleIdentifier(const std::string& name) { return name + "Module"; }

bool checkModuleName(const std::string& name, std::string& error) {
    if (name.empty()) return error = "new needs a NAME", false;
    for (const NameRule& rule : kNameRules)
        if (rule.refuses(name)) return error = "NAME '" + offline::printableText(name) + "' " + rule.why, false;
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
    if (!checkModuleName(name, error)) return optionError("new", error);
    const fs::path dir = haveDir ? fs::path(dirText) : fs::path(name);
    bool make = false;
    if (!checkProjectFolder(dir, make, error)) return usageError(error);

    const auto files = newProjectFiles(name, MODULE_FRAMEWORK_RELEASE);
    Made made;
    int interrupt = 0;
    {
        InterruptHold hold;
        const bool written = writeProject(dir, make, files, made, error);
        interrupt = hold.arrived();
        if (!written || interrupt) {
            const std::string left = made.undo();
            if (interrupt) error = "interrupted";
            error += left.empty() ? "; nothing was written" : left;
        }
        if (interrupt) std::fprintf(stderr, "module-host new: %s\n", error.c_str());
    } // an interrupt held back ends the program here, with what it wrote taken back
    if (interrupt) return 128 + interrupt;
    if (!error.empty()) return workError(error);
    for (auto path : made.files) std::printf("wrote %s\n", shown(path.make_preferred().string()).c_str());
    const std::string project = shown(fs::path(dir).make_preferred().string());
    const std::string build = shown((dir / "build").make_preferred().string());
    std::printf("\nnext, with SDK the folder that holds bin/module-host:\n"
                "  cmake -S %s -B %s -DCMAKE_PREFIX_PATH=SDK && cmake --build %s && ctest --test-dir %s\n",
                project.c_str(), build.c_str(), build.c_str(), build.c_str());
    return 0;
}

} // namespace app
