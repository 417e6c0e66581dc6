/*
 * Tests addresses, texts and records that come from a module before the host relies on them.
 * isReadable and isCode put the question to the operating system instead of touching the memory,
 * so a bad pointer gives false and not a fault. readText builds on the first, and checkMainEntry
 * and checkRecord turn the answers into a one-line reason. main's address is to be checked before
 * the call, its record after it.
 */
#include "record_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace offline {

bool isReadable(const void* address, std::size_t size) noexcept {
    if (!address) return false;
    // Nothing is to be read, so any address but null passes.
    if (size == 0) return true;
    // A copy through the kernel answers an error where a load would fault.
    char chunk[256];
    const auto* from = static_cast<const char*>(address);
    while (size > 0) {
        // Goes in pieces of the buffer's size, 600 bytes as 256, 256 and 88; the copied bytes
        // themselves are not used.
        const std::size_t n = size < sizeof chunk ? size : sizeof chunk;
#if defined(_WIN32)
        SIZE_T copied = 0;
        if (!ReadProcessMemory(GetCurrentProcess(), from, chunk, n, &copied) || copied != n) return false;
#else
        iovec local{chunk, n};
        iovec remote{const_cast<char*>(from), n};
        // A short count fails as well: the kernel may copy the part before an unreadable page and
        // answer less than n.
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(n)) return false;
#endif
        from += n;
        size -= n;
    }
    return true;
}

bool isCode(const void* address) noexcept {
    if (!address) return false;
#if defined(_WIN32)
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(address, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT) return false;
    const DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    // A guard page raises an exception at its first access, so it does not count as code even when
    // marked executable.
    return (info.Protect & executable) != 0 && (info.Protect & PAGE_GUARD) == 0;
#else
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return isReadable(address, 1); // no map to consult: readable is the best we know
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool code = false;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long long start = 0, end = 0;
        char permissions[8] = {};
        if (std::sscanf(line, "%llx-%llx %7s", &start, &end, permissions) != 3) continue;
        // Each mapping's end is exclusive: for 1000-2000, address 1fff is inside and 2000 is not.
        if (at >= start && at < end) {
            code = permissions[0] == 'r' && permissions[2] == 'x';
            break;
        }
        // A line longer than the buffer: skip its rest.
        while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, maps)) {}
    }
    std::fclose(maps);
    return code;
#endif
}

bool readText(const char* address, std::size_t limit, std::string& out) {
    out.clear();
    if (!address) return false;
    // Readability goes by pages: one check for each 4 KiB-aligned piece.
    constexpr std::uintptr_t kPiece = 4096;
    for (std::size_t at = 0; at <= limit;) {
        const auto here = reinterpret_cast<std::uintptr_t>(address + at);
        // The piece stops at the next 4096 boundary, so a text that ends just before an unreadable
        // page is still accepted. limit + 1 leaves room for the terminator: with limit 4096 and an
        // address 16 bytes before a boundary, the pieces are 16 and 4081 bytes.
        const std::size_t piece = std::min<std::size_t>(kPiece - here % kPiece, limit + 1 - at);
        if (!isReadable(address + at, piece)) return false;
        const void* end = std::memchr(address + at, '\0', piece);
        if (end) {
            out.append(address + at, static_cast<const char*>(end));
            return true;
        }
        out.append(address + at, piece);
        at += piece;
    }
    // No terminator within the limit. out still holds the pieces read so far, so it counts only
    // when the answer is true.
    return false;
}

bool checkMainEntry(MainEntry entry, std::string& error) {
    if (isCode(reinterpret_cast<const void*>(entry))) return true;
    error = "its main is not code (a data symbol?)";
    return false;
}

bool checkRecord(const PluginRecord* record, std::string& error) {
    // Must come first, as the later tests read the record's fields. Here and below the comma sets
    // error and then answers false.
    if (!isReadable(record, sizeof *record)) return error = "main answered an address that cannot be read", false;
    if (record->magic != PLUGIN_MAGIC) {
        char text[96];
        std::snprintf(text, sizeof text, "the record's magic is 0x%08lX, not 0x%08lX",
                      static_cast<unsigned long>(record->magic), static_cast<unsigned long>(PLUGIN_MAGIC));
        return error = text, false;
    }
    // Null entries are told apart before isCode, which would answer false for them too and give a
    // less exact reason.
    if (!record->dispatcher) return error = "the record has no dispatcher entry (null)", false;
    if (!record->process) return error = "the record has no process entry (null)", false;
    if (!isCode(reinterpret_cast<const void*>(record->dispatcher)))
        return error = "the record's dispatcher entry is not code", false;
    if (!isCode(reinterpret_cast<const void*>(record->process)))
        return error = "the record's process entry is not code", false;
    return true;
}

} // namespace offline
