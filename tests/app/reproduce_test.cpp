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
    EXPECT_NE(validator::reproduceLine(report, "buffers").find(validator::shellWord("x;y.so")), std::string::npos);
}

} // namespace
