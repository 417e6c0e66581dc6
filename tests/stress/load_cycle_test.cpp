// A host that rescans its module folder loads, asks and unloads the library
// again and again in one process. Each cycle here goes through the real
// built library: load, main, describe, open, a few blocks, OPC_CLOSE, unload.
// Nothing may stay behind: on Windows no thread-local-storage slot (a process
// has a fixed number, shared by every library in it) and no private memory;
// natively the library really leaves the process and the resident size stays
// flat. LOAD_CYCLES in the environment sets the number of cycles and
// LOAD_CYCLE_LIBRARY another library to cycle (the checks' own fixture).
#include "support/built_module.h"

#include "host/host_driver.h"
#include "host/module_library.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <dlfcn.h>
#include <fstream>
#include <unistd.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LOAD_CYCLE_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOAD_CYCLE_SANITIZER 1
#endif

namespace {

constexpr int kWarmUp = 100;
[[maybe_unused]] constexpr std::int64_t kGrowthLimit = 64 * 1024; ///< bytes, after the warm-up
constexpr std::int32_t kBlock = 64;

int cycleCount() {
    if (const char* text = std::getenv("LOAD_CYCLES")) {
        const int count = std::atoi(text);
        if (count > kWarmUp) return count;
    }
    return 10000;
}

#if defined(_WIN32)
/// Takes every free slot, then gives each back.
int freeTlsSlots() {
    std::vector<DWORD> taken;
    taken.reserve(1088);
    for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(slot);
    for (DWORD slot : taken) TlsFree(slot);
    return static_cast<int>(taken.size());
}

/// Private bytes; the memory that a leak in the library would grow.
std::int64_t processMemory() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof counters);
    return static_cast<std::int64_t>(counters.PrivateUsage);
}

bool stillLoaded(const std::string& path) { return GetModuleHandleA(path.c_str()) != nullptr; }
#else
/// Resident bytes.
std::int64_t processMemory() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

bool stillLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    dlclose(handle);
    return true;
}
#endif

/// One cycle; false once anything failed.
bool cycle(const std::string& path, int number) {
    std::string error;
    auto library = offline::ModuleLibrary::load(path, error);
    if (!library) {
        ADD_FAILURE() << "cycle " << number << ": " << error;
        return false;
    }
    {
        offline::HostDriver host(library->mainEntry());
        if (!host.created()) {
            ADD_FAILURE() << "cycle " << number << ": main answered no instance";
            return false;
        }
        host.describe();
        host.setBlockSize(kBlock);
        host.open();
        for (int block = 0; block < 4; ++block) {
            const std::uint32_t clock = host.clock();
            float* first = host.buffer(0);
            float* second = host.buffer(1);
            for (std::int32_t i = 0; first && second && i < kBlock; ++i) {
                first[i] = 0.1f * static_cast<float>(block + 1);
                second[i] = 0.25f;
            }
            host.addPinEvent(clock + 5, 0, block % 2 ? ST_STATIC : ST_STREAMING, 0);
            host.process(0, kBlock);
        }
        if (host.close() != 1) {
            ADD_FAILURE() << "cycle " << number << ": OPC_CLOSE did not answer 1";
            return false;
        }
    }
    library.reset();
    if (stillLoaded(path)) {
        ADD_FAILURE() << "cycle " << number << ": the library stayed loaded after its unload";
        return false;
    }
    return true;
}

TEST(LoadCycles, LeaveNothingBehind) {
    const char* other = std::getenv("LOAD_CYCLE_LIBRARY");
    const std::string path = other && *other ? other : testing_support::builtModulePath();
    const int cycles = cycleCount();
#if defined(_WIN32)
    const int slotsBefore = freeTlsSlots();
#endif
    int number = 0;
    for (; number < kWarmUp; ++number)
        if (!cycle(path, number)) return;
#if defined(_WIN32)
    // Checked after the warm-up too: a slot lost per cycle runs the process
    // out of them long before the last cycle.
    ASSERT_EQ(freeTlsSlots(), slotsBefore) << "thread-local-storage slots lost in " << kWarmUp << " cycles";
#endif
    const std::int64_t memoryAfterWarmUp = processMemory();
    for (; number < cycles; ++number)
        if (!cycle(path, number)) return;
    const std::int64_t growth = processMemory() - memoryAfterWarmUp;
#if defined(_WIN32)
    EXPECT_EQ(freeTlsSlots(), slotsBefore) << "thread-local-storage slots lost in " << cycles << " cycles";
    RecordProperty("free_tls_slots", slotsBefore);
    EXPECT_LE(growth, kGrowthLimit) << "private bytes grew over " << cycles - kWarmUp << " cycles";
#elif defined(LOAD_CYCLE_SANITIZER)
    // The sanitizers keep freed memory in quarantine and their own books of
    // every load; the resident size says nothing of the library there.
    (void)growth;
#else
    EXPECT_LE(growth, kGrowthLimit) << "resident size grew over " << cycles - kWarmUp << " cycles";
#endif
    RecordProperty("cycles", cycles);
    RecordProperty("growth_bytes", static_cast<int>(growth));
}

} // namespace
