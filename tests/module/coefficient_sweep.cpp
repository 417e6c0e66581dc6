// Drives the built module through the offline host with random inputs and
// list choices at the 17-sample grid points, and writes, per recalculation,
// the inputs and the five outputs as bits. Built natively and for Windows;
// the native program compares its own results with the other's file.
//
//   coefficient_sweep --seed S --count N --out FILE
//   coefficient_sweep --seed S --count N --compare FILE
#include "random_inputs.h"
#include "support/built_module.h"

#include "host/host_driver.h"
#include "host/module_library.h"

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace module_tests;

namespace {

// The distance in samples between two recalculations. A block is a whole number of periods, 17 *
// 64 = 1088 samples, so the grid points fall at the same offsets in each block.
constexpr std::int32_t kPeriod = 17;
constexpr std::int32_t kPointsPerBlock = 64;
constexpr std::int32_t kBlock = kPeriod * kPointsPerBlock;
// One opening yields at most 64 * 64 = 4096 recalculations before the rate moves on. A run
// therefore needs more than 7 * 4096 = 28672 of them to reach all eight rates.
constexpr std::int32_t kBlocksPerOpen = 64;
constexpr float kRates[] = {22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

/// One recalculation, all words little-endian 32-bit on both platforms.
struct Record {
    // rate, cutoff and q hold float bit patterns, not numbers, so that records can be compared and
    // written bytewise, NaN included.
    std::uint32_t rate, cutoff, q;
    std::int32_t freqScale, gainComp; // the list values last sent
    std::uint32_t out[5];             // a0, a1, a2, b1, b2
};
// Records go to the file as raw memory, so both builds must agree on the layout: ten 4-byte words
// with no padding. Adding or reordering a field makes existing files unusable for comparison.
static_assert(sizeof(Record) == 40);

/// Runs count recalculations and hands each record to sink; false if the
/// module could not be loaded or created.
template <class Sink>
bool sweep(std::uint64_t seed, std::uint64_t count, Sink&& sink) {
    std::string error;
    // The library is declared before the host and so is destroyed after it; the host is built on
    // an entry point inside this library.
    const auto library = offline::ModuleLibrary::load(testing_support::builtModulePath(), error);
    if (!library) {
        std::fprintf(stderr, "coefficient_sweep: %s\n", error.c_str());
        return false;
    }
    offline::HostDriver host(library->mainEntry());
    if (!host.created()) {
        std::fprintf(stderr, "coefficient_sweep: main answered no record\n");
        return false;
    }
    host.describe();
    host.setBlockSize(kBlock);
    Random random(seed);
    // Before any choice arrives the module has defaults of its own; the
    // first grid point of every open sends both.
    std::int32_t freqScale = 0, gainComp = 0;
    std::uint64_t done = 0;
    // Each pass reopens the module at the next rate, wrapping round after the eighth. The outer
    // loop ends on the record count, not on a number of openings.
    for (std::uint32_t opening = 0; done < count; ++opening) {
        const float rate = kRates[opening % std::size(kRates)];
        host.setSampleRate(rate);
        host.open();
        for (std::int32_t b = 0; b < kBlocksPerOpen && done < count; ++b) {
            // Pin events carry absolute sample times, so each is offset by the clock at the start
            // of the block, whereas buffers are indexed from 0. The clock is therefore read before
            // process is called.
            const std::uint32_t start = host.clock();
            float* cutoffIn = host.buffer(0);
            float* qIn = host.buffer(1);
            std::array<Record, kPointsPerBlock> records{};
            for (std::int32_t k = 0; k < kPointsPerBlock; ++k) {
                const std::int32_t at = k * kPeriod;
                const bool first = b == 0 && k == 0;
                // On the first grid point the test short-circuits and draws no number. When no
                // event is sent, freqScale keeps the value last sent, and that is what the record
                // stores. Adding, removing or moving a draw changes every later input, so both
                // programs must be built from the same sequence.
                if (first || random.below(2)) {
                    freqScale = randomFreqScale(random);
                    host.addPinEvent(start + static_cast<std::uint32_t>(at), 7, ST_STATIC, freqScale);
                }
                if (first || random.below(2)) {
                    gainComp = randomGainComp(random);
                    host.addPinEvent(start + static_cast<std::uint32_t>(at), 8, ST_STATIC, gainComp);
                }
                // Two declarators in one declaration are evaluated left to right, so cutoff is
                // drawn before q in both builds. As two arguments of one call, their order would
                // be up to the compiler and the generators could part ways.
                const std::uint32_t cutoff = randomCutoff(random), q = randomQ(random);
                // Only the grid point is read; the rest holds NaN.
                for (std::int32_t i = 0; i < kPeriod; ++i) cutoffIn[at + i] = qIn[at + i] = NAN;
                // These copies must follow the NaN fill, which also covers the grid point itself.
                std::memcpy(&cutoffIn[at], &cutoff, sizeof cutoff);
                std::memcpy(&qIn[at], &q, sizeof q);
                records[static_cast<std::size_t>(k)] = {bits(rate), cutoff, q, freqScale, gainComp, {}};
            }
            // A whole block is prepared and processed even when fewer records are still wanted.
            // With count 100 the second block hands over only 36, so a short run gives the same
            // records as the start of a longer run with the same seed.
            host.process(0, kBlock);
            for (std::int32_t k = 0; k < kPointsPerBlock && done < count; ++k, ++done) {
                Record& record = records[static_cast<std::size_t>(k)];
                // Buffers 2 to 6 hold a0, a1, a2, b1 and b2, in the order of Record::out. Each is
                // read at the grid point, the first sample of its period.
                for (std::int32_t pin = 0; pin < 5; ++pin)
                    std::memcpy(&record.out[pin], &host.buffer(2 + pin)[k * kPeriod], sizeof record.out[pin]);
                sink(record);
            }
        }
    }
    return true;
}

// Floats are printed with nine significant digits, enough to identify a single-precision value,
// and as hex words, which also tell NaN patterns apart.
void describe(const char* who, const Record& r) {
    auto f = [](std::uint32_t bits) { return static_cast<double>(std::bit_cast<float>(bits)); };
    std::fprintf(stderr, "  %s: rate %.9g, cutoff %.9g (%08x), q %.9g (%08x), freq scale %d, gain comp %d\n", who,
                 f(r.rate), f(r.cutoff), r.cutoff, f(r.q), r.q, r.freqScale, r.gainComp);
    static constexpr const char* kNames[5] = {"a0", "a1", "a2", "b1", "b2"};
    for (int i = 0; i < 5; ++i) std::fprintf(stderr, "    %s %.9g (%08x)\n", kNames[i], f(r.out[i]), r.out[i]);
}

// Exit status 2 means that the sweep could not be carried out; 1 is kept for a comparison that
// found a mismatch, and 0 for success.
int usage() {
    std::fprintf(stderr, "usage: coefficient_sweep --seed S --count N (--out FILE | --compare FILE)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1, count = 0;
    std::string out, compare;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--count") count = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--out") out = argv[i + 1];
        else if (flag == "--compare") compare = argv[i + 1];
        else return usage();
    }
    // The two emptiness tests are equal when both files are named or neither is, so exactly one
    // mode must be chosen. A count of 0, the default, is refused too.
    if (count == 0 || out.empty() == compare.empty()) return usage();

    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    const std::string& path = out.empty() ? compare : out;
    // Binary mode matters on Windows, where text mode would alter bytes that look like line ends
    // and so shift the records.
    std::FILE* file = std::fopen(path.c_str(), out.empty() ? "rb" : "wb");
    if (!file) {
        std::fprintf(stderr, "coefficient_sweep: cannot open %s\n", path.c_str());
        return 2;
    }

    if (!out.empty()) {
        bool written = true;
        // After a failed write the short circuit stops further writing, though the sweep still
        // runs to its end.
        const bool ran = sweep(seed, count, [&](const Record& r) { written = written && std::fwrite(&r, sizeof r, 1, file) == 1; });
        // fclose stands first so that the file is closed even after a failed write; its own result
        // counts because buffered data may fail only when flushed.
        written = std::fclose(file) == 0 && written;
        if (!ran || !written) return 2;
        std::printf("coefficient_sweep: %llu recalculations in %.2f s\n", static_cast<unsigned long long>(count), seconds());
        return 0;
    }

    std::uint64_t index = 0, differing = 0;
    bool truncated = false;
    const bool ran = sweep(seed, count, [&](const Record& mine) {
        Record theirs{};
        // Once a read comes up short, the remaining records are skipped without reading. The flag
        // keeps index and differing limited to records that were really compared.
        if (truncated || std::fread(&theirs, sizeof theirs, 1, file) != 1) {
            truncated = true;
            return;
        }
        // The counter rises only for records that differ, and its old value is 0 just once, so the
        // details are printed for the first difference alone.
        if (std::memcmp(&mine, &theirs, sizeof mine) != 0 && differing++ == 0) {
            // The first 20 bytes are the five input words. If they already differ, the two
            // programs fed different inputs and the outputs say nothing about the module.
            const bool sameInputs = std::memcmp(&mine, &theirs, offsetof(Record, out)) == 0;
            std::fprintf(stderr, "coefficient_sweep: recalculation %llu differs%s\n",
                         static_cast<unsigned long long>(index), sameInputs ? "" : " (in its inputs: the generators disagree)");
            describe("this build", mine);
            describe(path.c_str(), theirs);
        }
        ++index;
    });
    // After count records the file must be at its end; one more readable byte means that it came
    // from a longer run.
    char extra;
    const bool longer = std::fread(&extra, 1, 1, file) == 1;
    std::fclose(file);
    // This has to come before the length check: a sweep that failed to start has read nothing, so
    // the file would look too long.
    if (!ran) return 2;
    if (truncated || longer) {
        std::fprintf(stderr, "coefficient_sweep: %s holds %s than %llu records\n", path.c_str(),
                     truncated ? "fewer" : "more", static_cast<unsigned long long>(count));
        return 1;
    }
    if (differing) {
        std::fprintf(stderr, "coefficient_sweep: %llu of %llu recalculations differ\n",
                     static_cast<unsigned long long>(differing), static_cast<unsigned long long>(count));
        return 1;
    }
    std::printf("coefficient_sweep: %llu recalculations bit-identical to %s (%.2f s)\n",
                static_cast<unsigned long long>(count), path.c_str(), seconds());
    return 0;
}
