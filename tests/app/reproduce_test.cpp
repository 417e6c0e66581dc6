// The reproduce line pastes safely into the platform's shell.
#include "host/validator/validator.h"

#include <gtest/gtest.h>

namespace {

TEST(Reproduce, QuotesEveryWordThatNeedsIt) {
    const struct {
        const char* word;
        const char* posix;
        const char* cmd;
    } cases[] = {
        {"build/bin/Anal_LP_Coeff.so", "build/bin/Anal_LP_Coeff.so", "build/bin/Anal_LP_Coeff.so"},
        {"lib;rm -rf x.so", "'lib;rm -rf x.so'", "\"lib;rm -rf x.so\""},
        {"it's here.so", "'it'\\''s here.so'", "\"it's here.so\""},
        {"a&b|c.dll", "'a&b|c.dll'", "\"a&b|c.dll\""},
        {"say \"hi\"", "'say \"hi\"'", "\"say \\\"hi\\\"\""},
        {"C:\\dir with space\\", "'C:\\dir with space\\'", "\"C:\\dir with space\\\\\""},
        {"", "''", "\"\""},
    };
    for (const auto& c : cases) {
#if defined(_WIN32)
        EXPECT_EQ(validator::shellWord(c.word), c.cmd) << c.word;
#else
        EXPECT_EQ(validator::shellWord(c.word), c.posix) << c.word;
#endif
    }
    validator::Report report;
    report.library = "x;y.so";
    validator::CheckResult result;
    result.group = "buffers";
    result.id = "stretch-at-end";
    EXPECT_NE(validator::reproduceLine(report, result).find(validator::shellWord("x;y.so")), std::string::npos);
}

// A rerun without an option that changed the verdict could pass: each one
// the run was given is on the line, and the check by its id.
TEST(Reproduce, CarriesEveryOptionThatChangedTheVerdict) {
    validator::Report report;
    report.library = "m.so";
    report.options.memoryMiB = offline::defaultMemoryLimitMiB();
    validator::CheckResult result;
    result.group = "buffers";
    result.id = "stretch-at-end";
    EXPECT_EQ(validator::reproduceLine(report, result),
              "module-host validate m.so --level 5 --seed 1 --only buffers.stretch-at-end");
    report.options.level = 9;
    report.options.seed = 77;
    report.options.strict = true;
    report.options.timeoutSeconds = 30;
    report.options.memoryMiB = 12345;
    EXPECT_EQ(validator::reproduceLine(report, result),
              "module-host validate m.so --level 9 --seed 77 --strict --timeout 30 --memory-limit 12345 "
              "--only buffers.stretch-at-end");
    // What is the group's, not one check's, reruns the group.
    result.id.clear();
    EXPECT_EQ(validator::reproduceLine(report, result).substr(validator::reproduceLine(report, result).rfind(" --only")),
              " --only buffers");
}

} // namespace
