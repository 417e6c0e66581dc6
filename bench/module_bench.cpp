// The benchmark: the built library through its process entry, beside the
// libraries as of commits 793d5f9 ("today"), 7ed04dd and 99fe4e1 and a copy
// of its own file, the four floors and the per-sample reference loop, in one
// run; then the tables.
//
//   module_bench [--benchmark_repetitions=N ...]
#include "harness.h"


#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

/// Passes everything to the console and keeps, per benchmark, the median of
/// its repetitions, which run interleaved.
class TableReporter final : public benchmark::ConsoleReporter {
public:
    bench::Figures figures;
    std::map<std::string, std::vector<double>> rounds; ///< ns per sample

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string& name = run.run_name.function_name;
            const std::size_t slash = name.rfind('/');
            const double perSample = run.GetAdjustedRealTime() / std::atof(name.c_str() + slash + 1);
            rounds[name].push_back(perSample);
            const auto found = run.counters.find("allocations");
            if (found != run.counters.end()) figures.allocations += static_cast<std::uint64_t>(found->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        for (auto& [name, perSample] : rounds) {
            std::sort(perSample.begin(), perSample.end());
            const std::size_t n = perSample.size();
            bench::record(figures, name, n % 2 ? perSample[n / 2] : (perSample[n / 2 - 1] + perSample[n / 2]) / 2);
        }
        ConsoleReporter::Finalize();
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::unique_ptr<offline::ModuleLibrary>> libraries;
    MainEntry entries[bench::kLibraryCount] = {};
    for (std::size_t l = 0; l < bench::kLibraryCount; ++l) {
        libraries.push_back(bench::loadVerifiedLibrary(argv[0], static_cast<bench::Library>(l)));
        // 7ed04dd is built by bench/run.sh alone; without it, its figures stay out.
        if (!libraries.back() && static_cast<bench::Library>(l) == bench::Library::Before) continue;
        if (!libraries.back()) return 1;
        entries[l] = libraries.back()->mainEntry();
    }
    const MainEntry entry = entries[0];
    std::uint64_t heapBytes = 0;
    {
        bench::Host probe(entry, bench::Case::Static, 1024);
        heapBytes = probe.instanceHeapBytes();
    }

    for (const bench::Benchmark& item : bench::benchmarkList()) {
        const MainEntry itemEntry = entries[static_cast<int>(item.library)];
        if (!itemEntry) continue;
        benchmark::RegisterBenchmark(item.name.c_str(), [item, itemEntry](benchmark::State& state) {
            const auto work = item.make(itemEntry, item.c, item.blockSize, item.statusEvents);
            bench::resetAllocationCounter();
            work->enter();
            for (auto _ : state) {
                work->block();
                benchmark::ClobberMemory();
            }
            work->leave();
            state.counters["allocations"] = static_cast<double>(bench::countedAllocations());
            state.SetItemsProcessed(state.iterations() * item.blockSize);
        })->Unit(benchmark::kNanosecond)->UseRealTime();
    }

    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.figures.heapBytes = heapBytes;
    bench::printTable(reporter.figures, bench::machineName(), "Linux x86-64, Anal_LP_Coeff.so", 0.45, 0.60);
    benchmark::Shutdown();
    return 0;
}
