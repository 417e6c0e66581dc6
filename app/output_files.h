// The files a run writes: checked against the library, the run's inputs and
// each other by file identity before anything runs.
//
// A regular file (or a name that does not exist yet) is written beside its
// target and renamed into place only when the run is complete; every target
// is known to be replaceable before the first rename, and a failure in the
// middle puts back every file renamed before it. A target that exists and
// is not a regular file (a FIFO, a device, standard output, NUL or CON) is
// written directly and opened once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace app {

/// Device and file number (the volume serial and file index on Windows).
struct FileIdentity {
    std::uint64_t device = 0, file = 0;
    bool operator==(const FileIdentity&) const = default;
};

/// The identity of an existing file or folder, following links; "-" is
/// standard output.
std::optional<FileIdentity> fileIdentity(const std::string& path);

/// Whether the two paths name one file: by identity when both exist, else
/// by their absolute, normalised paths. "-" is standard output.
bool sameFile(const std::string& a, const std::string& b);

/// Whether target is this program's standard output: "-", /dev/stdout,
/// /dev/fd/1 (natively), CON or CONOUT$ (Windows). Standard error likewise:
/// /dev/stderr, /dev/fd/2.
bool isStandardOutput(const std::string& target);
bool isStandardError(const std::string& target);

/// Why the last file operation failed, from errno (or GetLastError on
/// Windows): "No space left on device", "File too large", ...
std::string systemReason(int code);

class OutputSet {
public:
    /// Registers an output; option names it in messages ("--csv"). "-" is
    /// standard output.
    void add(const std::string& option, const std::string& path);
    /// Registers a file the run reads; no output may be it.
    void addInput(const std::string& option, const std::string& path);
    /// No target is the library, an input, another target (standard output
    /// under any name included) or a folder; and when one is standard
    /// output, no other is standard error, where the command's own text goes
    /// then.
    bool check(const std::string& library, std::string& error) const;
    /// Whether a target is standard output: the command's own text goes to
    /// stderr then.
    bool writesToStandardOutput() const;
    /// Makes every target ready: an empty temporary file, created
    /// exclusively, beside each one to be replaced; each one written
    /// directly opened (natively) and given an empty staging file. Names
    /// come from token. A target that cannot be written is an error here,
    /// before anything runs.
    bool create(const std::string& token, std::string& error);
    /// A stream for target's content, written as it comes: its temporary
    /// file, or the target itself when that is written directly. Null with
    /// error set when it cannot be opened.
    std::FILE* openStream(const std::string& target, std::string& error) const;
    /// A file name for target's content, for writers that take a name: its
    /// temporary file, or for a target written directly a staging file whose
    /// content commit copies into it.
    std::string pathFor(const std::string& target) const;
    /// Puts every output in place: staged content into the targets written
    /// directly, then every temporary file renamed onto its target. On a
    /// failure no target that is replaced is changed.
    bool commit(std::string& error);
    /// Removes the temporary and staging files.
    void discard() noexcept;
    OutputSet() = default;
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;
    ~OutputSet();

private:
    enum class Kind { Replace, Direct, Stdout };
    struct Output {
        std::string option, target;
        Kind kind = Kind::Replace;
        std::string destination; ///< Replace: the file renamed onto, links followed
        std::string temporary;   ///< Replace: beside it; otherwise the staging file
        int handle = -1;         ///< Direct and Stdout natively: opened once, before the run
        void* held = nullptr;    ///< Windows: the temporary file, open so that no other process deletes it
    };
    struct Input {
        std::string option, path;
    };
    void classify(Output& output, const std::string& token, std::size_t index) const;
    void closeHandles() noexcept;
    void releaseTemporaries() noexcept;
    std::vector<Output> outputs;
    std::vector<Input> inputs;
};

/// An output being written through a stream; "-" alone is standard output.
/// Keeps the reason of the first failed write.
class OutputFile {
public:
    /// Opens target through the set.
    bool open(const OutputSet& files, const std::string& target, std::string& error);
    std::FILE* get() const { return file; }
    /// False, with error set ("cannot write T: No space left on device"),
    /// once a write has failed; a run checks between blocks and stops.
    bool healthy(std::string& error);
    /// Flushes and closes; false, with error set, when anything failed to be
    /// written.
    bool finish(std::string& error);
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

private:
    std::FILE* file = nullptr;
    std::string target;
    int failure = 0; ///< errno of the first failed write
};

/// A private temporary file, created exclusively in the system's temporary
/// folder with the given suffix; "" with error set on failure.
std::string privateTemporaryFile(const std::string& suffix, std::string& error);

/// A text unique to this run, for temporary names.
std::string uniqueToken();

} // namespace app
