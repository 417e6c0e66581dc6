// Runs each group in a child process (host/child_run).
#include "battery.h"
#include "check_support.h"

#include "host/child_fields.h"
#include "host/child_run.h"
#include "host/crash_trace.h"
#include "host/module_library.h"
#include "host/printable_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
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
// With no failures and 2 warnings the battery fails only under the strict option; notes and
// skipped checks play no part.
bool Report::failing() const { return failed() > 0 || (options.strict && warnings() > 0); }

namespace {

// The group job's messages, each a set of named fields (host/child_fields.h):
// "loaded" once the library is loaded ("load-error" with its "reason" when
// it cannot be), "begin" before a check and "result" after it, both naming
// the check by "id" and "case", and "end" when the group is done. A result
// holds "outcome" (passed, skipped, found), "severity" (failure, warning,
// note), "seconds" and "detail"; its text is the plan's.
constexpr const char* kLoaded = "loaded";
constexpr const char* kLoadError = "load-error";
constexpr const char* kBegin = "begin";
constexpr const char* kResult = "result";
constexpr const char* kEnd = "end";

// Writes the words that outcomeOf reads back, so the two change together. Whatever is neither
// Passed nor Skipped goes out as "found".
const char* outcomeCode(Outcome outcome) {
    return outcome == Outcome::Passed ? "passed" : outcome == Outcome::Skipped ? "skipped" : "found";
}
std::optional<Outcome> outcomeOf(const std::string& code) {
    if (code == "passed") return Outcome::Passed;
    if (code == "skipped") return Outcome::Skipped;
    if (code == "found") return Outcome::Found;
    return std::nullopt;
}
// Compares against severityWord, which resultFields also writes with, so both sides use the same
// words. A new severity must join this list, or collectGroup will refuse results that carry it.
std::optional<Severity> severityOf(const std::string& word) {
    for (const Severity severity : {Severity::Failure, Severity::Warning, Severity::Note})
        if (word == severityWord(severity)) return severity;
    return std::nullopt;
}

offline::Fields refFields(const CheckRef& check) {
    offline::Fields fields;
    fields.put("id", check.id).put("case", static_cast<std::int64_t>(check.index));
    return fields;
}

// Leaves out the group and the check's text: collectGroup takes both from its own side, so the
// child only has to identify the check.
offline::Fields resultFields(const CheckResult& result) {
    offline::Fields fields = refFields({result.id, result.index});
    fields.put("outcome", outcomeCode(result.outcome))
        .put("severity", severityWord(result.severity))
        .put("seconds", result.seconds)
        .put("detail", result.detail);
    return fields;
}

std::optional<CheckRef> refOf(const offline::Fields& fields) {
    const std::string* id = fields.getText("id");
    const std::int64_t* index = fields.getInt("case");
    // The cast below would turn a negative case into a huge index, so it is refused as if the
    // field were missing.
    if (!id || !index || *index < 0) return std::nullopt;
    return CheckRef{*id, static_cast<std::size_t>(*index)};
}

// The id may have come from a child's message, hence printableText before it goes into an error
// line.
std::string named(const CheckRef& check) {
    std::string text = "'";
    text.append(offline::printableText(check.id)).append("' case ").append(std::to_string(check.index));
    return text;
}

/// The checks of plan from first on, by id, for a message that says which
/// did not run.
std::string checksFrom(const std::string& group, const std::vector<PlannedCheck>& plan, std::size_t first) {
    std::string text;
    // Has no step of its own, as the inner loop moves at past a run of equal ids. For ids a, a, b
    // the text is "a (2 cases), b" if only a's row has cases; starting from 1 it is "a (1 case),
    // b".
    for (std::size_t at = first; at < plan.size();) {
        std::size_t cases = 0;
        const std::string& id = plan[at].ref.id;
        for (; at < plan.size() && plan[at].ref.id == id; ++at) ++cases;
        const CheckRow* row = findCheck(group, id);
        text += (text.empty() ? "" : ", ") + id;
        if (row && row->cases) text += " (" + std::to_string(cases) + (cases == 1 ? " case)" : " cases)");
    }
    return text;
}

} // namespace

// Replays the process's messages against the plan. next belongs to the caller and moves past each
// check that is settled, so a later call for a resumed process continues where this one stopped. A
// message that breaks the protocol ends the reading with protocolError, and results collected
// before it stay in results. A process that stops short of the group's end, without a load error,
// adds one more result that says why and which checks are left.
GroupEnd collectGroup(const std::string& group, const std::vector<PlannedCheck>& plan, std::size_t& next,
                      const GroupProcess& process, bool resumes, std::vector<CheckResult>& results) {
    GroupEnd end;
    const std::string& ending = process.ending;
    if (process.tampered) {
        // No message of this process can be believed; what came before it can.
        end.loaded = true;
        // The group is marked as loaded although no message proves it, because runBattery would
        // otherwise take this for a failure to load and skip the groups that follow.
        CheckResult result;
        result.group = group;
        result.check = "(group)";
        result.outcome = Outcome::Found;
        result.detail = "the module wrote into module-host's report channel, so nothing the group's process "
                        "reported counts";
        if (next < plan.size()) result.detail += "; these checks did not report: " + checksFrom(group, plan, next);
        results.push_back(result);
        return end;
    }
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t running = kNone; // the plan's check the process began and has not reported
    auto refuse = [&](const std::string& what) {
        end.protocolError = what;
        return end;
    };
    for (const auto& message : process.messages) {
        // The escaped tag is for error texts; the comparisons below use the raw one.
        const std::string tag = offline::printableText(message.tag);
        if (end.ended) return refuse("a '" + tag + "' message after the group's end");
        std::string error;
        const auto fields = offline::Fields::decode(message.fields, error);
        if (!fields) return refuse("a '" + tag + "' message whose fields do not decode: " + error);
        if (message.tag == kLoaded) {
            end.loaded = true;
        } else if (message.tag == kLoadError) {
            const std::string* reason = fields->getText("reason");
            if (!reason) return refuse("a load-error message without its reason");
            // Only noted here; it is acted on after the loop, so the messages after it are still
            // held to the protocol.
            end.loadError = *reason;
        } else if (message.tag == kEnd) {
            end.ended = true;
        } else if (message.tag == kBegin || message.tag == kResult) {
            const auto check = refOf(*fields);
            if (!check) return refuse("a '" + tag + "' message without its check's id and case");
            if (next >= plan.size())
                return refuse("check " + named(*check) + " reported after the plan's last check");
            // Both begin and result are held against plan[next], and next moves only after a
            // result. With next at 3 the process may report plan[3] and nothing else, so a check
            // that is skipped, repeated or out of order shows up at once.
            if (plan[next].ref != *check)
                return refuse("check " + named(*check) + " reported where the plan holds " + named(plan[next].ref));
            if (message.tag == kBegin) {
                // next stays put: if the process dies now, running tells which check it was in,
                // and that check still has no result.
                running = next;
                continue;
            }
            const std::string* outcomeText = fields->getText("outcome");
            const std::string* severityText = fields->getText("severity");
            const double* seconds = fields->getDouble("seconds");
            const std::string* detail = fields->getText("detail");
            if (!outcomeText || !severityText || !seconds || !detail)
                return refuse("the result of " + named(*check) + " lacks a field");
            const auto outcome = outcomeOf(*outcomeText);
            if (!outcome) return refuse("an outcome '" + offline::printableText(*outcomeText) + "' it does not know");
            const auto severity = severityOf(*severityText);
            if (!severity) return refuse("a severity '" + offline::printableText(*severityText) + "' it does not know");
            CheckResult result;
            result.group = group;
            result.id = check->id;
            result.index = check->index;
            result.check = plan[next].text;
            result.outcome = *outcome;
            result.severity = *severity;
            result.seconds = *seconds;
            result.detail = *detail;
            results.push_back(result);
            ++next;
            running = kNone;
        } else {
            return refuse("a message '" + tag + "' it does not know");
        }
    }
    // A load error outranks however the process ended. No result is added for it, since runBattery
    // passes the error on in the report and stops.
    if (!end.loadError.empty()) return end;
    // A proper end needs both the end message and an unremarkable exit. A process that sends its
    // end and then crashes while shutting down falls through and becomes a finding under
    // "(group)".
    if (end.ended && ending.empty()) {
        if (next < plan.size()) return refuse("the group ended without reporting " + checksFrom(group, plan, next));
        return end;
    }
    // The group did not run to its end: a failure, except that a crash or
    // hang during a check is that check's finding, at its severity.
    CheckResult result;
    result.group = group;
    result.outcome = Outcome::Found;
    // The check's own severity applies only if the library was loaded, a check was under way and
    // the process ended abnormally. A process that exits with code 0 in the middle of a check
    // leaves ending empty and so counts as a Failure, whatever that check's severity.
    result.severity = end.loaded && running != kNone && !ending.empty() ? plan[running].severity : Severity::Failure;
    // Neither loaded nor load-error arrived, so the process stopped inside the loading step.
    if (!end.loaded) {
        result.check = "(loading the library)";
        result.detail = (ending.empty() ? process.exitedZero : ending) +
                        " while loading the library; the group did not run";
    } else {
        const std::string why =
            !ending.empty() ? ending : process.exitedZero + " without its result; its report was cut short";
        if (running != kNone) {
            result.id = plan[running].ref.id;
            result.index = plan[running].ref.index;
            result.check = plan[running].text;
            // Steps past the check that brought the process down; without this a resumed process
            // would run it again and stop at the same place.
            next = running + 1;
            end.crashedInCheck = true;
        } else {
            result.check = "(group)";
        }
        std::string rest;
        // In a plan of 5 where the check at index 2 crashed, next is now 3: a group that resumes
        // says its others still run, any other group lists the checks at 3 and 4 as not run. If
        // the last check crashed, there is nothing to add.
        if (next < plan.size())
            rest = running == kNone ? "; the group's remaining checks did not report: " + checksFrom(group, plan, next)
                   : resumes        ? "; the group's other checks still run"
                                    : "; the group's later checks did not run: " + checksFrom(group, plan, next);
        result.detail = why + rest;
    }
    results.push_back(result);
    return end;
}

namespace {

/// Empty when every range names a stream input of the module, else what
/// --input-range named that is none.
std::string unknownRangePins(MainEntry entry, const std::vector<InputRange>& ranges) {
    // The description's inputs are indices into its pins, so names are looked up through them,
    // both for the comparison and for the list in the message.
    const Description module = describeOnce(entry);
    std::string inputs;
    for (const std::int32_t pin : module.inputs)
        inputs += (inputs.empty() ? "" : ", ") + module.pins[static_cast<std::size_t>(pin)].name;
    for (const InputRange& range : ranges) {
        const bool found = std::any_of(module.inputs.begin(), module.inputs.end(), [&](std::int32_t pin) {
            return module.pins[static_cast<std::size_t>(pin)].name == range.pin;
        });
        if (!found)
            return "--input-range " + offline::printableText(range.pin) + ": the module has no stream input of that "
                   "name (its stream inputs: " + offline::printableText(inputs.empty() ? "none" : inputs) + ")";
    }
    return {};
}

/// The group in this process, its messages through send.
template <class Send>
void runGroupReporting(const std::string& group, const std::string& libraryPath, const Options& options,
                       Send&& send) {
    // Knows nothing of where messages go: groupJob sends them to the parent, runHere collects them
    // in a vector. That keeps both modes on the same sequence of messages.
    std::string error;
    const auto library = offline::ModuleLibrary::load(libraryPath, error);
    // Returning without an end message is fine here, as collectGroup looks at the load error
    // before it asks whether the group ended.
    if (!library) {
        send(kLoadError, offline::Fields().put("reason", error));
        return;
    }
    // A range for a pin the module does not have would narrow nothing.
    if (!options.inputRanges.empty()) {
        // Done before the loaded message goes out, so a process that dies in here is reported as
        // having failed while loading the library.
        const std::string unknown = unknownRangePins(library->mainEntry(), options.inputRanges);
        if (!unknown.empty()) {
            send(kLoadError, offline::Fields().put("reason", unknown));
            return;
        }
    }
    // From this message on, a crash is put down to a check or to the group and no longer to
    // loading, which also decides whether the later groups run at all.
    send(kLoaded, offline::Fields());
    // Turns the sink's callbacks into messages. It holds send by reference, which is enough
    // because it does not outlive this call.
    struct MessageSink : Sink {
        Send& send;
        explicit MessageSink(Send& send) : send(send) {}
        void begin(const CheckRef& check) override { send(kBegin, refFields(check)); }
        void result(const CheckResult& result) override { send(kResult, resultFields(result)); }
    } sink(send);
    runGroup(group, library->mainEntry(), options, sink);
    send(kEnd, offline::Fields());
}

/// Ranges as the group job's fields carry them: PIN, then its ends exactly.
std::vector<std::string> rangeTexts(const std::vector<InputRange>& ranges) {
    std::vector<std::string> texts;
    for (const InputRange& range : ranges) {
        char ends[80];
        // 17 significant digits bring a double back exactly, so a range of 0 to 0.1 travels as
        // "0:0.10000000000000001". Two such numbers and the colon need about 50 characters at
        // most. The pin goes in an entry of its own, so a colon in its name does no harm.
        std::snprintf(ends, sizeof ends, "%.17g:%.17g", range.low, range.high);
        texts.push_back(range.pin);
        texts.emplace_back(ends);
    }
    return texts;
}

std::optional<std::vector<InputRange>> rangesOf(const std::vector<std::string>& texts) {
    // Entries come in pairs, so an odd count means that a pin has lost its ends.
    if (texts.size() % 2 != 0) return std::nullopt;
    std::vector<InputRange> ranges;
    for (std::size_t i = 0; i < texts.size(); i += 2) {
        InputRange range;
        range.pin = texts[i];
        const char* ends = texts[i + 1].c_str();
        char* rest = nullptr;
        range.low = std::strtod(ends, &rest);
        // strtod leaves rest at the start when it finds no number. The low end must stop exactly
        // at the colon and the high end at the end of the text, so ":1", "0" and "0:1x" are all
        // refused.
        if (rest == ends || *rest != ':') return std::nullopt;
        const char* high = rest + 1;
        range.high = std::strtod(high, &rest);
        if (rest == high || *rest != '\0') return std::nullopt;
        ranges.push_back(range);
    }
    return ranges;
}

/// The exit code of a group's process whose report could not be written.
constexpr int kReportBroken = 3;

// The group travels among the option fields, and groupJob reads both from one decoded set.
offline::Fields groupJobFields(const std::string& group, const Options& options) {
    offline::Fields fields = optionFields(options);
    fields.put("group", group);
    return fields;
}

/// The child's side: the group and its options from the job's fields.
int groupJob(const std::vector<std::string>& args) {
    std::string error;
    const auto fields = offline::Fields::decode(args, error);
    std::optional<Options> options;
    const std::string* group = nullptr;
    if (fields) {
        options = optionsOf(*fields, error);
        group = fields->getText("group");
        if (!group) error = "a field is missing or of another type";
    }
    // Both tests are needed: a missing group sets error while options is filled, and past this
    // point group is used without a check.
    if (!error.empty() || !options) {
        std::fprintf(stderr, "module-host: the group's child cannot read its options: %s\n", error.c_str());
        // Any exit code other than 0 and kReportBroken reaches runIsolated as an abnormal ending,
        // so this one must stay different from both.
        return 2;
    }
    bool broken = false;
    runGroupReporting(*group, options->libraryPath, *options, [&](const char* tag, const offline::Fields& message) {
        // Once a send has failed nothing more is sent, so the parent gets a report that is cut
        // short but has no gap in its middle. The group still runs on, and the exit code tells of
        // the loss.
        broken = broken || !offline::childSend(tag, message.encode());
    });
    return broken ? kReportBroken : 0;
}

/// The group in a child process; its messages come back through the child's report.
GroupEnd runIsolated(const std::string& group, const std::vector<PlannedCheck>& plan, std::size_t& next, bool resumes,
                     const Options& options, Report& report) {
    offline::ChildLimits limits;
    limits.timeoutSeconds = groupTimeout(group, options);
    limits.memoryMiB = options.memoryMiB;
    offline::ChildEnd end = offline::runChild(kGroupJob, groupJobFields(group, options).encode(), limits);
    const std::string printed = offline::describePrinted(end, " in group " + group);
    if (!printed.empty()) report.printed.emplace_back(group, printed);
    GroupProcess process;
    // Only the messages are moved out of end; its other members are still read below.
    process.messages = std::move(end.messages);
    process.tampered = end.tampered;
    // Filled in for any kind of end, despite its name. It becomes the ending as well when the
    // process exited neither with 0 nor with kReportBroken; after a plain exit 0 the ending stays
    // empty, and collectGroup uses these words only if the report is incomplete.
    process.exitedZero = "the module " + offline::describeEnd(end, true);
    if (end.how == offline::ChildEnd::How::NotStarted)
        process.ending = "could not start the group's process (" + end.error + ")";
    else if (end.exitedWith(kReportBroken))
        process.ending = "the group's process could not write its report";
    else if (!end.exitedWith(0))
        process.ending = process.exitedZero;
    // With a non-empty ending and neither a load nor a protocol error, collectGroup pushes a
    // finding as its last act. The use of back() below depends on that.
    const GroupEnd ended = collectGroup(group, plan, next, process, resumes, report.results);
    // The crash's finding is the one collectGroup added last.
    if (!end.stack.empty() && !process.ending.empty() && ended.loadError.empty() && ended.protocolError.empty())
        report.results.back().detail += "\n" + offline::describeStack(end);
    return ended;
}

/// The group in this process, for a debugger: a crash ends the battery.
GroupEnd runHere(const std::string& group, const std::vector<PlannedCheck>& plan, std::size_t& next,
                 const Options& options, std::vector<CheckResult>& results) {
    GroupProcess process;
    runGroupReporting(group, options.libraryPath, options, [&](const char* tag, const offline::Fields& message) {
        // Encoded just as for a child, so collectGroup decodes and judges both modes with the same
        // code.
        process.messages.push_back({tag, message.encode()});
    });
    // Passes false for resumes, as there is no second process that could carry on after a crash.
    return collectGroup(group, plan, next, process, false, results);
}

} // namespace

offline::Fields optionFields(const Options& options) {
    // Each name and type here has a matching read in optionsOf, which refuses the whole set if one
    // is missing, so an option is added in both places. Flags travel as 0 or 1. inProcess is not
    // sent: the child runs its group directly and has no use for it.
    offline::Fields fields;
    fields.put("library", options.libraryPath)
        .put("level", options.level)
        .putUnsigned("seed", options.seed)
        .put("timeout", options.timeoutSeconds)
        .put("timeout-given", static_cast<std::int64_t>(options.timeoutGiven))
        .put("strict", static_cast<std::int64_t>(options.strict))
        .putUnsigned("memory", options.memoryMiB)
        .put("only", options.only)
        .put("skip", options.skip)
        .put("from", options.from.id)
        .put("from-case", static_cast<std::int64_t>(options.from.index))
        .put("ranges", rangeTexts(options.inputRanges))
        .put("activity-bound", options.activityBoundSeconds)
        .put("no-sleep", static_cast<std::int64_t>(options.noSleep));
    return fields;
}

std::optional<Options> optionsOf(const offline::Fields& fields, std::string& error) {
    // The getters answer pointers into fields, null for a field that is missing or of another
    // type. The values are copied into options below, so the result does not depend on fields
    // staying alive.
    const std::string* library = fields.getText("library");
    const std::string* from = fields.getText("from");
    const std::int64_t* level = fields.getInt("level");
    const std::int64_t* timeout = fields.getInt("timeout");
    const std::int64_t* timeoutGiven = fields.getInt("timeout-given");
    const std::int64_t* strict = fields.getInt("strict");
    const std::int64_t* fromCase = fields.getInt("from-case");
    const std::int64_t* noSleep = fields.getInt("no-sleep");
    const std::uint64_t* seed = fields.getUnsigned("seed");
    const std::uint64_t* memory = fields.getUnsigned("memory");
    const std::vector<std::string>* only = fields.getList("only");
    const std::vector<std::string>* skip = fields.getList("skip");
    const std::vector<std::string>* ranges = fields.getList("ranges");
    const double* bound = fields.getDouble("activity-bound");
    // Stays empty both when the field is missing and when rangesOf refuses its texts, so the one
    // test below covers the two cases.
    std::optional<std::vector<InputRange>> inputRanges;
    if (ranges) inputRanges = rangesOf(*ranges);
    if (!library || !from || !level || !timeout || !timeoutGiven || !strict || !fromCase || *fromCase < 0 ||
        !noSleep || !seed || !memory || !only || !skip || !inputRanges || !bound) {
        error = "a field is missing or of another type";
        return std::nullopt;
    }
    Options options;
    options.libraryPath = *library;
    options.level = static_cast<int>(*level);
    options.seed = *seed;
    options.timeoutSeconds = static_cast<int>(*timeout);
    options.timeoutGiven = *timeoutGiven != 0;
    options.strict = *strict != 0;
    options.memoryMiB = *memory;
    options.only = *only;
    options.skip = *skip;
    options.from = {*from, static_cast<std::size_t>(*fromCase)};
    options.inputRanges = *inputRanges;
    options.activityBoundSeconds = *bound;
    options.noSleep = *noSleep != 0;
    return options;
}

std::vector<std::string> plannedGroups(const Options& options) {
    std::vector<std::string> groups;
    // A group left without checks by the options gets no process and no line in the report.
    for (const auto& group : groupNames())
        if (!plannedChecks(group, options).empty()) groups.push_back(group);
    return groups;
}

const offline::ChildJob kGroupJob{"validate-group", groupJob};

Report runBattery(const std::string& libraryPath, const Options& options) {
    Report report;
    report.library = libraryPath;
    report.options = options;
    // The argument wins over a path already in options. It has to be stored here because the group
    // runs take the path from their options alone.
    report.options.libraryPath = libraryPath;
    std::string unloaded; // the group whose process ended while loading the library
    for (const auto& group : plannedGroups(options)) {
        // Each remaining group still gets an entry, so the report shows that it was left out and
        // why.
        if (!unloaded.empty()) {
            CheckResult skipped;
            skipped.group = group;
            skipped.check = "(group)";
            skipped.outcome = Outcome::Skipped;
            skipped.detail = "not run: loading the library failed in group " + unloaded;
            report.results.push_back(skipped);
            continue;
        }
        // The search result is used untested, so each name that plannedGroups yields must have its
        // entry in groups().
        const bool resumes = std::find_if(groups().begin(), groups().end(), [&](const GroupInfo& info) {
                                 return group == info.name;
                             })->resumes;
        const std::vector<PlannedCheck> plan = plannedChecks(group, options);
        std::size_t next = 0; // the plan's first check that has not reported
        // A copy, so that moving the starting check for a resumed run leaves the options kept in
        // the report as they were given.
        Options from = report.options;
        GroupEnd end;
        // One turn for each process. If the check at index 2 of 5 crashes, next comes back as 3
        // and the next process starts from plan[3]. A further turn needs a crash that has moved
        // next on, so the loop ends at the latest when the plan is used up.
        for (;;) {
            end = options.inProcess ? runHere(group, plan, next, from, report.results)
                                    : runIsolated(group, plan, next, resumes, from, report);
            if (!resumes || !end.crashedInCheck || next >= plan.size()) break;
            // A new process, from the check after the one that crashed.
            from.from = plan[next].ref;
        }
        // Once the messages make no sense the battery stops, and the report keeps the results
        // gathered up to then.
        if (!end.protocolError.empty()) {
            report.protocolError = end.protocolError;
            report.protocolGroup = group;
            return report;
        }
        // The other groups would load the same library with the same ranges, so the error is
        // reported once for the whole battery.
        if (!end.loadError.empty()) {
            report.loadError = end.loadError;
            return report;
        }
        // The process ended while loading without being able to say why. Its finding is already in
        // the results, and the groups after it are listed as skipped.
        if (!end.loaded) unloaded = group;
    }
    return report;
}

} // namespace validator
