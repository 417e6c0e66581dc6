// What the benchmark programs share: a minimal host that drives the built
// library through its record as the host application does, the cases, the
// four floors, the per-sample reference loop and the table of figures.
#pragma once

#include "floors.h"
#include "framework/host_api.h"
#include "host/host_core.h"
#include "host/module_library.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

inline constexpr std::int32_t kBlockSizes[] = {16, 64, 256, 1024, 4096};
inline constexpr std::size_t kSizeCount = std::size(kBlockSizes);
inline constexpr float kSampleRate = 44100.0f;

enum class Case {
    Static,        ///< Cutoff and Q the same in every sample; processMain
    Streaming,     ///< Cutoff and Q streaming, different at every recalculation
    StreamingWide, ///< streaming over the whole input range, clamped values too: seeded random
                   ///< Cutoff in [-0.4, 1.2] and Q in [-1, 1], new at every sample
    Events,        ///< streaming inputs and four list-change events per block
    WindDown,      ///< static inputs under processWindDown, asking to sleep
    StatusEvents,  ///< streaming inputs and N status events per block that repeat
                   ///< Cutoff's status, evenly spaced (block 1024 only)
};
/// The cases timed at every block size.
inline constexpr Case kCases[] = {Case::Static, Case::Streaming, Case::StreamingWide, Case::Events, Case::WindDown};
inline constexpr std::size_t kCaseCount = std::size(kCases);
const char* caseName(Case c) noexcept;
/// Status events per 1024-sample block, for one event's cost and the curve
/// of ever shorter stretches.
inline constexpr std::int32_t kStatusCounts[] = {1, 4, 16, 64, 256};
inline constexpr std::size_t kStatusCountCount = std::size(kStatusCounts);

/// The libraries timed side by side: the current one, the ones as of
/// commits 793d5f9 ("today"), 99fe4e1 and 7ed04dd (each built by run.sh
/// from git with its own CMake), and a copy of the current one's file at
/// another path, whose ratio to it is the run's own noise.
enum class Library { Current, Today, Old, Before, Self };
inline constexpr std::size_t kLibraryCount = 5;
inline constexpr const char* kLibraryNames[] = {"Anal_LP_Coeff", "Anal_LP_Coeff_793d5f9", "Anal_LP_Coeff_99fe4e1",
                                                "Anal_LP_Coeff_7ed04dd", "Anal_LP_Coeff_self"};
inline constexpr const char* kLibraryPrefixes[] = {"module/", "today/", "99fe4e1/", "7ed04dd/", "self/"};

// --- Heap allocations made by the library -----------------------------------

/// Makes the library's heap calls countable (Windows: its import table).
/// Aborts when the library's allocations cannot be seen.
void installAllocationCounter(const std::string& libraryPath);
/// Counting happens only while armed.
void armAllocationCounter(bool armed) noexcept;
std::uint64_t countedAllocations() noexcept;
std::uint64_t countedBytes() noexcept;
void resetAllocationCounter() noexcept;

// --- The host ---------------------------------------------------------------

/// A list change inside a block: Freq Scale (pin 7) or Gain Comp (pin 8).
struct ListChange {
    std::int32_t offset;
    std::int32_t pin;
    std::int16_t value;
};

/// One instance of the library, driven through its dispatcher and process
/// entries by the host core. Nothing here allocates between open and close.
class Host : private offline::CallWatcher {
public:
    /// statusEvents: for Case::StatusEvents, the events per block.
    Host(MainEntry entry, Case c, std::int32_t blockSize, std::int32_t statusEvents = 16);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    /// One host block: queues the case's events, then one process call
    /// (counted for heap allocations); the host clock then moves on.
    void block() noexcept;

    const float* output(int k) const noexcept { return core.buffers().samples(2 + k); }
    const float* cutoff() const noexcept { return core.buffers().samples(0); }
    const float* q() const noexcept { return core.buffers().samples(1); }
    /// The list changes that block() queues for the block it runs next.
    const std::array<ListChange, 4>& nextChanges() const noexcept { return changes; }
    std::int32_t blockSize() const noexcept { return frames; }
    /// Bytes the library requested from the heap for main and open.
    std::uint64_t instanceHeapBytes() const noexcept { return heapBytes; }

private:
    void hostCalled(const offline::CallbackCall& call) noexcept override;
    void addPinEvent(std::uint32_t time, std::int32_t pin, std::int32_t status,
                     std::int32_t value) noexcept;
    void planChanges() noexcept;

    Case kind;
    std::int32_t frames;
    std::int32_t statusEvents;
    std::uint32_t serial = 0;
    std::uint64_t heapBytes = 0;
    std::array<ListChange, 4> changes{};
    offline::HostCore core; ///< buffers of pins 0 .. 6: Cutoff, Q, a0, a1, a2, b1, b2
};

/// Fills the inputs for a case: static holds one value, streaming gives a
/// distinct value to every sample (so every recalculation differs).
void fillInputs(Case c, float* cutoff, float* q, std::int32_t frames) noexcept;

// --- Reference and floors -----------------------------------------------------

/// The module as its recalculation table and block loop read, per sample,
/// with no caching. Same initial list choices as the module.
struct ReferenceLoop {
    float twoOverFs = 0.0f;
    float coef[kOutputs] = {};
    std::int16_t freqScale = 0;
    std::int16_t gainComp = 1;
    std::int16_t updateCounter = 0;

    explicit ReferenceLoop(float sampleRate) noexcept;
    void process(const float* cutoff, const float* q, float* const out[kOutputs],
                 std::int32_t frames) noexcept;
};

/// Plain buffers for the floors and the reference.
struct Buffers {
    std::vector<float> cutoff, q;
    std::array<std::vector<float>, kOutputs> out;
    float* ptr[kOutputs];
    Buffers(Case c, std::int32_t frames);
};

// --- What both programs time ---------------------------------------------

/// One timed unit of work: one block of its block size. enter and leave
/// bracket each timed loop, for state the host keeps over many blocks.
class Workload {
public:
    virtual ~Workload() = default;
    virtual void block() noexcept = 0;
    virtual void enter() noexcept {}
    virtual void leave() noexcept {}
};

struct Benchmark {
    std::string name;
    std::int32_t blockSize;
    /// Builds the workload, warmed up to its steady state.
    std::unique_ptr<Workload> (*make)(MainEntry entry, Case c, std::int32_t blockSize, std::int32_t statusEvents);
    Case c;
    Library library = Library::Current;
    std::int32_t statusEvents = 0; ///< for Case::StatusEvents
};
std::vector<Benchmark> benchmarkList();

// --- Checks and figures -----------------------------------------------------

/// Runs the library against the reference loop for many blocks of every case
/// and size and aborts, naming the first differing sample, unless every
/// output bit agrees; also that streaming inputs change every recalculation
/// and that no process call allocated.
void verifyOrDie(MainEntry entry);

/// sizeof the module object, plus the pin array open allocates.
struct InstanceSize {
    std::size_t object, pins, total;
};
InstanceSize instanceSize() noexcept;

/// ns per sample, the median of the rounds; 0 = not measured.
struct Figures {
    /// By Library: module, today (793d5f9), 99fe4e1, 7ed04dd, self.
    double library[kLibraryCount][kCaseCount][kSizeCount] = {};
    double (&module)[kCaseCount][kSizeCount] = library[0];
    double (&today)[kCaseCount][kSizeCount] = library[1];
    double (&old)[kCaseCount][kSizeCount] = library[2];
    /// Case::StatusEvents at block 1024, by library and kStatusCounts.
    double status[kLibraryCount][kStatusCountCount] = {};
    /// Static and streaming while the host keeps flush-to-zero and
    /// denormals-are-zero (and x87 53-bit precision) set: the guard rewrites
    /// the control words on every call.
    double hostWords[2][kSizeCount] = {};
    double f0[kSizeCount] = {};
    double f0r[kSizeCount] = {};
    double f1[kSizeCount] = {};
    double f2[kSizeCount] = {};
    double f3[kSizeCount] = {};
    double f4[kSizeCount] = {};
    double guardDefault = 0;   ///< ns per entry: the guard alone, host in the default state
    double guardHostWords = 0; ///< ns per entry: the guard alone, host words to rewrite
    double refStatic[kSizeCount] = {};
    double refStreaming[kSizeCount] = {};
    std::uint64_t allocations = 0;
    std::uint64_t heapBytes = 0; ///< requested by main and open
};

/// Benchmark names, shared by both programs: "module/static/1024",
/// "today/static/1024", "99fe4e1/static/1024", "host-words/static/1024",
/// "F0/1024", "F0r/1024", "F1/1024" .. "F4/1024", "reference/static/1024", "reference/streaming/1024",
/// "guard/default/1", "guard/host-words/1".
std::string moduleName(Case c, std::int32_t blockSize);
/// Files a measured ns-per-sample figure by its benchmark name.
void record(Figures& figures, const std::string& name, double nsPerSample);

/// The tables: ns per sample, ratios to the floors and to the other
/// libraries, the self-ratio, the guard's cost, one status event's cost and
/// the goals (streaming at most streamingGoal x today's, one event at most
/// eventGoal x 7ed04dd's).
void printTable(const Figures& figures, const std::string& machine, const std::string& platform,
                double streamingGoal, double eventGoal);
std::string machineName();

/// A built library beside the running program, loaded, with the
/// allocation counter installed for it and its output checked against the
/// reference loop (verifyOrDie); null, with the reason printed, when it
/// cannot be loaded.
std::unique_ptr<offline::ModuleLibrary> loadVerifiedLibrary(const char* argv0, Library which);

} // namespace bench
