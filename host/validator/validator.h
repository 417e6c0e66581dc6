// A conformance battery for any module library with this host interface.
//
// The battery is a table of named groups, each a list of checks. A group runs
// in a child process with a time limit, so a module that crashes or hangs
// fails that group and the report still comes.
//
// A check's finding has a severity: a failure breaks the contract, a warning
// is risky but allowed, a note is information only. Only failures (and with
// --strict, warnings) make the run fail.
#pragma once

#include "framework/host_api.h"
#include "host/child_run.h"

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

struct Options {
    int level = kDefaultLevel;
    std::uint64_t seed = 1;
    std::vector<std::string> only; ///< groups to run; empty means all
    std::vector<std::string> skip; ///< groups not to run
    int timeoutSeconds = 120;      ///< per group
    bool strict = false;           ///< warnings fail the run too
    std::string libraryPath;       ///< for checks that load the library afresh
    std::uint64_t memoryMiB = 0;   ///< each group's process at most; 0 no limit
    bool inProcess = false;        ///< the groups in this process, not in children
    /// In a group's process: the group's checks before this one (counted
    /// from 0 in running order) do not run.
    int fromCheck = 0;
};

enum class Severity { Failure, Warning, Note };
enum class Outcome { Passed, Found, Skipped };

struct CheckResult {
    std::string group;
    std::string check;
    Outcome outcome = Outcome::Passed;
    Severity severity = Severity::Failure; ///< of the finding (Found)
    std::string detail; ///< what was seen (found) or why (skipped)
    double seconds = 0.0;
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

/// One row of the table of groups.
struct GroupInfo {
    const char* name;
    const char* summary;
    int fromLevel; ///< the group runs from this --level on
    /// A check that crashes or hangs ends only itself: the group goes on
    /// with its next check in a new process.
    bool resumes;
};

/// The groups in the order they run.
const std::vector<GroupInfo>& groups();
const std::vector<std::string>& groupNames();
/// One line saying what a group covers.
const char* groupSummary(const std::string& group);

/// A check as --list shows it: its severity from the level it starts at,
/// and the levels from which its severity changes.
struct CheckInfo {
    std::string name;
    Severity severity = Severity::Failure;
    int fromLevel = kMinLevel;
    std::vector<std::pair<int, Severity>> changes;
};
struct GroupChecks {
    GroupInfo group;
    std::vector<CheckInfo> checks;
};

/// Every group's checks, without a module: the group bodies run with a
/// main that answers no record, at every level, declaring their checks.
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
    virtual void begin(const std::string& check, Severity severity) = 0;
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

/// The groups that options select, in running order.
std::vector<std::string> plannedGroups(const Options& options);

/// A word quoted for this platform's shell (POSIX natively, cmd.exe on
/// Windows) where it needs quoting.
std::string shellWord(const std::string& word);

/// The line that reproduces a failure, every argument quoted for the shell.
std::string reproduceLine(const Report& report, const std::string& group);

void writeHuman(const Report& report, std::FILE* out);
bool writeJson(const Report& report, const std::string& path);
bool writeJunit(const Report& report, const std::string& path);

} // namespace validator
