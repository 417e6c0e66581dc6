// The stack of a crashed child, natively (forked children; the commands'
// crash tests run the same through module-host on both builds): each fault
// signal reports its frames and still ends the child by that signal, and a
// report of frames from a child that did not crash is not believed.
#include "host/child_fields.h"
#include "host/child_run.h"
#include "host/crash_trace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

using How = offline::ChildEnd::How;

int* volatile nowhere = nullptr;
volatile int zero = 0;
volatile int seven = 7;

__attribute__((noinline)) void storesThroughNull() { *nowhere = 1; }
__attribute__((noinline)) void aborts() { std::abort(); }
__attribute__((noinline)) void traps() { __builtin_trap(); }
__attribute__((noinline)) void dividesByZero() { zero = seven / zero; }
void (*volatile nothing)() = nullptr;
// Work after the call: it stays a call, whose return address names this.
__attribute__((noinline)) void callsNull() {
    nothing();
    zero = seven;
}

template <void (*fault)()>
int faults(const std::vector<std::string>&) {
    fault();
    return 0;
}

struct FaultCase {
    const char* name;
    offline::ChildJob job;
    int signal;
    const char* at;       ///< how the fault's place begins
    const char* function; ///< in the frames
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class CrashTrace : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CrashTrace, NamesTheFaultingFunction) {
    const FaultCase& c = GetParam();
    const offline::ChildEnd end = offline::runChild(c.job, {}, {});
    ASSERT_EQ(end.how, How::Crashed) << offline::describeEnd(end);
    EXPECT_EQ(end.fault, static_cast<unsigned long>(c.signal)) << offline::describeEnd(end);
    ASSERT_FALSE(end.stack.empty()) << offline::describeEnd(end);
    EXPECT_EQ(end.crashedAt.rfind(c.at, 0), 0u) << end.crashedAt;
    EXPECT_NE(offline::describeEnd(end).find(", at " + end.crashedAt + ")"), std::string::npos);
    EXPECT_EQ(end.last("crash"), nullptr);
    EXPECT_LE(end.stack.size(), static_cast<std::size_t>(offline::kCrashFrames));
    if (void* libdw = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL)) {
        dlclose(libdw);
        bool named = false;
        for (const auto& frame : end.stack) named = named || frame.find(c.function) != std::string::npos;
        EXPECT_TRUE(named) << offline::describeStack(end);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashTrace,
    ::testing::Values(FaultCase{"segv", {"segv", faults<storesThroughNull>}, SIGSEGV, "crash_trace_tests+0x", "storesThroughNull"},
                      FaultCase{"abort", {"abort", faults<aborts>}, SIGABRT, "libc.so.6+0x", "aborts"},
                      FaultCase{"trap", {"trap", faults<traps>}, SIGILL, "crash_trace_tests+0x", "traps"},
                      FaultCase{"fpe", {"fpe", faults<dividesByZero>}, SIGFPE, "crash_trace_tests+0x", "dividesByZero"},
                      FaultCase{"call_null", {"call_null", faults<callsNull>}, SIGSEGV, "0x0 in no library", "callsNull"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Well-formed frames, as a crashing child would send them.
int claimsACrash(const std::vector<std::string>&) {
    offline::Fields frames;
    frames.put("frames", std::vector<std::string>{"1000 " + offline::selfProgramPath()});
    offline::childSend("crash", frames.encode());
    return 0;
}

TEST(CrashTrace, AChildThatDidNotCrashHasNoStack) {
    const offline::ChildEnd end = offline::runChild({"claims", claimsACrash}, {}, {});
    EXPECT_TRUE(end.exitedWith(0)) << offline::describeEnd(end);
    EXPECT_TRUE(end.stack.empty());
    EXPECT_EQ(end.crashedAt, "");
    EXPECT_EQ(end.last("crash"), nullptr);
}

} // namespace
