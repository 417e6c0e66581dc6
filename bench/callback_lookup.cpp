// The host callback's cost at the first and the last of 1024 live
// instances: the callback finds its instance's driver from the record alone,
// and should not pay for the instances made before it. Beside them, a
// callback that only answers, called the same way: the difference is the
// host's own work per call.
#include "host/host_driver.h"
#include "host/instance_table.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kInstances = offline::InstanceTable::kCapacity;

// One record per instance, each its own address, as separate modules' are.
std::array<PluginRecord, kInstances> records{};
std::size_t made = 0;
HostCallback hostCallback = nullptr;

std::int32_t MODULE_CDECL dispatch(PluginRecord*, std::int32_t opcode, std::int32_t, std::int32_t, void*, float) {
    return opcode == OPC_CLOSE ? 1 : 0;
}

void MODULE_CDECL process(PluginRecord*, std::int32_t, std::int32_t) {}

PluginRecord* MODULE_CDECL benchMain(HostCallback callback) {
    hostCallback = callback;
    PluginRecord& record = records[made++];
    record.magic = PLUGIN_MAGIC;
    record.dispatcher = dispatch;
    record.process = process;
    record.one = 1;
    return &record;
}

/// Every instance the table holds, made once, in order.
std::vector<std::unique_ptr<offline::HostDriver>>& liveInstances() {
    static std::vector<std::unique_ptr<offline::HostDriver>> drivers = [] {
        std::vector<std::unique_ptr<offline::HostDriver>> all;
        for (std::size_t i = 0; i < kInstances; ++i) all.push_back(std::make_unique<offline::HostDriver>(&benchMain));
        return all;
    }();
    return drivers;
}

void callbackAt(benchmark::State& state, std::size_t instance) {
    auto& drivers = liveInstances();
    if (!drivers[instance]->created()) {
        state.SkipWithError("the instance table refused an instance");
        return;
    }
    PluginRecord* record = &records[instance];
    for (auto _ : state) {
        benchmark::DoNotOptimize(hostCallback(record, HOST_SET_PIN_STATUS, 0, 0, nullptr, 0.0f));
    }
}

HostWord answered = 0;

HostWord MODULE_CDECL minimalCallback(PluginRecord*, std::int32_t, std::int32_t, std::int32_t, void*, float) {
    return answered;
}

void BM_MinimalCallback(benchmark::State& state) {
    // Through a variable, as the module calls the host's.
    HostCallback callback = &minimalCallback;
    benchmark::DoNotOptimize(callback);
    for (auto _ : state) {
        benchmark::DoNotOptimize(callback(&records[0], HOST_SET_PIN_STATUS, 0, 0, nullptr, 0.0f));
    }
}

void BM_CallbackFirstOf1024(benchmark::State& state) { callbackAt(state, 0); }
void BM_CallbackLastOf1024(benchmark::State& state) { callbackAt(state, kInstances - 1); }

} // namespace

BENCHMARK(BM_CallbackFirstOf1024);
BENCHMARK(BM_CallbackLastOf1024);
BENCHMARK(BM_MinimalCallback);

BENCHMARK_MAIN();
