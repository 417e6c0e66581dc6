#include "output_files.h"

#include "host/temporary_files.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace app {

namespace fs = std::filesystem;

std::optional<FileIdentity> fileIdentity(const std::string& path) {
#if defined(_WIN32)
    // Backup semantics: folders open too.
    HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
#endif
}

namespace {

std::string normalised(const std::string& path) {
    std::error_code ignored;
    const fs::path absolute = fs::absolute(path, ignored);
    const fs::path canonical = fs::weakly_canonical(absolute, ignored);
    return (canonical.empty() ? absolute : canonical).lexically_normal().string();
}

std::string temporaryBeside(const std::string& target, const std::string& token) {
    const fs::path path(target);
    // The extension stays: a writer may choose the format by it.
    std::string name = ".";
    name.append(path.stem().string()).append("-").append(token).append(".part").append(path.extension().string());
    return (path.parent_path() / name).string();
}

bool createExclusively(const std::string& path) {
#if defined(_WIN32)
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
#endif
}

bool replace(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

} // namespace

bool sameFile(const std::string& a, const std::string& b) {
    const auto first = fileIdentity(a), second = fileIdentity(b);
    if (first && second) return *first == *second;
    if (first || second) return false;
    return normalised(a) == normalised(b);
}

void OutputSet::add(const std::string& option, const std::string& path) {
    if (path == "-") return;
    outputs.push_back({option, path, {}});
}

bool OutputSet::check(const std::string& library, std::string& error) const {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& output = outputs[i];
        std::error_code ignored;
        if (output.target.empty()) return error = output.option + " needs a file name", false;
        if (fs::is_directory(output.target, ignored))
            return error = output.option + " " + output.target + " is a folder", false;
        if (!library.empty() && sameFile(output.target, library))
            return error = output.option + " " + output.target + " is the library being run; it would be overwritten",
                   false;
        for (std::size_t j = 0; j < i; ++j)
            if (sameFile(output.target, outputs[j].target))
                return error = output.option + " and " + outputs[j].option + " name the same file " + output.target,
                       false;
    }
    return true;
}

bool OutputSet::create(const std::string& token, std::string& error) {
    owned = true;
    for (auto& output : outputs) {
        const std::string temporary = temporaryBeside(output.target, token);
        if (!createExclusively(temporary)) {
            error = "cannot write " + output.target;
            discard();
            return false;
        }
        output.temporary = temporary;
        offline::registerTemporary(temporary);
    }
    return true;
}

void OutputSet::attach(const std::string& token) {
    owned = false;
    for (auto& output : outputs) output.temporary = temporaryBeside(output.target, token);
}

std::string OutputSet::pathFor(const std::string& target) const {
    for (const auto& output : outputs)
        if (output.target == target && !output.temporary.empty()) return output.temporary;
    return target;
}

bool OutputSet::commit(std::string& error) {
    bool ok = true;
    for (auto& output : outputs) {
        if (output.temporary.empty()) continue;
        if (!replace(output.temporary, output.target)) {
            if (ok) error = "cannot replace " + output.target;
            ok = false;
            std::remove(output.temporary.c_str());
        }
        offline::forgetTemporary(output.temporary);
        output.temporary.clear();
    }
    return ok;
}

void OutputSet::discard() noexcept {
    for (auto& output : outputs) {
        if (owned && !output.temporary.empty()) {
            std::remove(output.temporary.c_str());
            offline::forgetTemporary(output.temporary);
        }
        output.temporary.clear();
    }
}

OutputSet::~OutputSet() { discard(); }

std::string uniqueToken() {
    static std::atomic<unsigned> counter{0};
#if defined(_WIN32)
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char text[64];
    std::snprintf(text, sizeof text, "%lu-%llx-%u", pid, static_cast<unsigned long long>(now), counter++);
    return text;
}

std::string privateTemporaryFile(const std::string& suffix, std::string& error) {
    std::error_code failed;
    fs::path folder = fs::temp_directory_path(failed);
    if (failed) folder = ".";
#if defined(_WIN32)
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = (folder / ("module-host-" + uniqueToken() + suffix)).string();
        if (createExclusively(path)) {
            offline::registerTemporary(path);
            return path;
        }
    }
    error = "cannot make a temporary file in " + folder.string();
    return {};
#else
    std::string pattern = (folder / ("module-host-XXXXXX" + suffix)).string();
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        error = "cannot make a temporary file in " + folder.string();
        return {};
    }
    ::close(fd);
    offline::registerTemporary(pattern);
    return pattern;
#endif
}

} // namespace app
