// How a child run ends, and what it reports, natively (where the child is
// forked: on Windows the program is started again, which the commands'
// hostile-input tests cover).
#include "host/child_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

using How = offline::ChildEnd::How;

struct EndCase {
    const char* name;
    std::function<int()> work;
    int timeoutSeconds;
    How how;
    const char* wording;
};

[[noreturn]] void crash() {
    // The default action, past any handler a sanitizer put in.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    _exit(99);
}

class ChildRunEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildRunEnd, IsTold) {
    const EndCase& c = GetParam();
    const offline::ChildEnd end = offline::runChild({}, c.timeoutSeconds, c.work);
    EXPECT_EQ(end.how, c.how) << offline::describeEnd(end);
    EXPECT_EQ(offline::describeEnd(end), c.wording);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ChildRunEnd,
    ::testing::Values(EndCase{"exits", [] { return 7; }, 10, How::Exited, "ended the process (exit code 7)"},
                      EndCase{"crashes", []() -> int { crash(); }, 10, How::Crashed, "crashed (SIGSEGV, invalid memory access)"},
                      EndCase{"hangs",
                              []() -> int {
                                  for (;;) pause();
                              },
                              1, How::TimedOut, "did not finish within 1 s; stopped it"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST(ChildRun, AChattyChildIsDrainedAsItWrites) {
    // Far more than a pipe holds: undrained, the child would block for ever.
    const std::string chunk(64 * 1024, 'x');
    const offline::ChildEnd end = offline::runChild({}, 20, [&] {
        for (int i = 0; i < 64; ++i)
            if (!offline::childReport(chunk)) return 1;
        return 0;
    });
    EXPECT_TRUE(end.exitedWith(0)) << offline::describeEnd(end);
    EXPECT_EQ(end.report.size(), chunk.size() * 64);
}

/// Whether process pid still runs (a zombie has ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ChildRun, EndsWithTheChildAndStopsWhatItStarted) {
    // A process the child started holds the report open and would never
    // end; the run still ends when the child does, with what it reported.
    const offline::ChildEnd end = offline::runChild({}, 20, [] {
        const pid_t started = fork();
        if (started == 0)
            for (;;) pause();
        offline::childReport(std::to_string(started) + "\n");
        return 0;
    });
    ASSERT_TRUE(end.exitedWith(0)) << offline::describeEnd(end);
    const pid_t started = static_cast<pid_t>(std::stol(end.report));
    bool stopped = false;
    for (int tries = 0; tries < 100 && !stopped; ++tries) {
        stopped = !running(started);
        if (!stopped) usleep(20000);
    }
    EXPECT_TRUE(stopped) << "process " << started << " the child started still runs";
    kill(started, SIGKILL);
}

TEST(ChildRun, ReportsNothingWithoutAChannel) { EXPECT_FALSE(offline::childReport("lost\n")); }

} // namespace
