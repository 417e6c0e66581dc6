// What the exhaustive checks (power_check, cos_sin_check) share: their
// command line, the module's floating-point state in each worker, the lane
// widths to compare, and the split of a range of bit patterns over threads.
#pragma once

#include "module/lowpass_coefficients.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace exhaustive {

/// The module's state (framework/float_environment.h); a new thread need not
/// start in it (Windows starts threads at x87 53-bit precision).
inline void useModuleState() {
#if defined(__i386__) || defined(__x86_64__)
    const std::uint32_t mxcsr = 0x1F80;
    __asm__ volatile("ldmxcsr %0" ::"m"(mxcsr));
#endif
#if defined(__i386__)
    const std::uint16_t x87 = 0x037F;
    __asm__ volatile("fnclex\n\tfldcw %0" ::"m"(x87));
#endif
}

/// Every lane width this processor runs.
inline const std::vector<LaneWidth>& widths() {
    static const std::vector<LaneWidth> list = widestLaneWidth() == LaneWidth::kFour
                                                   ? std::vector<LaneWidth>{LaneWidth::kTwo, LaneWidth::kFour}
                                                   : std::vector<LaneWidth>{LaneWidth::kTwo};
    return list;
}

struct Options {
    std::uint64_t stride = 1; ///< every stride-th pattern
    unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
};

/// [--stride N] [--threads N]; false, with a line on stderr, for anything else.
inline bool parseOptions(int argc, char** argv, const char* program, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 < argc && flag == "--stride") options.stride = std::strtoull(argv[++i], nullptr, 10);
        else if (i + 1 < argc && flag == "--threads")
            options.threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else {
            std::fprintf(stderr, "usage: %s [--stride N] [--threads N]\n", program);
            return false;
        }
    }
    if (options.stride == 0 || options.threads == 0) {
        std::fprintf(stderr, "%s: stride and threads must be at least 1\n", program);
        return false;
    }
    return true;
}

/// Patterns first .. first + patterns - 1, every stride-th: how many the checks see.
inline std::uint64_t stepsOf(std::uint64_t patterns, const Options& options) {
    return (patterns + options.stride - 1) / options.stride;
}

/// run(begin, end, stride) on each thread's contiguous share of the
/// patterns, aligned to the stride; the shares' results in order.
template <class Counts, class Run>
std::vector<Counts> runInShares(std::uint64_t first, std::uint64_t patterns, const Options& options, Run run) {
    const std::uint64_t steps = stepsOf(patterns, options), stride = options.stride;
    const unsigned threads = options.threads;
    std::vector<Counts> counts(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        const std::uint64_t begin = first + steps * t / threads * stride;
        const std::uint64_t end = std::min(first + patterns, first + steps * (t + 1) / threads * stride);
        workers.emplace_back([&counts, &run, t, begin, end, stride] { counts[t] = run(begin, end, stride); });
    }
    for (std::thread& worker : workers) worker.join();
    return counts;
}

} // namespace exhaustive
