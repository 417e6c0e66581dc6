// The patch scheduler against process calls made directly on the same
// instances and buffers: one Anal_LP_Coeff, and 64 Anal_LP_Coeff -> Biquad
// pairs, every module streaming so that none sleeps. Usage:
// scheduler_overhead BIN_DIR (where Anal_LP_Coeff and Biquad were built).
#include "host/module_library.h"
#include "host/patch_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

#ifdef _WIN32
constexpr const char* kSuffix = ".dll";
#else
constexpr const char* kSuffix = ".so";
#endif

struct Rig {
    offline::PatchScheduler scheduler;
    std::vector<std::unique_ptr<offline::HostDriver>> hosts;

    Rig(const offline::ModuleLibrary& lp, const offline::ModuleLibrary* biquad, std::size_t pairs, std::int32_t block)
        : scheduler(biquad ? 2 * pairs : 1, false) {
        std::vector<offline::PatchWire> wires;
        for (std::size_t p = 0; p < (biquad ? pairs : 1); ++p) {
            add(lp, block);
            if (!biquad) break;
            add(*biquad, block);
            const std::size_t from = hosts.size() - 2, to = hosts.size() - 1;
            for (std::int32_t c = 0; c < 5; ++c) wires.push_back({from, 2 + c, to, 1 + c}); // a0..b2
        }
        scheduler.connect(wires);
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            scheduler.attach(i, hosts[i].get());
            // Cutoff, and the biquad's In, stream: nobody sleeps.
            scheduler.queue(i, {0, EV_PIN_STATUS, ST_STREAMING, 0, 0});
            float* in = hosts[i]->buffer(0);
            for (std::int32_t k = 0; k < block; ++k) in[k] = 0.3f + 0.0001f * static_cast<float>(k);
        }
    }
    void add(const offline::ModuleLibrary& library, std::int32_t block) {
        hosts.push_back(std::make_unique<offline::HostDriver>(library.mainEntry(), nullptr, nullptr,
                                                              scheduler.watcher(hosts.size())));
        hosts.back()->setSampleRate(44100.0f);
        hosts.back()->setBlockSize(block);
        hosts.back()->open();
    }
};

/// Seconds for blocks of block samples, the best of several rounds.
template <class F> double best(F&& run) {
    double fastest = 1e30;
    for (int round = 0; round < 7; ++round) {
        const auto start = std::chrono::steady_clock::now();
        run();
        fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return fastest;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: scheduler_overhead BIN_DIR\n");
        return 2;
    }
    std::string error;
    const auto lp = offline::ModuleLibrary::load(std::string(argv[1]) + "/Anal_LP_Coeff" + kSuffix, error);
    const auto biquad = offline::ModuleLibrary::load(std::string(argv[1]) + "/Biquad" + kSuffix, error);
    if (!lp || !biquad) {
        std::fprintf(stderr, "scheduler_overhead: %s\n", error.c_str());
        return 2;
    }
    std::printf("%-22s %6s %12s %12s %7s\n", "case", "block", "direct s", "scheduler s", "ratio");
    for (const std::int32_t block : {1024, 16}) {
        const std::int64_t samples = 44100 * 20 / (block == 16 ? 4 : 1);
        for (const bool pairs : {false, true}) {
            Rig rig(*lp, pairs ? biquad.get() : nullptr, 64, block);
            // The pairs run 128 instances a block: fewer blocks, a like time.
            const std::int64_t blocks = pairs ? samples / block / 64 : samples / block * 16;
            rig.scheduler.run(block); // hands the start events over
            const double direct = best([&] {
                for (std::int64_t b = 0; b < blocks; ++b)
                    for (auto& host : rig.hosts) host->process(0, block);
            });
            const double scheduled = best([&] {
                for (std::int64_t b = 0; b < blocks; ++b) rig.scheduler.run(block);
            });
            std::printf("%-22s %6d %12.4f %12.4f %7.3f\n", pairs ? "64 lp -> biquad pairs" : "one Anal_LP_Coeff",
                        static_cast<int>(block), direct, scheduled, scheduled / direct);
        }
    }
    return 0;
}
