// Many instances of the built library, created and processed on parallel
// threads. Instances share nothing that changes, so each must produce the
// outputs it produces alone, bit for bit; under ThreadSanitizer nothing may
// race.
#include "support/built_module.h"

#include "host/host_driver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kInstancesPerThread = 4;
constexpr int kBlocks = 24;
constexpr std::int32_t kBlock = 256;

/// Lets its threads on once count of them have arrived. Not std::latch:
/// libstdc++ 12 builds its wait on a waiter pool where there is no futex, as
/// in the mingw build, and there a waiter can miss the last arrival's
/// wake-up (one run in 2,000 under Wine hung with one thread left waiting).
class StartGate {
public:
    explicit StartGate(int count) : left(count) {}
    void arrive() {
        std::lock_guard<std::mutex> lock(mutex);
        if (--left == 0) allHere.notify_all();
    }
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        if (--left == 0) allHere.notify_all();
        allHere.wait(lock, [this] { return left <= 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable allHere;
    int left;
};

/// One instance's script, varied by its number: rate, inputs, status and
/// list events inside blocks. Answers every output sample's bits.
std::vector<std::uint32_t> run(offline::HostDriver& host, int seed, StartGate* start) {
    host.setSampleRate(seed % 2 ? 48000.0f : 44100.0f);
    host.setBlockSize(kBlock);
    host.setClock(static_cast<std::uint32_t>(seed) * 1000u);
    host.open();
    if (start) start->arriveAndWait(); // every instance exists before any block runs
    std::vector<std::uint32_t> out;
    for (int b = 0; b < kBlocks; ++b) {
        const std::uint32_t clock = host.clock();
        float* cutoff = host.buffer(0);
        float* q = host.buffer(1);
        for (std::int32_t i = 0; i < kBlock; ++i) {
            cutoff[i] = 0.05f * static_cast<float>((seed + b + i / 32) % 20);
            q[i] = 0.1f * static_cast<float>((seed * 3 + b) % 11);
        }
        host.addPinEvent(clock + static_cast<std::uint32_t>((seed * 37 + b * 11) % kBlock), b % 2, b % 3 ? ST_STREAMING : ST_STATIC, 0);
        if (b % 5 == seed % 5) host.addPinEvent(clock + 17, 7, ST_STATIC, b % 2);
        if (b % 7 == seed % 7) host.addPinEvent(clock + 100, 8, ST_STATIC, b % 3);
        host.process(0, kBlock);
        for (std::int32_t pin = 2; pin <= 6; ++pin) {
            const float* samples = host.buffer(pin);
            for (std::int32_t i = 0; i < kBlock; ++i) {
                std::uint32_t bits;
                std::memcpy(&bits, &samples[i], sizeof bits);
                out.push_back(bits);
            }
        }
    }
    return out;
}

TEST(ParallelInstances, EachInstanceComputesWhatItComputesAlone) {
    const MainEntry entry = testing_support::builtModule().mainEntry();
    constexpr int kInstances = kThreads * kInstancesPerThread;

    std::vector<std::vector<std::uint32_t>> alone(kInstances);
    for (int seed = 0; seed < kInstances; ++seed) {
        offline::HostDriver host(entry);
        ASSERT_TRUE(host.created());
        alone[static_cast<std::size_t>(seed)] = run(host, seed, nullptr);
    }

    std::vector<std::vector<std::uint32_t>> together(kInstances);
    StartGate created(kInstances);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Several instances per thread, created and driven on it, each
            // script on its own helper thread so that all run at once.
            std::vector<std::thread> inner;
            for (int k = 0; k < kInstancesPerThread; ++k) {
                const int seed = t * kInstancesPerThread + k;
                inner.emplace_back([&, seed] {
                    offline::HostDriver host(entry);
                    if (!host.created()) {
                        created.arrive();
                        return;
                    }
                    together[static_cast<std::size_t>(seed)] = run(host, seed, &created);
                });
            }
            for (auto& thread : inner) thread.join();
        });
    }
    for (auto& thread : threads) thread.join();

    for (int seed = 0; seed < kInstances; ++seed) {
        ASSERT_FALSE(together[static_cast<std::size_t>(seed)].empty()) << "instance " << seed << " not created";
        EXPECT_TRUE(together[static_cast<std::size_t>(seed)] == alone[static_cast<std::size_t>(seed)])
            << "instance " << seed << " differs when run beside the others";
    }
}

} // namespace
