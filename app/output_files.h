// The files a run writes: checked against the library and each other by
// file identity, written beside their targets and renamed into place only
// when the run is complete, so a failed run leaves earlier files intact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app {

/// Device and file number (the volume serial and file index on Windows).
struct FileIdentity {
    std::uint64_t device = 0, file = 0;
    bool operator==(const FileIdentity&) const = default;
};

/// The identity of an existing file or folder, following links.
std::optional<FileIdentity> fileIdentity(const std::string& path);

/// Whether the two paths name one file: by identity when both exist, else
/// by their absolute, normalised paths.
bool sameFile(const std::string& a, const std::string& b);

class OutputSet {
public:
    /// Registers an output; option names it in messages ("--csv"). "-"
    /// (standard output) is not a file and is not registered.
    void add(const std::string& option, const std::string& path);
    /// No target is the library, another target or a folder.
    bool check(const std::string& library, std::string& error) const;
    /// Creates, exclusively, an empty temporary file beside every target,
    /// named from token (a process started again with the same token
    /// finds them through attach).
    bool create(const std::string& token, std::string& error);
    /// Takes the temporary files another process created with token.
    void attach(const std::string& token);
    /// Where the content of target goes: its temporary file, or "-".
    std::string pathFor(const std::string& target) const;
    /// Renames every temporary file onto its target.
    bool commit(std::string& error);
    /// Removes the temporary files (only those this set created).
    void discard() noexcept;
    ~OutputSet();

private:
    struct Output {
        std::string option, target, temporary;
    };
    std::vector<Output> outputs;
    bool owned = false;
};

/// A private temporary file, created exclusively in the system's temporary
/// folder with the given suffix; "" with error set on failure.
std::string privateTemporaryFile(const std::string& suffix, std::string& error);

/// A text unique to this run, for temporary names.
std::string uniqueToken();

} // namespace app
