// The exit wait every Windows program links: it sees a thread that has been
// created but not started, and lets go once that thread has started.
#include "host/thread_start_wait.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <set>

namespace {

DWORD WINAPI doNothing(LPVOID) { return 0; }

struct LateStart {
    HANDLE thread;
    std::atomic<bool> resumed{false};
};

DWORD WINAPI resumeLater(LPVOID context) {
    auto* late = static_cast<LateStart*>(context);
    Sleep(300);
    late->resumed = true;
    ResumeThread(late->thread);
    return 0;
}

TEST(ThreadStartWait, WaitsForAThreadThatIsStillStarting) {
    LateStart late;
    late.thread = CreateThread(nullptr, 0, doNothing, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(late.thread, nullptr);
    HANDLE resumer = CreateThread(nullptr, 0, resumeLater, &late, 0, nullptr);
    ASSERT_NE(resumer, nullptr);
    EXPECT_TRUE(offline::waitForThreadStarts(20000));
    EXPECT_TRUE(late.resumed);
    WaitForSingleObject(resumer, INFINITE);
    WaitForSingleObject(late.thread, INFINITE);
    CloseHandle(resumer);
    CloseHandle(late.thread);
}

TEST(ThreadStartWait, GivesUpOnAThreadThatNeverStarts) {
    HANDLE never = CreateThread(nullptr, 0, doNothing, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(never, nullptr);
    EXPECT_FALSE(offline::waitForThreadStarts(200));
    ResumeThread(never);
    WaitForSingleObject(never, INFINITE);
    CloseHandle(never);
    EXPECT_TRUE(offline::waitForThreadStarts(20000));
}

// Thread ids come back once their threads have ended (under Wine after a few
// hundred): a slot kept for an ended thread would pass its successor unstarted.
TEST(ThreadStartWait, AThreadWithAnEndedThreadsIdHasNotStarted) {
    std::set<DWORD> ended;
    for (int made = 0; made < 4000; ++made) {
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, doNothing, nullptr, CREATE_SUSPENDED, &id);
        ASSERT_NE(thread, nullptr);
        const bool reused = ended.count(id) != 0;
        if (reused) {
            EXPECT_FALSE(offline::waitForThreadStarts(200)) << "thread id " << id;
        }
        ResumeThread(thread);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        if (reused) return;
        ended.insert(id);
    }
    FAIL() << "no thread id came back in 4000 threads";
}

}  // namespace
