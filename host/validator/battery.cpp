// Runs each group in a child process (host/child_run).
#include "validator.h"

#include "host/child_run.h"
#include "host/module_library.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace validator {

namespace {

template <typename Test>
int countOf(const std::vector<CheckResult>& results, Test test) {
    return static_cast<int>(std::count_if(results.begin(), results.end(), test));
}

} // namespace

int Report::passed() const { return countOf(results, [](const CheckResult& r) { return r.outcome == Outcome::Passed; }); }
int Report::failed() const { return countOf(results, [](const CheckResult& r) { return r.failed(); }); }
int Report::warnings() const { return countOf(results, [](const CheckResult& r) { return r.warned(); }); }
int Report::notes() const { return countOf(results, [](const CheckResult& r) { return r.noted(); }); }
int Report::skipped() const { return countOf(results, [](const CheckResult& r) { return r.outcome == Outcome::Skipped; }); }
bool Report::failing() const { return failed() > 0 || (options.strict && warnings() > 0); }

namespace {

// One line per record: "L" once the library is loaded ("X\treason" when it
// cannot be), "B\tseverity\tcheck" before a check,
// "R\toutcome\tseverity\tseconds\tcheck\tdetail" after (outcome P passed,
// S skipped or X a finding; severity F, W or N), "E" when the group is done.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return out;
}

char severityCode(Severity severity) {
    return severity == Severity::Failure ? 'F' : severity == Severity::Warning ? 'W' : 'N';
}
Severity severityOf(const std::string& code) {
    return code == "W" ? Severity::Warning : code == "N" ? Severity::Note : Severity::Failure;
}

std::string encodeBegin(const std::string& check, Severity severity) {
    return std::string("B\t") + severityCode(severity) + "\t" + escape(check) + "\n";
}

const char* const kLoadedLine = "L\n";
const char* const kEndLine = "E\n";
std::string encodeLoadError(const std::string& error) { return "X\t" + escape(error) + "\n"; }

std::string encodeResult(const CheckResult& result) {
    const char code = result.outcome == Outcome::Passed ? 'P' : result.outcome == Outcome::Skipped ? 'S' : 'X';
    return std::string("R\t") + code + "\t" + severityCode(result.severity) + "\t" + std::to_string(result.seconds) +
           "\t" + escape(result.check) + "\t" + escape(result.detail) + "\n";
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return parts;
        start = tab + 1;
    }
}

/// What a group's process said about the library and its own end.
struct GroupEnd {
    bool loaded = false, ended = false;
    std::string loadError;
};

/// Turns a child's lines and its end into results. A group counts as run
/// only when its end line came: a process that exits, crashes, hangs or
/// loses its report before that fails the group, named as such. ending is
/// empty for a process that exited with 0, which exitedZero then words.
GroupEnd collect(const std::string& group, const std::string& stream, const std::string& ending,
                 const std::string& exitedZero, std::vector<CheckResult>& results) {
    GroupEnd end;
    std::string running;
    Severity runningSeverity = Severity::Failure;
    std::size_t start = 0;
    while (start < stream.size()) {
        const std::size_t stop = stream.find('\n', start);
        if (stop == std::string::npos) break; // a line cut short by a crash
        const auto parts = fields(stream.substr(start, stop - start));
        start = stop + 1;
        if (parts.size() == 1 && parts[0] == "L") {
            end.loaded = true;
        } else if (parts.size() == 2 && parts[0] == "X") {
            end.loadError = unescape(parts[1]);
        } else if (parts.size() == 1 && parts[0] == "E") {
            end.ended = true;
        } else if (parts.size() == 3 && parts[0] == "B") {
            runningSeverity = severityOf(parts[1]);
            running = unescape(parts[2]);
        } else if (parts.size() == 6 && parts[0] == "R") {
            CheckResult result;
            result.group = group;
            result.outcome = parts[1] == "P" ? Outcome::Passed : parts[1] == "S" ? Outcome::Skipped : Outcome::Found;
            result.severity = severityOf(parts[2]);
            result.seconds = std::atof(parts[3].c_str());
            result.check = unescape(parts[4]);
            result.detail = unescape(parts[5]);
            results.push_back(result);
            running.clear();
        }
    }
    if (!end.loadError.empty() || (end.ended && ending.empty())) return end;
    // The group did not run to its end: a failure, except that a crash or
    // hang during a check is that check's finding, at its severity.
    CheckResult result;
    result.group = group;
    result.outcome = Outcome::Found;
    result.severity = end.loaded && !running.empty() && !ending.empty() ? runningSeverity : Severity::Failure;
    if (!end.loaded) {
        result.check = "(loading the library)";
        result.detail = (ending.empty() ? exitedZero : ending) +
                        " while loading the library; the group did not run";
    } else {
        result.check = running.empty() ? "(group)" : running;
        const std::string why =
            !ending.empty() ? ending : exitedZero + " without its result; its report was cut short";
        result.detail = why + (running.empty() && !end.ended ? "; the group's remaining checks did not report"
                               : running.empty()             ? ""
                                                             : "; the group's later checks did not run");
    }
    results.push_back(result);
    return end;
}

/// The group in this process, its lines through write.
template <class Write>
void runGroupReporting(const std::string& group, const std::string& libraryPath, const Options& options,
                       Write&& write) {
    std::string error;
    const auto library = offline::ModuleLibrary::load(libraryPath, error);
    if (!library) {
        write(encodeLoadError(error));
        return;
    }
    write(kLoadedLine);
    struct LineSink : Sink {
        Write& write;
        explicit LineSink(Write& write) : write(write) {}
        void begin(const std::string& check, Severity severity) override { write(encodeBegin(check, severity)); }
        void result(const CheckResult& result) override { write(encodeResult(result)); }
    } sink(write);
    runGroup(group, library->mainEntry(), options, sink);
    write(kEndLine);
}

/// The exit code of a group's process whose report could not be written.
constexpr int kReportBroken = 3;

/// The group in a child process; its lines come back through the child's report.
GroupEnd runIsolated(const std::string& group, const std::string& libraryPath, const Options& options,
                     std::vector<std::string> childArgs, std::vector<CheckResult>& results) {
    childArgs.insert(childArgs.end(), {"--run-group", group});
    const offline::ChildEnd end = offline::runChild(childArgs, options.timeoutSeconds, [&] {
        return runGroupChild(group, libraryPath, options);
    });
    const std::string how = "the module " + offline::describeEnd(end);
    std::string ending;
    if (end.how == offline::ChildEnd::How::NotStarted)
        ending = "could not start the group's process (" + end.error + ")";
    else if (end.exitedWith(kReportBroken))
        ending = "the group's process could not write its report";
    else if (!end.exitedWith(0))
        ending = how;
    return collect(group, end.report, ending, how, results);
}

bool selected(const std::string& group, const Options& options) {
    auto in = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), group) != list.end(); };
    if (!options.only.empty() && !in(options.only)) return false;
    return !in(options.skip);
}

} // namespace

std::vector<std::string> plannedGroups(const Options& options) {
    std::vector<std::string> groups;
    for (const auto& group : groupNames())
        if (selected(group, options)) groups.push_back(group);
    return groups;
}

Report runBattery(const std::string& libraryPath, const Options& options, const std::vector<std::string>& childArgs) {
    Report report;
    report.library = libraryPath;
    report.options = options;
    std::string unloaded; // the group whose process ended while loading the library
    for (const auto& group : plannedGroups(options)) {
        if (!unloaded.empty()) {
            CheckResult skipped;
            skipped.group = group;
            skipped.check = "(group)";
            skipped.outcome = Outcome::Skipped;
            skipped.detail = "not run: loading the library failed in group " + unloaded;
            report.results.push_back(skipped);
            continue;
        }
        const GroupEnd end = runIsolated(group, libraryPath, options, childArgs, report.results);
        if (!end.loadError.empty()) {
            report.loadError = end.loadError;
            return report;
        }
        if (!end.loaded) unloaded = group;
    }
    return report;
}

int runGroupChild(const std::string& group, const std::string& libraryPath, const Options& options) {
    bool broken = false;
    runGroupReporting(group, libraryPath, options,
                      [&](const std::string& text) { broken = broken || !offline::childReport(text); });
    return broken ? kReportBroken : 0;
}

} // namespace validator
