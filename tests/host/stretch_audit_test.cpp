// The audit of one process call: what a call may write and what it may not,
// with whole buffers marked and with a short reach.
#include "host/stretch_audit.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using offline::GuardedBuffers;
using offline::StretchAudit;
using offline::StretchFault;
using Kind = StretchFault::Kind;

// Plays a module's process call with small lambdas that write to guarded buffers, and checks which
// fault the audit reports. Each case fills the input, calls before to mark the stretch, runs its
// lambda and calls after for the verdict. The scope decides how much is looked at: the whole
// buffer, the stretch alone, or a few samples on either side.
constexpr std::int32_t kIn = 0, kOut = 1;
// The stretch is samples 40 to 59 of 0 to 99, which leaves 40 samples on each side for stray
// writes.
constexpr std::size_t kCapacity = 100, kOffset = 40, kCount = 20;

struct AuditCase {
    const char* name;
    StretchAudit::Scope scope;
    std::function<void(float* in, float* out)> call; ///< what the "module" does
    Kind kind;
    // Not compared when no fault is expected; index is not compared for a guard fault either.
    std::int32_t pin;
    std::size_t index;
};

void PrintTo(const AuditCase& c, std::ostream* out) { *out << c.name; }

// Fills samples 40 to 59, as a call must wherever the scope demands a written stretch.
void writeStretch(float* out) {
    for (std::size_t i = kOffset; i < kOffset + kCount; ++i) out[i] = 0.5f;
}

class StretchAuditTest : public ::testing::TestWithParam<AuditCase> {};

TEST_P(StretchAuditTest, FindsWhatTheCallDid) {
    const AuditCase& c = GetParam();
    GuardedBuffers buffers;
    const std::int32_t pins[] = {kIn, kOut};
    buffers.allocate(kCapacity, pins);
    // Filled ahead of before, so that these values are what the inputs are later compared with.
    // Each sample holds its own index, so the values written by the cases below differ from what
    // was there.
    for (std::size_t i = 0; i < kCapacity; ++i) buffers.samples(kIn)[i] = static_cast<float>(i);
    // Outputs come first, then inputs.
    StretchAudit audit(buffers, {kOut}, {kIn}, c.scope);
    audit.before(kOffset, kCount);
    c.call(buffers.samples(kIn), buffers.samples(kOut));
    const StretchFault fault = audit.after();
    EXPECT_EQ(fault.kind, c.kind);
    if (c.kind != Kind::None) {
        EXPECT_EQ(fault.pin, c.pin);
    }
    if (c.kind != Kind::None && c.kind != Kind::GuardWritten) {
        EXPECT_EQ(fault.index, c.index);
    }
}

// No reach is given, so the whole buffer is watched, and inputs must keep their values inside the
// stretch too.
const StretchAudit::Scope kWhole{.inputsKept = true};
// Reach 0 looks at nothing beside the stretch.
const StretchAudit::Scope kStretchOnly{.reach = 0};
// Watches samples 36 to 39 and 60 to 63, and does not ask for the stretch to be filled, so its
// cases need no writeStretch.
const StretchAudit::Scope kReach4{.stretchWritten = false, .reach = 4};

INSTANTIATE_TEST_SUITE_P(
    Calls, StretchAuditTest,
    ::testing::Values(
        AuditCase{"clean", kWhole, [](float*, float* out) { writeStretch(out); }, Kind::None, -1, 0},
        AuditCase{"last_sample_missed", kWhole,
                  [](float*, float* out) {
                      writeStretch(out);
                      // Puts the mark back into sample 59, which then looks as if the call had
                      // skipped it. bit_cast keeps the exact bit pattern, where a cast would
                      // convert the number.
                      out[kOffset + kCount - 1] = std::bit_cast<float>(GuardedBuffers::kSentinelBits);
                  },
                  Kind::NotWritten, kOut, kOffset + kCount - 1},
        AuditCase{"one_past_the_end", kWhole,
                  [](float*, float* out) {
                      writeStretch(out);
                      // Sample 60, the first after the stretch but still inside the buffer.
                      out[kOffset + kCount] = 0.0f;
                  },
                  Kind::WrittenOutside, kOut, kOffset + kCount},
        AuditCase{"far_before", kWhole,
                  [](float*, float* out) {
                      writeStretch(out);
                      // 40 samples before the stretch, found because this scope has no short
                      // reach.
                      out[0] = 0.0f;
                  },
                  Kind::WrittenOutside, kOut, 0},
        AuditCase{"guard_after", kWhole,
                  [](float*, float* out) {
                      writeStretch(out);
                      // Index 100 is one past the last sample and lands in the guard area, not in
                      // the samples.
                      out[kCapacity] = 0.0f;
                  },
                  Kind::GuardWritten, kOut, 0},
        AuditCase{"input_guard_before", kWhole,
                  [](float* in, float* out) {
                      writeStretch(out);
                      // The guard in front of an input is watched as well as the one behind an
                      // output.
                      in[-1] = 0.0f;
                  },
                  Kind::GuardWritten, kIn, 0},
        AuditCase{"input_changed_in_stretch", kWhole,
                  [](float* in, float* out) {
                      writeStretch(out);
                      // Sample 43 held 43 and lies inside the stretch, so this is a changed input
                      // and not a write outside.
                      in[kOffset + 3] = -1.0f;
                  },
                  Kind::InputChanged, kIn, kOffset + 3},
        AuditCase{"only_the_stretch_asked", kStretchOnly,
                  [](float* in, float* out) {
                      writeStretch(out);
                      // Neither this write nor the changed input is reported: one lies beside the
                      // stretch, and this scope does not ask for inputs to be kept.
                      out[0] = 0.0f;
                      in[kOffset] = -1.0f;
                  },
                  Kind::None, -1, 0},
        AuditCase{"reach_sees_the_next_sample", kReach4,
                  [](float*, float* out) { out[kOffset + kCount + 3] = 0.0f; }, Kind::WrittenOutside, kOut,
                  kOffset + kCount + 3},
        AuditCase{"reach_fences_inputs_too", kReach4, [](float* in, float*) { in[kOffset - 1] = 0.0f; },
                  Kind::WrittenOutside, kIn, kOffset - 1},
        AuditCase{"beyond_the_reach_unseen", kReach4,
                  [](float* in, float* out) {
                      // Sample 64 is the first beyond the reach, where 63 in the case above is
                      // still caught. The input changed at 41 lies inside the stretch, which this
                      // scope leaves unchecked.
                      out[kOffset + kCount + 4] = 0.0f;
                      in[kOffset + 1] = -1.0f;
                  },
                  Kind::None, -1, 0}),
    [](const ::testing::TestParamInfo<AuditCase>& info) { return std::string(info.param.name); });

// A call of no samples: the whole buffer lies beside its stretch.
TEST(StretchAudit, ACallOfNoSamplesMayWriteNothing) {
    GuardedBuffers buffers;
    const std::int32_t pins[] = {kOut};
    buffers.allocate(kCapacity, pins);
    StretchAudit audit(buffers, {kOut}, {}, kWhole);
    // An empty stretch at 0 puts all 100 samples outside it, and none has to be written.
    audit.before(0, 0);
    // A fault converts to false when nothing was found.
    EXPECT_FALSE(audit.after());
    buffers.samples(kOut)[kCapacity - 1] = 1.0f;
    // A second after without a new before: the marks from the first are still in place, so the
    // write to sample 99 shows.
    const StretchFault fault = audit.after();
    EXPECT_EQ(fault.kind, Kind::WrittenOutside);
    EXPECT_EQ(fault.index, kCapacity - 1);
}

} // namespace
