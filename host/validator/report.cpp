// The human report, JSON and JUnit XML.
#include "validator.h"

#include "host/child_run.h"
#include "host/printable_text.h"
#include "host/temporary_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace validator {

namespace {

// Passed and skipped come straight from the outcome; a finding is split further by failed() and
// warned(), and what is neither is a note.
const char* outcomeWord(const CheckResult& result) {
    switch (result.outcome) {
    case Outcome::Passed: return "passed";
    case Outcome::Skipped: return "skipped";
    default: return result.failed() ? "failed" : result.warned() ? "warning" : "note";
    }
}

/// Whether the run counts this result against the module.
bool counted(const Report& report, const CheckResult& result) {
    // A note does not count even with --strict. The human, JSON and JUnit writers all ask here, so
    // they agree on which results get a reproduce line.
    return result.failed() || (report.options.strict && result.warned());
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04x", c);
                out += code;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Adds no quotes, unlike jsonText, and serves both element text and attributes. Attributes must be
// written in double quotes, because a single quote is not escaped. XML 1.0 forbids most control
// characters even as character references, so they turn into '?'; line breaks and tabs stay.
std::string xmlText(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += (c < 0x20 && c != '\n' && c != '\t') ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

/// A finding's text for the terminal: the module's texts in it escaped, its
/// own line breaks kept.
std::string shown(const std::string& text) { return offline::printableLines(text); }

/// A JUnit test case's name: the check's id, with the case's text for a
/// check of several cases; what is the group's goes by its text.
std::string caseName(const CheckResult& result) {
    // Cases of one check share an id, so the text is added to tell them apart: id "rate" with the
    // text "48000 Hz" gives "rate (48000 Hz)". An id that findCheck does not know is used alone.
    if (result.id.empty()) return result.check;
    const CheckRow* row = findCheck(result.group, result.id);
    return row && row->cases ? result.id + " (" + result.check + ")" : result.id;
}

// Tries 6 to 16 digits and takes the first text that reads back as the same double; 17 digits are
// enough for every finite one. %g drops trailing zeros, so 0.5 gives "0.5" and not "0.500000",
// while a third needs 16 digits. A value written into a reproduce line thus reads back exactly.
std::string shortestNumber(double value) {
    char text[40];
    for (int digits = 6; digits < 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) return text;
    }
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Builds the PIN=LOW:HIGH form that reproduceLine passes to --input-range: a pin "In" from -0.5 to
// 0.5 gives "In=-0.5:0.5".
std::string rangeText(const InputRange& range) {
    return range.pin + "=" + shortestNumber(range.low) + ":" + shortestNumber(range.high);
}

std::string boundInEffect(const Options& options) {
    // The block sizes 1024 and 1 stand for the two cases, long blocks and those shorter than 64. A
    // bound set in seconds holds for both, so the short one is named just when no such bound was
    // given.
    const std::int32_t bound = activityBound(options, 1024), shortBound = activityBound(options, 1);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", bound / kActivityRate);
    std::string text = "activity bound: " + std::to_string(bound) + " samples (" + seconds + " s at 44.1 kHz)";
    text += options.activityBoundSeconds > 0.0
                ? " at every block size (--activity-bound)"
                : ", " + std::to_string(shortBound) + " at blocks shorter than 64 (level " +
                      std::to_string(options.level) + ")";
    return text + (options.noSleep ? "; --no-sleep: the module never asks to sleep" : "");
}

std::string verdictLine(const Report& report) {
    char text[200];
    // The suffix explains a line that says FAILED next to "0 failed": under --strict the warnings
    // did it.
    std::snprintf(text, sizeof text, "%s: %d passed, %d failed, %d warnings, %d notes, %d skipped%s",
                  report.failing() ? "FAILED" : "PASSED", report.passed(), report.failed(),
                  report.warnings(), report.notes(), report.skipped(),
                  report.options.strict && report.warnings() > 0 ? " (--strict: warnings fail)" : "");
    return text;
}

} // namespace

// Tells how grave a finding of the check is, not what happened: in the JSON a passed check can
// carry the severity "failure" beside the outcome "passed".
const char* severityWord(Severity severity) {
    switch (severity) {
    case Severity::Failure: return "failure";
    case Severity::Warning: return "warning";
    default: return "note";
    }
}

std::string shellWord(const std::string& word) {
    // An empty word is not plain: left bare it would vanish from the command line and shift the
    // arguments after it. Spaces, quotes, backslashes and shell characters such as $ and * are
    // outside the list and lead to quoting.
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_-+./:=,@") == std::string::npos;
    if (plain) return word;
#if defined(_WIN32)
    // cmd.exe: double quotes keep its special characters; a quote inside is
    // escaped for the program's own reading of its command line. No control
    // character can be typed there: those are shown escaped.
    return offline::windowsQuoted(offline::printablePath(word));
#else
    // Bytes from 0x7F up count as unprintable, so a name with UTF-8 letters takes the $'...' form
    // as well. The casts keep such bytes from comparing as negative numbers.
    const auto unprintable = [](char c) { return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F; };
    if (std::any_of(word.begin(), word.end(), unprintable)) {
        // bash's $'...' reads the escapes printableText writes.
        std::string out = "$'";
        // The closing quote is the one character handled here; inside $'...' it may be written as
        // \', which the plain quotes below do not allow.
        for (char c : offline::printableText(word)) out += c == '\'' ? std::string("\\'") : std::string(1, c);
        return out + "'";
    }
    std::string out = "'";
    // Nothing can be escaped between single quotes, so a quote inside ends the string, adds \' and
    // opens a new one: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
#endif
}

// Rebuilds a command that repeats this one check under the run's settings. Level and seed are
// written every time; the other options appear when they are switched on or differ from their
// defaults. An option that influences results has to be added here too, or the printed command
// would run something else.
std::string reproduceLine(const Report& report, const CheckResult& result) {
    const Options& options = report.options;
    std::string line = "module-host validate " + shellWord(report.library) + " --level " + std::to_string(options.level) +
                       " --seed " + std::to_string(options.seed);
    if (options.strict) line += " --strict";
    if (options.timeoutSeconds != kDefaultTimeoutSeconds) line += " --timeout " + std::to_string(options.timeoutSeconds);
    if (options.memoryMiB != offline::defaultMemoryLimitMiB())
        line += " --memory-limit " + std::to_string(options.memoryMiB);
    for (const InputRange& range : options.inputRanges) line += " --input-range " + shellWord(rangeText(range));
    if (options.activityBoundSeconds > 0.0) line += " --activity-bound " + shortestNumber(options.activityBoundSeconds);
    if (options.noSleep) line += " --no-sleep";
    // A result without an id cannot be picked out alone, so the command then runs its whole group.
    return line + " --only " + shellWord(result.id.empty() ? result.group : result.group + "." + result.id);
}

void writeHuman(const Report& report, std::FILE* out) {
    std::fprintf(out, "module-host validate %s (level %d, seed %llu)\n", offline::printablePath(report.library).c_str(),
                 report.options.level, static_cast<unsigned long long>(report.options.seed));
    std::fprintf(out, "%s\n", boundInEffect(report.options).c_str());
    // Ranges are kept in units of ten volts, hence the factor: a low of -0.5 is printed as -5 V.
    // The text before the comma keeps the stored numbers, as the option takes them.
    for (const InputRange& range : report.options.inputRanges)
        std::fprintf(out, "input range: %s, %s V to %s V; the extreme inputs of health and badinput stay wide\n",
                     offline::printableText(rangeText(range)).c_str(), shortestNumber(range.low * 10.0).c_str(),
                     shortestNumber(range.high * 10.0).c_str());
    // A heading is printed whenever the group differs from that of the result before, so the
    // results have to lie together by group; otherwise a heading would appear again.
    std::string group;
    for (const auto& result : report.results) {
        if (result.group != group) {
            group = result.group;
            std::fprintf(out, "\n[%s] %s\n", group.c_str(), groupSummary(group));
        }
        // The marks are four letters each, which keeps the check texts in one column; capitals
        // pick out failures and warnings.
        const char* mark = result.outcome == Outcome::Passed    ? "pass"
                           : result.outcome == Outcome::Skipped ? "skip"
                           : result.failed()                    ? "FAIL"
                           : result.warned()                    ? "WARN"
                                                                : "note";
        std::fprintf(out, "  %s  %s", mark, result.check.c_str());
        if (result.outcome == Outcome::Skipped) std::fprintf(out, " (%s)", shown(result.detail).c_str());
        // A passed check may have nothing to add, so the brackets are left out when its detail is
        // empty; a skipped one prints them regardless.
        if (result.outcome == Outcome::Passed && !result.detail.empty())
            std::fprintf(out, " (%s)", shown(result.detail).c_str());
        std::fprintf(out, "\n");
        if (result.outcome == Outcome::Found) {
            std::string indented = shown(result.detail);
            // Indents the lines after the first. Each search starts just past the break found
            // before, and the inserted spaces hold no break, so the loop moves on to the end. For
            // "a\nb" the break is at 1 and the spaces go in at 2; after a final break they are
            // appended.
            for (std::size_t at = indented.find('\n'); at != std::string::npos; at = indented.find('\n', at + 1))
                indented.insert(at + 1, "          ");
            std::fprintf(out, "        saw: %s\n", indented.c_str());
            // A warning without --strict, or a note, shows what was seen but gets no command.
            if (counted(report, result))
                std::fprintf(out, "        reproduce: %s\n", reproduceLine(report, result).c_str());
        }
    }
    std::fprintf(out, "\n%s\n", verdictLine(report).c_str());
}

namespace {

// Seeds 1 to 100 read "1-100", and with a step of 5 "1-100/5".
std::string seedsText(const SeedRange& range) {
    std::string text = std::to_string(range.first) + "-" + std::to_string(range.last);
    return range.step == 1 ? text : text + "/" + std::to_string(range.step);
}

} // namespace

// Sums up many runs, one per seed. Passing seeds print no line of their own and show up in the
// last line's count; a seed that fails lists its findings, and one that ended without a verdict
// gives its error instead.
void writeSweepHuman(const std::string& library, const Options& options, const SeedRange& range, int jobs,
                     const std::vector<SeedVerdict>& verdicts, double wallSeconds, std::FILE* out) {
    std::fprintf(out, "module-host validate %s --seeds %s (level %d, %zu seeds, %d at once)\n",
                 offline::printablePath(library).c_str(),
                 seedsText(range).c_str(), options.level, verdicts.size(), jobs);
    std::fprintf(out, "%s\n", boundInEffect(options).c_str());
    for (const InputRange& range : options.inputRanges)
        std::fprintf(out, "input range: %s, %s V to %s V; the extreme inputs of health and badinput stay wide\n",
                     offline::printableText(rangeText(range)).c_str(), shortestNumber(range.low * 10.0).c_str(),
                     shortestNumber(range.high * 10.0).c_str());
    int failed = 0, unfinished = 0;
    double seconds = 0;
    for (const SeedVerdict& verdict : verdicts) {
        // Added before the branches below, so that seeds without a verdict weigh in the mean as
        // well; it is divided by the number of all verdicts.
        seconds += verdict.seconds;
        if (!verdict.error.empty()) {
            ++unfinished;
            std::fprintf(out, "NO VERDICT: seed %llu: %s\n", static_cast<unsigned long long>(verdict.seed),
                         shown(verdict.error).c_str());
            continue;
        }
        // Findings of a seed that does not fail are passed over here; writeSweepJson lists them.
        if (!verdict.failing) continue;
        ++failed;
        for (const auto& finding : verdict.findings) {
            std::string detail = shown(finding.detail);
            for (std::size_t at = detail.find('\n'); at != std::string::npos; at = detail.find('\n', at + 1))
                detail.insert(at + 1, "          ");
            std::fprintf(out, "FAILED: seed %llu: %s\n        saw: %s\n        reproduce: %s\n",
                         static_cast<unsigned long long>(verdict.seed), finding.check.c_str(), detail.c_str(),
                         finding.reproduce.c_str());
        }
    }
    const std::size_t runs = verdicts.size();
    // The mean is of the seeds' own times, not of the wall time: ten seeds of 2 s, five at once,
    // give 2.00 s a seed but about 4 s wall. The test keeps an empty sweep from dividing by zero.
    const double mean = runs ? seconds / static_cast<double>(runs) : 0.0;
    if (failed + unfinished == 0)
        std::fprintf(out, "PASSED: %zu of %zu seeds passed; %.1f s wall, %.2f s a seed\n", runs, runs, wallSeconds,
                     mean);
    else
        std::fprintf(out, "FAILED: %d of %zu seeds failed, %d without a verdict; %.1f s wall, %.2f s a seed\n", failed,
                     runs, unfinished, wallSeconds, mean);
}

// Returns false when the file cannot be opened or when closing it fails. Detail texts go in
// through jsonText without the terminal's escaping, so a reader of the JSON gets the findings' own
// text back.
bool writeSweepJson(const std::string& library, const Options& options, const SeedRange& range, int jobs,
                    const std::vector<SeedVerdict>& verdicts, const std::string& path) {
    std::FILE* out = offline::openForWriting(path, true);
    if (!out) return false;
    int passed = 0;
    for (const SeedVerdict& verdict : verdicts) passed += verdict.passes();
    std::fprintf(out,
                 "{\n  \"library\": %s,\n  \"level\": %d,\n  \"seeds\": {\"first\": %llu, \"last\": %llu, "
                 "\"step\": %llu},\n  \"jobs\": %d,\n  \"strict\": %s,\n  \"result\": \"%s\",\n  \"passed\": %d,\n"
                 "  \"runs\": [",
                 jsonText(library).c_str(), options.level, static_cast<unsigned long long>(range.first),
                 static_cast<unsigned long long>(range.last), static_cast<unsigned long long>(range.step), jobs,
                 options.strict ? "true" : "false",
                 passed == static_cast<int>(verdicts.size()) ? "PASSED" : "FAILED", passed);
    // The comma is written before an element, from the second one on, because JSON allows none
    // after the last. The other lists in these JSON writers work the same way.
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        const SeedVerdict& v = verdicts[i];
        // The error is tested first: a seed without a verdict may have failing unset and would
        // otherwise be written as PASSED.
        const char* result = !v.error.empty() ? "NO VERDICT" : v.failing ? "FAILED" : "PASSED";
        // The strings jsonText returns are temporaries that live until the fprintf call is over.
        // Their c_str() may be passed as an argument but must not be kept in a variable for a
        // later call.
        std::fprintf(out,
                     "%s\n    {\"seed\": %llu, \"result\": \"%s\", \"passed\": %d, \"failed\": %d, \"warnings\": %d, "
                     "\"notes\": %d, \"skipped\": %d, \"seconds\": %.3f, \"error\": %s, \"findings\": [",
                     i ? "," : "", static_cast<unsigned long long>(v.seed), result, v.passed, v.failed, v.warnings,
                     v.notes, v.skipped, v.seconds, v.error.empty() ? "null" : jsonText(v.error).c_str());
        for (std::size_t k = 0; k < v.findings.size(); ++k)
            std::fprintf(out, "%s{\"check\": %s, \"detail\": %s, \"reproduce\": %s}", k ? ", " : "",
                         jsonText(v.findings[k].check).c_str(), jsonText(v.findings[k].detail).c_str(),
                         jsonText(v.findings[k].reproduce).c_str());
        std::fprintf(out, "]}");
    }
    std::fprintf(out, "\n  ]\n}\n");
    // fclose writes out what is still buffered, so a full disk may show up no earlier than here;
    // its result is part of the answer.
    return std::fclose(out) == 0;
}

bool writeJson(const Report& report, const std::string& path) {
    std::FILE* out = offline::openForWriting(path, true);
    if (!out) return false;
    std::fprintf(out, "{\n  \"library\": %s,\n  \"level\": %d,\n  \"seed\": %llu,\n", jsonText(report.library).c_str(),
                 report.options.level, static_cast<unsigned long long>(report.options.seed));
    // The two sample counts are the bounds in effect, whatever set them; "seconds" is null unless
    // the bound was given in seconds, which lets a reader tell the two cases apart.
    std::fprintf(out, "  \"activityBound\": {\"samples\": %d, \"shortBlocks\": %d, \"seconds\": %s},\n",
                 activityBound(report.options, 1024), activityBound(report.options, 1),
                 report.options.activityBoundSeconds > 0.0 ? shortestNumber(report.options.activityBoundSeconds).c_str()
                                                           : "null");
    std::fprintf(out, "  \"noSleep\": %s,\n  \"inputRanges\": [", report.options.noSleep ? "true" : "false");
    for (std::size_t i = 0; i < report.options.inputRanges.size(); ++i) {
        const InputRange& range = report.options.inputRanges[i];
        std::fprintf(out, "%s{\"pin\": %s, \"low\": %s, \"high\": %s}", i ? ", " : "", jsonText(range.pin).c_str(),
                     shortestNumber(range.low).c_str(), shortestNumber(range.high).c_str());
    }
    std::fprintf(out, "],\n");
    std::fprintf(out,
                 "  \"strict\": %s,\n  \"result\": \"%s\",\n  \"passed\": %d,\n  \"failed\": %d,\n  \"warnings\": %d,\n"
                 "  \"notes\": %d,\n  \"skipped\": %d,\n  \"checks\": [",
                 report.options.strict ? "true" : "false", report.failing() ? "FAILED" : "PASSED", report.passed(),
                 report.failed(), report.warnings(), report.notes(), report.skipped());
    for (std::size_t i = 0; i < report.results.size(); ++i) {
        const auto& r = report.results[i];
        // An empty id is written as null, not as "", to mark a result that belongs to its group as
        // a whole.
        std::fprintf(out,
                     "%s\n    {\"group\": %s, \"id\": %s, \"check\": %s, \"severity\": \"%s\", \"outcome\": \"%s\", \"seconds\": %.3f, "
                     "\"detail\": %s",
                     i ? "," : "", jsonText(r.group).c_str(), r.id.empty() ? "null" : jsonText(r.id).c_str(), jsonText(r.check).c_str(), severityWord(r.severity),
                     outcomeWord(r), r.seconds, jsonText(r.detail).c_str());
        // The key is absent, not null, for results that do not count against the module.
        if (counted(report, r))
            std::fprintf(out, ", \"reproduce\": %s", jsonText(reproduceLine(report, r)).c_str());
        std::fprintf(out, "}");
    }
    std::fprintf(out, "\n  ]\n}\n");
    return std::fclose(out) == 0;
}

bool writeJunit(const Report& report, const std::string& path) {
    std::FILE* out = offline::openForWriting(path, true);
    if (!out) return false;
    std::fprintf(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    int counts = 0;
    // The totals stand in the opening tag, so they are counted before any test case is written;
    // the same holds for each group's counts below.
    for (const auto& r : report.results) counts += counted(report, r);
    std::fprintf(out, "<testsuites name=\"module-host validate\" tests=\"%zu\" failures=\"%d\" skipped=\"%d\">\n",
                 report.results.size(), counts, report.skipped());
    // Suites follow the order of groupNames(), not that of the results. A result's group must be
    // among those names, or it would be in the totals above but in no suite.
    for (const auto& group : groupNames()) {
        int tests = 0, failures = 0, skipped = 0;
        double seconds = 0;
        for (const auto& r : report.results) {
            if (r.group != group) continue;
            ++tests;
            failures += counted(report, r);
            skipped += r.outcome == Outcome::Skipped;
            seconds += r.seconds;
        }
        // A group without results, as when --only left it out, gets no suite.
        if (tests == 0) continue;
        std::fprintf(out, "  <testsuite name=\"%s\" tests=\"%d\" failures=\"%d\" skipped=\"%d\" time=\"%.3f\">\n",
                     group.c_str(), tests, failures, skipped, seconds);
        for (const auto& r : report.results) {
            if (r.group != group) continue;
            std::fprintf(out, "    <testcase classname=\"validate.%s\" name=\"%s\" time=\"%.3f\"", group.c_str(),
                         xmlText(caseName(r)).c_str(), r.seconds);
            // A warning or note that does not fail the run still shows, as
            // the test case's output, with its severity.
            if (r.outcome == Outcome::Passed) {
                std::fprintf(out, "/>\n");
            } else if (r.outcome == Outcome::Found && !counted(report, r)) {
                // JUnit knows no warnings, so the finding becomes ordinary output of a test case
                // that passes, and the suite's failure count leaves it out too.
                std::fprintf(out, ">\n      <properties><property name=\"severity\" value=\"%s\"/></properties>\n"
                                  "      <system-out>%s: %s</system-out>\n    </testcase>\n",
                             severityWord(r.severity), severityWord(r.severity), xmlText(r.detail).c_str());
            } else if (r.outcome == Outcome::Skipped) {
                std::fprintf(out, ">\n      <skipped message=\"%s\"/>\n    </testcase>\n", xmlText(r.detail).c_str());
            } else {
                // What remains are the findings that count, including warnings under --strict,
                // which then appear as failures of type "warning". The message attribute takes the
                // first line of the detail, "too loud" from "too loud\nat block 3"; without a line
                // break find gives npos and substr the whole text. The element's body holds the
                // full detail and the command.
                std::fprintf(out,
                             ">\n      <properties><property name=\"severity\" value=\"%s\"/></properties>\n"
                             "      <failure type=\"%s\" message=\"%s\">%s\nreproduce: %s</failure>\n    </testcase>\n",
                             severityWord(r.severity), severityWord(r.severity),
                             xmlText(r.detail.substr(0, r.detail.find('\n'))).c_str(), xmlText(r.detail).c_str(),
                             xmlText(reproduceLine(report, r)).c_str());
            }
        }
        std::fprintf(out, "  </testsuite>\n");
    }
    std::fprintf(out, "</testsuites>\n");
    return std::fclose(out) == 0;
}

namespace {

// Joins the level changes into one phrase, such as "a warning from level 3, a failure from level
// 7"; without changes the text is empty, and writeList leaves out the brackets.
std::string severityChanges(const CheckInfo& check) {
    std::string text;
    for (const auto& [level, severity] : check.changes)
        text += std::string(text.empty() ? "" : ", ") + "a " + severityWord(severity) + " from level " + std::to_string(level);
    return text;
}

} // namespace

// Lists the checks without any results. The seed is a parameter because the texts of checks with
// random sample rates depend on it, so the heading names the one used.
void writeList(const std::vector<GroupChecks>& list, std::uint64_t seed, std::FILE* out) {
    std::size_t count = 0;
    for (const auto& entry : list) count += entry.checks.size();
    std::fprintf(out,
                 "module-host validate: %zu groups, %zu checks, levels %d to %d (default %d)\n"
                 "A failure fails the run, a warning fails it with --strict, a note never does.\n"
                 "Each check: its severity, the --level it runs from, its id (--only GROUP.ID) and its text.\n"
                 "Random sample rates are those of --seed %llu.\n",
                 list.size(), count, kMinLevel, kMaxLevel, kDefaultLevel, static_cast<unsigned long long>(seed));
    for (const auto& entry : list) {
        std::fprintf(out, "\n[%s] %s (from level %d%s)\n", entry.group.name, entry.group.summary, entry.group.fromLevel,
                     entry.group.resumes ? "; a check that crashes ends only itself" : "");
        // The widest id is measured anew for each group, so the texts line up within a group but
        // not across them. With ids of 3 and 8 letters the width is 8 and the shorter one gets 5
        // spaces. The cast is there because the * in %-*s reads an int.
        int width = 0;
        for (const auto& check : entry.checks) width = std::max(width, static_cast<int>(check.id.size()));
        for (const auto& check : entry.checks)
            std::fprintf(out, "  %-7s  %2d  %-*s  %s%s\n", severityWord(check.severity), check.fromLevel, width,
                         check.id.c_str(), check.name.c_str(),
                         check.changes.empty() ? "" : (" (" + severityChanges(check) + ")").c_str());
    }
    std::fprintf(out, "\nconventions:\n");
    for (const auto& convention : conventions()) std::fprintf(out, "  %s\n", convention.c_str());
}

// Holds the same list as writeList for programs to read, with the source file of each check added.
// As in the other file writers, false means the file could not be opened or closed.
bool writeListJson(const std::vector<GroupChecks>& list, std::uint64_t seed, const std::string& path) {
    std::FILE* out = offline::openForWriting(path, true);
    if (!out) return false;
    std::fprintf(out, "{\n  \"seed\": %llu,\n  \"levels\": {\"min\": %d, \"max\": %d, \"default\": %d},\n  \"groups\": [",
                 static_cast<unsigned long long>(seed), kMinLevel, kMaxLevel, kDefaultLevel);
    for (std::size_t g = 0; g < list.size(); ++g) {
        const auto& entry = list[g];
        std::fprintf(out, "%s\n    {\"group\": %s, \"summary\": %s, \"fromLevel\": %d, \"resumesAfterCrash\": %s, \"checks\": [",
                     g ? "," : "", jsonText(entry.group.name).c_str(), jsonText(entry.group.summary).c_str(),
                     entry.group.fromLevel, entry.group.resumes ? "true" : "false");
        for (std::size_t c = 0; c < entry.checks.size(); ++c) {
            const auto& check = entry.checks[c];
            // The entry itself does not carry the file name, so it is looked up by group and id; a
            // check that has no row is written with an empty "file".
            const CheckRow* row = findCheck(entry.group.name, check.id);
            std::fprintf(out,
                         "%s\n      {\"id\": %s, \"check\": %s, \"severity\": \"%s\", \"fromLevel\": %d, \"file\": %s, "
                         "\"changes\": [",
                         c ? "," : "", jsonText(check.id).c_str(), jsonText(check.name).c_str(),
                         severityWord(check.severity), check.fromLevel, jsonText(row ? row->file : "").c_str());
            // Pairs of the level a change starts from and the severity it brings; a check whose
            // severity stays the same gets an empty list.
            for (std::size_t k = 0; k < check.changes.size(); ++k)
                std::fprintf(out, "%s{\"level\": %d, \"severity\": \"%s\"}", k ? ", " : "", check.changes[k].first,
                             severityWord(check.changes[k].second));
            std::fprintf(out, "]}");
        }
        std::fprintf(out, "\n    ]}");
    }
    std::fprintf(out, "\n  ],\n  \"conventions\": [");
    for (std::size_t k = 0; k < conventions().size(); ++k)
        std::fprintf(out, "%s\n    %s", k ? "," : "", jsonText(conventions()[k]).c_str());
    std::fprintf(out, "\n  ]\n}\n");
    return std::fclose(out) == 0;
}

} // namespace validator
