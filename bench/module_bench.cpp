// The benchmark: the built library through its process entry, beside the
// library as of commit 99fe4e1, the three floors and the per-sample
// reference loop, in one run; then the tables.
//
//   module_bench [--benchmark_repetitions=N ...]
#include "harness.h"


#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

/// Passes everything to the console and keeps the figures: the median where
/// repetitions give one, else the single run.
class TableReporter final : public benchmark::ConsoleReporter {
public:
    bench::Figures figures;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            const std::size_t slash = name.rfind('/');
            const double frames = std::atof(name.c_str() + slash + 1);
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median)
                bench::record(figures, name, run.GetAdjustedRealTime() / frames);
            if (run.run_type == Run::RT_Iteration) {
                const auto found = run.counters.find("allocations");
                if (found != run.counters.end()) figures.allocations += static_cast<std::uint64_t>(found->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const auto library = bench::loadVerifiedLibrary(argv[0], bench::Library::Current);
    const auto today = bench::loadVerifiedLibrary(argv[0], bench::Library::Today);
    if (!library || !today) return 1;
    const MainEntry entry = library->mainEntry();
    const MainEntry todayEntry = today->mainEntry();
    std::uint64_t heapBytes = 0;
    {
        bench::Host probe(entry, bench::Case::Static, 1024);
        heapBytes = probe.instanceHeapBytes();
    }

    for (const bench::Benchmark& item : bench::benchmarkList()) {
        const MainEntry itemEntry = item.library == bench::Library::Today ? todayEntry : entry;
        benchmark::RegisterBenchmark(item.name.c_str(), [item, itemEntry](benchmark::State& state) {
            const auto work = item.make(itemEntry, item.c, item.blockSize);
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
    bench::printTable(reporter.figures, bench::machineName(), "Linux x86-64, Anal_LP_Coeff.so", 0.7);
    benchmark::Shutdown();
    return 0;
}
