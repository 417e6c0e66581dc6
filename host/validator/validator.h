// A conformance battery for any module library with this host interface.
//
// The battery is a list of named groups, each a list of checks. A group runs
// in a child process with a time limit, so a module that crashes or hangs
// fails that group and the report still comes.
#pragma once

#include "framework/host_api.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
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
};

enum class Outcome { Passed, Failed, Skipped };

struct CheckResult {
    std::string group;
    std::string check;
    Outcome outcome = Outcome::Passed;
    std::string detail; ///< what was seen (failed) or why (skipped)
    double seconds = 0.0;
};

struct Report {
    std::string library;
    Options options;
    std::vector<CheckResult> results;
    int passed() const;
    int failed() const;
    int skipped() const;
};

/// The groups in the order they run.
const std::vector<std::string>& groupNames();
/// One line saying what a group covers.
const char* groupSummary(const std::string& group);

/// Receives each check's result as soon as it is known; begin() names the
/// check about to run, so a crash can be pinned to it.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void begin(const std::string& check) = 0;
    virtual void result(const CheckResult& result) = 0;
};

/// Runs one group in this process.
void runGroup(const std::string& group, MainEntry entry, const Options& options, Sink& sink);

/// Runs the selected groups, each isolated in a child process. selfPath is
/// this program (the Windows build starts it again per group); childArgs are
/// the arguments that make it run one group: they get
/// "--run-group NAME --result-file FILE" appended.
Report runBattery(const std::string& libraryPath, MainEntry entry, const Options& options,
                  const std::string& selfPath, const std::vector<std::string>& childArgs);

/// The child's side on Windows: runs the group and writes the result file.
int runGroupChild(const std::string& group, MainEntry entry, const Options& options,
                  const std::string& resultFile);

/// The line that reproduces a failure.
std::string reproduceLine(const Report& report, const std::string& group);

void writeHuman(const Report& report, std::FILE* out);
bool writeJson(const Report& report, const std::string& path);
bool writeJunit(const Report& report, const std::string& path);

} // namespace validator
