/*
 * Supplies what a benchmark run needs around its timer: inputs, an offline host that drives the
 * module, workloads, a check of the output and the printed report. A library is loaded and checked
 * bit for bit against a per-sample reference loop before its entry point is handed out for timing.
 * benchmarkList then pairs names with factories whose workloads do one block per call. Results
 * come back through record, which finds their place from the name alone, and printTable turns the
 * filled Figures into tables and verdicts. The names are thus the link between the list and the
 * report, and a change to their form has to be made on both sides.
 */
#include "harness.h"

#include "framework/float_environment.h"
#include "module/analogue_lowpass_coeff.h"
#include "module/lowpass_coefficients.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

using namespace module_framework;

namespace bench {

namespace {

// The module's pin table must have this many entries: pins 0 and 1 take cutoff and q, the first
// seven have stream buffers, and the two list pins below are set by events.
constexpr std::int32_t kPinCount = 9;
constexpr std::int32_t kFreqScalePin = 7;
constexpr std::int32_t kGainCompPin = 8;
/// Blocks before timing: the wind-down countdown runs out after one block,
/// and 17 blocks cover every phase of the grid against the block.
constexpr int kWarmUpBlocks = 40;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "benchmark: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// One count for the whole process, raised by each Host. A reader has to take the difference over
// its own stretch, as verifyCase does.
std::uint64_t gSleepRequests = 0;

} // namespace

// These words become part of the benchmark names, and record compares against them, so a changed
// word changes the key of a result.
const char* caseName(Case c) noexcept {
    switch (c) {
    case Case::Static: return "static";
    case Case::Streaming: return "streaming";
    case Case::StreamingWide: return "streaming-wide";
    case Case::Events: return "events";
    case Case::WindDown: return "wind-down";
    case Case::StatusEvents: return "status-events";
    }
    return "?";
}

// --- Inputs -------------------------------------------------------------------

namespace {

// True for the cases whose inputs differ from sample to sample. fillInputs chooses the data by it,
// and verifyCase demands visible recalculations only where it holds.
bool streams(Case c) noexcept { return c != Case::Static && c != Case::WindDown; }

} // namespace

// Deterministic in the case and the length: two calls with the same arguments write the same
// samples. The seed is local, so no call depends on an earlier one.
void fillInputs(Case c, float* cutoff, float* q, std::int32_t frames) noexcept {
    const bool streaming = streams(c);
    std::uint64_t seed = 0x9E3779B97F4A7C15u;
    const auto uniform = [&seed] { // splitmix64, to [0, 1)
        std::uint64_t z = (seed += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        // The shift by 11 keeps the top 53 bits, as many as a double holds exactly, and the factor
        // 2^-53 maps them below 1.
        return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1p-53;
    };
    for (std::int32_t i = 0; i < frames; ++i) {
        // Cutoff spans -0.4 to 1.2 and so leaves the range of the scales. On the linear scale -0.4
        // is -4000 Hz, which the lower clamp catches; on the octave scale 1.2 is 2^7 * 440 = 56320
        // Hz, which meets the upper clamp at sample rates up to 112640. Cutoff draws first, then
        // q, from one sequence.
        if (c == Case::StreamingWide) {
            cutoff[i] = static_cast<float>(-0.4 + 1.6 * uniform());
            q[i] = static_cast<float>(-1.0 + 2.0 * uniform());
            continue;
        }
        if (!streaming) {
            cutoff[i] = 0.5f;
            q[i] = 0.5f;
            continue;
        }
        // Equidistributed and distinct per sample, inside the unclamped range
        // of both scales (55 Hz .. 7 kHz per octave, 2 .. 9 kHz per kHz).
        const double u = std::fmod(0.7548776662466927 * (i + 1), 1.0);
        // A second multiplier, so that q does not move in step with cutoff. For i = 0, u is 0.7549
        // and v is 0.5698, which gives a cutoff of 0.7284 and a q of 0.5629.
        const double v = std::fmod(0.5698402909980532 * (i + 1), 1.0);
        cutoff[i] = static_cast<float>(0.2 + 0.7 * u);
        q[i] = static_cast<float>(0.05 + 0.9 * v);
    }
}

// --- Host ---------------------------------------------------------------------

Host::Host(MainEntry entry, Case c, std::int32_t blockSize, std::int32_t statusEvents)
    : kind(c), frames(blockSize), statusEvents(statusEvents), core(this) {
    // The order of this set-up matters: the record is created, its pin table checked, the buffers
    // prepared and filled, rate and block size announced, and only then is the module opened and
    // sent its first pin events.
    core.setClock(100000);
    core.setPinCount(kPinCount);

    // The counter is armed only around create and open, with no reset between them, so that
    // heapBytes below is the sum of both and leaves out the host's own allocations.
    resetAllocationCounter();
    armAllocationCounter(true);
    const bool made = core.create(entry);
    armAllocationCounter(false);
    if (!made) die("main answered no record");
    const auto& module = core.describe(kPinCount + 1);
    // The host writes each stream buffer's address into the member the pin names.
    if (module.pins.size() != static_cast<std::size_t>(kPinCount)) die("pin table is not the module's");
    // Pins 7 and 8 are left out of this check: they get their values through events and need no
    // stream buffer.
    for (std::int32_t pin = 0; pin < 7; ++pin)
        if (!module.pins[static_cast<std::size_t>(pin)].isStream() || !module.pins[static_cast<std::size_t>(pin)].variable)
            die("pin table is not the module's");
    core.prepareBuffers(static_cast<std::size_t>(frames), kPinCount);
    // The inputs are written once, and each block plays the same samples again. What moves from
    // block to block is the 17-sample grid: at 1024 frames it shifts by 1024 % 17 = 4 samples.
    fillInputs(c, core.buffer(0), core.buffer(1), frames);

    core.dispatch(OPC_SET_SAMPLE_RATE, 0, 0, nullptr, kSampleRate);
    core.dispatch(OPC_SET_BLOCK_SIZE, 0, frames);
    armAllocationCounter(true);
    core.dispatch(OPC_OPEN);
    armAllocationCounter(false);
    heapBytes = countedBytes();
    // A counter that misses the library's calls would read zero for ever, and the check for
    // allocations in process calls would then pass without proving anything. Hence the demand for
    // at least two here.
    if (countedAllocations() < 2) die("the library's heap calls are not seen (main and open allocate)");

    // The start state of each case. Static sends nothing, the streaming kinds announce both inputs
    // as streaming, and the wind-down case marks only pin 0 as static. The two event kinds begin
    // like plain streaming and get their further events in block().
    switch (kind) {
    case Case::Static: break;
    case Case::Streaming:
    case Case::StreamingWide:
    case Case::Events:
    case Case::StatusEvents:
        addPinEvent(core.clock(), 0, ST_STREAMING, 0);
        addPinEvent(core.clock(), 1, ST_STREAMING, 0);
        break;
    case Case::WindDown: addPinEvent(core.clock(), 0, ST_STATIC, 0); break;
    }
    planChanges();
    // Clears what create and open were charged, so that later counts belong to process calls
    // alone.
    resetAllocationCounter();
}

// Other callbacks from the module pass without effect; only the request to sleep is counted, as
// proof that a case reached the routine it is meant to measure.
void Host::hostCalled(const offline::CallbackCall& call) noexcept {
    if (call.opcode == HOST_SLEEP) ++gSleepRequests;
}

// The time is on the host's running clock, not relative to the block, so callers add their sample
// offset to core.clock().
void Host::addPinEvent(std::uint32_t time, std::int32_t pin, std::int32_t status,
                       std::int32_t value) noexcept {
    HostEvent event{time, EV_PIN_STATUS, status, value, pin};
    core.dispatch(OPC_ADD_EVENT, 0, 0, &event);
}

// serial runs on from block to block, so the values keep changing. Even serials set Gain Comp and
// odd ones Freq Scale: serials 0 to 7 give gain 0, scale 0, gain 1, scale 1, gain 2, scale 0, gain
// 0, scale 1.
void Host::planChanges() noexcept {
    // Alternates Gain Comp (Off, 2P, 4P) and Freq Scale (per octave, per kHz).
    for (std::size_t k = 0; k < changes.size(); ++k, ++serial) {
        // Multiplying before dividing spreads the offsets over the block: 1024 frames give 0, 256,
        // 512 and 768 for k = 0 to 3. They ascend with k, which verifyCase needs to run its
        // reference from one change to the next.
        const auto offset = static_cast<std::int32_t>(k) * frames / 4;
        if (serial % 2 == 0)
            changes[k] = {offset, kGainCompPin, static_cast<std::int16_t>((serial / 2) % 3)};
        else
            changes[k] = {offset, kFreqScalePin, static_cast<std::int16_t>((serial / 2) % 2)};
    }
}

// Queues the events of this block, then processes it. Only the process call is under the
// allocation counter, so the cost of queueing is not held against the module.
void Host::block() noexcept {
    if (kind == Case::Events)
        for (const ListChange& change : changes)
            addPinEvent(core.clock() + static_cast<std::uint32_t>(change.offset), change.pin, ST_STATIC, change.value);
    // Spreads the events evenly, every 64 samples for 16 events in 1024 frames. Each one repeats
    // the status pin 0 already has, so the output must not change and only the handling costs
    // time.
    if (kind == Case::StatusEvents)
        for (std::int32_t k = 0; k < statusEvents; ++k)
            addPinEvent(core.clock() + static_cast<std::uint32_t>(k * frames / statusEvents), 0, ST_STREAMING, 0);
    armAllocationCounter(true);
    core.process(0, frames);
    armAllocationCounter(false);
    // The next changes are planned after the block has been sent, so nextChanges() called before
    // block() names exactly what that block will send.
    if (kind == Case::Events) planChanges();
}

// --- Reference loop -----------------------------------------------------------

namespace {

// The recalculation table, row by row: each row in double precision, rounded
// once to single precision where it is stored.
void referenceRecalculate(ReferenceLoop& m, float cutoff, float qIn) noexcept {
    // With cutoff 0.5, q 0.5, the octave scale, gainComp 1 and 44100 Hz, q2 is 0.25, gc 0.8889, r
    // 0.625 and hz 440. That leads to alpha 0.02083 and d 1.02083, and to the outputs 6.3257e-05,
    // 1.26514e-04, 6.3257e-05, -0.195635 and 0.0959198, the constants the store floors write.
    const float q2 = static_cast<float>(double{qIn} * double{qIn});
    const float gc = static_cast<float>(2.0 / (double{q2} + 2.0));
    const float r = static_cast<float>(double{q2} * double{q2} * 10.0);
    float hz;
    // Scale 0 is exponential, ten octaves per unit: 0.5 gives 440 Hz and 0.6 gives 880 Hz. The
    // other scale is linear, and 0.5 there means 5000 Hz.
    if (m.freqScale == 0) {
        const float p = static_cast<float>(std::pow(2.0, double{cutoff} * 10.0 - 5.0));
        hz = static_cast<float>(double{p} * 440.0);
    } else {
        hz = static_cast<float>(double{cutoff} * 10000.0);
    }
    float normCutoff = static_cast<float>(double{hz} * double{m.twoOverFs});
    if (normCutoff >= 1.0f) normCutoff = 1.0f;
    // Written as a negated comparison so that a NaN, for which both tests are false, also ends at
    // 0.0001. Plain "less than" would let it through into the cosine and the sine.
    if (!(normCutoff > 0.0001f)) normCutoff = 0.0001f;
    // The constant is rounded to single precision first and widened afterwards, like 2.3f and 0.1f
    // below. Writing them as double literals would change low bits of the results and break the
    // bitwise comparison with the module. After the clamps w lies between about 0.00027 and
    // 2.7018, below pi, so the sine stays positive.
    const float w = static_cast<float>(double{normCutoff} * double{2.7017696f});
    const float cs = static_cast<float>(std::cos(double{w}));
    const float sn = static_cast<float>(std::sin(double{w}));
    // r is a square times ten and cannot be negative, so the divisor is at least about 1.15. alpha
    // is then not negative either, and d below is at least 1.
    const float alpha = static_cast<float>(double{sn} / ((double{r} + 0.5) * double{2.3f}));
    const float t = static_cast<float>((1.0 - double{cs}) * double{0.1f});
    const float d = static_cast<float>(double{alpha} + 1.0);
    float a0 = static_cast<float>(double{t} / (double{d} + double{d}));
    float a1 = static_cast<float>(double{t} / double{d});
    if (m.gainComp == 1) {
        a0 = static_cast<float>(double{a0} * double{gc});
        a1 = static_cast<float>(double{a1} * double{gc});
    } else if (m.gainComp == 2) {
        // The cube is formed in double and rounded once. For q2 = 0.25 it is 0.8889^3, about
        // 0.702. Modes other than 1 and 2 leave a0 and a1 as they are.
        const float g3 = static_cast<float>(double{gc} * double{gc} * double{gc});
        a0 = static_cast<float>(double{g3} * double{a0});
        a1 = static_cast<float>(double{g3} * double{a1});
    }
    // Stored in the order of the output pins, a0, a1, a2, b1, b2; a2 has the same value as a0.
    m.coef[0] = a0;
    m.coef[1] = a1;
    m.coef[2] = a0;
    m.coef[3] = static_cast<float>(double{cs} * -2.0 * double{0.1f} / double{d});
    m.coef[4] = static_cast<float>((1.0 - double{alpha}) * double{0.1f} / double{d});
}

} // namespace

ReferenceLoop::ReferenceLoop(float sampleRate) noexcept
    : twoOverFs(static_cast<float>(2.0 / double{sampleRate})) {}

// Recalculates at the samples where the counter is 0 and holds the five values in between. The
// counter outlives the call, so a block cut into pieces gives the same output as one long call,
// which verifyCase relies on when it stops at each list change.
__attribute__((noinline)) void ReferenceLoop::process(const float* cutoff, const float* q,
                                                      float* const out[kOutputs],
                                                      std::int32_t frames) noexcept {
    for (std::int32_t i = 0; i < frames; ++i) {
        // Inputs are read only at these samples. A change of freqScale or gainComp between them
        // waits for the next one.
        if (updateCounter == 0) referenceRecalculate(*this, cutoff[i], q[i]);
        updateCounter = static_cast<std::int16_t>(updateCounter + 1);
        // The counter takes the values 0 to 16, which makes a period of 17 samples.
        if (updateCounter > 16) updateCounter = 0;
        out[0][i] = coef[0];
        out[1][i] = coef[1];
        out[2][i] = coef[2];
        out[3][i] = coef[3];
        out[4][i] = coef[4];
    }
}

// ptr holds raw addresses into the vectors of out, in the form the process functions take. The
// vectors must therefore keep their size once this constructor has run.
Buffers::Buffers(Case c, std::int32_t frames)
    : cutoff(static_cast<std::size_t>(frames)), q(static_cast<std::size_t>(frames)) {
    fillInputs(c, cutoff.data(), q.data(), frames);
    for (int k = 0; k < kOutputs; ++k) {
        out[static_cast<std::size_t>(k)].assign(static_cast<std::size_t>(frames), 0.0f);
        ptr[k] = out[static_cast<std::size_t>(k)].data();
    }
}

// --- Workloads ----------------------------------------------------------------

namespace {

// The constructor plays the warm-up blocks, so they stay outside the timing and block() measures
// the module in its steady state.
class ModuleWorkload final : public Workload {
public:
    ModuleWorkload(MainEntry entry, Case c, std::int32_t n, std::int32_t events) : host(entry, c, n, events) {
        for (int b = 0; b < kWarmUpBlocks; ++b) host.block();
    }
    void block() noexcept override { host.block(); }

private:
    Host host;
};

/// F0's and F0r's outputs: 64-byte aligned, rounded up to 16 samples.
struct AlignedOutputs {
    // Declared before memory because members are initialised in this order and the size of memory
    // is computed from the rounded count, not from n.
    std::int32_t frames;
    std::vector<float> memory;
    float* ptr[kOutputs];
    // Rounds up to whole groups of 16 floats: 17 becomes 32, 1024 stays. The 16 extra floats are
    // the slack for moving the start to a 64-byte boundary, which takes at most 15 of them.
    explicit AlignedOutputs(std::int32_t n) : frames((n + 15) / 16 * 16), memory(kOutputs * frames + 16) {
        auto* base = memory.data();
        while (reinterpret_cast<std::uintptr_t>(base) % 64) ++base;
        // The rounded count is a multiple of 16 floats, or 64 bytes, so once the first stream is
        // aligned the other four are too.
        for (int k = 0; k < kOutputs; ++k) ptr[k] = base + k * frames;
    }
};

class F0Workload final : public Workload {
public:
    explicit F0Workload(std::int32_t n) : outputs(n) {}
    // Passes the rounded count, because floorWidest stores in whole vectors and needs a multiple
    // of 16 frames.
    void block() noexcept override { floorWidest(outputs.ptr, outputs.frames); }

private:
    AlignedOutputs outputs;
};

class F0rWorkload final : public Workload {
public:
    explicit F0rWorkload(std::int32_t n) : outputs(n), frames(n) {}
    // Passes the real count here: the runs are cut at the end of the block and carried on in the
    // next, so no rounding is needed.
    void block() noexcept override { runs.process(outputs.ptr, frames); }

private:
    AlignedOutputs outputs;
    FloorRuns runs;
    std::int32_t frames;
};

class F1Workload final : public Workload {
public:
    explicit F1Workload(std::int32_t n) : buffers(Case::Static, n), frames(n) {}
    void block() noexcept override { floorStores(buffers.ptr, frames); }

private:
    Buffers buffers;
    std::int32_t frames;
};

class F2Workload final : public Workload {
public:
    explicit F2Workload(std::int32_t n) : buffers(Case::Streaming, n), floor(kSampleRate), frames(n) {}
    void block() noexcept override {
        floor.process(buffers.cutoff.data(), buffers.q.data(), buffers.ptr, frames);
    }

private:
    Buffers buffers;
    FloorRecalc floor;
    std::int32_t frames;
};

// Floor needs a constructor from the sample rate and a process() with cutoff, q, outputs and
// frames. FloorFastest and FloorLanes are the two used with it.
template <class Floor>
class RecalcFloorWorkload final : public Workload {
public:
    explicit RecalcFloorWorkload(std::int32_t n) : buffers(Case::Streaming, n), floor(kSampleRate), frames(n) {}
    void block() noexcept override {
        floor.process(buffers.cutoff.data(), buffers.q.data(), buffers.ptr, frames);
    }

private:
    Buffers buffers;
    Floor floor;
    std::int32_t frames;
};

// The control words of a host thread with flush-to-zero and denormals-are-
// zero set, as audio threads often have, and the x87 at 53-bit precision,
// the usual default of Windows programs.
constexpr std::uint32_t kHostMxcsr = 0x1F80 | 0x8000 | 0x0040;
constexpr std::uint16_t kHostX87 = 0x027F;

// Starts at the usual default words, so a restore without an earlier save would set those
// defaults.
struct SavedWords {
    std::uint32_t mxcsr = 0x1F80;
    std::uint16_t x87 = 0x037F;
};

// Reads both words before loading the new ones, so that the caller can put them back. They belong
// to the calling thread: the timed blocks and the restore have to run on that same thread.
SavedWords setHostWords() noexcept {
    SavedWords saved;
    __asm__ volatile("stmxcsr %0" : "=m"(saved.mxcsr));
    __asm__ volatile("fnstcw %0" : "=m"(saved.x87));
    __asm__ volatile("ldmxcsr %0" ::"m"(kHostMxcsr) : "memory");
    __asm__ volatile("fldcw %0" ::"m"(kHostX87) : "memory");
    return saved;
}

void restoreWords(const SavedWords& saved) noexcept {
    __asm__ volatile("ldmxcsr %0" ::"m"(saved.mxcsr) : "memory");
    // Clears pending x87 exceptions before loading the old word. If that word unmasks an exception
    // whose flag is still set, the next waiting x87 instruction would trap.
    __asm__ volatile("fnclex\n\tfldcw %0" ::"m"(saved.x87) : "memory");
}

/// The module while the host keeps its own control words over the timed loop.
class HostWordsWorkload final : public Workload {
public:
    HostWordsWorkload(MainEntry entry, Case c, std::int32_t n) : host(entry, c, n) {
        for (int b = 0; b < kWarmUpBlocks; ++b) host.block();
    }
    void block() noexcept override { host.block(); }
    // The words change only between enter() and leave(). Construction and warm-up run in the
    // thread's own state, and the two calls have to be paired, since leave() restores what enter()
    // saved.
    void enter() noexcept override { saved = setHostWords(); }
    void leave() noexcept override { restoreWords(saved); }

private:
    Host host;
    SavedWords saved;
};

/// The framework's guard alone, as one entry builds and ends it.
template <bool kHostWords>
class GuardWorkload final : public Workload {
public:
    // The object is built and destroyed within the one call, so a block is the cost of both ends
    // of the guard with nothing between them.
    void block() noexcept override { FloatEnvironment environment(true); }
    void enter() noexcept override {
        // With the host's words in force the guard finds a state that is not the default and has
        // to rewrite it, which is the dearer of the two figures printed.
        if (kHostWords) saved = setHostWords();
    }
    void leave() noexcept override {
        if (kHostWords) restoreWords(saved);
    }

private:
    SavedWords saved;
};

class ReferenceWorkload final : public Workload {
public:
    ReferenceWorkload(Case c, std::int32_t n) : buffers(c, n), reference(kSampleRate), frames(n) {}
    void block() noexcept override {
        reference.process(buffers.cutoff.data(), buffers.q.data(), buffers.ptr, frames);
    }

private:
    Buffers buffers;
    ReferenceLoop reference;
    std::int32_t frames;
};

// The factories share one signature so that the benchmark list can hold plain function pointers.
// Each ignores the arguments it has no use for; the floors, for one, never touch the module's
// entry point.
std::unique_ptr<Workload> makeModule(MainEntry entry, Case c, std::int32_t n, std::int32_t events) {
    return std::make_unique<ModuleWorkload>(entry, c, n, events);
}
std::unique_ptr<Workload> makeF0(MainEntry, Case, std::int32_t n, std::int32_t) {
    return std::make_unique<F0Workload>(n);
}
std::unique_ptr<Workload> makeF0r(MainEntry, Case, std::int32_t n, std::int32_t) {
    return std::make_unique<F0rWorkload>(n);
}
std::unique_ptr<Workload> makeF1(MainEntry, Case, std::int32_t n, std::int32_t) {
    return std::make_unique<F1Workload>(n);
}
std::unique_ptr<Workload> makeF2(MainEntry, Case, std::int32_t n, std::int32_t) {
    return std::make_unique<F2Workload>(n);
}
std::unique_ptr<Workload> makeF3(MainEntry, Case, std::int32_t n, std::int32_t) {
    return std::make_unique<RecalcFloorWorkload<FloorFastest>>(n);
}
std::unique_ptr<Workload> makeF4(MainEntry, Case, std::int32_t n, std::int32_t) {
    return std::make_unique<RecalcFloorWorkload<FloorLanes>>(n);
}
std::unique_ptr<Workload> makeHostWords(MainEntry entry, Case c, std::int32_t n, std::int32_t) {
    return std::make_unique<HostWordsWorkload>(entry, c, n);
}
std::unique_ptr<Workload> makeGuardDefault(MainEntry, Case, std::int32_t, std::int32_t) {
    return std::make_unique<GuardWorkload<false>>();
}
std::unique_ptr<Workload> makeGuardHostWords(MainEntry, Case, std::int32_t, std::int32_t) {
    return std::make_unique<GuardWorkload<true>>();
}
std::unique_ptr<Workload> makeReference(MainEntry, Case c, std::int32_t n, std::int32_t) {
    return std::make_unique<ReferenceWorkload>(c, n);
}

} // namespace

namespace {

/// "module/status-events-16" for prefix "module/" and 16 events.
std::string statusKind(const char* prefix, std::int32_t events) {
    // Used both to name the status benchmarks and to recognise their results in record, so the two
    // cannot drift apart.
    std::string kind = prefix;
    kind += "status-events-";
    kind += std::to_string(events);
    return kind;
}

} // namespace

// Gives, for example, "module/static/1024": the kind, then the block size after the last slash,
// which is where record cuts the name.
std::string moduleName(Case c, std::int32_t blockSize) {
    return std::string("module/") + caseName(c) + "/" + std::to_string(blockSize);
}

std::vector<Benchmark> benchmarkList() {
    const auto named = [](const std::string& kind, std::int32_t n) {
        std::string name = kind;
        name += '/';
        name += std::to_string(n);
        return name;
    };
    std::vector<Benchmark> list;
    // Status events are listed at block size 1024 only, the size whose figure without events
    // printTable subtracts to get the cost of one event.
    for (std::int32_t events : kStatusCounts)
        for (Library library : {Library::Current, Library::Today, Library::Before, Library::Self})
            list.push_back({named(statusKind(kLibraryPrefixes[static_cast<int>(library)], events), 1024),
                            1024, &makeModule, Case::StatusEvents, library, events});
    for (std::int32_t n : kBlockSizes) {
        for (Case c : kCases) list.push_back({moduleName(c, n), n, &makeModule, c});
        for (Library library : {Library::Today, Library::Old, Library::Before, Library::Self})
            for (Case c : kCases)
                list.push_back({named(kLibraryPrefixes[static_cast<int>(library)] + std::string(caseName(c)), n), n,
                                &makeModule, c, library});
        for (Case c : {Case::Static, Case::Streaming})
            list.push_back({named(std::string("host-words/") + caseName(c), n), n, &makeHostWords, c});
        list.push_back({named("F0", n), n, &makeF0, Case::Static});
        list.push_back({named("F0r", n), n, &makeF0r, Case::Static});
        list.push_back({named("F1", n), n, &makeF1, Case::Static});
        list.push_back({named("F2", n), n, &makeF2, Case::Streaming});
        list.push_back({named("F3", n), n, &makeF3, Case::Streaming});
        list.push_back({named("F4", n), n, &makeF4, Case::Streaming});
        list.push_back({named("reference/static", n), n, &makeReference, Case::Static});
        list.push_back({named("reference/streaming", n), n, &makeReference, Case::Streaming});
    }
    // A block size of 1 makes the time per sample the time per call. printTable divides it by real
    // block sizes later.
    list.push_back({"guard/default/1", 1, &makeGuardDefault, Case::Static});
    list.push_back({"guard/host-words/1", 1, &makeGuardHostWords, Case::Static});
    return list;
}

// --- Verification -------------------------------------------------------------

namespace {

// Plays 60 blocks through a fresh host and through the reference loop, fed with the host's own
// inputs, and aborts at the first sample whose bits differ. It also checks that process calls do
// not allocate, that streaming inputs really cause new values, and that sleep is requested in the
// wind-down case and in no other.
void verifyCase(MainEntry entry, Case c, std::int32_t n, std::int32_t statusEvents = 16) {
    constexpr int kBlocks = 60;
    const std::uint64_t sleepsBefore = gSleepRequests;
    Host host(entry, c, n, statusEvents);
    ReferenceLoop reference(kSampleRate);
    Buffers expected(c, n);
    float previous[kOutputs] = {};
    bool havePrevious = false;
    std::uint64_t allocations = 0;
    for (int b = 0; b < kBlocks; ++b) {
        // Taken before the reference runs, as it advances the counter. It locates the grid in this
        // block: with 4 left over from a block of 1024, the next recalculations fall at samples
        // 13, 30 and so on.
        const std::int16_t counterBefore = reference.updateCounter;
        // Must be a copy and must be taken before block(), which plans the following changes as
        // soon as it is done.
        const auto changes = host.nextChanges();
        resetAllocationCounter();
        host.block();
        allocations += countedAllocations();

        // The reference takes the list changes at the samples the events name.
        std::int32_t done = 0;
        // Carries the reference from done up to end, writing at the matching place in the expected
        // buffers. An end equal to done does nothing. With changes at 0, 256, 512 and 768 the
        // pieces are [0, 0), [0, 256), [256, 512), [512, 768) and, from the last call, [768,
        // 1024).
        auto runTo = [&](std::int32_t end) {
            float* out[kOutputs];
            for (int k = 0; k < kOutputs; ++k) out[k] = expected.ptr[k] + done;
            reference.process(host.cutoff() + done, host.q() + done, out, end - done);
            done = end;
        };
        if (c == Case::Events) {
            // Each change is applied after the samples before its offset are done, so it holds
            // from its own sample on.
            for (const ListChange& change : changes) {
                runTo(change.offset);
                (change.pin == kGainCompPin ? reference.gainComp : reference.freqScale) = change.value;
            }
        }
        runTo(n);

        for (std::int32_t i = 0; i < n; ++i) {
            for (int k = 0; k < kOutputs; ++k) {
                const float want = expected.ptr[k][i];
                const float got = host.output(k)[i];
                // Compares bits, not values: 0.0 and -0.0 count as different, and two identical
                // NaNs count as equal, where == would say the opposite in both cases.
                if (std::bit_cast<std::uint32_t>(want) != std::bit_cast<std::uint32_t>(got)) {
                    char text[256];
                    std::snprintf(text, sizeof text,
                                  "case %s, block size %d, block %d, sample %d, output %d: module %.9g (%08x), "
                                  "reference %.9g (%08x)",
                                  caseName(c), n, b, i, k, double{got}, std::bit_cast<std::uint32_t>(got),
                                  double{want}, std::bit_cast<std::uint32_t>(want));
                    die(text);
                }
            }
            // Every recalculation of streaming inputs must show, or the skip
            // of identical ones would hide the math being measured.
            const bool gridPoint = (counterBefore + i) % 17 == 0;
            // previous holds the sample just before this one, also across a block boundary, and at
            // a grid point that is the end of the last run. Outputs 0 and 2 need no test, as they
            // follow from the same terms as output 1. The very first sample has nothing to be
            // compared with.
            if (streams(c) && gridPoint && havePrevious &&
                expected.ptr[1][i] == previous[1] && expected.ptr[3][i] == previous[3] &&
                expected.ptr[4][i] == previous[4])
                die("streaming inputs repeated a recalculation");
            for (int k = 0; k < kOutputs; ++k) previous[k] = expected.ptr[k][i];
            havePrevious = true;
        }
    }
    if (allocations != 0) die("a process call allocated");
    const bool asked = gSleepRequests != sleepsBefore;
    // Fails in both directions: a wind-down that never asks for sleep and another case that does
    // would each be timing the wrong routine.
    if (asked != (c == Case::WindDown)) die("sleep requests do not match the routine the case measures");
}

} // namespace

void verifyOrDie(MainEntry entry) {
    for (Case c : kCases)
        for (std::int32_t n : kBlockSizes) verifyCase(entry, c, n);
    // Status events get a pass of their own, with each count and at the block size they are timed
    // at.
    for (std::int32_t events : kStatusCounts) verifyCase(entry, Case::StatusEvents, 1024, events);
}

// Computed from the types this program is built with, not asked of a loaded library.
InstanceSize instanceSize() noexcept {
    InstanceSize size{sizeof(AnalogueLowpassCoeff), kPinCount * sizeof(Pin), 0};
    size.total = size.object + size.pins;
    return size;
}

// --- Figures ------------------------------------------------------------------

void record(Figures& figures, const std::string& name, double nsPerSample) {
    // Cuts the name at its last slash: "module/static/1024" becomes the kind "module/static" and
    // the block size 1024.
    const std::size_t slash = name.rfind('/');
    const std::int32_t n = std::atoi(name.c_str() + slash + 1);
    // The guard figures are taken before the lookup of the block size, because a size of 1 need
    // not be in the table and the function returns when it finds none.
    if (name == "guard/default/1") figures.guardDefault = nsPerSample;
    if (name == "guard/host-words/1") figures.guardHostWords = nsPerSample;
    const auto* at = std::find(std::begin(kBlockSizes), std::end(kBlockSizes), n);
    if (at == std::end(kBlockSizes)) return;
    const auto s = static_cast<std::size_t>(at - std::begin(kBlockSizes));
    const std::string kind = name.substr(0, slash);
    if (kind == "F0") figures.f0[s] = nsPerSample;
    else if (kind == "F0r") figures.f0r[s] = nsPerSample;
    else if (kind == "F1") figures.f1[s] = nsPerSample;
    else if (kind == "F2") figures.f2[s] = nsPerSample;
    else if (kind == "F3") figures.f3[s] = nsPerSample;
    else if (kind == "F4") figures.f4[s] = nsPerSample;
    else if (kind == "host-words/static") figures.hostWords[0][s] = nsPerSample;
    else if (kind == "host-words/streaming") figures.hostWords[1][s] = nsPerSample;
    else if (kind == "reference/static") figures.refStatic[s] = nsPerSample;
    else if (kind == "reference/streaming") figures.refStreaming[s] = nsPerSample;
    else
        for (std::size_t l = 0; l < kLibraryCount; ++l) {
            // Rebuilds each possible name from prefix and case and compares. The figure lands at
            // the positions in kLibraryPrefixes and kCases, and a name that matches nothing is
            // dropped without a message.
            for (std::size_t c = 0; c < kCaseCount; ++c)
                if (kind == kLibraryPrefixes[l] + std::string(caseName(kCases[c]))) figures.library[l][c][s] = nsPerSample;
            for (std::size_t e = 0; e < kStatusCountCount; ++e)
                if (kind == statusKind(kLibraryPrefixes[l], kStatusCounts[e]))
                    figures.status[l][e] = nsPerSample;
        }
}

namespace {

// Answers 0 when the divisor was not measured. The verdicts print that as "not measured", and the
// noise band leaves it out.
double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

} // namespace

void printTable(const Figures& f, const std::string& machine, const std::string& platform,
                double streamingGoal, double eventGoal) {
    // Uses the enumerator's value as an index into tables that record fills by position in kCases,
    // so the order of the two has to agree.
    const auto idx = [](Case c) { return static_cast<std::size_t>(c); };
    const std::size_t st = idx(Case::Static), sm = idx(Case::Streaming), sw = idx(Case::StreamingWide);
    std::printf("\n%s, %s. ns per sample, the median of the rounds; ratios of the same run.\n\n", platform.c_str(),
                machine.c_str());
    std::printf("| block | static | streaming | streaming, whole range | 4 events | wind-down | F0 | F0r | F1 | F2 | F3 | F4 |"
                " static/F1 | streaming/F1 | streaming/F3 | streaming/F4 | vs per-sample loop (static, streaming) |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t s = 0; s < kSizeCount; ++s) {
        std::printf("| %d |", kBlockSizes[s]);
        // One cell for each case, under a heading whose five case columns are written out by hand.
        // A new case needs a new column in the heading and in the rule line below it.
        for (std::size_t c = 0; c < kCaseCount; ++c) std::printf(" %.3f |", f.module[c][s]);
        std::printf(" %.3f | %.3f |", f.f0[s], f.f0r[s]);
        std::printf(" %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.2f | %.2f | %.1fx, %.2fx |\n", f.f1[s], f.f2[s],
                    f.f3[s], f.f4[s], ratio(f.module[st][s], f.f1[s]), ratio(f.module[sm][s], f.f1[s]),
                    ratio(f.module[sm][s], f.f3[s]), ratio(f.module[sm][s], f.f4[s]),
                    ratio(f.refStatic[s], f.module[st][s]), ratio(f.refStreaming[s], f.module[sm][s]));
    }

    // Prints one older or copied library beside the current one. The now/then ratios divide the
    // current figure by the other, so a value below 1 means the current library is faster.
    const auto against = [&](const char* title, Library library, bool hostWords) {
        const auto& other = f.library[static_cast<std::size_t>(library)];
        std::printf("\n%s:\n\n", title);
        std::printf("| block | static | streaming | whole range | 4 events | wind-down | now/then: static | streaming |"
                    " whole range | 4 events | wind-down |%s\n",
                    hostWords ? " host words/default: static | streaming |" : "");
        std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|%s\n", hostWords ? "---:|---:|" : "");
        for (std::size_t s = 0; s < kSizeCount; ++s) {
            std::printf("| %d |", kBlockSizes[s]);
            for (std::size_t c = 0; c < kCaseCount; ++c) std::printf(" %.3f |", other[c][s]);
            for (std::size_t c = 0; c < kCaseCount; ++c) std::printf(" %.2f |", ratio(f.module[c][s], other[c][s]));
            if (hostWords)
                std::printf(" %.2f | %.2f |", ratio(f.hostWords[0][s], f.module[st][s]),
                            ratio(f.hostWords[1][s], f.module[sm][s]));
            std::printf("\n");
        }
    };
    against("Today (the library as of commit 793d5f9, same run), and the host's control words", Library::Today, true);
    against("The library as of commit 7ed04dd (same run)", Library::Before, false);
    against("The library as of commit 99fe4e1 (same run)", Library::Old, false);
    against("A copy of the current library's file at another path (same run): the self-ratio", Library::Self, false);
    std::printf("\nThe floating-point guard alone: %.2f ns per call with the host in the default state, %.2f ns when it"
                " rewrites the host's words;", f.guardDefault, f.guardHostWords);
    // Spreads the cost of one guard over a call's samples, for three block sizes. The test for
    // index 3 ends the sentence, so that index has to stay last in the list.
    for (std::size_t s : {std::size_t{0}, std::size_t{1}, std::size_t{3}})
        std::printf(" block %d: %.3f / %.3f ns per sample%s", kBlockSizes[s], f.guardDefault / kBlockSizes[s],
                    f.guardHostWords / kBlockSizes[s], s == 3 ? ".\n" : ",");

    // One event's cost: a call with N status events minus the same call
    // without them, over N.
    constexpr std::size_t at1024 = 3;
    // Turns a difference per sample into time per call and divides by the events. For example,
    // 0.50 ns with 16 events against 0.40 ns without gives 0.10 * 1024 / 16 = 6.4 ns for one
    // event. If either figure is missing the answer is 0.
    const auto eventCost = [&](Library library, std::size_t e) {
        const auto l = static_cast<std::size_t>(library);
        if (f.status[l][e] <= 0 || f.library[l][sm][at1024] <= 0) return 0.0;
        return (f.status[l][e] - f.library[l][sm][at1024]) * 1024 / kStatusCounts[e];
    };
    std::printf("\nStatus events that repeat a value, streaming inputs, block 1024: ns per sample, and one event's cost"
                " in ns ((the call with N events - the call without) / N):\n\n");
    std::printf("| events per block | ours | 793d5f9 | 7ed04dd | self | ours/793d5f9 | self/ours | one event: ours |"
                " 793d5f9 | 7ed04dd | self | ours/7ed04dd |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t e = 0; e < kStatusCountCount; ++e) {
        const double ours = eventCost(Library::Current, e), before = eventCost(Library::Before, e);
        // The literal rows 0, 1, 3 and 4 are printed as ours, 793d5f9, 7ed04dd and self. They have
        // to stay in step with the order of Library.
        std::printf("| %d | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.1f | %.1f | %.1f | %.1f | %.2f |\n",
                    kStatusCounts[e], f.status[0][e], f.status[1][e], f.status[3][e], f.status[4][e],
                    ratio(f.status[0][e], f.status[1][e]), ratio(f.status[4][e], f.status[0][e]), ours,
                    eventCost(Library::Today, e), before, eventCost(Library::Self, e), ratio(ours, before));
    }

    // The run's own noise: the copy against the library, over every figure.
    double low = 0, high = 0;
    // A low of 0 stands for "nothing seen yet", so the first ratio sets both ends: 1.03 followed
    // by 0.98 gives the band 0.98 to 1.03. Ratios that were not measured are skipped, or they
    // would pull the lower end to 0.
    const auto widen = [&](double r) {
        if (r <= 0) return;
        low = low == 0 ? r : std::min(low, r);
        high = std::max(high, r);
    };
    for (std::size_t c = 0; c < kCaseCount; ++c)
        for (std::size_t s = 0; s < kSizeCount; ++s) widen(ratio(f.library[4][c][s], f.module[c][s]));
    for (std::size_t e = 0; e < kStatusCountCount; ++e) widen(ratio(f.status[4][e], f.status[0][e]));

    // A value equal to its goal counts as met, and zero or less means there was no figure to
    // judge.
    const auto verdict = [](double value, double goal) {
        return value <= 0 ? "not measured" : value <= goal ? "met" : "MISSED";
    };
    std::printf("\nGoals, block 1024 unless stated (self-ratio band of this run: %.2f to %.2f):\n\n", low, high);
    std::printf("| goal | figure | bound | |\n|---|---:|---:|---|\n");
    for (std::size_t e : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
        const double r = ratio(eventCost(Library::Current, e), eventCost(Library::Before, e));
        std::printf("| one event / 7ed04dd's, %d per block | %.2f | %.2f | %s |\n", kStatusCounts[e], r, eventGoal,
                    verdict(r, eventGoal));
    }
    for (std::size_t e = 0; e < kStatusCountCount; ++e) {
        const double r = ratio(f.status[0][e], f.status[1][e]);
        std::printf("| %d status events per block / 793d5f9 | %.2f | 1.00 | %s |\n", kStatusCounts[e], r,
                    verdict(r, 1.0));
    }
    // Judges the first two block sizes by their slowest case, so that a gain in one case cannot
    // cover a loss in another. With no figures worst stays 0 and the line reads "not measured".
    for (std::size_t s : {std::size_t{0}, std::size_t{1}}) {
        double worst = 0;
        const char* worstCase = "";
        for (std::size_t c = 0; c < kCaseCount; ++c)
            if (ratio(f.module[c][s], f.today[c][s]) > worst) {
                worst = ratio(f.module[c][s], f.today[c][s]);
                worstCase = caseName(kCases[c]);
            }
        std::printf("| block %d, slowest case / 793d5f9 (%s) | %.2f | 1.00 | %s |\n", kBlockSizes[s], worstCase, worst,
                    verdict(worst, 1.0));
    }
    for (std::size_t c : {sm, sw}) {
        const double r = ratio(f.module[c][at1024], f.today[c][at1024]);
        std::printf("| %s / 793d5f9 | %.2f | %.2f | %s |\n", caseName(kCases[c]), r, streamingGoal,
                    verdict(r, streamingGoal));
    }
    const double statics = ratio(f.module[st][at1024], f.today[st][at1024]);
    std::printf("| static / 793d5f9 (the host's buffers as they are) | %.2f | 1.00 | %s |\n", statics,
                verdict(statics, 1.0));
    std::printf("| heap allocations in process calls | %llu | 0 | %s |\n",
                static_cast<unsigned long long>(f.allocations), f.allocations == 0 ? "met" : "MISSED");
    std::printf("\nToward the limit: streaming %.2f x F4, static %.2f x F1; streaming %.2f x 99fe4e1.\n",
                ratio(f.module[sm][at1024], f.f4[at1024]), ratio(f.module[st][at1024], f.f1[at1024]),
                ratio(f.module[sm][at1024], f.old[sm][at1024]));
    // F4's math: F4 less its stores (F1).
    const double lanesMath = f.f4[at1024] - f.f1[at1024];
    // Static output is held against the widest stores of one constant. Streaming output changes
    // every 17 samples, so its bound is the stores in runs plus the arithmetic of the
    // recalculations.
    std::printf("Floors at 1024: F0 %.3f, F0r %.3f, F4's math %.3f ns per sample; static %.2f x F0 (goal 1.10), "
                "streaming %.2f x (F0r + F4's math) (goal 1.10).\n",
                f.f0[at1024], f.f0r[at1024], lanesMath, ratio(f.module[st][at1024], f.f0[at1024]),
                ratio(f.module[sm][at1024], f.f0r[at1024] + lanesMath));
    const InstanceSize size = instanceSize();
    std::printf("One opened instance: %zu bytes = sizeof(AnalogueLowpassCoeff) %zu + 9 pins x %zu; "
                "the heap requests of main and open came to %llu bytes.\n",
                size.total, size.object, size.pins / kPinCount, static_cast<unsigned long long>(f.heapBytes));
    std::fflush(stdout);
}

std::string machineName() {
#if defined(_WIN32)
    char name[256] = {};
    DWORD bytes = sizeof name;
    // bytes goes in as the size of the buffer. The flag accepts only a string value, so any other
    // type falls through to the fallback text.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                     "ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &bytes) == ERROR_SUCCESS)
        return name;
    return "unknown processor";
#else
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) {
            // Takes the text after the colon without its leading spaces. The first match is
            // enough, and a system whose cpuinfo has no such line gets the fallback.
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    return "unknown processor";
#endif
}

namespace {

// Looks for the library in the directory of the running program, not in the current directory, so
// the benchmark can be started from anywhere. argv0 serves only when the system does not tell the
// program's path.
std::string libraryPath(const char* argv0, Library which) {
    std::string program;
#if defined(_WIN32)
    char self[MAX_PATH] = {};
    program = GetModuleFileNameA(nullptr, self, MAX_PATH) ? self : argv0;
    const std::string file = std::string(kLibraryNames[static_cast<int>(which)]) + ".dll";
#else
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no terminating zero, so the string is built from the returned length. Zero
    // or a negative result falls back to argv0.
    program = length > 0 ? std::string(self, static_cast<std::size_t>(length)) : argv0;
    const std::string file = std::string(kLibraryNames[static_cast<int>(which)]) + ".so";
#endif
    // Accepts both kinds of separator and keeps the one it finds: "/a/bench" leaves "/a/" to go
    // before the file name. Without a separator the bare file name is returned.
    const std::size_t slash = program.find_last_of("/\\");
    return (slash == std::string::npos ? std::string() : program.substr(0, slash + 1)) + file;
}

} // namespace

// A library that cannot be loaded is reported and answered with null, which the caller must check.
// One that loads but fails the verification ends the whole program. On success the caller owns the
// library.
std::unique_ptr<offline::ModuleLibrary> loadVerifiedLibrary(const char* argv0, Library which) {
    const std::string path = libraryPath(argv0, which);
    std::string error;
    auto library = offline::ModuleLibrary::load(path, error);
    if (!library) {
        std::fprintf(stderr, "benchmark: %s\n", error.c_str());
        return nullptr;
    }
    // Must come before the verification: each Host built there aborts if the counter does not see
    // the library's heap calls.
    installAllocationCounter(path);
    verifyOrDie(library->mainEntry());
    return library;
}

} // namespace bench
