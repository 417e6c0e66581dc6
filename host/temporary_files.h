// Temporary files to remove when an interrupt ends the program: a fixed
// table that a signal handler can walk without allocating or locking.
#pragma once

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

} // namespace offline
