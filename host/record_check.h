// Checks of what a module hands the host, made before the host relies on
// them: a broken record gets a one-line reason instead of a fault.
#pragma once

#include "framework/host_api.h"

#include <cstddef>
#include <string>

namespace offline {

/// Longest module text (name, pin name, default, choice list) a host reads.
inline constexpr std::size_t kMaxModuleText = 4096;

/// Whether size bytes at address can be read without a fault.
bool isReadable(const void* address, std::size_t size) noexcept;

/// Whether address lies in executable memory of this process.
bool isCode(const void* address) noexcept;

/// Copies the zero-terminated text at address; false when it is null,
/// unreadable or longer than limit. module_description.h reads every text
/// of a description through it.
bool readText(const char* address, std::size_t limit, std::string& out);

/// main must be code before the host calls it.
bool checkMainEntry(MainEntry entry, std::string& error);

/// The record main answered: readable, PLUGIN_MAGIC, both entries code.
bool checkRecord(const PluginRecord* record, std::string& error);

} // namespace offline
