// Temporary files to remove when an interrupt ends the program: a fixed
// table that a signal handler can walk without allocating or locking.
#pragma once

#include <cstdio>
#include <string>

namespace offline {

/// Adds path; false when the table is full or the path too long (the file
/// is then left behind by an interrupt). heldOpen: on Windows, the handle
/// through which the caller keeps other processes from deleting the file;
/// removeTemporariesNow closes it first, or the file could not go.
bool registerTemporary(const std::string& path, void* heldOpen = nullptr) noexcept;

/// The caller closed the handle it registered with path.
void releasedTemporary(const std::string& path) noexcept;

/// Takes path out of the table: it was renamed into place or removed.
void forgetTemporary(const std::string& path) noexcept;

/// Removes every file in the table; async-signal-safe.
void removeTemporariesNow() noexcept;

/// For a run in this process of code that may crash (validate
/// --in-process): a fault removes the table's files, then ends the process
/// as it would have. On Windows the files, held delete-on-close, go anyway.
void removeTemporariesOnFault() noexcept;

/// Opens path to be written from its start, as std::fopen with mode "w" or
/// "wb" does. On Windows shared for deletion: the temporary files are held
/// open delete-on-close until they are committed, and only such an open
/// can write them.
std::FILE* openForWriting(const std::string& path, bool binary) noexcept;

/// Opens path to be read, likewise shared for deletion on Windows.
std::FILE* openForReading(const std::string& path) noexcept;

} // namespace offline
