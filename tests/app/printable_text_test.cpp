// Module texts as module-host prints them: no control character reaches the
// terminal, and nothing a module says can forge a line.
#include "cli.h"
#include "host/printable_text.h"
#include "host/validator/validator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(PrintableText, EscapesEveryControlCharacter) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"Cutoff", "Cutoff"},
        {"a\nname: forged", "a\\nname: forged"},
        {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},
        {"\r\t\x7f", "\\r\\t\\x7F"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"back\\slash", "back\\\\slash"},            // so that an escape is never ambiguous
        {"Pegel \xc3\xbc \xe2\x82\xac", "Pegel \xc3\xbc \xe2\x82\xac"}, // UTF-8 passes
        {"\xc2\x9b" "2J", "\\u009B2J"},               // C1 CSI in UTF-8
        {"\x9b" "2J", "\\x9B2J"},                     // the raw byte
        {"\xff\xc3", "\\xFF\\xC3"},                   // not UTF-8, cut short
        {"\xe0\x80\x80", "\\xE0\\x80\\x80"},          // overlong
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},          // U+D800, a surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(offline::printableText(c.text), c.shown) << c.shown;
}

// A file name is escaped as any text is; on Windows its folder separator
// stays one backslash.
TEST(PrintableText, FileNamesAreEscapedWithTheirSeparators) {
    EXPECT_EQ(offline::printablePath("out/\x1b" "c\a.csv"), "out/\\x1Bc\\x07.csv");
#if defined(_WIN32)
    EXPECT_EQ(offline::printablePath("C:\\out\\a\n.csv"), "C:\\out\\a\\n.csv");
#else
    EXPECT_EQ(offline::printablePath("out\\a\n.csv"), "out\\\\a\\n.csv");
#endif
}

// A CSV header cell: escaped first, then quoted only for a comma or a quote.
TEST(PrintableText, CsvCellsAreEscapedThenQuoted) {
    const struct {
        std::string text, cell;
    } cases[] = {
        {"Out", "Out"},
        {"In\r\x1b[1A", "In\\r\\x1B[1A"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"Out, \"x\"\n", "\"Out, \"\"x\"\"\\n\""},
    };
    for (const auto& c : cases) EXPECT_EQ(app::csvField(c.text), c.cell) << c.cell;
}

TEST(PrintableText, TheValidatorsReportShowsModuleTextsEscaped) {
    validator::Report report;
    report.library = "lib";
    report.results.push_back({"description", "texts", validator::Outcome::Found, validator::Severity::Failure,
                              "pin 0 \"In\x1b[2J\"\nsecond line", 0.0, "pin-texts"});
    report.results.push_back({"description", "skipped", validator::Outcome::Skipped, validator::Severity::Note,
                              "because \x1b[1A", 0.0, "module-texts"});
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    validator::writeHuman(report, out);
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find("pin 0 \"In\\x1B[2J\"\n          second line"), std::string::npos) << text;
    EXPECT_NE(text.find("(because \\x1B[1A)"), std::string::npos) << text;
}

} // namespace
