// Blocks that events cut into stretches of a few samples each. A stretch of
// a few grid points recalculates the block's later ones ahead of time; the
// outputs must be those of a block that no event cuts, whatever changes in
// between: a list choice, or an input sample the host rewrites while the
// module reports a status.
#include "module_rig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace module_tests;

constexpr std::int32_t kBlock = 1024, kBlocks = 3, kTotal = kBlock * kBlocks;
constexpr std::int32_t kKilohertz = 1, k4P = 2;

struct ListChange {
    std::int32_t at; ///< sample from the first block's start
    std::int32_t pin, value;
};

struct Case {
    const char* name;
    std::int32_t every;  ///< a status event every this many samples; 0: none
    std::vector<ListChange> changes;
    /// When not -1: the first status report at most 50 samples before it
    /// rewrites the inputs from there on.
    std::int32_t rewriteAt = -1;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

float cutoffAt(std::int32_t i, bool rewritten) { return (rewritten ? 0.7f : 0.2f) + 0.0002f * static_cast<float>(i); }
float qAt(std::int32_t i, bool rewritten) { return (rewritten ? -0.6f : 0.1f) + 0.0003f * static_cast<float>(i); }

/// Rewrites the inputs from the case's rewriteAt on at the first status
/// report at most 50 samples before it, while the module makes its call.
struct Rewrite final : offline::CallWatcher {
    void hostCalled(const offline::CallbackCall& call) noexcept override {
        if (!pending || call.opcode != HOST_SET_PIN_STATUS) return;
        // The report's pointer is the module's clock.
        const auto now = static_cast<std::int32_t>(static_cast<std::uint32_t>(call.pointer) - start);
        if (now + 50 < c->rewriteAt) return;
        for (std::int32_t i = c->rewriteAt; i < kTotal; ++i) {
            rig->host.buffer(kCutoff)[i] = cutoffAt(i, true);
            rig->host.buffer(kQ)[i] = qAt(i, true);
        }
        pending = false;
    }
    const Case* c = nullptr;
    Rig* rig = nullptr;
    std::uint32_t start = 0;
    bool pending = false;
};

/// The outputs of every sample; with cut, the case's status events too.
std::vector<Outputs> run(const Case& c, bool cut) {
    Rewrite rewrite;
    Rig rig(44100.0f, kBlock, &rewrite);
    rig.open();
    for (std::int32_t i = 0; i < kTotal; ++i) {
        // Without cuts the rewrite is there from the start: it lies ahead of
        // every sample the module has read when the host makes it.
        const bool rewritten = !cut && c.rewriteAt >= 0 && i >= c.rewriteAt;
        rig.host.buffer(kCutoff)[i] = cutoffAt(i, rewritten);
        rig.host.buffer(kQ)[i] = qAt(i, rewritten);
    }
    const std::uint32_t start = rig.host.clock();
    rewrite.c = &c;
    rewrite.rig = &rig;
    rewrite.start = start;
    rewrite.pending = cut && c.rewriteAt >= 0;
    for (const ListChange& change : c.changes)
        rig.host.addPinEvent(start + static_cast<std::uint32_t>(change.at), change.pin, ST_STATIC, change.value);
    rig.host.addPinEvent(start, kCutoff, ST_STREAMING, 0);
    if (cut && c.every > 0)
        for (std::int32_t t = 1; t < kTotal; t += c.every)
            rig.host.addPinEvent(start + static_cast<std::uint32_t>(t), kCutoff, ST_STREAMING, 0);
    for (std::int32_t block = 0; block < kBlocks; ++block) rig.host.process(block * kBlock, kBlock);
    return rig.range(0, kTotal);
}

class ShortStretches : public testing::TestWithParam<Case> {};

TEST_P(ShortStretches, GiveTheOutputsOfUncutBlocks) {
    const Case& c = GetParam();
    const std::vector<Outputs> cut = run(c, true), whole = run(c, false);
    for (std::size_t i = 0; i < cut.size(); ++i) ASSERT_EQ(cut[i], whole[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortStretches,
    testing::Values(Case{"every_sample", 1, {}}, Case{"every_4", 4, {}}, Case{"every_16", 16, {}},
                    Case{"every_40", 40, {}}, Case{"every_100", 100, {}},
                    Case{"list_changes_between", 4,
                         {{100, kFreqScale, kKilohertz}, {500, kGainComp, k4P}, {1500, kFreqScale, 0}}},
                    Case{"list_changes_between_longer", 40,
                         {{100, kFreqScale, kKilohertz}, {500, kGainComp, k4P}, {2100, kGainComp, 0}}},
                    Case{"inputs_rewritten_ahead", 4, {}, 300}, Case{"inputs_rewritten_ahead_longer", 40, {}, 2200}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
