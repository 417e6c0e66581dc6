/*
 * Finds out whether a module leaks when it is loaded, used and unloaded over and over. The parent
 * side starts a child process with the library's path and the cycle count as text; the child runs
 * warm-up cycles, takes a baseline, runs the counted cycles and compares. On Windows the
 * comparison is of free TLS slots and private bytes, elsewhere of whether the library is still
 * mapped and of resident size. The child sends back one message, a word and a text, and the parent
 * turns that message and the way the child ended into a LoadCycleResult.
 */
#include "load_cycles.h"

#include "scenario.h"
#include "host/child_run.h"
#include "host/module_library.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <dlfcn.h>
#include <filesystem>
#include <unistd.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// Clang answers through __has_feature, GCC through the __SANITIZE_ macros below. The test is
// nested because a preprocessor without __has_feature could not parse the call inside a joint
// condition.
#define LOAD_CYCLES_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOAD_CYCLES_SANITIZED 1
#endif

namespace validator {

namespace {

// Cycles run before the baseline is read, so that memory taken once, on the first loads, is not
// counted as growth. With 400 cycles asked for, the library is loaded 500 times and the last 400
// are measured.
constexpr int kWarmUp = 100;

/// One cycle: load, main, describe, open, a few blocks, close, unload.
bool cycle(const std::string& path, std::string& error) {
    auto library = offline::ModuleLibrary::load(path, error);
    if (!library) return false;
    {
        // The driver is built on an entry point inside the library, so this scope must end before
        // library.reset() unloads that code. The early return keeps the same order, since locals
        // are destroyed in reverse order of their declaration.
        HostDriver host(library->mainEntry(), checkedCalls());
        if (!host.created()) {
            error = "main answered a null record";
            return false;
        }
        host.start(44100.0f, 64, 64);
        for (int block = 0; block < 4; ++block) host.process(0, 64);
        host.close();
    }
    library.reset();
    return true;
}

#if defined(_WIN32)

/// Thread-local-storage slots a process has free, counted by taking them all.
long freeTlsSlots() {
    // Between the two loops the process has no free slot and a TlsAlloc by other code would fail,
    // so call this between cycles, not while a module is running.
    std::vector<DWORD> taken;
    for (;;) {
        const DWORD slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES) break;
        taken.push_back(slot);
    }
    for (const DWORD slot : taken) TlsFree(slot);
    return static_cast<long>(taken.size());
}

// Returns -1 when the system gives no answer. The cast is needed because the function is declared
// for the shorter structure; the size passed tells it that the extended one, with PrivateUsage, is
// there to be filled.
long long privateBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
        return -1;
    return static_cast<long long>(counters.PrivateUsage);
}

// Growth allowed over the whole measured run, not per cycle: 65536 bytes, which over 1000 cycles
// is about 65 bytes a cycle. Growth of exactly the bound still passes.
constexpr long long kPrivateBytesBound = 64 * 1024;

#else

// The first two numbers of statm are pages, total and resident, hence the page size: 250 resident
// pages of 4096 bytes give 1024000. Without a readable /proc both readings are -1, so growth comes
// to 0 and the mapping check alone decides.
long long residentBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return -1;
    long long size = 0, resident = 0;
    const int read = std::fscanf(file, "%lld %lld", &size, &resident);
    std::fclose(file);
    return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

/// Whether the library is still mapped after its last dlclose.
bool stillLoaded(const std::string& path) {
    std::error_code ignored;
    // dlopen looks a name without a slash up in the system's search path; an absolute path makes
    // it ask about this very file.
    const std::string file = std::filesystem::absolute(path, ignored).string();
    // RTLD_NOLOAD loads nothing and gives a handle just when the library is already mapped. That
    // handle adds a reference, so it has to be closed again, or the probe itself would keep the
    // library loaded.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

#if !defined(LOAD_CYCLES_SANITIZED)
// Growth allowed over the whole measured run: 262144 bytes, or 64 pages of 4096. Not defined under
// a sanitizer, where growth is printed but not compared.
constexpr long long kResidentBound = 256 * 1024;
#endif

#endif

// The job's one message: "verdict" with a word (clean, leak or error) and
// what was measured.
constexpr const char* kVerdict = "verdict";

// Exits with 0 once a verdict has been sent, be it clean, leak or error; 2 means wrong arguments
// and 3 that the message could not be sent. A leak must not change the exit status, because the
// parent takes a nonzero one as an abnormal end of the module's process.
int loadCyclesJob(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "module-host: the load-cycle child takes LIBRARY CYCLES\n");
        return 2;
    }
    const std::string& libraryPath = args[0];
    const int cycles = std::atoi(args[1].c_str());
    auto finish = [](const std::string& line) {
        // Splits at the first space: "leak private bytes grew" becomes the fields "leak" and
        // "private bytes grew". A line without a space is sent as the word with an empty text, so
        // there are two fields either way.
        const std::size_t space = line.find(' ');
        return offline::childSend(kVerdict, {line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)})
                   ? 0
                   : 3;
    };
    std::string error;
    char text[300];
#if defined(_WIN32)
    const long slotsAtStart = freeTlsSlots();
    for (int i = 0; i < kWarmUp; ++i)
        if (!cycle(libraryPath, error)) return finish("error warm-up cycle " + std::to_string(i + 1) + ": " + error);
    // Slots are counted before the bytes are read, so what the counting itself allocates falls
    // ahead of the memory baseline.
    const long slotsBefore = freeTlsSlots();
    const long long bytesBefore = privateBytes();
    for (int i = 0; i < cycles; ++i)
        if (!cycle(libraryPath, error)) return finish("error cycle " + std::to_string(i + 1) + ": " + error);
    const long slotsAfter = freeTlsSlots();
    const long long growth = privateBytes() - bytesBefore;
    // There is no tolerance here: 1000 free slots before and 999 after is a leak. Slots are judged
    // before memory, so a module that leaks both is reported for its slots.
    if (slotsAfter < slotsBefore) {
        std::snprintf(text, sizeof text,
                      "leak free thread-local-storage slots fell from %ld to %ld over %d cycles (%ld at the start, before the warm-up)",
                      slotsBefore, slotsAfter, cycles, slotsAtStart);
        return finish(text);
    }
    if (growth > kPrivateBytesBound) {
        std::snprintf(text, sizeof text, "leak private bytes grew by %lld over %d cycles after a warm-up of %d (bound %lld)",
                      growth, cycles, kWarmUp, kPrivateBytesBound);
        return finish(text);
    }
    std::snprintf(text, sizeof text, "clean %d cycles after a warm-up of %d: %ld free TLS slots kept, private bytes %+lld",
                  cycles, kWarmUp, slotsAfter, growth);
    return finish(text);
#else
    for (int i = 0; i < kWarmUp; ++i) {
        if (!cycle(libraryPath, error)) return finish("error warm-up cycle " + std::to_string(i + 1) + ": " + error);
        // Checked during the warm-up too: a library that stays mapped is not loaded afresh by the
        // next cycle, so the cycles after it would measure nothing.
        if (stillLoaded(libraryPath))
            return finish("leak the library was still loaded after its unload (RTLD_NOLOAD found it) in cycle " + std::to_string(i + 1));
    }
    const long long before = residentBytes();
    for (int i = 0; i < cycles; ++i) {
        if (!cycle(libraryPath, error)) return finish("error cycle " + std::to_string(i + 1) + ": " + error);
        if (stillLoaded(libraryPath))
            return finish("leak the library was still loaded after its unload (RTLD_NOLOAD found it) in cycle " +
                          std::to_string(kWarmUp + i + 1));
    }
    // Can be negative when the system took pages back, which is why the messages print it with a
    // sign.
    const long long growth = residentBytes() - before;
#if defined(LOAD_CYCLES_SANITIZED)
    // A sanitizer's quarantine and shadow memory grow the process, not the library.
    std::snprintf(text, sizeof text,
                  "clean %d cycles after a warm-up of %d, unloaded each time (resident size not judged under a sanitizer: %+lld bytes)",
                  cycles, kWarmUp, growth);
    return finish(text);
#else
    if (growth > kResidentBound) {
        std::snprintf(text, sizeof text, "leak the resident size grew by %lld bytes over %d cycles after a warm-up of %d (bound %lld)",
                      growth, cycles, kWarmUp, kResidentBound);
        return finish(text);
    }
    std::snprintf(text, sizeof text, "clean %d cycles after a warm-up of %d, unloaded each time, resident size %+lld bytes",
                  cycles, kWarmUp, growth);
    return finish(text);
#endif
#endif
}

} // namespace

// Executed afresh natively too: a forked child would hold what this process loaded.
const offline::ChildJob kLoadCyclesJob{"load-cycles", loadCyclesJob, true};

LoadCycleResult runLoadCycles(const std::string& libraryPath, int cycles, int timeoutSeconds) {
    LoadCycleResult result;
    offline::ChildLimits limits;
    limits.timeoutSeconds = timeoutSeconds;
    const offline::ChildEnd end = offline::runChild(kLoadCyclesJob, {libraryPath, std::to_string(cycles)}, limits);
    if (end.how == offline::ChildEnd::How::NotStarted) {
        result.detail = "could not start a fresh process (" + end.error + ")";
        return result;
    }
    // From here on the process did run; whatever went wrong in it is a finding about the module,
    // and clean stays false unless the verdict says otherwise.
    result.ran = true;
    const offline::ChildMessage* verdict = end.last(kVerdict);
    const bool told = verdict && verdict->fields.size() == 2;
    // The exit is judged before the verdict, since a module can still crash after the message was
    // sent, for instance while the process shuts down. A "clean" followed by a crash is then
    // quoted in the detail but does not set clean.
    if (!end.exitedWith(0)) {
        result.detail = "the module " + offline::describeEnd(end, true) + " in the load-cycle process" +
                        (told ? ": " + verdict->fields[0] + " " + verdict->fields[1] : "");
        return result;
    }
    const std::string word = told ? verdict->fields[0] : std::string();
    if (word == "clean") {
        result.clean = true;
        result.detail = verdict->fields[1];
    } else if (word == "leak" || word == "error") {
        // A leak and a failed cycle look alike in the flags, ran true and clean false; the detail
        // tells them apart.
        result.detail = verdict->fields[1];
    } else {
        result.detail = "the load-cycle process gave no verdict";
    }
    return result;
}

} // namespace validator
