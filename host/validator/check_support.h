// What every family of groups shares: a group's checks, their verdicts, the
// counts that grow with --level, and the runs the checks compare.
#pragma once

#include "scenario.h"
#include "validator.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace validator {

/// What a check body answers. A finding takes the check's severity unless
/// the body names another (a check may judge one case milder).
struct Verdict {
    Outcome outcome = Outcome::Passed;
    std::string detail;
    std::optional<Severity> severity;
};
inline Verdict pass(std::string detail = {}) { return {Outcome::Passed, std::move(detail), {}}; }
inline Verdict fail(std::string detail) { return {Outcome::Found, std::move(detail), {}}; }
inline Verdict finding(Severity severity, std::string detail) { return {Outcome::Found, std::move(detail), severity}; }
inline Verdict skip(std::string reason) { return {Outcome::Skipped, std::move(reason), {}}; }
inline Verdict failIf(const std::string& fault) { return fault.empty() ? pass() : fail(fault); }

/// What a host sees of a framework module whose open skips the framework's:
/// a note on its own, and the likely cause of a failure in a check where an
/// OPC_OPEN asked neither question.
inline constexpr const char* kSilentOpen =
    "OPC_OPEN asked the host neither the sample clock nor the pin count: a module on this framework whose "
    "open does not call ModuleBase::open() builds no pins";

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

/// Counts that grow with --level.
struct Scale {
    int level;
    int cycles() const { return 10 * level; }
    int instances() const { return 4 + 4 * level; }
    int schedules() const { return level * (level + 1) / 2; }
    int badInputRounds() const { return level; }
    int loadCycles() const { return 100 * level; }
    std::int32_t length() const { return 40000; }
};

inline constexpr std::int32_t kBlockSizes[] = {1, 2, 3, 7, 64, 1024, 16384};

std::vector<float> sampleRates(const Scale& scale, Rng& rng);

/// A group's side of the table of checks: a body runs each check by its
/// id, and the table gives its text, severity and starting level.
class Group {
public:
    Group(std::string name, Sink& sink, const Options& options)
        : name(std::move(name)), sink(sink), options(options) {}

    /// Runs the check of one case.
    void check(const char* id, const std::function<Verdict(Rng&)>& body);
    /// Runs case index of a check that runs several (the row's cases).
    void check(const char* id, std::size_t index, const std::function<Verdict(Rng&)>& body);
    /// A check's severity at the group's level.
    Severity severity(const char* id) const;

    const std::string name;
    Sink& sink;
    const Options& options;

private:
    bool resumed = false; ///< options.from met
};

/// One family's groups, as the table names them.
using GroupBody = void (*)(Group&, MainEntry, const Scale&);

bool printable(const std::string& text);
bool sameBits(const std::vector<float>& a, const std::vector<float>& b);
Description describeOnce(MainEntry entry);
std::string needsOutputs(const Description& module);

/// Runs the scenario on one instance and lets disturb() act on it before
/// every call; a fault found on the way does not stop the run. Answers the
/// outputs.
RunResult runDisturbed(MainEntry entry, const Scenario& scenario, const Calls& calls,
                       const std::function<void(HostDriver&, std::size_t, std::int32_t)>& disturb);

void runGroup(Group& group, MainEntry entry);
/// A check's case as the table plans it at a level (selection aside), or
/// nullopt when the table holds no such case.
std::optional<PlannedCheck> plannedCase(const std::string& group, const CheckRef& check, int level, std::uint64_t seed);

/// From this level on a floating-point state that changes the samples
/// breaks the contract; below it is news.
inline constexpr int kFpStateFailureLevel = 8;

// The cases of the checks that run several, for the table and the bodies.
std::vector<std::string> blockSizeCases(int level, std::uint64_t seed);
std::vector<std::string> sampleRateCases(int level, std::uint64_t seed);
std::vector<std::string> fpStateCases(int level, std::uint64_t seed);
/// The sample rates that blocksizes tries at a level, drawn from seed.
std::vector<float> blockSizesRates(int level, std::uint64_t seed);

// The families: each file defines its groups' bodies.
void loadingGroup(Group&, MainEntry, const Scale&);
void descriptionGroup(Group&, MainEntry, const Scale&);
void lifecycleGroup(Group&, MainEntry, const Scale&);
void loadCyclesGroup(Group&, MainEntry, const Scale&);
void blockSizesGroup(Group&, MainEntry, const Scale&);
void determinismGroup(Group&, MainEntry, const Scale&);
void buffersGroup(Group&, MainEntry, const Scale&);
void healthGroup(Group&, MainEntry, const Scale&);
void activityGroup(Group&, MainEntry, const Scale&);
void realtimeGroup(Group&, MainEntry, const Scale&);
void fpStateGroup(Group&, MainEntry, const Scale&);
void abiGroup(Group&, MainEntry, const Scale&);
void badInputGroup(Group&, MainEntry, const Scale&);
void leewayGroup(Group&, MainEntry, const Scale&);

} // namespace validator
