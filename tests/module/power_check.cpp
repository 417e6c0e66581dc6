// The module computes the volts-per-octave power 2^(10 c - 5) with exp2,
// where the recalculation as first written used pow(2, y). This program
// shows that the float the module keeps is the same either way: for every
// float Cutoff c (all 2^32 bit patterns, or every STRIDE-th of them),
//     (float)exp2(c * 10.0 - 5.0)  against  (float)pow(2.0, c * 10.0 - 5.0),
// with this platform's C library, under the floating-point state the module
// computes in. Both NaN counts as the same: the module turns any NaN power
// into the lowest cutoff.
//
//   power_check [--stride N] [--threads N]     (default: every pattern)
//
// Exit 0 when no value differs, 1 when one does, 2 on bad arguments.
#include "module/lowpass_coefficients.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The module's state (framework/float_environment.h); a new thread need not
// start in it (Windows starts threads at x87 53-bit precision).
void useModuleState() {
#if defined(__i386__) || defined(__x86_64__)
    const std::uint32_t mxcsr = 0x1F80;
    __asm__ volatile("ldmxcsr %0" ::"m"(mxcsr));
#endif
#if defined(__i386__)
    const std::uint16_t x87 = 0x037F;
    __asm__ volatile("fnclex\n\tfldcw %0" ::"m"(x87));
#endif
}

// Out of line and opaque, so that neither call is folded into the other.
__attribute__((noinline)) float viaExp2(float cutoff) { return voltsPerOctavePower(cutoff); }

__attribute__((noinline)) float viaPow(float cutoff) {
    const double c = cutoff;
    volatile double two = 2.0;
    return static_cast<float>(std::pow(two, c * 10.0 - 5.0));
}

struct Counts {
    std::uint64_t checked = 0, differing = 0, bothNaN = 0;
    std::uint32_t firstDifference = 0;
};

Counts run(std::uint64_t begin, std::uint64_t end, std::uint64_t stride) {
    useModuleState();
    Counts counts;
    for (std::uint64_t pattern = begin; pattern < end; pattern += stride) {
        const auto bits = static_cast<std::uint32_t>(pattern);
        float cutoff;
        std::memcpy(&cutoff, &bits, sizeof cutoff);
        const float a = viaExp2(cutoff), b = viaPow(cutoff);
        std::uint32_t aBits, bBits;
        std::memcpy(&aBits, &a, sizeof a);
        std::memcpy(&bBits, &b, sizeof b);
        ++counts.checked;
        if (aBits == bBits) continue;
        if (std::isnan(a) && std::isnan(b)) {
            ++counts.bothNaN;
            continue;
        }
        if (counts.differing++ == 0) counts.firstDifference = bits;
    }
    return counts;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t stride = 1;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 < argc && flag == "--stride") stride = std::strtoull(argv[++i], nullptr, 10);
        else if (i + 1 < argc && flag == "--threads") threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else {
            std::fprintf(stderr, "usage: power_check [--stride N] [--threads N]\n");
            return 2;
        }
    }
    if (stride == 0 || threads == 0) {
        std::fprintf(stderr, "power_check: stride and threads must be at least 1\n");
        return 2;
    }

    const auto started = std::chrono::steady_clock::now();
    constexpr std::uint64_t kPatterns = std::uint64_t{1} << 32;
    // Each thread takes a contiguous share of the patterns, aligned to the stride.
    const std::uint64_t steps = (kPatterns + stride - 1) / stride;
    std::vector<Counts> counts(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        const std::uint64_t begin = steps * t / threads * stride, end = std::min(kPatterns, steps * (t + 1) / threads * stride);
        workers.emplace_back([&counts, t, begin, end, stride] { counts[t] = run(begin, end, stride); });
    }
    Counts total;
    for (unsigned t = 0; t < threads; ++t) {
        workers[t].join();
        total.checked += counts[t].checked;
        total.bothNaN += counts[t].bothNaN;
        if (counts[t].differing && !total.differing) total.firstDifference = counts[t].firstDifference;
        total.differing += counts[t].differing;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("power_check: %llu Cutoff values (every %llu. bit pattern), %llu differ, %llu NaN from both "
                "(payloads aside), %.1f s on %u threads\n",
                static_cast<unsigned long long>(total.checked), static_cast<unsigned long long>(stride),
                static_cast<unsigned long long>(total.differing), static_cast<unsigned long long>(total.bothNaN), seconds,
                threads);
    if (total.checked != steps) {
        std::printf("power_check: expected %llu values\n", static_cast<unsigned long long>(steps));
        return 1;
    }
    if (total.differing) {
        float c;
        std::memcpy(&c, &total.firstDifference, sizeof c);
        std::printf("power_check: first difference at Cutoff %.9g (%08x): exp2 gives %.9g, pow %.9g\n", double{c},
                    total.firstDifference, double{viaExp2(c)}, double{viaPow(c)});
        return 1;
    }
    return 0;
}
