// The writers of held output values, at every alignment a host buffer can
// have: each writes exactly its samples, with the right value, in each lane
// width. Aligned stores and overlapping first and last ones make gaps and
// stray samples the faults to look for.
#include "module/held_runs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint32_t kPeriod = 17;
constexpr std::uint32_t kMargin = 16; // samples either side that must stay as they were
constexpr float kUntouched = -123.0f;

/// Five streams of one length, each with margins; run r of stream s holds valueOf(s, r).
struct Streams {
    std::vector<float> memory[kHeldStreams];
    float* at[kHeldStreams];

    /// offset: samples from a 64-byte boundary to the first written one.
    Streams(std::uint32_t length, std::uint32_t offset) {
        for (std::uint32_t s = 0; s < kHeldStreams; ++s) {
            memory[s].assign(length + 2 * kMargin + 64, kUntouched);
            const auto base = reinterpret_cast<std::uintptr_t>(memory[s].data() + kMargin);
            const std::uint32_t skew = static_cast<std::uint32_t>((64 - base % 64) % 64 / sizeof(float));
            // Streams need not share an alignment: each one further on.
            at[s] = memory[s].data() + kMargin + skew + (offset + 3 * s) % 16;
        }
    }
};

float valueOf(std::uint32_t stream, std::uint32_t run) { return static_cast<float>(1000 * stream + run + 1); }

/// stream's expected sample i (run r from begins[r]); margins untouched.
void expectStream(const Streams& streams, std::uint32_t s, const std::vector<std::uint32_t>& begins) {
    const std::uint32_t end = begins.back();
    const std::uint32_t source = s == 2 ? 0 : s; // a2 holds a0's values
    std::uint32_t run = 0;
    for (std::int64_t i = -static_cast<std::int64_t>(kMargin); i < end + kMargin; ++i) {
        const float got = streams.at[s][i];
        if (i < 0 || i >= end) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(kUntouched))
                << "stream " << s << " written at " << i << ", outside 0 .. " << end;
            continue;
        }
        while (static_cast<std::uint32_t>(i) >= begins[run + 1]) ++run;
        ASSERT_EQ(got, valueOf(source, run)) << "stream " << s << ", sample " << i << ", run " << run;
    }
}

class HeldRuns : public testing::TestWithParam<LaneWidth> {
protected:
    void SetUp() override {
        if (GetParam() == LaneWidth::kFour && widestLaneWidth() != LaneWidth::kFour)
            GTEST_SKIP() << "this processor has no four-lane path";
    }

    void writeAndCheck(const std::vector<std::uint32_t>& begins, std::uint32_t offset) {
        const auto runs = static_cast<std::uint32_t>(begins.size() - 1);
        std::vector<float> values[kHeldStreams - 1];
        const std::uint32_t sources[] = {0, 1, 3, 4};
        for (std::uint32_t k = 0; k < 4; ++k)
            for (std::uint32_t r = 0; r < runs; ++r) values[k].push_back(valueOf(sources[k], r));
        Streams streams(begins.back(), offset);
        writeHeldRuns(GetParam(), streams.at, {nullptr, values[0].data(), values[1].data(), values[2].data(), values[3].data()},
                      begins.data(), runs);
        for (std::uint32_t s = 0; s < kHeldStreams; ++s) expectStream(streams, s, begins);
    }
};

TEST_P(HeldRuns, PeriodRunsEndingAnywhere) {
    // Every run one period but the last, which is 1 .. 17 long: the batch of
    // a stretch in which every grid point recalculates.
    for (std::uint32_t runs : {1u, 2u, 3u, 7u, 8u, 9u, 16u, 17u, 32u, 33u})
        for (std::uint32_t last = 1; last <= kPeriod; ++last)
            for (std::uint32_t offset = 0; offset < 16; ++offset) {
                SCOPED_TRACE(testing::Message() << runs << " runs, the last " << last << " long, offset " << offset);
                std::vector<std::uint32_t> begins;
                for (std::uint32_t r = 0; r < runs; ++r) begins.push_back(kPeriod * r);
                begins.push_back(kPeriod * (runs - 1) + last);
                writeAndCheck(begins, offset);
                if (HasFatalFailure()) return;
            }
}

TEST_P(HeldRuns, RunsOfSeveralPeriods) {
    // Points that repeat the inputs before them lengthen a run by periods.
    const std::vector<std::vector<std::uint32_t>> periods = {
        {2, 1, 1}, {1, 3, 1, 1}, {5, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, {32}, {1, 31},
    };
    for (const auto& lengths : periods)
        for (std::uint32_t last : {1u, 9u, 17u})
            for (std::uint32_t offset = 0; offset < 16; ++offset) {
                SCOPED_TRACE(testing::Message() << lengths.size() << " runs, the last " << last << ", offset " << offset);
                std::vector<std::uint32_t> begins{0};
                for (std::size_t r = 0; r + 1 < lengths.size(); ++r) begins.push_back(begins.back() + kPeriod * lengths[r]);
                begins.push_back(begins.back() + kPeriod * (lengths.back() - 1) + last);
                writeAndCheck(begins, offset);
                if (HasFatalFailure()) return;
            }
}

TEST_P(HeldRuns, OneLongRunFromEveryAlignment) {
    const float value[kHeldStreams] = {valueOf(0, 0), valueOf(1, 0), valueOf(0, 0), valueOf(3, 0), valueOf(4, 0)};
    for (std::uint32_t count : {kLongRun, kLongRun + 1, kLongRun + 7, 200u, 1024u, 1031u})
        for (std::uint32_t offset = 0; offset < 16; ++offset) {
            SCOPED_TRACE(testing::Message() << count << " samples, offset " << offset);
            Streams streams(count, offset);
            writeHeldRun(GetParam(), streams.at, value, count);
            for (std::uint32_t s = 0; s < kHeldStreams; ++s) expectStream(streams, s, {0, count});
            if (HasFatalFailure()) return;
        }
}

TEST_P(HeldRuns, OneLongRunOffTheFloatGrid) {
    // A host buffer whose address is no multiple of 4 bytes: x86 reads and
    // writes such floats, so the aligned stores must not round it.
    constexpr std::uint32_t kCount = 300;
    std::vector<unsigned char> bytes[kHeldStreams];
    float* out[kHeldStreams];
    for (std::uint32_t s = 0; s < kHeldStreams; ++s) {
        bytes[s].assign(64 + 4 + (kCount + 1) * sizeof(float), 0xEE);
        const auto base = reinterpret_cast<std::uintptr_t>(bytes[s].data());
        out[s] = reinterpret_cast<float*>(bytes[s].data() + (64 - base % 64) % 64 + 1 + s % 3);
    }
    const float value[kHeldStreams] = {1.5f, 2.5f, 1.5f, 3.5f, 4.5f};
    writeHeldRun(GetParam(), out, value, kCount);
    for (std::uint32_t s = 0; s < kHeldStreams; ++s) {
        const auto* first = reinterpret_cast<const unsigned char*>(out[s]);
        for (std::uint32_t i = 0; i < kCount; ++i) {
            float got;
            std::memcpy(&got, first + i * sizeof(float), sizeof got);
            ASSERT_EQ(got, value[s]) << "stream " << s << ", sample " << i;
        }
        EXPECT_EQ(first[-1], 0xEE) << "stream " << s;
        EXPECT_EQ(first[kCount * sizeof(float)], 0xEE) << "stream " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, HeldRuns, testing::Values(LaneWidth::kTwo, LaneWidth::kFour),
                         [](const testing::TestParamInfo<LaneWidth>& info) {
                             return info.param == LaneWidth::kTwo ? "Two" : "Four";
                         });

} // namespace
