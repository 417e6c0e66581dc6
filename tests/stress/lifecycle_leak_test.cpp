// Every lifecycle of an instance of the built library leaves nothing behind.
// The leak check is LeakSanitizer's, so the cases run in the asan build and
// are skipped elsewhere (the counting allocation tests of the framework
// cover the same ground there, for the framework linked in).
#include "support/built_module.h"

#include "host/host_driver.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature, GCC through the macro tested below. Should both apply, the
// two definitions are identical, which the preprocessor allows.
#define STRESS_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define STRESS_LSAN 1
#endif
#if defined(STRESS_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// A run function gets a created host and may leave it in any state: the test closes the instance
// by destroying the host.
struct Lifecycle {
    const char* name;
    std::function<void(offline::HostDriver&)> run;
};

// GoogleTest finds this by argument lookup and prints the name instead of the object's raw bytes.
void PrintTo(const Lifecycle& lifecycle, std::ostream* out) { *out << lifecycle.name; }

void queueEveryKind(offline::HostDriver& host) {
    // Times are unsigned and wrap. 0x7FFFFFF0 is 16 short of 2^31, so its distance is still
    // positive as a signed 32-bit number; at clock 100, now - 500 wraps to 4294966896.
    const std::uint32_t now = host.clock();
    host.addPinEvent(now + 10, 1, ST_STREAMING, 0);
    host.addPinEvent(now + 0x7FFFFFF0u, 0, ST_STATIC, 0); // far future
    host.addPinEvent(now - 500, 7, ST_STATIC, 1);         // late
    host.addPinEvent(now + 20, 40, ST_STATIC, 0);         // no such pin
    host.addEvent(HostEvent{now + 30, EV_KIND_2, 1, 2, 0});
    host.addEvent(HostEvent{now + 40, 1, 0, 0, 0});
    host.addEvent(HostEvent{now + 50, -7, 0, 0, 0});
}

const Lifecycle kLifecycles[] = {
    {"created and never opened", [](offline::HostDriver&) {}},
    {"described, never opened", [](offline::HostDriver& host) { host.describe(); }},
    {"opened twice", [](offline::HostDriver& host) {
         host.open();
         host.open();
     }},
    {"pin arrays rebuilt for other pin counts", [](offline::HostDriver& host) {
         host.describe();
         // Grows, shrinks, drops to no pins and returns to the first count, with an open after
         // each change.
         for (std::int32_t count : {9, 12, 3, 0, 9}) {
             host.setPinCount(count);
             host.open();
         }
     }},
    {"closed with events pending, never processed", [](offline::HostDriver& host) {
         host.open();
         queueEveryKind(host);
     }},
    {"closed with events pending after blocks", [](offline::HostDriver& host) {
         host.open();
         queueEveryKind(host);
         // 25 samples reach the events at 10 and 20 but not those at 30, 40 and 50, so some are
         // used and some still wait at the close.
         host.process(0, 25);
         host.process(0, 0);
         queueEveryKind(host);
     }},
    {"events queued before open, opened again", [](offline::HostDriver& host) {
         host.describe();
         queueEveryKind(host);
         host.open();
         host.process(0, 64);
         host.open();
     }},
};

class LifecycleLeak : public testing::TestWithParam<Lifecycle> {};

TEST_P(LifecycleLeak, LeavesNothingBehind) {
#if defined(STRESS_LSAN)
    const MainEntry entry = testing_support::builtModule().mainEntry();
    {
        offline::HostDriver host(entry);
        ASSERT_TRUE(host.created());
        GetParam().run(host);
    } // closes the instance
    // The recoverable check reports a leak and returns non-zero without ending the process, so the
    // remaining cases still run. It has to follow the inner scope, after the host is gone.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << GetParam().name;
#else
    GTEST_SKIP() << "needs LeakSanitizer (the asan build)";
#endif
}

INSTANTIATE_TEST_SUITE_P(Lifecycles, LifecycleLeak, testing::ValuesIn(kLifecycles),
                         [](const testing::TestParamInfo<Lifecycle>& info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores: "opened
                             // twice" becomes "opened_twice". Names must stay distinct after this.
                             // The cast is needed because isalnum is undefined for negative
                             // values.
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

} // namespace
