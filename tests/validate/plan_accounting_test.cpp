// A group's report held to the plan: the parent accepts what module-host's
// own child would send, refuses anything else as its own fault, fails a
// group that ended early naming what never ran, and believes nothing of a
// process whose report channel the module wrote into. The child's side:
// a group runs the selected checks from the one it resumes at.
#include "host/validator/battery.h"
#include "host/validator/check_support.h"

#include "host/child_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using offline::ChildMessage;
using offline::Fields;
using validator::CheckResult;
using validator::GroupProcess;
using validator::PlannedCheck;

ChildMessage message(const char* tag, const Fields& fields = {}) { return {tag, fields.encode()}; }
Fields ref(const PlannedCheck& check) {
    return Fields().put("id", check.ref.id).put("case", static_cast<std::int64_t>(check.ref.index));
}
ChildMessage begin(const PlannedCheck& check) { return message("begin", ref(check)); }
ChildMessage result(const PlannedCheck& check, const char* outcome = "passed", const char* severity = "failure") {
    return message("result", ref(check).put("outcome", outcome).put("severity", severity).put("seconds", 0.25).put("detail", ""));
}

std::vector<PlannedCheck> planOf(const char* group, int level = 5) {
    validator::Options options;
    options.level = level;
    return validator::plannedChecks(group, options);
}

/// What module-host's child sends for checks [0, count) of plan; the end
/// message when count is the whole plan.
std::vector<ChildMessage> reported(const std::vector<PlannedCheck>& plan, std::size_t count) {
    std::vector<ChildMessage> messages{message("loaded")};
    for (std::size_t i = 0; i < count; ++i) {
        messages.push_back(begin(plan[i]));
        messages.push_back(result(plan[i]));
    }
    if (count == plan.size()) messages.push_back(message("end"));
    return messages;
}

struct Collected {
    validator::GroupEnd end;
    std::vector<CheckResult> results;
    std::size_t next = 0;
};

Collected collect(const char* group, const std::vector<PlannedCheck>& plan, GroupProcess process, bool resumes = false) {
    Collected out;
    out.end = validator::collectGroup(group, plan, out.next, process, resumes, out.results);
    return out;
}

GroupProcess exited(std::vector<ChildMessage> messages, std::string ending = {}) {
    GroupProcess process;
    process.messages = std::move(messages);
    process.ending = std::move(ending);
    process.exitedZero = "the module ended the process (exit code 0)";
    return process;
}

TEST(PlanAccounting, EveryPlannedCheckInOrderIsAccepted) {
    const auto plan = planOf("blocksizes");
    ASSERT_GT(plan.size(), 10u);
    const Collected got = collect("blocksizes", plan, exited(reported(plan, plan.size())));
    EXPECT_EQ(got.end.protocolError, "");
    EXPECT_TRUE(got.end.ended);
    ASSERT_EQ(got.results.size(), plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(got.results[i].id, plan[i].ref.id);
        EXPECT_EQ(got.results[i].index, plan[i].ref.index);
        EXPECT_EQ(got.results[i].check, plan[i].text); // the plan's text, not the child's
        EXPECT_EQ(got.results[i].seconds, 0.25);
    }
    EXPECT_EQ(got.results[2].check, "block size 3");
}

// Authenticated messages that module-host's child never sends: module-host's
// own fault, and no verdict.
TEST(PlanAccounting, WhatTheChildWouldNotSendIsAProtocolError) {
    const auto plan = planOf("badinput");
    ASSERT_EQ(plan.size(), 6u);
    PlannedCheck stranger = plan[1];
    stranger.ref.id = "no-such-check";
    const auto all = reported(plan, plan.size());
    auto without = [&](std::size_t from, std::size_t count) {
        auto messages = all;
        messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(from),
                       messages.begin() + static_cast<std::ptrdiff_t>(from + count));
        return messages;
    };
    auto replaced = [&](std::size_t at, ChildMessage with) {
        auto messages = all;
        messages[at] = std::move(with);
        return messages;
    };
    auto inserted = [&](std::size_t at, std::vector<ChildMessage> more) {
        auto messages = all;
        messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
        return messages;
    };
    // Messages: 0 loaded, then begin and result of check k at 1 + 2k and 2 + 2k, 13 end.
    const struct {
        const char* name;
        std::vector<ChildMessage> messages;
        const char* error;
    } cases[] = {
        {"a check left out", without(3, 2), "check 'out-of-range-values' case 0 reported where the plan holds 'unknown-events' case 0"},
        {"a check twice", inserted(5, {begin(plan[1]), result(plan[1])}),
         "check 'unknown-events' case 0 reported where the plan holds 'out-of-range-values' case 0"},
        {"an id not in the table", replaced(3, begin(stranger)),
         "check 'no-such-check' case 0 reported where the plan holds 'unknown-events' case 0"},
        {"the plan's last check missing", without(11, 2), "the group ended without reporting top-bit-frames"},
        {"after the last check", inserted(13, {begin(plan[0])}), "check 'unknown-opcodes' case 0 reported after the plan's last check"},
        {"an unknown kind of message", replaced(2, message("verdict", Fields().put("passed", true))),
         "a message 'verdict' it does not know"},
        {"an unknown outcome", replaced(2, result(plan[0], "P")), "an outcome 'P' it does not know"},
        {"an unknown severity", replaced(2, result(plan[0], "passed", "F")), "a severity 'F' it does not know"},
        {"a result without its fields", replaced(2, message("result", ref(plan[0]))), "the result of 'unknown-opcodes' case 0 lacks a field"},
        {"fields that do not decode", replaced(2, ChildMessage{"result", {"P", "F"}}), "a 'result' message whose fields do not decode"},
        {"a message after the end", inserted(14, {message("loaded")}), "a 'loaded' message after the group's end"},
    };
    for (const auto& c : cases) {
        const Collected got = collect("badinput", plan, exited(c.messages));
        EXPECT_NE(got.end.protocolError.find(c.error), std::string::npos) << c.name << ": " << got.end.protocolError;
    }
}

// A group that ends early fails, and says which of its checks never ran;
// a crash inside a check is that check's finding, at its severity.
TEST(PlanAccounting, AGroupThatEndsEarlyNamesTheChecksThatNeverRan) {
    const std::string crashed = "the module crashed (SIGSEGV, invalid memory access)";
    {
        const auto plan = planOf("badinput");
        auto messages = reported(plan, 1);
        messages.push_back(begin(plan[1]));
        const Collected got = collect("badinput", plan, exited(messages, crashed));
        EXPECT_EQ(got.end.protocolError, "");
        ASSERT_EQ(got.results.size(), 2u);
        EXPECT_EQ(got.results[1].id, "unknown-events");
        EXPECT_TRUE(got.results[1].failed());
        EXPECT_EQ(got.results[1].detail, crashed + "; the group's later checks did not run: out-of-range-values, "
                                                  "late-events, far-future-events, top-bit-frames");
        EXPECT_TRUE(got.end.crashedInCheck);
        EXPECT_EQ(got.next, 2u);
    }
    {
        // Exit 0 between two checks, no end message.
        const auto plan = planOf("badinput");
        const Collected got = collect("badinput", plan, exited(reported(plan, 4)));
        ASSERT_EQ(got.results.size(), 5u);
        EXPECT_EQ(got.results[4].check, "(group)");
        EXPECT_EQ(got.results[4].id, "");
        EXPECT_EQ(got.results[4].detail,
                  "the module ended the process (exit code 0) without its result; its report was cut short; the "
                  "group's remaining checks did not report: far-future-events, top-bit-frames");
        EXPECT_FALSE(got.end.crashedInCheck);
    }
    {
        // A check of several cases is named once, with how many of them did not run.
        const auto plan = planOf("blocksizes", 1);
        auto messages = reported(plan, 2);
        messages.push_back(begin(plan[2]));
        const Collected got = collect("blocksizes", plan, exited(messages, crashed));
        ASSERT_EQ(got.results.size(), 3u);
        EXPECT_EQ(got.results[2].check, "block size 3");
        EXPECT_EQ(got.results[2].detail, crashed + "; the group's later checks did not run: block-size (4 cases), "
                                                   "random-block-size, first-call-empty, sample-rate (6 cases)");
    }
    {
        // Where a crash ends only its check, the finding is at its severity,
        // and the group goes on with the next.
        const auto plan = planOf("leeway");
        auto messages = reported(plan, 1);
        messages.push_back(begin(plan[1]));
        const Collected got = collect("leeway", plan, exited(messages, crashed), true);
        ASSERT_EQ(got.results.size(), 2u);
        EXPECT_TRUE(got.results[1].noted());
        EXPECT_EQ(got.results[1].detail, crashed + "; the group's other checks still run");
        EXPECT_TRUE(got.end.crashedInCheck);
        EXPECT_EQ(got.next, 2u);
    }
}

TEST(PlanAccounting, NothingOfAProcessWhoseChannelTheModuleWroteIntoCounts) {
    const auto plan = planOf("badinput");
    GroupProcess process = exited(reported(plan, plan.size()));
    process.tampered = true;
    const Collected got = collect("badinput", plan, process);
    EXPECT_EQ(got.end.protocolError, "");
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_TRUE(got.results[0].failed());
    EXPECT_EQ(got.results[0].detail,
              "the module wrote into module-host's report channel, so nothing the group's process reported counts; "
              "these checks did not report: unknown-opcodes, unknown-events, out-of-range-values, late-events, "
              "far-future-events, top-bit-frames");
}

struct Recorder : validator::Sink {
    std::vector<std::string> begun, reported;
    void begin(const validator::CheckRef& check) override { begun.push_back(check.id); }
    void result(const CheckResult& result) override { reported.push_back(result.id + ": " + result.check); }
};

/// Declares badinput's checks as its body does, each passing.
Recorder declare(const validator::Options& options, std::vector<const char*> ids) {
    Recorder sink;
    validator::Group group("badinput", sink, options);
    for (const char* id : ids) group.check(id, [](validator::Rng&) { return validator::pass(); });
    return sink;
}

TEST(GroupSide, ResumesAtTheNamedCheckAndRunsOnlyTheSelected) {
    const std::vector<const char*> ids = {"unknown-opcodes", "unknown-events", "out-of-range-values",
                                          "late-events", "far-future-events", "top-bit-frames"};
    validator::Options options;
    options.from = {"late-events", 0};
    EXPECT_EQ(declare(options, ids).reported,
              (std::vector<std::string>{"late-events: late events are handled at once",
                                        "far-future-events: far-future events stay pending",
                                        "top-bit-frames: a sampleFrames with its top bit set does nothing"}));
    options.from = {};
    options.only = {"badinput.unknown-events", "badinput.top-bit-frames"};
    EXPECT_EQ(declare(options, ids).begun, (std::vector<std::string>{"unknown-events", "top-bit-frames"}));
    options.only = {"badinput"};
    options.skip = {"badinput.late-events"};
    EXPECT_EQ(declare(options, ids).begun.size(), 5u);
    // A body that names a check the table lacks reports it all the same,
    // for the parent to refuse.
    options = {};
    EXPECT_EQ(declare(options, {"no-such-check"}).reported,
              (std::vector<std::string>{"no-such-check: no-such-check"}));
}

} // namespace
