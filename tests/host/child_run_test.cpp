// How a child run ends, what it reports and prints, and what it leaves
// behind, natively (where the child is forked: on Windows the program is
// started again, which the commands' hostile-input tests cover).
#include "host/child_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using How = offline::ChildEnd::How;

[[noreturn]] void crash() {
    // The default action, past any handler a sanitizer put in.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    _exit(99);
}

int exits(const std::vector<std::string>&) { return 7; }
int crashes(const std::vector<std::string>&) { crash(); }
int hangs(const std::vector<std::string>&) {
    for (;;) pause();
}
int fillsMemory(const std::vector<std::string>&) {
    // As a job does before it loads a library: the limit counts from here.
    offline::childMemoryBaseline();
    // Touched, so that it is resident: 1 GiB in 1 MiB steps.
    for (int i = 0; i < 1024; ++i) {
        auto* block = static_cast<char*>(std::malloc(1 << 20));
        if (!block) return 3;
        std::memset(block, 1, 1 << 20);
    }
    return 0;
}

struct EndCase {
    const char* name;
    offline::ChildJob job;
    int timeoutSeconds;
    std::uint64_t memoryMiB;
    How how;
    const char* wording;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class ChildRunEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildRunEnd, IsTold) {
    const EndCase& c = GetParam();
    offline::ChildLimits limits;
    limits.timeoutSeconds = c.timeoutSeconds;
    limits.memoryMiB = c.memoryMiB;
    const offline::ChildEnd end = offline::runChild(c.job, {}, limits);
    EXPECT_EQ(end.how, c.how) << offline::describeEnd(end);
    EXPECT_EQ(offline::describeEnd(end), c.wording);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ChildRunEnd,
    ::testing::Values(EndCase{"exits", {"exits", exits}, 10, 0, How::Exited, "ended the process (exit code 7)"},
                      EndCase{"crashes", {"crashes", crashes}, 10, 0, How::Crashed, "crashed (SIGSEGV, invalid memory access)"},
                      EndCase{"hangs", {"hangs", hangs}, 1, 0, How::TimedOut, "did not finish within 1 s; stopped it"},
                      EndCase{"fills_memory", {"fills", fillsMemory}, 20, 64, How::OutOfMemory,
                              "used more than 64 MiB; stopped it"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

int chatty(const std::vector<std::string>& args) {
    const std::string chunk(std::stoul(args[0]), 'x');
    for (int i = 0; i < std::stoi(args[1]); ++i)
        if (!offline::childSend("chunk", {chunk})) return 1;
    return 0;
}

TEST(ChildRun, AChattyChildIsDrainedAsItWrites) {
    // Far more than a pipe holds: undrained, the child would block for ever.
    const offline::ChildEnd end = offline::runChild({"chatty", chatty}, {"65536", "64"}, {});
    EXPECT_TRUE(end.exitedWith(0)) << offline::describeEnd(end);
    ASSERT_EQ(end.messages.size(), 64u);
    EXPECT_EQ(end.messages.back().fields.at(0).size(), 65536u);
    EXPECT_FALSE(end.cut);
}

int floods(const std::vector<std::string>&) {
    // One printed line of 1 MiB, then 80 MiB of whole messages.
    const std::string line(1u << 20, 'p');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    const std::string chunk(1u << 20, 'x');
    for (int i = 0; i < 80; ++i)
        if (!offline::childSend("chunk", {chunk})) return 1;
    return 0;
}

// What a child sends and prints is kept to a bound, whatever it writes:
// 64 MiB of report, then the report is cut; 16 KiB of what it printed, all
// of it counted.
TEST(ChildRun, WhatTheChildSendsAndPrintsIsKeptToItsBounds) {
    const offline::ChildEnd end = offline::runChild({"floods", floods}, {}, {});
    EXPECT_TRUE(end.cut);
    EXPECT_LE(end.messages.size(), 64u);
    EXPECT_EQ(end.printedBytes, 1u << 20);
    EXPECT_EQ(end.printed.size(), 16u << 10);
    EXPECT_LT(offline::describePrinted(end, "").size(), 20u << 10);
}

int reportsThenExitsUnseen(const std::vector<std::string>&) {
    // The parent stopped, the report written and this process gone before it
    // runs again: it finds the child ended with the report still unread.
    const pid_t parent = getppid(), self = getpid();
    kill(parent, SIGSTOP);
    offline::childSend("last", {std::string(1000, 'z')});
    if (fork() == 0) {
        while (getppid() == self) usleep(1000);
        kill(parent, SIGCONT);
        _exit(0);
    }
    return 0;
}

TEST(ChildRun, WhatTheChildWroteJustBeforeItEndedArrives) {
    const offline::ChildEnd end = offline::runChild({"unseen", reportsThenExitsUnseen}, {}, {});
    EXPECT_TRUE(end.exitedWith(0)) << offline::describeEnd(end);
    const offline::ChildMessage* last = end.last("last");
    ASSERT_NE(last, nullptr) << "the report's last message was lost";
    EXPECT_EQ(last->fields.at(0), std::string(1000, 'z'));
}

TEST(ChildRun, MessagesCrossWhole) {
    const std::vector<std::string> fields = {"", "two\nlines", std::string("\0\x01 7\n", 5), std::string(5000, 'q')};
    std::string stream = offline::child_framing::encode("some-tag", fields) + offline::child_framing::encode("end", {});
    std::vector<offline::ChildMessage> messages;
    // In pieces of every size, as reads may split it.
    std::string pending;
    for (std::size_t at = 0; at < stream.size(); at += 7) {
        pending += stream.substr(at, 7);
        ASSERT_TRUE(offline::child_framing::decode(pending, messages));
    }
    EXPECT_TRUE(pending.empty());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].tag, "some-tag");
    EXPECT_EQ(messages[0].fields, fields);
    EXPECT_EQ(messages[1].tag, "end");
    EXPECT_TRUE(messages[1].fields.empty());
}

TEST(ChildRun, WhatIsNoMessageIsRefused) {
    for (const std::string& text : std::vector<std::string>{"Upper 1\nx", "tag x\n", "tag 1 \n", "\n",
                                                            "tag 99999999999999999999\n", "tag" + std::string(2000, ' ')}) {
        std::string stream = text;
        std::vector<offline::ChildMessage> messages;
        EXPECT_FALSE(offline::child_framing::decode(stream, messages)) << text;
    }
}

TEST(ChildRun, OnlyMessagesSealedWithTheRunsNonceAreTaken) {
    const std::string nonce(32, 'a');
    const std::vector<std::string> fields = {"one", std::string("\0two", 4)};
    std::string stream = offline::child_framing::seal(nonce, "tag", fields);
    std::vector<offline::ChildMessage> messages;
    ASSERT_TRUE(offline::child_framing::decode(stream, messages));
    ASSERT_EQ(messages.size(), 1u);
    offline::ChildMessage taken = messages[0];
    ASSERT_TRUE(offline::child_framing::unseal(nonce, taken));
    EXPECT_EQ(taken.fields, fields);
    // Another nonce, another tag, a field changed, the checksum or the
    // nonce dropped: none is the run's message.
    auto refused = [&](offline::ChildMessage message, const std::string& with) {
        return !offline::child_framing::unseal(with, message);
    };
    EXPECT_TRUE(refused(messages[0], std::string(32, 'b')));
    offline::ChildMessage changed = messages[0];
    changed.tag = "other";
    EXPECT_TRUE(refused(changed, nonce));
    changed = messages[0];
    changed.fields[1] = "ONE";
    EXPECT_TRUE(refused(changed, nonce));
    changed = messages[0];
    changed.fields.pop_back();
    EXPECT_TRUE(refused(changed, nonce));
    EXPECT_TRUE(refused({"tag", fields}, nonce));
}

/// Writes what a module might into every descriptor it holds, then reports
/// as module-host's child does.
int writesIntoEveryDescriptor(const std::vector<std::string>& args) {
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0 && write(fd, args[0].data(), args[0].size()) < 0) {}
    offline::childSend("done", {"0"});
    return 0;
}

TEST(ChildRun, AnythingElseOnTheReportMarksTheRunAsTamperedWith) {
    const std::string sealedElsewhere = offline::child_framing::seal(std::string(32, '0'), "done", {"0"});
    // Two fields at the bound each, and more than the bound of them: a
    // message that could not be whole within the bound, however it ended.
    const std::string pastTheBound = "x 67108864 67108864\n" + std::string((64u << 20) + 1, 'z');
    for (const std::string& forged : {std::string("done 1\n0"), std::string("loaded\nend\n"), sealedElsewhere,
                                      std::string("\x01\x02 not a message"), pastTheBound}) {
        const offline::ChildEnd end = offline::runChild({"forges", writesIntoEveryDescriptor}, {forged}, {});
        EXPECT_TRUE(end.tampered) << forged.substr(0, 40);
        EXPECT_TRUE(end.messages.empty()) << forged.substr(0, 40);
        EXPECT_FALSE(end.exitedWith(0)) << "a run written into counts as no exit of its own";
        EXPECT_EQ(offline::describeEnd(end), "wrote into module-host's report channel");
    }
}

/// What the child holds: descriptors and whether stdin gives anything.
int listsDescriptors(const std::vector<std::string>&) {
    std::string open;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) open += std::to_string(fd) + ((fcntl(fd, F_GETFD) & FD_CLOEXEC) ? "c " : " ");
    char byte = 0;
    offline::childSend("held", {open, read(0, &byte, 1) == 0 ? "empty" : "not empty"});
    return 0;
}

TEST(ChildRun, TheChildHoldsTheStandardThreeAndItsReportAlone) {
    // Open here, as a command's output or input would be.
    const int file = open("/proc/self/exe", O_RDONLY);
    ASSERT_GE(file, 0);
    const offline::ChildEnd end = offline::runChild({"lists", listsDescriptors}, {}, {});
    close(file);
    ASSERT_TRUE(end.exitedWith(0)) << offline::describeEnd(end);
    const offline::ChildMessage* held = end.last("held");
    ASSERT_NE(held, nullptr);
    // The report at the top of the table (1023 with the usual limit),
    // close-on-exec, so nothing the module starts inherits it.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t top = std::min<rlim_t>(limit.rlim_cur, 1024) - 1;
    EXPECT_EQ(held->fields.at(0), "0 1 2 " + std::to_string(top) + "c ");
    EXPECT_EQ(held->fields.at(1), "empty");
}

int printsEverywhere(const std::vector<std::string>&) {
    std::printf("printf line\n");
    std::fflush(stdout);
    std::fprintf(stderr, "stderr line\n");
    static const char raw[] = "raw write \x1b[31mred\n";
    if (write(1, raw, sizeof raw - 1) < 0) return 1;
    return 0;
}

TEST(ChildRun, WhatTheChildPrintsIsCaughtAndNoneOfItReachesThisProgramsOutput) {
    // This process's stdout into a file for the run.
    char path[] = "/tmp/child_run_stdout_XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(file, 1);
    const offline::ChildEnd end = offline::runChild({"prints", printsEverywhere}, {}, {});
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::ifstream in(path);
    const std::string passed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    close(file);
    unlink(path);
    EXPECT_TRUE(end.exitedWith(0)) << offline::describeEnd(end);
    EXPECT_EQ(passed, "");
    EXPECT_EQ(end.printed, "printf line\nstderr line\nraw write \x1b[31mred\n");
    const std::string shown = offline::describePrinted(end, " in the test");
    EXPECT_NE(shown.find("the module printed 43 bytes in the test on its stdout and stderr"), std::string::npos) << shown;
    EXPECT_NE(shown.find("  module| raw write \\x1b[31mred\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << "an escape reached the terminal";
}

/// Whether process pid still runs (a zombie has ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool endsSoon(pid_t pid) {
    for (int tries = 0; tries < 100; ++tries) {
        if (!running(pid)) return true;
        usleep(20000);
    }
    return false;
}

/// Starts a process that leaves the child's session and group, reports
/// its pid, and then exits or hangs as args[0] says.
int startsAnEscapee(const std::vector<std::string>& args) {
    int ready[2];
    if (pipe(ready) != 0) return 1;
    const pid_t started = fork();
    if (started == 0) {
        // Once more, so that its parent is gone and it is re-parented.
        if (fork() == 0) {
            setsid();
            const pid_t self = getpid();
            if (write(ready[1], &self, sizeof self) != sizeof self) _exit(1);
            for (;;) pause();
        }
        _exit(0);
    }
    pid_t escapee = 0;
    if (read(ready[0], &escapee, sizeof escapee) != sizeof escapee) return 1;
    waitpid(started, nullptr, 0);
    offline::childSend("escapee", {std::to_string(escapee)});
    if (args[0] == "hang")
        for (;;) pause();
    return 0;
}

TEST(ChildRun, EndsWhatTheChildStartedAlsoOutsideItsGroup) {
    for (const std::string how : {"exit", "hang"}) {
        offline::ChildLimits limits;
        limits.timeoutSeconds = 1;
        const offline::ChildEnd end = offline::runChild({"escapes", startsAnEscapee}, {how}, limits);
        EXPECT_EQ(end.how, how == "exit" ? How::Exited : How::TimedOut) << offline::describeEnd(end);
        const offline::ChildMessage* told = end.last("escapee");
        ASSERT_NE(told, nullptr) << how;
        const pid_t escapee = static_cast<pid_t>(std::stol(told->fields.at(0)));
        EXPECT_TRUE(endsSoon(escapee)) << "process " << escapee << " the child started still runs after it " << how;
        kill(escapee, SIGKILL);
    }
}

int writesItsPidAndHangs(const std::vector<std::string>& args) {
    std::ofstream(args[0]) << getpid() << "\n";
    for (;;) pause();
}

TEST(ChildRun, TheChildEndsWithItsParent) {
    char path[] = "/tmp/child_run_pid_XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    close(file);
    const pid_t parent = fork();
    if (parent == 0) {
        offline::runChild({"pid", writesItsPidAndHangs}, {path}, {});
        _exit(0);
    }
    pid_t child = 0;
    for (int tries = 0; tries < 200 && child == 0; ++tries) {
        usleep(10000);
        std::ifstream in(path);
        in >> child;
    }
    unlink(path);
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    ASSERT_NE(child, 0) << "the child never started";
    EXPECT_TRUE(endsSoon(child)) << "the child " << child << " outlived its parent";
    kill(child, SIGKILL);
}

TEST(ChildRun, AProgramStartedAgainServesOnlyItsJobs) {
    const offline::ChildJob known{"known", exits};
    int code = -1;
    std::vector<std::string> words = {"module-host", "--child-job", "unknown"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    EXPECT_TRUE(offline::serveChildJob(static_cast<int>(argv.size()), argv.data(), {&known}, code));
    EXPECT_EQ(code, 2);
    words[1] = "render";
    argv.clear();
    for (auto& word : words) argv.push_back(word.data());
    EXPECT_FALSE(offline::serveChildJob(static_cast<int>(argv.size()), argv.data(), {&known}, code));
}

TEST(ChildRun, ReportsNothingWithoutAChannel) { EXPECT_FALSE(offline::childSend("lost")); }

} // namespace
