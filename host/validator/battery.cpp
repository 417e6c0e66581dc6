// Runs each group in a child process (host/child_run).
#include "validator.h"

#include "host/child_run.h"
#include "host/module_library.h"

#include <algorithm>
#include <cstdio>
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

// The group job's messages: "loaded" once the library is loaded
// ("load-error" with the reason when it cannot be), "begin" (severity,
// check) before a check, "result" (outcome, severity, seconds, check,
// detail) after, with outcome P passed, S skipped or X a finding and
// severity F, W or N, and "end" when the group is done.
constexpr const char* kLoaded = "loaded";
constexpr const char* kLoadError = "load-error";
constexpr const char* kBegin = "begin";
constexpr const char* kResult = "result";
constexpr const char* kEnd = "end";

std::string severityCode(Severity severity) {
    return severity == Severity::Failure ? "F" : severity == Severity::Warning ? "W" : "N";
}
Severity severityOf(const std::string& code) {
    return code == "W" ? Severity::Warning : code == "N" ? Severity::Note : Severity::Failure;
}

std::vector<std::string> resultFields(const CheckResult& result) {
    const char* code = result.outcome == Outcome::Passed ? "P" : result.outcome == Outcome::Skipped ? "S" : "X";
    return {code, severityCode(result.severity), std::to_string(result.seconds), result.check, result.detail};
}

CheckResult resultOf(const std::string& group, const std::vector<std::string>& fields) {
    CheckResult result;
    result.group = group;
    result.outcome = fields[0] == "P" ? Outcome::Passed : fields[0] == "S" ? Outcome::Skipped : Outcome::Found;
    result.severity = severityOf(fields[1]);
    result.seconds = std::atof(fields[2].c_str());
    result.check = fields[3];
    result.detail = fields[4];
    return result;
}

/// What a group's process said about the library and its own end.
struct GroupEnd {
    bool loaded = false, ended = false;
    std::string loadError;
};

/// Turns a child's messages and its end into results. A group counts as
/// run only when its end message came: a process that exits, crashes, hangs
/// or loses its report before that fails the group, named as such. ending
/// is empty for a process that exited with 0, which exitedZero then words.
GroupEnd collect(const std::string& group, const std::vector<offline::ChildMessage>& messages,
                 const std::string& ending, const std::string& exitedZero, bool resumes,
                 std::vector<CheckResult>& results) {
    GroupEnd end;
    std::string running;
    Severity runningSeverity = Severity::Failure;
    for (const auto& message : messages) {
        const auto& fields = message.fields;
        if (message.tag == kLoaded && fields.empty()) {
            end.loaded = true;
        } else if (message.tag == kLoadError && fields.size() == 1) {
            end.loadError = fields[0];
        } else if (message.tag == kEnd && fields.empty()) {
            end.ended = true;
        } else if (message.tag == kBegin && fields.size() == 2) {
            runningSeverity = severityOf(fields[0]);
            running = fields[1];
        } else if (message.tag == kResult && fields.size() == 5) {
            results.push_back(resultOf(group, fields));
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
                               : resumes                     ? "; the group's other checks still run"
                                                             : "; the group's later checks did not run");
    }
    results.push_back(result);
    return end;
}

/// The group in this process, its messages through send.
template <class Send>
void runGroupReporting(const std::string& group, const std::string& libraryPath, const Options& options,
                       Send&& send) {
    std::string error;
    const auto library = offline::ModuleLibrary::load(libraryPath, error);
    if (!library) {
        send(kLoadError, {error});
        return;
    }
    send(kLoaded, {});
    struct MessageSink : Sink {
        Send& send;
        explicit MessageSink(Send& send) : send(send) {}
        void begin(const std::string& check, Severity severity) override { send(kBegin, {severityCode(severity), check}); }
        void result(const CheckResult& result) override { send(kResult, resultFields(result)); }
    } sink(send);
    runGroup(group, library->mainEntry(), options, sink);
    send(kEnd, {});
}

/// The exit code of a group's process whose report could not be written.
constexpr int kReportBroken = 3;

/// The child's side: the group's options from its arguments.
int groupJob(const std::vector<std::string>& args) {
    // library, group, level, seed, timeout, strict, first check
    if (args.size() != 7) {
        std::fprintf(stderr, "module-host: the group's child takes 7 arguments, not %zu\n", args.size());
        return 2;
    }
    Options options;
    options.libraryPath = args[0];
    options.level = std::atoi(args[2].c_str());
    options.seed = std::strtoull(args[3].c_str(), nullptr, 10);
    options.timeoutSeconds = std::atoi(args[4].c_str());
    options.strict = args[5] == "1";
    options.fromCheck = std::atoi(args[6].c_str());
    bool broken = false;
    runGroupReporting(args[1], args[0], options, [&](const char* tag, const std::vector<std::string>& fields) {
        broken = broken || !offline::childSend(tag, fields);
    });
    return broken ? kReportBroken : 0;
}

/// The group in a child process; its messages come back through the child's report.
GroupEnd runIsolated(const std::string& group, bool resumes, const std::string& libraryPath, const Options& options,
                     Report& report) {
    offline::ChildLimits limits;
    limits.timeoutSeconds = options.timeoutSeconds;
    limits.memoryMiB = options.memoryMiB;
    const offline::ChildEnd end = offline::runChild(
        kGroupJob,
        {libraryPath, group, std::to_string(options.level), std::to_string(options.seed),
         std::to_string(options.timeoutSeconds), options.strict ? "1" : "0", std::to_string(options.fromCheck)},
        limits);
    const std::string printed = offline::describePrinted(end, " in group " + group);
    if (!printed.empty()) report.printed.emplace_back(group, printed);
    const std::string how = "the module " + offline::describeEnd(end);
    std::string ending;
    if (end.how == offline::ChildEnd::How::NotStarted)
        ending = "could not start the group's process (" + end.error + ")";
    else if (end.exitedWith(kReportBroken))
        ending = "the group's process could not write its report";
    else if (!end.exitedWith(0))
        ending = how;
    return collect(group, end.messages, ending, how, resumes, report.results);
}

/// The group in this process, for a debugger: a crash ends the battery.
GroupEnd runHere(const std::string& group, const std::string& libraryPath, const Options& options,
                 std::vector<CheckResult>& results) {
    std::vector<offline::ChildMessage> messages;
    runGroupReporting(group, libraryPath, options, [&](const char* tag, std::vector<std::string> fields) {
        messages.push_back({tag, std::move(fields)});
    });
    return collect(group, messages, "", "", false, results);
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

const offline::ChildJob kGroupJob{"validate-group", groupJob};

Report runBattery(const std::string& libraryPath, const Options& options) {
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
        const bool resumes = std::find_if(groups().begin(), groups().end(), [&](const GroupInfo& info) {
                                 return group == info.name;
                             })->resumes;
        Options from = options;
        GroupEnd end;
        for (;;) {
            const std::size_t before = report.results.size();
            end = options.inProcess ? runHere(group, libraryPath, from, report.results)
                                    : runIsolated(group, resumes, libraryPath, from, report);
            // Each check reported one result, the one that ended the process too.
            const bool inCheck = report.results.size() > before && report.results.back().check != "(group)" &&
                                 report.results.back().check != "(loading the library)";
            if (!resumes || end.ended || !end.loaded || !end.loadError.empty() || !inCheck) break;
            from.fromCheck += static_cast<int>(report.results.size() - before);
        }
        if (!end.loadError.empty()) {
            report.loadError = end.loadError;
            return report;
        }
        if (!end.loaded) unloaded = group;
    }
    return report;
}

} // namespace validator
