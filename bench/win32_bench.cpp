// The benchmark for the Windows DLL, run under Wine: the same cases, floors
// and table as the native program, timed by a loop of its own.
//
//   module_bench_win32.exe [repetitions] [seconds per repetition] [name part]
#include "harness.h"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsOf(bench::Workload& work, std::uint64_t iterations) {
    work.enter();
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < iterations; ++i) {
        work.block();
        asm volatile("" ::: "memory");
    }
    const auto end = Clock::now();
    work.leave();
    return std::chrono::duration<double>(end - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const double minSeconds = argc > 2 ? std::atof(argv[2]) : 0.05;
    const std::string only = argc > 3 ? argv[3] : ""; // benchmarks whose names hold it
    std::vector<std::unique_ptr<offline::ModuleLibrary>> loaded;
    MainEntry libraries[bench::kLibraryCount] = {};
    for (std::size_t l = 0; l < bench::kLibraryCount; ++l) {
        loaded.push_back(bench::loadVerifiedLibrary(argv[0], static_cast<bench::Library>(l)));
        // 7ed04dd is built by bench/run.sh alone; without it, its figures stay out.
        if (!loaded.back() && static_cast<bench::Library>(l) == bench::Library::Before) continue;
        if (!loaded.back()) return 1;
        libraries[l] = loaded.back()->mainEntry();
    }
    const MainEntry entry = libraries[0];

    bench::Figures figures;
    {
        bench::Host probe(entry, bench::Case::Static, 1024);
        figures.heapBytes = probe.instanceHeapBytes();
    }
    // Repetitions run round-robin over all cases, so that a change of load
    // on the machine touches every figure alike rather than a few. Each
    // makes its instance anew and ends it, as the native program does: the
    // host core finds an instance for each of its callbacks by a scan from
    // the first, so one instance at a time is every library's alike.
    struct Entry {
        bench::Benchmark item;
        MainEntry library = nullptr;
        std::uint64_t iterations = 16;
        std::vector<double> perBlock;
        std::uint64_t allocations = 0;
    };
    std::vector<Entry> entries;
    for (const bench::Benchmark& item : bench::benchmarkList()) {
        if (item.name.find(only) == std::string::npos || !libraries[static_cast<int>(item.library)]) continue;
        Entry e;
        e.item = item;
        e.library = libraries[static_cast<int>(item.library)];
        const auto work = item.make(e.library, item.c, item.blockSize, item.statusEvents);
        // Grow the count until one repetition lasts minSeconds.
        while (secondsOf(*work, e.iterations) < minSeconds / 4) e.iterations *= 2;
        e.iterations = static_cast<std::uint64_t>(static_cast<double>(e.iterations) * minSeconds /
                                                  std::max(secondsOf(*work, e.iterations), 1e-9)) + 1;
        entries.push_back(std::move(e));
    }
    for (int r = 0; r < repetitions; ++r)
        for (Entry& e : entries) {
            const auto work = e.item.make(e.library, e.item.c, e.item.blockSize, e.item.statusEvents);
            bench::resetAllocationCounter();
            e.perBlock.push_back(secondsOf(*work, e.iterations) * 1e9 / static_cast<double>(e.iterations));
            e.allocations += bench::countedAllocations();
        }
    std::printf("%-36s %14s %12s %12s\n", "benchmark", "median ns/block", "ns/sample", "allocations");
    for (Entry& e : entries) {
        std::sort(e.perBlock.begin(), e.perBlock.end());
        const std::size_t n = e.perBlock.size();
        const double median = n % 2 ? e.perBlock[n / 2] : (e.perBlock[n / 2 - 1] + e.perBlock[n / 2]) / 2;
        const double perSample = median / e.item.blockSize;
        bench::record(figures, e.item.name, perSample);
        figures.allocations += e.allocations;
        std::printf("%-36s %14.1f %12.4f %12llu\n", e.item.name.c_str(), median, perSample,
                    static_cast<unsigned long long>(e.allocations));
    }
    bench::printTable(figures, bench::machineName(), "32-bit Windows DLL under Wine, Anal_LP_Coeff.dll", 0.40, 0.41);
    return 0;
}
