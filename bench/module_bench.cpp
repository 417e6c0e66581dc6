// The benchmark: the built library through its process entry, beside the
// libraries as of commits 793d5f9 ("today") and 99fe4e1, the four floors and
// the per-sample reference loop, in one run; then the tables.
//
//   module_bench [--benchmark_repetitions=N ...]
#include "harness.h"


#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

/// Passes everything to the console and keeps, per benchmark, the fastest
/// repetition: on a shared machine other work only ever adds time.
class TableReporter final : public benchmark::ConsoleReporter {
public:
    bench::Figures figures;
    std::map<std::string, double> fastest; ///< ns per sample

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string& name = run.run_name.function_name;
            const std::size_t slash = name.rfind('/');
            const double perSample = run.GetAdjustedRealTime() / std::atof(name.c_str() + slash + 1);
            const auto known = fastest.find(name);
            if (known == fastest.end() || perSample < known->second) fastest[name] = perSample;
            const auto found = run.counters.find("allocations");
            if (found != run.counters.end()) figures.allocations += static_cast<std::uint64_t>(found->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        for (const auto& [name, perSample] : fastest) bench::record(figures, name, perSample);
        ConsoleReporter::Finalize();
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const auto library = bench::loadVerifiedLibrary(argv[0], bench::Library::Current);
    const auto today = bench::loadVerifiedLibrary(argv[0], bench::Library::Today);
    const auto old = bench::loadVerifiedLibrary(argv[0], bench::Library::Old);
    if (!library || !today || !old) return 1;
    const MainEntry entry = library->mainEntry();
    const MainEntry entries[] = {entry, today->mainEntry(), old->mainEntry()};
    std::uint64_t heapBytes = 0;
    {
        bench::Host probe(entry, bench::Case::Static, 1024);
        heapBytes = probe.instanceHeapBytes();
    }

    for (const bench::Benchmark& item : bench::benchmarkList()) {
        const MainEntry itemEntry = entries[static_cast<int>(item.library)];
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
    bench::printTable(reporter.figures, bench::machineName(), "Linux x86-64, Anal_LP_Coeff.so", 0.6);
    benchmark::Shutdown();
    return 0;
}
