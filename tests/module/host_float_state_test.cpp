// The samples must not depend on the floating-point state the host leaves on
// its thread. Each state below is set around every call into the built
// library (main, the dispatcher, process) and the outputs of many random
// recalculations are compared bit for bit with a run under the default
// state. The control words must come back from every call as the host set
// them, and a call into the host must see the host's own words.
#include "random_inputs.h"
#include "support/built_module.h"

#include "framework/host_api.h"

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

class StateHost {
public:
    StateHost(const ControlWords& state, RunResult& result) : state(state), result(result) {
        for (auto& b : buffers) b.assign(kBlock, 0.0f);
    }

    /// count random recalculations from seed through the library's entries.
    void run(MainEntry entry, std::uint64_t seed, std::uint64_t count) {
        current = this;
        record = call([&] { return entry(&StateHost::callback); });
        ASSERT_NE(record, nullptr);
        for (std::int32_t pin = 0; pin < 7; ++pin) {
            PinProperties properties{};
            ASSERT_EQ(dispatch(OPC_GET_PIN_PROPERTIES, pin, 0, &properties), 1);
            float* address = buffers[static_cast<std::size_t>(pin)].data();
            std::memcpy(properties.variable, &address, sizeof address);
        }
        // The countdown to sleep is the block size from the latest change:
        // one period runs out after the last list change of a block.
        dispatch(OPC_SET_BLOCK_SIZE, 0, kPeriod, nullptr);
        Random random(seed);
        for (std::uint32_t opening = 0; result.outputs.size() < count; ++opening) {
            dispatch(OPC_SET_SAMPLE_RATE, 0, 0, nullptr, kRates[opening % std::size(kRates)]);
            dispatch(OPC_OPEN, 0, 0, nullptr);
            for (std::int32_t b = 0; b < kBlocksPerOpen && result.outputs.size() < count; ++b)
                block(random, b, count);
        }
        dispatch(OPC_CLOSE, 0, 0, nullptr);
        current = nullptr;
    }

private:
    /// One call into the library under the host's state; back to the
    /// default state for the test's own work.
    template <class Call>
    std::invoke_result_t<Call> call(Call&& entryCall) {
        writeWords(state);
        const auto answer = entryCall();
        const ControlWords after = readWords();
        writeWords(kDefault);
        ++result.entryCalls;
        if (!sameControl(after, state)) ++result.wrongOnReturn;
        return answer;
    }

    std::int32_t dispatch(std::int32_t opcode, std::int32_t index, std::int32_t value, void* pointer,
                          float opt = 0.0f) {
        return call([&] { return record->dispatcher(record, opcode, index, value, pointer, opt); });
    }

    void addEvent(std::uint32_t time, std::int32_t pin, std::int32_t status, std::int32_t value) {
        HostEvent event{time, EV_PIN_STATUS, status, value, pin};
        dispatch(OPC_ADD_EVENT, 0, 0, &event);
    }

    void block(Random& random, std::int32_t b, std::uint64_t count) {
        // Every other block both inputs go static, so the module winds down
        // and asks to sleep from inside the process call.
        const std::int32_t status = b % 2 == 0 ? ST_STREAMING : ST_STATIC;
        addEvent(clock, 0, status, 0);
        addEvent(clock, 1, status, 0);
        float* cutoff = buffers[0].data();
        float* q = buffers[1].data();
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
        call([&] {
            record->process(record, 0, kBlock);
            return 0;
        });
        clock += kBlock;
        for (std::int32_t k = 0; k < kPointsPerBlock && result.outputs.size() < count; ++k) {
            std::array<std::uint32_t, 5> out{};
            for (std::size_t pin = 0; pin < 5; ++pin)
                std::memcpy(&out[pin], &buffers[2 + pin][static_cast<std::size_t>(k * kPeriod)], sizeof out[pin]);
            result.outputs.push_back(out);
        }
    }

    static HostWord MODULE_CDECL callback(PluginRecord*, std::int32_t opcode, std::int32_t index, std::int32_t,
                                          void*, float) {
        StateHost* host = current;
        if (!sameControl(readWords(), host->state)) ++host->result.wrongInHost;
        ++host->result.hostCalls;
        switch (opcode) {
        case HOST_GET_SAMPLE_CLOCK: return static_cast<HostWord>(host->clock);
        case HOST_GET_PIN_COUNT: return 9;
        case HOST_GET_PIN_BUFFER:
            return index >= 0 && index < 7 ? reinterpret_cast<HostWord>(host->buffers[static_cast<std::size_t>(index)].data())
                                           : 0;
        case HOST_SLEEP: ++host->result.sleepRequests; return 0;
        case HOST_SET_PIN_STATUS: ++host->result.statusReports; return 0;
        default: return 0;
        }
    }

    static inline StateHost* current = nullptr;
    ControlWords state;
    RunResult& result;
    PluginRecord* record = nullptr;
    std::uint32_t clock = 5000;
    std::array<std::vector<float>, 7> buffers;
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
