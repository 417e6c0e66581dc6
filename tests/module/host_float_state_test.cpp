// The samples must not depend on the floating-point state the host leaves on
// its thread. Each state below is set around every call into the built
// library (main, the dispatcher, process) and the outputs of many random
// recalculations are compared bit for bit with a run under the default
// state. The control words must come back from every call as the host set
// them, and a call into the host must see the host's own words.
#include "random_inputs.h"
#include "support/built_module.h"

#include "framework/host_api.h"
#include "host/host_core.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <type_traits>
#include <vector>

#if defined(__i386__) || defined(__x86_64__)

namespace {

using module_tests::Random;

// --- The thread's control words ------------------------------------------------

struct ControlWords {
    std::uint32_t mxcsr;
    std::uint16_t x87;
};

// MXCSR bits 0-5 and the x87 status word are sticky flags, which a call may
// raise; everything else is control.
constexpr std::uint32_t kMxcsrControl = 0xFFC0;
constexpr std::uint16_t kX87Control = 0x0F3F;

ControlWords readWords() noexcept {
    ControlWords w{};
    __asm__ volatile("stmxcsr %0" : "=m"(w.mxcsr));
    __asm__ volatile("fnstcw %0" : "=m"(w.x87));
    return w;
}

void writeWords(const ControlWords& w) noexcept {
    __asm__ volatile("ldmxcsr %0" ::"m"(w.mxcsr) : "memory");
    __asm__ volatile("fnclex\n\tfldcw %0" ::"m"(w.x87) : "memory");
}

bool sameControl(const ControlWords& a, const ControlWords& b) noexcept {
    return (a.mxcsr & kMxcsrControl) == (b.mxcsr & kMxcsrControl) && (a.x87 & kX87Control) == (b.x87 & kX87Control);
}

// The default state of a thread: MXCSR all exceptions masked, round to
// nearest; the x87 likewise, with 64-bit precision as the C runtime starts it.
constexpr ControlWords kDefault{0x1F80, 0x037F};

constexpr std::uint32_t kFlushToZero = 1u << 15, kDenormalsAreZero = 1u << 6;
constexpr std::uint32_t mxcsrRounding(std::uint32_t mode) { return (0x1F80 & ~0x6000u) | (mode << 13); }
constexpr std::uint16_t x87Rounding(std::uint16_t mode) {
    return static_cast<std::uint16_t>((0x037F & ~0x0C00) | (mode << 10));
}
constexpr std::uint16_t x87Precision(std::uint16_t code) {
    return static_cast<std::uint16_t>((0x037F & ~0x0300) | (code << 8));
}
// Rounding codes, the same in both words: 1 down, 2 up, 3 toward zero.
// Precision codes: 0 24 bits, 2 53 bits, 3 64 bits.

struct HostState {
    const char* name;
    ControlWords words;
};

void PrintTo(const HostState& state, std::ostream* out) { *out << state.name; }

const HostState kStates[] = {
    {"x87_precision_24", {0x1F80, x87Precision(0)}},
    {"x87_precision_53", {0x1F80, x87Precision(2)}},
    {"x87_precision_64", {0x1F80, x87Precision(3)}},
    {"round_down", {mxcsrRounding(1), x87Rounding(1)}},
    {"round_up", {mxcsrRounding(2), x87Rounding(2)}},
    {"round_toward_zero", {mxcsrRounding(3), x87Rounding(3)}},
    {"flush_to_zero", {0x1F80 | kFlushToZero, 0x037F}},
    {"denormals_are_zero", {0x1F80 | kDenormalsAreZero, 0x037F}},
    {"precision_24_ftz_daz", {0x1F80 | kFlushToZero | kDenormalsAreZero, x87Precision(0)}},
    {"precision_24_toward_zero", {mxcsrRounding(3), static_cast<std::uint16_t>(x87Precision(0) | 0x0C00)}},
};

// --- A host that sets its state around every call -------------------------------

constexpr std::int32_t kPeriod = 17;
constexpr std::int32_t kPointsPerBlock = 64;
constexpr std::int32_t kBlock = kPeriod * kPointsPerBlock;
constexpr std::int32_t kBlocksPerOpen = 50;
constexpr float kRates[] = {22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 11025, 37800};

struct RunResult {
    std::vector<std::array<std::uint32_t, 5>> outputs; ///< per recalculation: a0, a1, a2, b1, b2
    std::uint64_t entryCalls = 0, wrongOnReturn = 0;
    std::uint64_t hostCalls = 0, sleepRequests = 0, statusReports = 0, wrongInHost = 0;
};

/// The host core, entering the library through this caller, which sets the
/// host's state around every call, and watching every call into the host.
class StateHost final : private offline::EntryCaller, private offline::CallWatcher {
public:
    StateHost(const ControlWords& state, RunResult& result) : state(state), result(result), core(this, this) {}

    /// count random recalculations from seed through the library's entries.
    void run(MainEntry entry, std::uint64_t seed, std::uint64_t count) {
        core.setClock(5000);
        core.setPinCount(9);
        ASSERT_TRUE(core.create(entry));
        ASSERT_EQ(core.describe(16).pins.size(), 9u);
        // The host writes each stream buffer's address into the member the pin names.
        core.prepareBuffers(kBlock, 9);
        for (std::int32_t pin = 0; pin < 7; ++pin) ASSERT_NE(core.buffer(pin), nullptr);
        // The countdown to sleep is the block size from the latest change:
        // one period runs out after the last list change of a block.
        core.dispatch(OPC_SET_BLOCK_SIZE, 0, kPeriod);
        Random random(seed);
        for (std::uint32_t opening = 0; result.outputs.size() < count; ++opening) {
            core.dispatch(OPC_SET_SAMPLE_RATE, 0, 0, nullptr, kRates[opening % std::size(kRates)]);
            core.dispatch(OPC_OPEN);
            for (std::int32_t b = 0; b < kBlocksPerOpen && result.outputs.size() < count; ++b)
                block(random, b, count);
        }
        core.close();
    }

private:
    /// One call into the library under the host's state; back to the
    /// default state for the test's own work.
    template <class Call>
    std::invoke_result_t<Call> call(Call&& entryCall) noexcept {
        writeWords(state);
        const auto answer = entryCall();
        const ControlWords after = readWords();
        writeWords(kDefault);
        ++result.entryCalls;
        if (!sameControl(after, state)) ++result.wrongOnReturn;
        return answer;
    }

    PluginRecord* callMain(MainEntry entry, HostCallback callback) noexcept override {
        return call([&] { return entry(callback); });
    }
    std::int32_t callDispatcher(PluginRecord* record, std::int32_t opcode, std::int32_t index, std::int32_t value,
                                void* pointer, float opt) noexcept override {
        return call([&] { return record->dispatcher(record, opcode, index, value, pointer, opt); });
    }
    void callProcess(PluginRecord* record, std::int32_t bufferOffset, std::int32_t sampleFrames) noexcept override {
        call([&] {
            record->process(record, bufferOffset, sampleFrames);
            return 0;
        });
    }

    void hostCalled(const offline::CallbackCall& hostCall) noexcept override {
        if (!sameControl(readWords(), state)) ++result.wrongInHost;
        ++result.hostCalls;
        if (hostCall.opcode == HOST_SLEEP) ++result.sleepRequests;
        if (hostCall.opcode == HOST_SET_PIN_STATUS) ++result.statusReports;
    }

    void addEvent(std::uint32_t time, std::int32_t pin, std::int32_t status, std::int32_t value) {
        HostEvent event{time, EV_PIN_STATUS, status, value, pin};
        core.dispatch(OPC_ADD_EVENT, 0, 0, &event);
    }

    void block(Random& random, std::int32_t b, std::uint64_t count) {
        // Every other block both inputs go static, so the module winds down
        // and asks to sleep from inside the process call.
        const std::int32_t status = b % 2 == 0 ? ST_STREAMING : ST_STATIC;
        const std::uint32_t clock = core.clock();
        addEvent(clock, 0, status, 0);
        addEvent(clock, 1, status, 0);
        float* cutoff = core.buffer(0);
        float* q = core.buffer(1);
        for (std::int32_t k = 0; k < kPointsPerBlock; ++k) {
            const std::int32_t at = k * kPeriod;
            const auto time = clock + static_cast<std::uint32_t>(at);
            if ((b == 0 && k == 0) || random.below(2)) addEvent(time, 7, ST_STATIC, module_tests::randomFreqScale(random));
            if ((b == 0 && k == 0) || random.below(2)) addEvent(time, 8, ST_STATIC, module_tests::randomGainComp(random));
            const std::uint32_t c = module_tests::randomCutoff(random), qBits = module_tests::randomQ(random);
            for (std::int32_t i = 0; i < kPeriod; ++i) {
                std::memcpy(&cutoff[at + i], &c, sizeof c);
                std::memcpy(&q[at + i], &qBits, sizeof qBits);
            }
        }
        core.process(0, kBlock);
        for (std::int32_t k = 0; k < kPointsPerBlock && result.outputs.size() < count; ++k) {
            std::array<std::uint32_t, 5> out{};
            for (std::int32_t pin = 0; pin < 5; ++pin)
                std::memcpy(&out[static_cast<std::size_t>(pin)], &core.buffer(2 + pin)[k * kPeriod], sizeof(float));
            result.outputs.push_back(out);
        }
    }

    ControlWords state;
    RunResult& result;
    offline::HostCore core; ///< last: closed first
};

constexpr std::uint64_t kRecalculations = 200000;
constexpr std::uint64_t kSeed = 20261218;

RunResult runUnder(const ControlWords& state) {
    RunResult result;
    StateHost host(state, result);
    host.run(testing_support::builtModule().mainEntry(), kSeed, kRecalculations);
    return result;
}

const RunResult& defaultRun() {
    static const RunResult run = runUnder(kDefault);
    return run;
}

class HostFloatState : public ::testing::TestWithParam<HostState> {};

TEST(HostFloatStateDefault, TheRunReachesEveryKindOfCall) {
    const RunResult& run = defaultRun();
    ASSERT_EQ(run.outputs.size(), kRecalculations);
    EXPECT_GT(run.sleepRequests, 0u);
    EXPECT_GT(run.statusReports, 0u);
    EXPECT_EQ(run.wrongOnReturn, 0u);
    EXPECT_EQ(run.wrongInHost, 0u);
}

TEST_P(HostFloatState, SamplesAndControlWordsAreTheHostsOwn) {
    const RunResult& reference = defaultRun();
    const RunResult run = runUnder(GetParam().words);
    ASSERT_EQ(run.outputs.size(), reference.outputs.size());
    std::uint64_t differing = 0;
    for (std::size_t i = 0; i < run.outputs.size(); ++i)
        if (run.outputs[i] != reference.outputs[i]) ++differing;
    std::printf("%s: %llu of %llu recalculations differ from the default state; %llu of %llu calls returned other "
                "control words; %llu of %llu host calls saw other control words\n",
                GetParam().name, static_cast<unsigned long long>(differing),
                static_cast<unsigned long long>(run.outputs.size()), static_cast<unsigned long long>(run.wrongOnReturn),
                static_cast<unsigned long long>(run.entryCalls), static_cast<unsigned long long>(run.wrongInHost),
                static_cast<unsigned long long>(run.hostCalls));
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(run.wrongOnReturn, 0u);
    EXPECT_EQ(run.wrongInHost, 0u);
    EXPECT_EQ(run.sleepRequests, reference.sleepRequests);
}

INSTANTIATE_TEST_SUITE_P(States, HostFloatState, ::testing::ValuesIn(kStates),
                         [](const ::testing::TestParamInfo<HostState>& info) { return std::string(info.param.name); });

} // namespace

#endif
