// The human report, JSON and JUnit XML.
#include "validator.h"

#include <cstdio>
#include <string>

namespace validator {

namespace {

const char* outcomeWord(Outcome outcome) {
    switch (outcome) {
    case Outcome::Passed: return "passed";
    case Outcome::Failed: return "failed";
    default: return "skipped";
    }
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

std::string verdictLine(const Report& report) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: %d passed, %d failed, %d skipped",
                  report.failed() == 0 ? "PASSED" : "FAILED", report.passed(), report.failed(),
                  report.skipped());
    return text;
}

} // namespace

std::string reproduceLine(const Report& report, const std::string& group) {
    return "module-host validate " + report.library + " --level " + std::to_string(report.options.level) +
           " --seed " + std::to_string(report.options.seed) + " --only " + group;
}

void writeHuman(const Report& report, std::FILE* out) {
    std::fprintf(out, "module-host validate %s (level %d, seed %llu)\n", report.library.c_str(),
                 report.options.level, static_cast<unsigned long long>(report.options.seed));
    std::string group;
    for (const auto& result : report.results) {
        if (result.group != group) {
            group = result.group;
            std::fprintf(out, "\n[%s] %s\n", group.c_str(), groupSummary(group));
        }
        const char* mark = result.outcome == Outcome::Passed ? "pass" : result.outcome == Outcome::Failed ? "FAIL" : "skip";
        std::fprintf(out, "  %s  %s", mark, result.check.c_str());
        if (result.outcome == Outcome::Skipped) std::fprintf(out, " (%s)", result.detail.c_str());
        if (result.outcome == Outcome::Passed && !result.detail.empty()) std::fprintf(out, " (%s)", result.detail.c_str());
        std::fprintf(out, "\n");
        if (result.outcome == Outcome::Failed) {
            std::string indented = result.detail;
            for (std::size_t at = indented.find('\n'); at != std::string::npos; at = indented.find('\n', at + 1))
                indented.insert(at + 1, "          ");
            std::fprintf(out, "        saw: %s\n", indented.c_str());
            std::fprintf(out, "        reproduce: %s\n", reproduceLine(report, result.group).c_str());
        }
    }
    std::fprintf(out, "\n%s\n", verdictLine(report).c_str());
}

bool writeJson(const Report& report, const std::string& path) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) return false;
    std::fprintf(out, "{\n  \"library\": %s,\n  \"level\": %d,\n  \"seed\": %llu,\n", jsonText(report.library).c_str(),
                 report.options.level, static_cast<unsigned long long>(report.options.seed));
    std::fprintf(out, "  \"result\": \"%s\",\n  \"passed\": %d,\n  \"failed\": %d,\n  \"skipped\": %d,\n  \"checks\": [",
                 report.failed() == 0 ? "PASSED" : "FAILED", report.passed(), report.failed(), report.skipped());
    for (std::size_t i = 0; i < report.results.size(); ++i) {
        const auto& r = report.results[i];
        std::fprintf(out, "%s\n    {\"group\": %s, \"check\": %s, \"outcome\": \"%s\", \"seconds\": %.3f, \"detail\": %s",
                     i ? "," : "", jsonText(r.group).c_str(), jsonText(r.check).c_str(), outcomeWord(r.outcome),
                     r.seconds, jsonText(r.detail).c_str());
        if (r.outcome == Outcome::Failed)
            std::fprintf(out, ", \"reproduce\": %s", jsonText(reproduceLine(report, r.group)).c_str());
        std::fprintf(out, "}");
    }
    std::fprintf(out, "\n  ]\n}\n");
    return std::fclose(out) == 0;
}

bool writeJunit(const Report& report, const std::string& path) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) return false;
    std::fprintf(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    std::fprintf(out, "<testsuites name=\"module-host validate\" tests=\"%zu\" failures=\"%d\" skipped=\"%d\">\n",
                 report.results.size(), report.failed(), report.skipped());
    for (const auto& group : groupNames()) {
        int tests = 0, failures = 0, skipped = 0;
        double seconds = 0;
        for (const auto& r : report.results) {
            if (r.group != group) continue;
            ++tests;
            failures += r.outcome == Outcome::Failed;
            skipped += r.outcome == Outcome::Skipped;
            seconds += r.seconds;
        }
        if (tests == 0) continue;
        std::fprintf(out, "  <testsuite name=\"%s\" tests=\"%d\" failures=\"%d\" skipped=\"%d\" time=\"%.3f\">\n",
                     group.c_str(), tests, failures, skipped, seconds);
        for (const auto& r : report.results) {
            if (r.group != group) continue;
            std::fprintf(out, "    <testcase classname=\"validate.%s\" name=\"%s\" time=\"%.3f\"", group.c_str(),
                         xmlText(r.check).c_str(), r.seconds);
            if (r.outcome == Outcome::Passed) {
                std::fprintf(out, "/>\n");
            } else if (r.outcome == Outcome::Skipped) {
                std::fprintf(out, ">\n      <skipped message=\"%s\"/>\n    </testcase>\n", xmlText(r.detail).c_str());
            } else {
                std::fprintf(out, ">\n      <failure message=\"%s\">%s\nreproduce: %s</failure>\n    </testcase>\n",
                             xmlText(r.detail.substr(0, r.detail.find('\n'))).c_str(), xmlText(r.detail).c_str(),
                             xmlText(reproduceLine(report, group)).c_str());
            }
        }
        std::fprintf(out, "  </testsuite>\n");
    }
    std::fprintf(out, "</testsuites>\n");
    return std::fclose(out) == 0;
}

} // namespace validator
