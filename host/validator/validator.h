// A conformance battery for any module library with this host interface.
//
// The battery is a table of named groups, each a list of checks by id. A
// run plans from the table what each group owes, and a group runs
// in a child process with a time limit, so a module that crashes or hangs
// fails that group and the report still comes.
//
// A check's finding has a severity: a failure breaks the contract, a warning
// is risky but allowed, a note is information only. Only failures (and with
// --strict, warnings) make the run fail.
#pragma once

#include "framework/host_api.h"
#include "host/child_run.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace validator {

inline constexpr int kDefaultLevel = 5;
inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 10;

inline constexpr int kDefaultTimeoutSeconds = 120;

/// One check's one case, by its id in the table of checks.
struct CheckRef {
    std::string id;        ///< empty: none
    std::size_t index = 0; ///< the case, for a check that runs several
    bool operator==(const CheckRef&) const = default;
};

struct Options {
    int level = kDefaultLevel;
    std::uint64_t seed = 1;
    std::vector<std::string> only; ///< GROUP or GROUP.ID to run; empty means all
    std::vector<std::string> skip; ///< GROUP or GROUP.ID not to run
    int timeoutSeconds = kDefaultTimeoutSeconds; ///< per group
    bool strict = false;           ///< warnings fail the run too
    std::string libraryPath;       ///< for checks that load the library afresh
    std::uint64_t memoryMiB = 0;   ///< each group's process at most; 0 no limit
    bool inProcess = false;        ///< the groups in this process, not in children
    /// In a group's process: the selected checks before this one do not
    /// run (resuming after a check that crashed).
    CheckRef from;
};

enum class Severity { Failure, Warning, Note };
enum class Outcome { Passed, Found, Skipped };

struct CheckResult {
    std::string group;
    std::string check; ///< its text
    Outcome outcome = Outcome::Passed;
    Severity severity = Severity::Failure; ///< of the finding (Found)
    std::string detail; ///< what was seen (found) or why (skipped)
    double seconds = 0.0;
    std::string id;        ///< the table's id; empty for what is the group's, not a check's
    std::size_t index = 0; ///< the case of a check that runs several
    bool failed() const noexcept { return outcome == Outcome::Found && severity == Severity::Failure; }
    bool warned() const noexcept { return outcome == Outcome::Found && severity == Severity::Warning; }
    bool noted() const noexcept { return outcome == Outcome::Found && severity == Severity::Note; }
};

struct Report {
    std::string library;
    Options options;
    std::vector<CheckResult> results;
    /// Set when the library cannot be loaded at all (no library, not one
    /// for this platform); the battery then stops.
    std::string loadError;
    /// Set when a group's process, which module-host wrote, sent what
    /// the protocol does not hold; the run then has no verdict.
    std::string protocolError, protocolGroup;
    /// What the module printed, by group, worded for stderr.
    std::vector<std::pair<std::string, std::string>> printed;
    int passed() const;
    int failed() const;
    int warnings() const;
    int notes() const;
    int skipped() const;
    /// Failures, and warnings under --strict.
    bool failing() const;
};

const char* severityWord(Severity severity);

/// One row of the table of checks. A check's body reports only through
/// its row: the id names it, the row gives the rest.
struct CheckRow {
    const char* id;   ///< lowercase words joined by hyphens, unique in its group
    const char* text; ///< what the report calls it; for several cases, what they share
    Severity severity;
    int fromLevel;    ///< reported as skipped below this level
    const char* file; ///< the family file that holds the body
    int failureFromLevel = 0; ///< from this level on a failure, whatever severity says; 0 never
    /// For a check that runs several cases (block sizes, rates): each case's
    /// text at a level; null for a check of one case, named by text.
    std::vector<std::string> (*cases)(int level, std::uint64_t seed) = nullptr;
};

/// One row of the table of groups.
struct GroupInfo {
    const char* name;
    const char* summary;
    int fromLevel; ///< the group runs from this --level on
    /// A check that crashes or hangs ends only itself: the group goes on
    /// with its next check in a new process.
    bool resumes;
    std::vector<CheckRow> checks; ///< in the order they run
};

/// A check's row, or null.
const CheckRow* findCheck(const std::string& group, const std::string& id);

/// One result that a run plans for a group: a check's case at the level.
struct PlannedCheck {
    CheckRef ref;
    std::string text;
    Severity severity = Severity::Failure; ///< at the level
    int fromLevel = kMinLevel;
};

/// The results a group owes at options.level, in order, of the checks that
/// --only and --skip select; ignores options.from.
std::vector<PlannedCheck> plannedChecks(const std::string& group, const Options& options);
/// Whether --only and --skip select a group's check.
bool selected(const std::string& group, const std::string& id, const Options& options);

/// The groups in the order they run.
const std::vector<GroupInfo>& groups();
const std::vector<std::string>& groupNames();
/// One line saying what a group covers.
const char* groupSummary(const std::string& group);

/// A check as --list shows it: its severity from the level it starts at,
/// and the levels from which its severity changes.
struct CheckInfo {
    std::string id;
    std::string name;
    Severity severity = Severity::Failure;
    int fromLevel = kMinLevel;
    std::vector<std::pair<int, Severity>> changes;
};
struct GroupChecks {
    GroupInfo group;
    std::vector<CheckInfo> checks;
};

/// Every group's checks, from the table at every level; nothing runs.
/// Names that hold a random draw (sample rates at high levels) are seed's.
std::vector<GroupChecks> listChecks(std::uint64_t seed);
/// Conventions a module opts into by its pins' names.
const std::vector<std::string>& conventions();
void writeList(const std::vector<GroupChecks>& list, std::uint64_t seed, std::FILE* out);
bool writeListJson(const std::vector<GroupChecks>& list, std::uint64_t seed, const std::string& path);

/// Receives each check's result as soon as it is known; begin() names the
/// check about to run, so a crash can be pinned to it.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void begin(const CheckRef& check) = 0;
    virtual void result(const CheckResult& result) = 0;
};

/// Runs one group in this process.
void runGroup(const std::string& group, MainEntry entry, const Options& options, Sink& sink);

/// Runs the selected groups, each isolated in a child process that loads
/// the library itself (kGroupJob): this process never does, unless
/// options.inProcess asks for the groups here, for a debugger. A group whose
/// process ends before reporting its end fails, named as such.
Report runBattery(const std::string& libraryPath, const Options& options);

/// The child's side of a group.
extern const offline::ChildJob kGroupJob;

/// The groups that options select (one check of theirs or more), in running order.
std::vector<std::string> plannedGroups(const Options& options);

/// A word quoted for this platform's shell (POSIX natively, cmd.exe on
/// Windows) where it needs quoting.
std::string shellWord(const std::string& word);

/// The line that reproduces a result: --only GROUP.ID (GROUP for what is
/// the group's) with every option that changed the verdict, every argument
/// quoted for the shell.
std::string reproduceLine(const Report& report, const CheckResult& result);

void writeHuman(const Report& report, std::FILE* out);
bool writeJson(const Report& report, const std::string& path);
bool writeJunit(const Report& report, const std::string& path);

} // namespace validator
