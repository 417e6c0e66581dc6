// The test host of module_framework/testing.h on Gain at 0 dB, whose Out is
// In sample for sample and reports In's status at In's own samples: what
// each kind of input gives, where its statuses land, and what is refused.
// A plain program, as a module's own test is.
#include "examples/gain/gain.h"

#include <module_framework/testing.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

using namespace module_framework::testing;

int failures = 0;

void check(bool holds, const char* what) {
    if (!holds) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

template <class F>
bool throwsInvalidArgument(F f) {
    try {
        f();
    } catch (const std::invalid_argument&) {
        return true;
    }
    return false;
}

constexpr std::int32_t kOut = 1;

} // namespace

int main() {
    // Samples past their end hold the last; inputs not set are 0; blocks
    // of 4 cut the run, the last one short.
    {
        ModuleHost<Gain> host(44100.0f, 4);
        host.process(2);
        host.set("In", buffer({0.5f, -0.25f, 0.125f}));
        host.process(7);
        const std::vector<float> expected = {0, 0, 0.5f, -0.25f, 0.125f, 0.125f, 0.125f, 0.125f, 0.125f};
        check(host.processed() == 9 && host.input("In") == expected && host.output("Out") == expected,
              "samples after two of nothing, the last held");
        const std::vector<StatusReport> statuses = {{kOut, ST_STREAMING, 2}, {kOut, ST_STATIC, 5}};
        check(host.statuses("Out") == statuses, "streaming where the samples start, static where they end");
    }
    // A ramp reaches its end at its last sample and holds it; one of a
    // single sample is its end at once.
    {
        ModuleHost<Gain> host(44100.0f, 64);
        host.set("In", ramp(0.0f, 3.0f, 4));
        host.process(6);
        check(host.output("Out") == std::vector<float>({0, 1, 2, 3, 3, 3}), "a ramp of four samples, then its end");
        host.set("In", ramp(7.0f, 9.0f, 1));
        host.process(1);
        check(host.output("Out").back() == 9.0f, "a ramp of one sample");
    }
    // An input set ahead replaces the one before from its own sample on,
    // and the earlier ramp's end, which it cuts short, is not reported.
    {
        ModuleHost<Gain> host(44100.0f, 8);
        host.set("In", ramp(0.0f, 1.0f, 100));
        host.set("In", constant(-1.0f), 10);
        host.process(200);
        const auto& out = host.output("Out");
        check(out[9] > 0.0f && out[10] == -1.0f && out[199] == -1.0f, "the constant from sample 10 on");
        const std::vector<StatusReport> statuses = {{kOut, ST_STREAMING, 0}, {kOut, ST_STATIC, 10}};
        check(host.statuses("Out") == statuses, "static at 10, and nothing at the cut ramp's end");
    }
    // Events due at one sample go in the order given: the last choice wins.
    {
        ModuleHost<Gain> host(44100.0f, 16);
        host.set("In", constant(1.0f));
        host.set("Amount", 0, 5);
        host.set("Amount", 2, 5);
        host.process(8);
        check(host.output("Out")[4] == 1.0f && host.output("Out")[5] == 2.0f, "the later of two choices at one sample");
    }
    // What a test can get wrong is refused, naming it.
    {
        ModuleHost<Gain> host(44100.0f, 16);
        host.process(10);
        check(throwsInvalidArgument([&] { host.pin("Gain"); }), "an unknown pin");
        check(throwsInvalidArgument([&] { host.set("Out", constant(1.0f)); }), "an output set as an input");
        check(throwsInvalidArgument([&] { host.set("In", 1); }), "a stream given a plain value");
        check(throwsInvalidArgument([&] { host.set("In", constant(1.0f), 3); }), "an input set in the past");
        check(throwsInvalidArgument([&] { host.event(9, 2, ST_STATIC, 0); }), "an event in the past");
        check(throwsInvalidArgument([&] { host.output("In"); }), "an input read as an output");
    }
    if (failures == 0) std::printf("all checks passed\n");
    return failures == 0 ? 0 : 1;
}
