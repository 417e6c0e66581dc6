// The benchmark for the Windows DLL, run under Wine: the same cases, floors
// and table as the native program, timed by a loop of its own.
//
//   module_bench_win32.exe [repetitions] [seconds per repetition]
#include "harness.h"

#include "host/module_library.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsOf(bench::Workload& work, std::uint64_t iterations) {
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < iterations; ++i) {
        work.block();
        asm volatile("" ::: "memory");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const double minSeconds = argc > 2 ? std::atof(argv[2]) : 0.05;
    const std::string path = bench::libraryPath(argv[0]);
    std::string error;
    const auto library = offline::ModuleLibrary::load(path, error);
    if (!library) {
        std::fprintf(stderr, "benchmark: %s\n", error.c_str());
        return 1;
    }
    bench::installAllocationCounter(path);
    const MainEntry entry = library->mainEntry();
    bench::verifyOrDie(entry);

    bench::Figures figures;
    {
        bench::Host probe(entry, bench::Case::Static, 1024);
        figures.heapBytes = probe.instanceHeapBytes();
    }
    std::printf("%-28s %14s %12s %12s\n", "benchmark", "ns/block", "ns/sample", "allocations");
    for (const bench::BenchmarkSpec& spec : bench::benchmarkSpecs()) {
        const auto work = spec.make(entry, spec.c, spec.blockSize);
        bench::resetAllocationCounter();
        // Grow the count until one repetition lasts minSeconds.
        std::uint64_t iterations = 16;
        while (secondsOf(*work, iterations) < minSeconds / 4) iterations *= 2;
        iterations = static_cast<std::uint64_t>(static_cast<double>(iterations) *
                                                minSeconds / std::max(secondsOf(*work, iterations), 1e-9)) + 1;
        std::vector<double> perBlock;
        for (int r = 0; r < repetitions; ++r)
            perBlock.push_back(secondsOf(*work, iterations) * 1e9 / static_cast<double>(iterations));
        std::sort(perBlock.begin(), perBlock.end());
        const double median = perBlock[perBlock.size() / 2];
        const double perSample = median / spec.blockSize;
        bench::record(figures, spec.name, perSample);
        const std::uint64_t allocations = bench::countedAllocations();
        figures.allocations += allocations;
        std::printf("%-28s %14.1f %12.4f %12llu\n", spec.name.c_str(), median, perSample,
                    static_cast<unsigned long long>(allocations));
        std::fflush(stdout);
    }
    bench::printTable(figures, bench::machineName(), "32-bit Windows DLL under Wine, Anal_LP_Coeff.dll");
    return 0;
}
