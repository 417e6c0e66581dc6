/*
 * Runs the validate command: it reads the options, refuses combinations that conflict, then lists
 * the checks, sweeps a range of seeds or runs the battery once. All three paths use an OutputSet
 * in the same order: add, check, create, write through pathFor, commit. Files are committed before
 * the text report, so a verdict is printed only once the requested files are written. Bad
 * arguments and load failures end with 2, a failed run or failed output with 1.
 */
#include "cli.h"
#include "input_range.h"
#include "isolation.h"
#include "command.h"
#include "module_session.h"
#include "output_files.h"

#include "host/printable_text.h"
#include "host/temporary_files.h"
#include "host/validator/load_cycles.h"
#include "host/validator/validator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace app {

namespace {

// Takes the stream as a parameter; both calls in runValidate pass stdout, because there the help
// is the answer asked for.
void validateUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: module-host validate LIBRARY [OPTIONS]\n"
                 "       module-host validate LIBRARY --seeds A-B[/S] [--jobs N] [OPTIONS]\n"
                 "       module-host validate --list [--json FILE] [--seed N]\n"
                 "\n"
                 "Runs the conformance battery on a module library and reports every check as\n"
                 "pass, skip (with why) or a finding with what was seen: FAIL (the contract is\n"
                 "broken; with a line to reproduce it), WARN (risky but allowed) or note.\n"
                 "Each group runs in a child process that loads the library itself.\n"
                 "\n"
                 "options:\n"
                 "  --level N      1 (quick) to 10 (exhaustive); default %d\n"
                 "  --seed N       seed of every random choice; default 1\n"
                 "  --seeds A-B[/S]\n"
                 "                 a seed sweep: the battery at seeds A to B (every S-th), each\n"
                 "                 in a process of its own; gives each failing seed with its\n"
                 "                 reproduce line, and with --json one verdict per seed\n"
                 "  --jobs N       seeds of a sweep at once, 1 to 64; default the processors\n"
                 "  --only LIST    run only these groups and checks: GROUP or GROUP.ID,\n"
                 "                 comma-separated (--list shows each check's id)\n"
                 "  --skip LIST    do not run these groups and checks (as --only)\n"
                 "  --json FILE    also write the results as JSON\n"
                 "  --junit FILE   also write the results as JUnit XML\n"
                 "  --timeout S    time limit of each group in seconds; default 120\n"
                 "  --strict       warnings fail the run too (notes never do)\n"
                 "  --activity-bound S\n"
                 "                 how long after its inputs stop each activity case waits for\n"
                 "                 a sleep request, in seconds at every block size (above 0, at\n"
                 "                 most 120); default the level's; raises the activity group's\n"
                 "                 time limit unless --timeout is given\n"
                 "  --input-range PIN=LO:HI\n"
                 "                 draw the ordinary random values of stream input PIN from\n"
                 "                 LO to HI, each a sample value (0.5) or volts (5V); the\n"
                 "                 extreme inputs of health and badinput stay wide; repeatable\n"
                 "  --no-sleep     the module never asks to sleep (an oscillator): the\n"
                 "                 activity group checks that it never does\n"
                 "  --in-process   the groups in module-host's own process, for a debugger:\n"
                 "                 a crash or hang then ends the run, and the module's\n"
                 "                 output is mixed with module-host's\n"
                 "  --list         list every group and check, with severity, starting level and\n"
                 "                 id, from the table: a library given is not opened (with\n"
                 "                 --json FILE, also as JSON)\n"
                 "\n"
                 "groups:\n",
                 validator::kDefaultLevel);
    // The groups come from the validator's table, so a new group shows up here without an edit to
    // the text above.
    for (const auto& group : validator::groups())
        std::fprintf(out, "  %-12s %s\n", group.name, group.summary);
    std::fprintf(out, "\nexit code: 0 no failure, 1 a failure (or with --strict a warning), 2 bad\n"
                      "arguments, no group selected, an output that would overwrite the library or\n"
                      "another output, or a library that cannot be loaded.\n");
}

/// GROUP or GROUP.ID, each known to the table.
bool selection(const std::string& list, std::vector<std::string>& into, std::string& error) {
    const auto& known = validator::groupNames();
    for (const auto& name : split(list, ',')) {
        // The first dot splits group from id, so "health.x" gives "health" and "x". Without a dot
        // the position is npos and substr takes the whole name, which then stands for the entire
        // group.
        const std::size_t dot = name.find('.');
        const std::string group = name.substr(0, dot);
        if (std::find(known.begin(), known.end(), group) == known.end())
            return error = "unknown group '" + offline::printableText(group) + "'", false;
        if (dot != std::string::npos && !validator::findCheck(group, name.substr(dot + 1)))
            return error = "group " + group + " has no check '" + offline::printableText(name.substr(dot + 1)) +
                           "' (validate --list shows the ids)",
                   false;
        // Names are added as they are checked, so repeated options accumulate. After an error the
        // earlier names of the list remain in into, which does no harm as runValidate stops there.
        into.push_back(name);
    }
    return true;
}

// For errors outside the option syntax, such as a library that cannot be loaded or an output that
// cannot be created. Returns the exit code so that callers can report and leave in one statement.
int validateError(const std::string& message) {
    std::fprintf(stderr, "module-host validate: %s\n", message.c_str());
    return 2;
}

} // namespace

/// --seeds A-B or A-B/S, A <= B, S >= 1.
bool parseSeeds(const std::string& text, validator::SeedRange& range) {
    const std::size_t dash = text.find('-'), slash = text.find('/');
    // A slash before the dash would make the length computed below wrap around, so that order is
    // refused first.
    if (dash == std::string::npos || (slash != std::string::npos && slash < dash)) return false;
    const std::string step = slash == std::string::npos ? "1" : text.substr(slash + 1);
    // For "3-11/4" the dash is at 1 and the slash at 4: first is "3", last is the 4 - 1 - 1 = 2
    // characters "11", and step is "4", which means seeds 3, 7 and 11. The parts are stored one by
    // one, so range may be partly changed when the answer is false.
    return parseUint64(text.substr(0, dash), range.first) &&
           parseUint64(text.substr(dash + 1, slash == std::string::npos ? std::string::npos : slash - dash - 1),
                       range.last) &&
           parseUint64(step, range.step) && range.first <= range.last && range.step >= 1;
}

// Works in stages that must keep their order: read all options, refuse conflicts, serve --list,
// check the library, create the outputs, run, write, commit, report. Nothing is created on disk
// before the arguments and the library file have passed.
int runValidate(const std::vector<std::string>& args) {
    validator::Options options;
    std::string library, json, junit, value, error;
    // These flags record that an option was given, which its value cannot tell: --seed 1 equals
    // the default yet must still conflict with --seeds.
    bool list = false, seedGiven = false, sweep = false, jobsGiven = false;
    validator::SeedRange seeds;
    // hardware_concurrency may answer 0 when the number is unknown; the clamp makes that 1. The
    // upper end matches the limit of --jobs.
    int jobs = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));
    ArgReader reader(args);
    while (reader.next()) {
        if (!reader.isOption()) {
            // The reader reports "-h" as a positional, so without this test it would be taken as
            // the library's path.
            if (reader.positional() == "-h") {
                validateUsage(stdout);
                return 0;
            }
            if (!reader.library(library, error)) return optionError("validate", error);
            continue;
        }
        const std::string& name = reader.name();
        if (name == "help") {
            validateUsage(stdout);
            return 0;
        }
        // These options take no value. The last arm of the choice below stands for in-process, so
        // a flag added to this test needs an arm of its own.
        if (name == "strict" || name == "in-process" || name == "list" || name == "no-sleep") {
            if (!reader.noValue(error)) return optionError("validate", error);
            (name == "strict"     ? options.strict
             : name == "list"     ? list
             : name == "no-sleep" ? options.noSleep
                                  : options.inProcess) = true;
            continue;
        }
        if (!reader.valueOf({"level", "seed", "only", "skip", "json", "junit", "timeout", "activity-bound",
                             "input-range", "seeds", "jobs"},
                            value, error))
            return optionError("validate", error);
        if (name == "level") {
            std::int32_t level = 0;
            if (const auto fault = integerFault(value, validator::kMinLevel, validator::kMaxLevel); !fault.empty())
                return optionError("validate", "--level '" + offline::printableText(value) + "' " + fault);
            // The text has passed integerFault, so this parse cannot fail.
            parseInt32(value, level);
            options.level = level;
        } else if (name == "seed") {
            // There is no range check in front of this parse, so its own result decides.
            if (!parseUint64(value, options.seed))
                return optionError("validate", "--seed '" + offline::printableText(value) + "' " + integerFault(value, 0, INT64_MAX));
            seedGiven = true;
        } else if (name == "seeds") {
            if (!parseSeeds(value, seeds))
                return optionError("validate", "--seeds '" + offline::printableText(value) +
                                                   "' is not A-B or A-B/S with A <= B and S at least 1");
            sweep = true;
        } else if (name == "jobs") {
            std::int32_t count = 0;
            if (const auto fault = integerFault(value, 1, 64); !fault.empty())
                return optionError("validate", "--jobs '" + offline::printableText(value) + "' " + fault);
            parseInt32(value, count);
            jobs = count;
            jobsGiven = true;
        } else if (name == "timeout") {
            if (!parseTimeout(value, options.timeoutSeconds, error)) return optionError("validate", error);
            // Kept apart from the value because --in-process refuses a --timeout that was given
            // but accepts the default one.
            options.timeoutGiven = true;
        } else if (name == "activity-bound") {
            double seconds = 0;
            // Written as a negated range so that NaN is refused too: every comparison with NaN is
            // false, so a test for "seconds <= 0 || seconds > 120" would let it through.
            if (!parseDouble(value, seconds) || !(seconds > 0.0 && seconds <= 120.0))
                return optionError("validate", "--activity-bound '" + offline::printableText(value) +
                                                   "' is not a number of seconds above 0 and at most 120");
            options.activityBoundSeconds = seconds;
        } else if (name == "input-range") {
            std::vector<InputRange> ranges;
            // parseInputRange works on its own vector type, so the ranges given so far are copied
            // over and only the entry it appended comes back. A bad value leaves
            // options.inputRanges unchanged.
            for (const auto& range : options.inputRanges) ranges.push_back({range.pin, range.low, range.high});
            if (!parseInputRange(value, ranges, error)) return optionError("validate", error);
            options.inputRanges.push_back({ranges.back().pin, ranges.back().low, ranges.back().high});
        } else if (name == "only" || name == "skip") {
            // Both options share one parser and differ only in the list they fill.
            if (!selection(value, name == "only" ? options.only : options.skip, error))
                return optionError("validate", "--" + name + ": " + error);
        } else if (name == "json") {
            json = value;
        } else {
            // The last branch stands for junit. A name added to the valueOf list without a branch
            // above would have its value taken as the JUnit path.
            junit = value;
        }
    }
    // An option that would do nothing is refused, not ignored.
    if (list && !junit.empty())
        return optionError("validate", "--junit has no effect with --list, which writes text, or JSON with --json");
    if (options.inProcess && options.timeoutGiven)
        return optionError("validate", "--timeout has no effect with --in-process: nothing stops a group that runs "
                                       "in module-host's own process");
    // Comes before the test for a library, so --list works without one. It follows the option
    // loop, so --seed counts wherever it stands on the line.
    if (list) {
        // The list comes from the table alone: a library given is never opened.
        OutputSet files;
        if (!json.empty()) files.add("--json", json);
        if (!files.check("", error)) return validateError(error);
        if (!files.create(uniqueToken(), error)) return validateError(error);
        // JSON on standard output stays JSON: the list goes to stderr then.
        std::FILE* text = files.writesToStandardOutput() ? stderr : stdout;
        const auto checks = validator::listChecks(options.seed);
        // Cleared so that a failure shows the writer's own reason. If the writer sets none, EIO
        // stands in, since a reason of 0 would read as success.
        errno = 0;
        if (!json.empty() && !validator::writeListJson(checks, options.seed, files.pathFor(json)))
            return workError("cannot write " + offline::printablePath(json) + ": " + systemReason(errno ? errno : EIO));
        // Until the commit succeeds no list is printed, so a failed file is reported on its own.
        if (!files.commit(error)) return workError(error);
        validator::writeList(checks, options.seed, text);
        return checkStandardOutput(0);
    }
    // From here on a library is needed.
    if (library.empty()) return optionError("validate", "validate needs a LIBRARY");
    if (sweep && seedGiven) return optionError("validate", "--seed and --seeds: give one");
    if (sweep && (options.inProcess || !junit.empty()))
        return optionError("validate", std::string("--seeds with ") + (options.inProcess ? "--in-process" : "--junit") +
                                           ": a sweep runs each seed in a process of its own and reports in text "
                                           "and --json");
    // Outside a sweep there is one battery and nothing to share among jobs, so the option is
    // refused.
    if (jobsGiven && !sweep) return optionError("validate", "--jobs without --seeds");
    options.libraryPath = library;
    // Read after the option loop, so it sees the final time limit wherever --timeout stood on the
    // line.
    options.memoryMiB = childLimits(options.timeoutSeconds).memoryMiB;
    // Ahead of the outputs, so a wrong library path leaves no new file behind.
    if (!checkLibraryFile(library, error)) return validateError(error);
    // Each name was checked on its own, but together they can cancel out, as --only health with
    // --skip health does. A run of no groups would have nothing to fail on, so it is refused with
    // exit code 2.
    if (validator::plannedGroups(options).empty())
        return optionError("validate", "no group to run: --only and --skip leave none");
    OutputSet files;
    if (!json.empty()) files.add("--json", json);
    if (!junit.empty()) files.add("--junit", junit);
    // Needs both outputs added, since it compares them with the library and with each other.
    if (!files.check(library, error)) return validateError(error);
    // Before the battery: a file that cannot be written ends the run at once.
    if (!files.create(uniqueToken(), error)) return validateError(error);

    // A report on standard output: the text report goes to stderr.
    std::FILE* text = files.writesToStandardOutput() ? stderr : stdout;
    if (options.inProcess) {
        // Needed only in this mode: here a crash in the module strikes module-host itself, so the
        // usual cleanup would not be reached. It must be set up before the first group runs.
        offline::removeTemporariesOnFault();
        std::fprintf(text, "validate: the groups run in module-host's own process (--in-process): a crash or hang\n"
                           "ends the run, and what the module prints is mixed with this output\n");
        // A crash would lose text still in the buffer, and the notice is most needed then.
        std::fflush(text);
    }
    if (sweep) {
        // steady_clock does not jump when the system time is set. The measured time covers the
        // sweep alone, not the writing of results.
        const auto started = std::chrono::steady_clock::now();
        const auto verdicts = validator::runSweep(library, options, seeds, jobs);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // One seed that could not load the library ends the whole sweep with exit code 2, before
        // any result is written or committed.
        for (const auto& verdict : verdicts)
            if (verdict.loadError) return validateError(verdict.error);
        errno = 0;
        if (!json.empty() && !validator::writeSweepJson(library, options, seeds, jobs, verdicts, files.pathFor(json)))
            return workError("cannot write " + offline::printablePath(json) + ": " + systemReason(errno ? errno : EIO));
        if (!files.commit(error)) return workError(error);
        // Follows the commit for the same reason as in a single run: the text must not announce
        // verdicts when the JSON was not written.
        validator::writeSweepHuman(library, options, seeds, jobs, verdicts, wall, text);
        // A report that could not be written gives 1 even when all seeds passed.
        if (checkStandardOutput(0) != 0) return 1;
        // all_of is true for an empty list. parseSeeds demands A <= B and a step of at least 1, so
        // a sweep has at least seed A to judge.
        const bool all = std::all_of(verdicts.begin(), verdicts.end(), [](const auto& v) { return v.passes(); });
        return checkStandardOutput(all ? 0 : 1);
    }
    const validator::Report report = validator::runBattery(library, options);
    // The exit code is 2, apart from the 1 of a failed check, so a script can tell a library that
    // never loaded from one that broke the contract.
    if (!report.loadError.empty()) return validateError(report.loadError);
    if (!report.protocolError.empty()) {
        // module-host's own fault: no verdict, on the module or otherwise.
        std::fprintf(stderr, "module-host: internal protocol error in group %s: %s\n", report.protocolGroup.c_str(),
                     report.protocolError.c_str());
        // Returns before any writer or commit, so no report is made from an incomplete run. The
        // exit code is also 1, and only the message on stderr tells it from a failed check.
        return 1;
    }
    // The files before the verdict: a run whose report cannot be written
    // says neither PASSED nor FAILED. errno tells why, as the writers leave it.
    errno = 0;
    if (!json.empty() && !validator::writeJson(report, files.pathFor(json)))
        return workError("cannot write " + offline::printablePath(json) + ": " + systemReason(errno ? errno : EIO));
    // Cleared again because the JSON writer may leave errno set even when it succeeds.
    errno = 0;
    if (!junit.empty() && !validator::writeJunit(report, files.pathFor(junit)))
        return workError("cannot write " + offline::printablePath(junit) + ": " + systemReason(errno ? errno : EIO));
    // Committed too: a device or FIFO is written only now.
    if (!files.commit(error)) return workError(error);
    validator::writeHuman(report, text);
    // Checked before the captured output is passed on, so a lost report ends the run at once with
    // 1.
    if (checkStandardOutput(0) != 0) return 1;
    // What the groups printed goes to stderr, after the report, so that it never mixes with a
    // report on standard output.
    for (const auto& [group, printed] : report.printed) std::fputs(printed.c_str(), stderr);
    return checkStandardOutput(report.failing() ? 1 : 0);
}

} // namespace app
