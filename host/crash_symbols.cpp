// The symbol helper: names the frames of a crash, each given as a library
// and an offset, from the library files. It runs in a child with a small
// time and memory limit (crash_trace.cpp), so a library whose symbols or
// debug information are corrupt costs the names, never module-host.
//
// Natively through elfutils' libdwfl, loaded at run time: without libdw.so.1
// the frames keep their library+offset. On Windows through dbghelp, which
// under Wine reads mingw's DWARF (up to version 4) and on Windows reads PDB
// files only; behind it the DLL's own COFF symbol table, read here.
#include "crash_trace.h"

#include "child_fields.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <cxxabi.h>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <dbghelp.h>
#else
#include <dlfcn.h>
#if __has_include(<elfutils/libdwfl.h>)
#include <elfutils/libdwfl.h>
#define CRASH_SYMBOLS_LIBDW 1
#endif
#endif

namespace offline {

namespace {

struct Request {
    std::uint64_t offset = 0;
    std::string path;
    bool caller = false; ///< a return address: its call is the byte before
};

struct Answer {
    std::string name, source;
};

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// Each library the frames are in, once.
std::vector<std::string> libraries(const std::vector<Request>& requests) {
    std::vector<std::string> paths;
    for (const auto& request : requests)
        if (!request.path.empty() && std::find(paths.begin(), paths.end(), request.path) == paths.end())
            paths.push_back(request.path);
    return paths;
}

std::string demangled(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && readable ? readable : name;
    std::free(readable);
    return text;
}

std::string withDisplacement(const std::string& name, std::uint64_t displacement) {
    char text[32];
    std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(displacement));
    return name + text;
}

#if defined(CRASH_SYMBOLS_LIBDW)

/// The few functions of libdw that name an address, from libdw.so.1.
struct Libdw {
    void* handle = nullptr;
    decltype(&dwfl_begin) begin = nullptr;
    decltype(&dwfl_end) end = nullptr;
    decltype(&dwfl_report_begin) reportBegin = nullptr;
    decltype(&dwfl_report_elf) reportElf = nullptr;
    decltype(&dwfl_report_end) reportEnd = nullptr;
    decltype(&dwfl_module_addrinfo) addrInfo = nullptr;
    decltype(&dwfl_module_getsrc) getSource = nullptr;
    decltype(&dwfl_lineinfo) lineInfo = nullptr;
    decltype(&dwfl_build_id_find_elf) findElf = nullptr;
    decltype(&dwfl_standard_find_debuginfo) findDebugInfo = nullptr;
    decltype(&dwfl_offline_section_address) sectionAddress = nullptr;

    bool load() {
        handle = ::dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        auto take = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
            return function != nullptr;
        };
        return take(begin, "dwfl_begin") && take(end, "dwfl_end") && take(reportBegin, "dwfl_report_begin") &&
               take(reportElf, "dwfl_report_elf") && take(reportEnd, "dwfl_report_end") &&
               take(addrInfo, "dwfl_module_addrinfo") && take(getSource, "dwfl_module_getsrc") &&
               take(lineInfo, "dwfl_lineinfo") && take(findElf, "dwfl_build_id_find_elf") &&
               take(findDebugInfo, "dwfl_standard_find_debuginfo") &&
               take(sectionAddress, "dwfl_offline_section_address");
    }
};

void nameFrames(const std::vector<Request>& requests, std::vector<Answer>& answers) {
    static Libdw libdw;
    if (!libdw.load()) return;
    char* debugPath = nullptr;
    const Dwfl_Callbacks callbacks{libdw.findElf, libdw.findDebugInfo, libdw.sectionAddress, &debugPath};
    for (const std::string& path : libraries(requests)) {
        // A session a library, each at its own addresses: the offsets are
        // the library's, and libraries would overlap in one.
        Dwfl* session = libdw.begin(&callbacks);
        if (!session) continue;
        libdw.reportBegin(session);
        Dwfl_Module* module = libdw.reportElf(session, baseName(path).c_str(), path.c_str(), -1, 0, false);
        libdw.reportEnd(session, nullptr, nullptr);
        for (std::size_t i = 0; module && i < requests.size(); ++i) {
            const Request& request = requests[i];
            if (request.path != path) continue;
            const Dwarf_Addr address = request.offset - (request.caller ? 1 : 0);
            GElf_Off displacement = 0;
            GElf_Sym symbol;
            if (const char* name = libdw.addrInfo(module, address, &displacement, &symbol, nullptr, nullptr, nullptr))
                answers[i].name = withDisplacement(demangled(name), displacement + (request.caller ? 1 : 0));
            if (Dwfl_Line* line = libdw.getSource(module, address)) {
                int number = 0;
                if (const char* file = libdw.lineInfo(line, nullptr, &number, nullptr, nullptr, nullptr))
                    answers[i].source = baseName(file) + ":" + std::to_string(number);
            }
        }
        libdw.end(session);
    }
}

#elif defined(_WIN32)

template <typename T>
bool readAt(const std::string& data, std::uint64_t at, T& value) {
    if (at > data.size() || data.size() - at < sizeof(T)) return false;
    std::memcpy(&value, data.data() + at, sizeof(T));
    return true;
}

/// The function in a PE file's COFF symbol table that holds rva: mingw's
/// linker keeps the table unless the DLL is stripped. Every offset read is
/// checked: the file may be anything.
std::string coffName(const std::string& data, std::uint64_t rva, std::uint64_t& displacement) {
    std::uint32_t pe = 0, symbols = 0, count = 0, signature = 0;
    std::uint16_t sections = 0, optional = 0;
    if (!readAt(data, 0x3c, pe) || !readAt(data, pe, signature) || signature != 0x4550 ||
        !readAt(data, pe + 6, sections) || !readAt(data, pe + 12, symbols) || !readAt(data, pe + 16, count) ||
        !readAt(data, pe + 20, optional) || symbols == 0)
        return {};
    const std::uint64_t sectionTable = std::uint64_t{pe} + 24 + optional;
    const std::uint64_t strings = std::uint64_t{symbols} + std::uint64_t{count} * 18;
    std::string best;
    std::uint64_t bestRva = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = symbols + std::uint64_t{i} * 18;
        std::uint32_t value = 0;
        std::int16_t section = 0;
        std::uint16_t type = 0;
        std::uint8_t aux = 0;
        if (!readAt(data, at + 8, value) || !readAt(data, at + 12, section) || !readAt(data, at + 14, type) ||
            !readAt(data, at + 17, aux))
            break;
        i += aux;
        if ((type >> 4) != 2 || section < 1 || section > sections) continue; // functions only
        std::uint32_t base = 0, flags = 0;
        const std::uint64_t header = sectionTable + (static_cast<std::uint64_t>(section) - 1) * 40;
        if (!readAt(data, header + 12, base) || !readAt(data, header + 36, flags) || !(flags & 0x20000000u)) continue;
        const std::uint64_t start = std::uint64_t{base} + value;
        if (start > rva || (!best.empty() && start <= bestRva)) continue;
        std::string name;
        std::uint32_t zeros = 0, offset = 0;
        readAt(data, at, zeros);
        if (zeros == 0) {
            if (!readAt(data, at + 4, offset) || strings + offset >= data.size()) continue;
            const char* text = data.data() + strings + offset;
            name.assign(text, strnlen(text, data.size() - (strings + offset)));
        } else {
            name.assign(data.data() + at, strnlen(data.data() + at, 8));
        }
        if (name.empty()) continue;
        best = name;
        bestRva = start;
    }
    if (best.empty()) return {};
    displacement = rva - bestRva;
    // 32-bit x86 names carry a leading underscore.
    return demangled(best[0] == '_' ? best.c_str() + 1 : best.c_str());
}

std::string fileStart(const std::string& path) {
    constexpr std::size_t kMostBytes = 256u << 20;
    std::string data;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[65536];
        std::size_t n;
        while (data.size() < kMostBytes && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) data.append(chunk, n);
        std::fclose(file);
    }
    return data;
}

void nameFrames(const std::vector<Request>& requests, std::vector<Answer>& answers) {
    HANDLE session = GetCurrentProcess();
    SymSetOptions(SYMOPT_LOAD_LINES | SYMOPT_UNDNAME | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 512];
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    auto symbolName = [&] { return std::string(symbol->Name, strnlen(symbol->Name, 511)); };
    for (const std::string& path : libraries(requests)) {
        // A session a library: each at the address it was built for.
        if (!SymInitialize(session, nullptr, FALSE)) continue;
        const DWORD64 base = SymLoadModuleEx(session, nullptr, path.c_str(), nullptr, 0, 0, nullptr, 0);
        const std::string file = fileStart(path);
        for (std::size_t i = 0; base != 0 && i < requests.size(); ++i) {
            const Request& request = requests[i];
            if (request.path != path) continue;
            const DWORD64 rva = request.offset - (request.caller ? 1 : 0);
            symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
            symbol->MaxNameLen = 511;
            DWORD64 displacement = 0;
            // An export's name may be far from the code: the symbol table
            // knows better, and is asked first.
            const bool found = SymFromAddr(session, base + rva, &displacement, symbol);
            std::uint64_t coffDisplacement = 0;
            std::string name;
            if (found && !(symbol->Flags & SYMFLAG_EXPORT))
                answers[i].name = withDisplacement(symbolName(), displacement + request.caller);
            else if (!(name = coffName(file, rva, coffDisplacement)).empty())
                answers[i].name = withDisplacement(name, coffDisplacement + request.caller);
            else if (found)
                answers[i].name = withDisplacement(symbolName(), displacement + request.caller);
            IMAGEHLP_LINE64 line{};
            line.SizeOfStruct = sizeof line;
            DWORD column = 0;
            if (SymGetLineFromAddr64(session, base + rva, &column, &line) && line.FileName)
                answers[i].source = baseName(line.FileName) + ":" + std::to_string(line.LineNumber);
        }
        SymCleanup(session);
    }
}

#else

void nameFrames(const std::vector<Request>&, std::vector<Answer>&) {}

#endif

/// args: a frame each, "OFFSET PATH" as the crashing child sent it.
int crashSymbolsJob(const std::vector<std::string>& args) {
    std::vector<Request> requests;
    for (const auto& frame : args) {
        Request request;
        const std::size_t space = frame.find(' ');
        if (space == std::string::npos) return 2;
        request.offset = std::strtoull(frame.substr(0, space).c_str(), nullptr, 16);
        request.path = frame.substr(space + 1);
        request.caller = !requests.empty();
        requests.push_back(request);
    }
    std::vector<Answer> answers(requests.size());
    nameFrames(requests, answers);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        Fields reply;
        reply.put("index", static_cast<std::int64_t>(i));
        if (!answers[i].name.empty()) reply.put("name", answers[i].name);
        if (!answers[i].source.empty()) reply.put("source", answers[i].source);
        if (!childSend("symbol", reply.encode())) return 3;
    }
    return 0;
}

} // namespace

const ChildJob kCrashSymbolsJob{"crash-symbols", crashSymbolsJob};

} // namespace offline
