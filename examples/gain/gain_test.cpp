// Gain's class in a test host: a plain program, run by ctest, that answers
// 0 when every check holds and names each one that does not.
#include "gain.h"

#include <module_framework/testing.h>

#include <cstdio>
#include <limits>

namespace {

using namespace module_framework::testing;

int failures = 0;

void check(bool holds, const char* what) {
    if (!holds) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

} // namespace

int main() {
    // Each level of the Amount list, on a constant input.
    const float levels[] = {0.5f, 1.0f, 2.0f};
    for (std::int32_t choice = 0; choice < 3; ++choice) {
        ModuleHost<Gain> host(44100.0f, 64);
        host.set("In", constant(0.25f));
        host.set("Amount", choice);
        host.process(100);
        bool all = host.output("Out").size() == 100;
        for (float sample : host.output("Out")) all = all && sample == 0.25f * levels[choice];
        check(all, "Out is In times the chosen level at every sample");
    }

    // A ramp, followed sample by sample; a choice sent inside a block
    // takes effect at its own sample.
    {
        ModuleHost<Gain> host(48000.0f, 32);
        host.set("In", ramp(-1.0f, 1.0f, 101));
        host.set("Amount", 2, 40);
        host.process(101);
        const auto &in = host.input("In"), &out = host.output("Out");
        check(in.front() == -1.0f && in.back() == 1.0f && out.size() == 101, "the ramp runs from -1 to 1");
        bool before = true, after = true;
        for (std::size_t i = 0; i < 40; ++i) before = before && out[i] == in[i];
        for (std::size_t i = 40; i < out.size(); ++i) after = after && out[i] == 2.0f * in[i];
        check(before, "before the choice's sample: 0 dB");
        check(after, "from the choice's sample on: +6 dB");
    }

    // Finite samples stay finite at +6 dB.
    {
        ModuleHost<Gain> host(44100.0f, 16);
        host.set("Amount", 2);
        host.set("In", buffer({std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}));
        host.process(2);
        check(host.output("Out")[0] == std::numeric_limits<float>::max() &&
                  host.output("Out")[1] == -std::numeric_limits<float>::max(),
              "the largest samples are clamped, not made infinite");
    }

    // Out reports In's status at In's own samples; within a block after
    // In holds, and not before, the module asks to sleep.
    {
        ModuleHost<Gain> host(44100.0f, 64);
        host.set("In", ramp(0.0f, 1.0f, 100));
        host.process(400);
        const std::vector<StatusReport> expected = {{1, ST_STREAMING, 0}, {1, ST_STATIC, 100}};
        check(host.statuses("Out") == expected, "Out streaming from sample 0, static from sample 100");
        check(!host.sleeps().empty() && host.sleeps().front().sample > 100 && host.sleeps().front().sample <= 164,
              "the first sleep request comes within a block after In holds");
    }
    if (failures == 0) std::printf("all checks passed\n");
    return failures == 0 ? 0 : 1;
}
