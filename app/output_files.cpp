/*
 * Collects a run's output files, writes each to a temporary place and puts them all in place at
 * the end, on Windows and on POSIX systems. Outputs and inputs are registered first, check
 * compares them by file identity, create picks a kind for each output and makes its temporary
 * file, and writers then get a stream or a path for their content. commit copies staged content
 * into directly written targets and then renames the rest, undoing the renames if one fails. A
 * non-empty temporary marks an output as pending: openStream, pathFor, commit and discard all go
 * by it, so it is cleared once the file has been renamed or removed.
 */
#include "output_files.h"

#include "host/printable_text.h"
#include "host/temporary_files.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace app {

namespace fs = std::filesystem;

std::optional<FileIdentity> fileIdentity(const std::string& path) {
#if defined(_WIN32)
    // Access 0 asks for the file's attributes alone, so a file this process may not read can still
    // be identified.
    HANDLE file = path == "-" ? GetStdHandle(STD_OUTPUT_HANDLE)
                              // Backup semantics: folders open too.
                              : CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // GetStdHandle answers null when the process has no standard output, while CreateFileA fails
    // with INVALID_HANDLE_VALUE, so both are tested.
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    // The standard output handle belongs to the process and is still needed, so it stays open.
    if (path != "-") CloseHandle(file);
    if (!known) return std::nullopt;
    // The index comes as two 32-bit halves: high 1 and low 2 give 0x100000002. The cast comes
    // before the shift, as shifting a 32-bit value by 32 is undefined.
    return FileIdentity{info.dwVolumeSerialNumber,
                        static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
#else
    struct stat info {};
    // stat follows links, so a link and the file it leads to get the same identity.
    if ((path == "-" ? ::fstat(STDOUT_FILENO, &info) : ::stat(path.c_str(), &info)) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
#endif
}

std::string systemReason(int code) { return std::generic_category().message(code); }

namespace {

std::string shown(const std::string& path) { return offline::printablePath(path); }

// Serves names that may not exist yet. weakly_canonical resolves the part of the path that exists
// and appends the rest, so "a.csv" and "./a.csv" come out equal. If it gives nothing, the absolute
// path is used.
std::string normalised(const std::string& path) {
    std::error_code ignored;
    const fs::path absolute = fs::absolute(path, ignored);
    const fs::path canonical = fs::weakly_canonical(absolute, ignored);
    return (canonical.empty() ? absolute : canonical).lexically_normal().string();
}

// Short whatever the target's name is, so that any legal name has room; the
// extension stays (up to a length), as a writer may choose the format by it.
std::string temporaryName(const fs::path& target, const std::string& token, std::size_t index, const char* kind) {
    // Target "report.csv" with token "T", index 0 and kind ".part" gives ".mh-T-0.part.csv". The
    // index keeps the outputs of one token apart.
    std::string extension = target.extension().string();
    // The 16 characters include the dot. A longer extension is dropped whole, not cut, as a part
    // of it could read as another format.
    if (extension.size() > 16) extension.clear();
    return ".mh-" + token + "-" + std::to_string(index) + kind + extension;
}

#if defined(_WIN32)

// Call it straight after the failed operation, since the next Windows call may replace the last
// error. System messages end in a full stop and a line break, which are trimmed so the text fits
// inside a longer message.
std::string lastErrorReason() {
    const DWORD code = GetLastError();
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        text, sizeof text, nullptr);
    std::string reason(text, length);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) reason.pop_back();
    return reason.empty() ? "Windows error " + std::to_string(code) : reason;
}

// CREATE_NEW fails when the name exists, so an existing file is not taken over. With held, the
// open handle passes to the caller, who must close it; without, the empty file stays behind under
// its name.
bool createExclusively(const std::string& path, std::string& reason, void** held = nullptr) {
    // Held open delete-on-close: however this process ends, Windows removes
    // the file with its last handle (Wine too, on SIGTERM or SIGKILL).
    // Commit keeps the content under a second name first.
    HANDLE file = held ? CreateFileA(path.c_str(), GENERIC_WRITE | DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr)
                       : CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The comma sets reason first and then returns false. The same form is used for failures
    // throughout this code.
    if (file == INVALID_HANDLE_VALUE) return reason = lastErrorReason(), false;
    if (held) *held = file;
    else CloseHandle(file);
    return true;
}

// The names Windows keeps for devices in every folder, with any extension.
bool isDeviceName(const fs::path& path) {
    // "nul.txt" is cut at its first dot and raised to "NUL", a device; "com1 .log" becomes "COM1"
    // once the blank is dropped. "COM0" and "COM10" fail the digit and length tests below and
    // count as ordinary names.
    std::string stem = path.filename().string();
    stem = stem.substr(0, stem.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == ':')) stem.pop_back();
    // toupper is undefined for negative values, which a plain char may hold for non-ASCII letters,
    // hence the cast to unsigned char.
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
           stem[3] <= '9';
}

// The name is tested before anything is opened. Other names count as devices when what they open
// is a character device or a pipe.
bool isDevice(const std::string& path) {
    if (isDeviceName(path)) return true;
    HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A name that cannot be opened, such as one that does not exist yet, counts as an ordinary
    // file.
    if (file == INVALID_HANDLE_VALUE) return false;
    const DWORD type = GetFileType(file);
    CloseHandle(file);
    return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

#else

// The unnamed third parameter lets create make the same call on both platforms; nothing is stored
// through it here. O_EXCL refuses an existing name, a symbolic link included, and the umask
// narrows the 0666 mode.
bool createExclusively(const std::string& path, std::string& reason, void** = nullptr) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return reason = systemReason(errno), false;
    ::close(fd);
    return true;
}

// Where target leads once every link is followed. A path through
// /proc/self/fd (/dev/stdout, /dev/fd/N) is this process's descriptor N:
// descriptor is set and nothing is resolved.
std::string followLinks(const std::string& target, int& descriptor) {
    descriptor = -1;
    std::error_code failed;
    // /proc/self resolves to the folder with this process's number, so the comparison below needs
    // the number and not "self".
    const std::string ownFolder = "/proc/" + std::to_string(::getpid()) + "/fd";
    fs::path path = fs::absolute(target, failed);
    // The limit of 40 hops ends a chain of links that leads back to itself.
    for (int hop = 0; hop < 40 && !failed; ++hop) {
        // Resolve the folder alone and keep the last name as it is. Resolving the whole path would
        // go through a descriptor entry to the file behind it, and the descriptor number would be
        // lost.
        const fs::path folder = fs::canonical(path.parent_path(), failed);
        if (failed) break;
        if (folder == ownFolder) {
            const std::string name = path.filename().string();
            char* end = nullptr;
            // For /dev/stdout the walk arrives at the descriptor folder with the name "1", giving
            // descriptor 1. The whole name must be a number, so "1x" leaves descriptor at -1; the
            // upper bound of 1048576 keeps the cast to int in range.
            const long number = std::strtol(name.c_str(), &end, 10);
            if (!name.empty() && *end == '\0' && number >= 0 && number < 1 << 20) descriptor = static_cast<int>(number);
            return path.string();
        }
        path = folder / path.filename();
        // The chain ends at the first name that is no link, which may be a file that does not
        // exist yet.
        if (!fs::is_symlink(fs::symlink_status(path, failed))) break;
        const fs::path link = fs::read_symlink(path, failed);
        // A relative link counts from the folder that holds it: "../c" found in /a/b becomes
        // /a/b/../c, which the next round resolves.
        path = link.is_absolute() ? link : folder / link;
    }
    return path.lexically_normal().string();
}

// chattr +i and +a: such a file cannot be replaced.
bool isImmutable(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting if the path is a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    int flags = 0;
    // File systems without these flags fail the ioctl. That counts as not immutable, just like a
    // file that cannot be opened.
    const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

#endif

// Replaces an existing file on both platforms. Neither call copies between volumes, so from and to
// must lie on the same one.
bool rename(const std::string& from, const std::string& to, std::string& reason) {
#if defined(_WIN32)
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
    reason = lastErrorReason();
    return false;
#else
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    reason = systemReason(errno);
    return false;
#endif
}

// A second name for an existing target, to put it back with. Answers false
// with reason when the target cannot be replaced; made stays false where the
// file system has no links, and then there is nothing to put back with.
bool keepAside(const std::string& target, const std::string& keep, bool& made, std::string& reason) {
    made = false;
#if defined(_WIN32)
    // Replacing a read-only file would fail at the rename, so it is refused here, while no target
    // has been changed.
    const DWORD attributes = GetFileAttributesA(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return reason = "it is read-only", false;
    // A hard link copies no data: once the target's name is renamed over, the old content lives on
    // under keep.
    made = CreateHardLinkA(keep.c_str(), target.c_str(), nullptr) != 0;
    if (!made && GetLastError() == ERROR_ACCESS_DENIED) return reason = lastErrorReason(), false;
    return true;
#else
    if (::link(target.c_str(), keep.c_str()) == 0) return made = true;
    // Saved at once, because the calls inside isImmutable may change errno before the reason is
    // built.
    const int code = errno;
    // link reports EPERM both for an immutable file and for a file system without hard links.
    // Asking for the flags tells them apart: the first is a refusal, the second goes on with made
    // false.
    if (code == EACCES || code == EROFS || isImmutable(target)) return reason = systemReason(code), false;
    return true;
#endif
}

std::string stagingFolder() {
    std::error_code failed;
    // Without a usable temporary folder, staging falls back to the current folder.
    const fs::path folder = fs::temp_directory_path(failed);
    return failed ? std::string(".") : folder.string();
}

// Leaves to open for the caller to close. The flush at the end brings out write errors, such as a
// full disk, while they can still be reported as a failed copy.
bool copyInto(const std::string& from, std::FILE* to, std::string& reason) {
    std::FILE* in = offline::openForReading(from);
    if (!in) return reason = systemReason(errno), false;
    char chunk[1 << 16];
    bool ok = true;
    for (std::size_t n; ok && (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
        if (std::fwrite(chunk, 1, n, to) != n) reason = systemReason(errno), ok = false;
    // fread answers 0 both at the end of the file and on a read error; ferror tells which it was.
    if (ok && std::ferror(in)) reason = systemReason(errno), ok = false;
    std::fclose(in);
    if (ok && std::fflush(to) != 0) reason = systemReason(errno), ok = false;
    return ok;
}

} // namespace

namespace {

/// The standard stream that target names (1 or 2), else -1.
int standardStream(const std::string& target) {
    if (target == "-") return 1;
#if defined(_WIN32)
    std::string name = target;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "CON" || name == "CONOUT$") return 1;
    return -1;
#else
    // Only the descriptor matters here: /dev/fd/2 gives 2, while /dev/fd/5 and ordinary files give
    // -1. On Windows the function does not answer 2, so no target there counts as standard error.
    int descriptor = -1;
    followLinks(target, descriptor);
    return descriptor == 1 || descriptor == 2 ? descriptor : -1;
#endif
}

} // namespace

bool isStandardOutput(const std::string& target) { return standardStream(target) == 1; }
bool isStandardError(const std::string& target) { return standardStream(target) == 2; }

bool sameFile(const std::string& a, const std::string& b) {
    // Needed for two names of standard output that may give no identity, such as "-" and CON.
    if (isStandardOutput(a) && isStandardOutput(b)) return true;
    const auto first = fileIdentity(a), second = fileIdentity(b);
    if (first && second) return *first == *second;
    // When just one of them exists they cannot be one file. Paths are compared only when neither
    // has an identity.
    if (first || second) return false;
    return normalised(a) == normalised(b);
}

void OutputSet::add(const std::string& option, const std::string& path) {
    Output output;
    output.option = option;
    output.target = path;
    outputs.push_back(output);
}

void OutputSet::addInput(const std::string& option, const std::string& path) { inputs.push_back({option, path}); }

// Looks without creating or changing anything, and stops at the first conflict, with the message
// in error.
bool OutputSet::check(const std::string& library, std::string& error) const {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& output = outputs[i];
        std::error_code ignored;
        // Comes first so that the tests below get a path with a name in it.
        if (output.target.empty()) return error = output.option + " needs a file name", false;
        if (output.target != "-" && fs::is_directory(output.target, ignored))
            return error = output.option + " " + shown(output.target) + " is a folder", false;
        if (!library.empty() && output.target != "-" && sameFile(output.target, library))
            return error = output.option + " " + shown(output.target) + " is the library being run; it would be overwritten",
                   false;
        // An input "-" is passed over because sameFile would take it for standard output.
        for (const auto& input : inputs)
            if (output.target != "-" && input.path != "-" && sameFile(output.target, input.path))
                return error = output.option + " " + shown(output.target) + " is the file " + input.option +
                               " reads; it would be overwritten",
                       false;
        // Comparing with earlier outputs alone covers each pair once, and the message names the
        // later option first.
        for (std::size_t j = 0; j < i; ++j)
            if (sameFile(output.target, outputs[j].target))
                return error = output.option + " and " + outputs[j].option + " name the same file " + shown(output.target),
                       false;
    }
    // Runs after the loop because it depends on the whole set: an output on standard error is
    // refused only if some output is standard output.
    if (writesToStandardOutput())
        for (const auto& output : outputs)
            if (isStandardError(output.target))
                return error = output.option + " " + shown(output.target) +
                               " is standard error, where module-host's own text goes while another output is "
                               "standard output",
                       false;
    return true;
}

bool OutputSet::writesToStandardOutput() const {
    for (const auto& output : outputs)
        if (isStandardOutput(output.target)) return true;
    return false;
}

void OutputSet::classify(Output& output, const std::string& token, std::size_t index) const {
    output.handle = -1;
    if (output.target == "-") {
        output.kind = Kind::Stdout;
    } else {
#if defined(_WIN32)
        output.destination = output.target;
        output.kind = isDevice(output.target) ? Kind::Direct : Kind::Replace;
#else
        // A descriptor path is written directly even when it leads to a regular file, since it
        // names an open stream and not a file to swap. For the rest, destination is the end of the
        // links, so a rename replaces the file and leaves the link in place.
        int descriptor = -1;
        output.destination = followLinks(output.target, descriptor);
        struct stat info {};
        // A name that does not exist yet fails stat and becomes Replace, so it appears only at
        // commit.
        const bool exists = ::stat(output.target.c_str(), &info) == 0;
        output.kind = descriptor >= 0 || (exists && !S_ISREG(info.st_mode)) ? Kind::Direct : Kind::Replace;
#endif
    }
    const fs::path destination(output.destination);
    // A file to be replaced gets its temporary in the destination's own folder, which keeps the
    // later rename on one file system: /data/out.csv gets /data/.mh-T-0.part.csv. Other targets,
    // such as /dev/null, are staged in the temporary folder, as their own folder may take no
    // files.
    output.temporary = output.kind == Kind::Replace
                           ? (destination.parent_path() / temporaryName(destination, token, index, ".part")).string()
                           : (fs::path(stagingFolder()) /
                              temporaryName(fs::path(output.target == "-" ? "" : output.target), token, index, ".stage"))
                                 .string();
}

// Works output by output; if one fails, discard removes what was made for the earlier ones.
// Outputs not reached yet have an empty temporary and are passed over.
bool OutputSet::create(const std::string& token, std::string& error) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        auto& output = outputs[i];
        classify(output, token, i);
        std::string reason;
#if !defined(_WIN32)
        if (output.kind != Kind::Replace) {
            // A descriptor is duplicated at number 3 or above, so the copy cannot land on a
            // standard stream's number and can be closed on its own. Other targets are opened
            // without O_CREAT, as they already exist; opening a FIFO this way waits until it has a
            // reader.
            int descriptor = -1;
            if (output.kind == Kind::Stdout) descriptor = STDOUT_FILENO;
            else followLinks(output.target, descriptor);
            // Once, before the run: a FIFO's reader sees one writer.
            output.handle = descriptor >= 0
                                ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3)
                                : ::open(output.target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (output.handle < 0) {
                error = "cannot write " + shown(output.target) + ": " + systemReason(errno);
                // The staging file has not been made yet, so the name is cleared before discard
                // would remove it.
                output.temporary.clear();
                discard();
                return false;
            }
        }
#endif
        if (!createExclusively(output.temporary, reason, &output.held)) {
            error = "cannot write " + shown(output.target) + ": " + reason;
            // Creation may have failed because the name belongs to another file; clearing it keeps
            // discard from removing that file.
            output.temporary.clear();
            discard();
            return false;
        }
        // Registered as soon as it exists; forgetTemporary is the counterpart once the file has
        // been renamed or removed.
        offline::registerTemporary(output.temporary, output.held);
    }
    return true;
}

// The caller closes the stream unless it is stdout itself. target must be spelled as it was given
// to add, since the text is compared.
std::FILE* OutputSet::openStream(const std::string& target, std::string& error) const {
    for (const auto& output : outputs) {
        // An empty temporary means that create has not run or that the output is already done, so
        // there is nothing to write to.
        if (output.target != target || output.temporary.empty()) continue;
        std::FILE* file = nullptr;
        if (output.kind == Kind::Replace) {
            // Binary: the same bytes from both builds.
            file = offline::openForWriting(output.temporary, true);
        } else {
#if defined(_WIN32)
            file = output.kind == Kind::Stdout ? stdout : std::fopen(output.target.c_str(), "wb");
#else
            // The stream gets its own duplicate, so closing it leaves handle open for commit.
            // Duplicates share one file position, so later content follows what was written
            // before.
            const int fd = output.handle >= 0 ? ::fcntl(output.handle, F_DUPFD_CLOEXEC, 3)
                                              : ::open(output.target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
            // A failed fdopen does not take over the descriptor, so it is closed here.
            if (!file && fd >= 0) ::close(fd);
#endif
        }
        if (!file) error = "cannot write " + shown(target) + ": " + systemReason(errno);
        return file;
    }
    // "-" works even when it was not registered; other unknown names are an error.
    if (target == "-") return stdout;
    error = "cannot write " + shown(target) + ": it is no output of this run";
    return nullptr;
}

// A target with no pending temporary comes back unchanged, so a writer given that name writes to
// the target itself.
std::string OutputSet::pathFor(const std::string& target) const {
    for (const auto& output : outputs)
        if (output.target == target && !output.temporary.empty()) return output.temporary;
    return target;
}

// Runs in phases: check the temporaries and keep old content, fill the direct targets, rename,
// then drop the kept names. The copies come before the renames because a copy can fail partway,
// and at that point no file has been replaced.
bool OutputSet::commit(std::string& error) {
    struct Step {
        Output* output;
        std::string keep; ///< the target's earlier content under a second name
        bool kept = false, renamed = false;
    };
    // The steps point into outputs, which must not grow while they are in use.
    std::vector<Step> steps;
    for (auto& output : outputs)
        if (!output.temporary.empty()) steps.push_back({&output, {}, false, false});
    std::string reason;
    // A renamed step gets its kept content back, or loses the new file if nothing was kept; a step
    // kept but not renamed just drops its second name. Bytes already sent to a direct target stay
    // there. The answer is false so callers can end with it, and they build error first because
    // discard clears the names the message uses.
    auto undo = [&] {
        for (auto& step : steps) {
            std::string ignored;
            if (step.renamed) {
                if (step.kept) rename(step.keep, step.output->destination, ignored);
                else std::remove(step.output->destination.c_str());
            } else if (step.kept) {
                std::remove(step.keep.c_str());
            }
            if (step.kept) offline::forgetTemporary(step.keep);
        }
        discard();
        return false;
    };
    // Every target is known replaceable, and its content kept, before the
    // first rename.
    for (auto& step : steps) {
        const Output& output = *step.output;
        std::error_code failed;
        if (!fs::exists(output.temporary, failed))
            return error = "cannot replace " + shown(output.target) + ": its temporary file " + shown(output.temporary) +
                           " was removed during the run",
                   undo();
        // Direct targets and files that do not exist yet have no earlier content to keep.
        if (output.kind != Kind::Replace || !fs::exists(output.destination, failed)) continue;
        // Built from the temporary's name, so it lies in the target's folder, as a hard link
        // requires, and shares the token.
        step.keep = output.temporary + ".keep";
        if (!keepAside(output.destination, step.keep, step.kept, reason))
            return error = "cannot replace " + shown(output.target) + ": " + reason, undo();
        if (step.kept) offline::registerTemporary(step.keep);
    }
    for (auto& step : steps) {
        Output& output = *step.output;
        if (output.kind == Kind::Replace) continue;
        std::error_code failed;
        // An empty staging file means that nothing was written through pathFor, as when the writer
        // used openStream, so the target is left alone. If the size cannot be read, file_size
        // gives its largest value and the copy below reports the failure.
        if (fs::file_size(output.temporary, failed) == 0) continue;
        bool copied = false;
#if defined(_WIN32)
        std::FILE* to = output.kind == Kind::Stdout ? stdout : std::fopen(output.target.c_str(), "wb");
        if (!to) reason = systemReason(errno);
        // The staged bytes as they are: a binary record stays one, a text's
        // line ends are not doubled.
        const int mode = to == stdout ? (std::fflush(stdout), _setmode(_fileno(stdout), _O_BINARY)) : -1;
        copied = to && copyInto(output.temporary, to, reason);
        // Standard output goes back to its earlier mode for whatever is printed next; mode is -1
        // when the target was another file or the mode could not be changed.
        if (mode != -1) _setmode(_fileno(stdout), mode);
        if (to && to != stdout && std::fclose(to) != 0 && copied) copied = false, reason = systemReason(errno);
#else
        std::string ignored;
        std::FILE* to = openStream(output.target, ignored);
        if (!to) reason = systemReason(errno);
        copied = to && copyInto(output.temporary, to, reason);
        // Closing can be the first to report a failed write. fclose stands before copied in the
        // condition, so the stream is closed even after a failed copy, whose reason is then kept.
        if (to && std::fclose(to) != 0 && copied) copied = false, reason = systemReason(errno);
#endif
        if (!copied) return error = "cannot write " + shown(output.target) + ": " + reason, undo();
    }
    for (auto& step : steps) {
        Output& output = *step.output;
        if (output.kind != Kind::Replace) continue;
#if defined(_WIN32)
        // The temporary goes with its handle: the content, under a second
        // name, is what is renamed onto the target.
        const std::string linked = output.temporary + ".link";
        // Registered before it exists, so both ways of making it below are covered.
        offline::registerTemporary(linked);
        if (!CreateHardLinkA(linked.c_str(), output.temporary.c_str(), nullptr)) {
            // No links on this file system (FAT): a copy, then.
            reason = lastErrorReason();
            std::FILE* copy = offline::openForWriting(linked, true);
            bool copied = copy && copyInto(output.temporary, copy, reason);
            if (copy && std::fclose(copy) != 0 && copied) copied = false, reason = systemReason(errno);
            if (!copied) {
                std::remove(linked.c_str());
                offline::forgetTemporary(linked);
                return error = "cannot replace " + shown(output.target) + ": " + reason, undo();
            }
        }
        const bool moved = rename(linked, output.destination, reason);
        // After a successful rename this name is gone, so it needs removing only on failure.
        if (!moved) std::remove(linked.c_str());
        offline::forgetTemporary(linked);
        if (!moved) return error = "cannot replace " + shown(output.target) + ": " + reason, undo();
#else
        if (!rename(output.temporary, output.destination, reason))
            return error = "cannot replace " + shown(output.target) + ": " + reason, undo();
#endif
        // Set straight after the rename, so that a failure in a later step makes undo restore this
        // target.
        step.renamed = true;
        offline::forgetTemporary(output.temporary);
        // On POSIX the name went with the rename. On Windows the file remains until discard closes
        // held, which deletes it.
        output.temporary.clear();
    }
    // Until the last rename has succeeded, the kept names are the way back, so they go only now.
    for (auto& step : steps)
        if (step.kept) std::remove(step.keep.c_str()), offline::forgetTemporary(step.keep);
    discard();
    return true;
}

void OutputSet::closeHandles() noexcept {
#if !defined(_WIN32)
    // Resetting to -1 keeps a second call from closing a number that may since belong to another
    // file.
    for (auto& output : outputs)
        if (output.handle >= 0) ::close(output.handle), output.handle = -1;
#endif
}

// Closing the handle is what deletes the file, as it was opened delete-on-close. On POSIX there is
// nothing to do.
void OutputSet::releaseTemporaries() noexcept {
#if defined(_WIN32)
    for (auto& output : outputs) {
        if (!output.held) continue;
        offline::releasedTemporary(output.temporary);
        CloseHandle(static_cast<HANDLE>(output.held));
        output.held = nullptr;
    }
#endif
}

// Can be called repeatedly: the names, handles and held pointers it deals with are reset, so a
// later call finds nothing to do. The result of remove is ignored, as on Windows the file may
// already be gone with its handle.
void OutputSet::discard() noexcept {
    releaseTemporaries();
    for (auto& output : outputs) {
        if (!output.temporary.empty()) {
            std::remove(output.temporary.c_str());
            offline::forgetTemporary(output.temporary);
        }
        output.temporary.clear();
    }
    closeHandles();
}

// A set dropped without commit leaves the files it was to replace as they were.
OutputSet::~OutputSet() { discard(); }

// Call finish before opening again, since file is overwritten here without being closed.
bool OutputFile::open(const OutputSet& files, const std::string& path, std::string& error) {
    target = path;
    failure = 0;
    file = files.openStream(path, error);
    return file != nullptr;
}

bool OutputFile::healthy(std::string& error) {
    if (!file) return true;
    // The reason is stored at the first check that sees the stream's error flag, because later
    // calls may change errno. EIO stands in when errno is 0. Writes are buffered, so an error may
    // show up some writes later.
    if (!failure && std::ferror(file)) failure = errno ? errno : EIO;
    if (!failure) return true;
    error = "cannot write " + shown(target) + ": " + systemReason(failure);
    return false;
}

bool OutputFile::finish(std::string& error) {
    if (!file) return true;
    // Asked before closing, so that the reason of an earlier failed write wins over one from the
    // close.
    bool ok = healthy(error);
    // stdout belongs to the process and is only flushed; other streams are closed even after a
    // failed write.
    const int done = file == stdout ? std::fflush(file) : std::fclose(file);
    if (done != 0 && ok) {
        failure = errno ? errno : EIO;
        error = "cannot write " + shown(target) + ": " + systemReason(failure);
        ok = false;
    }
    // Said once: standard output's own check at exit need not say it again.
    if (file == stdout) std::clearerr(file);
    // Makes a second finish succeed without work and leaves the destructor nothing to close.
    file = nullptr;
    return ok;
}

// Errors from this close go unreported, so a caller that needs to know the outcome must call
// finish.
OutputFile::~OutputFile() {
    if (file && file != stdout) std::fclose(file);
}

// The process number separates running processes, the clock separates runs that reuse a number,
// and the atomic counter separates calls and threads within one process. Process 4021 at clock
// value 0xab12 gets "4021-ab12-0" on its first call.
std::string uniqueToken() {
    static std::atomic<unsigned> counter{0};
#if defined(_WIN32)
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The longest text is 20 digits, 16 hex digits, 10 digits, two dashes and the end mark, 49
    // characters in all.
    char text[64];
    std::snprintf(text, sizeof text, "%lu-%llx-%u", pid, static_cast<unsigned long long>(now), counter++);
    return text;
}

std::string privateTemporaryFile(const std::string& suffix, std::string& error) {
    const fs::path folder = stagingFolder();
#if defined(_WIN32)
    std::string reason;
    // Each attempt gets a new name, as the counter in uniqueToken moves on. After 100 failures the
    // last reason is reported.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = (folder / ("module-host-" + uniqueToken() + suffix)).string();
        if (createExclusively(path, reason)) {
            offline::registerTemporary(path);
            return path;
        }
    }
    error = "cannot make a temporary file in " + shown(folder.string()) + ": " + reason;
    return {};
#else
    // mkstemps replaces the six X in place, so pattern then holds the real name. It needs the
    // suffix length to find them: ".so" gives 3. The file is created for its owner alone, and it
    // is closed here for the caller to open again by name.
    std::string pattern = (folder / ("module-host-XXXXXX" + suffix)).string();
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        error = "cannot make a temporary file in " + shown(folder.string()) + ": " + systemReason(errno);
        return {};
    }
    ::close(fd);
    offline::registerTemporary(pattern);
    return pattern;
#endif
}

} // namespace app
