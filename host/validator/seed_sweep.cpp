// A seed sweep: the battery at each seed of a range, several at once, each
// seed's battery in a process of its own (this program started afresh, so
// that the threads that wait for them fork nothing), its verdict reported
// back through the child protocol like a group's results.
#include "battery.h"

#include "host/child_fields.h"
#include "host/child_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace validator {

namespace {

constexpr const char* kSeedVerdict = "seed-verdict";

/// The child's side: one seed's battery, and what counts against it.
int seedJob(const std::vector<std::string>& args) {
    std::string error;
    const auto fields = offline::Fields::decode(args, error);
    std::optional<Options> options;
    if (fields) options = optionsOf(*fields, error);
    if (!options) {
        std::fprintf(stderr, "module-host: the seed's child cannot read its options: %s\n", error.c_str());
        // Exit codes: 2 for unreadable options, 3 when the verdict could not be sent, 0 once it
        // was. verdictOf accepts a verdict only with 0, so a battery with failing checks still
        // exits with 0.
        return 2;
    }
    const Report report = runBattery(options->libraryPath, *options);
    // The three lists run in parallel: entry i of each describes the same finding, and verdictOf
    // rejects lists of unequal length.
    std::vector<std::string> checks, details, reproduce;
    for (const CheckResult& result : report.results) {
        // Warnings become findings only under strict; otherwise they show up in the count alone.
        if (!(result.failed() || (options->strict && result.warned()))) continue;
        checks.push_back(result.id.empty() ? result.group : result.group + "." + result.id);
        details.push_back(result.detail);
        reproduce.push_back(reproduceLine(report, result));
    }
    offline::Fields verdict;
    // The field names and types must match those verdictOf reads, or the whole verdict is
    // rejected.
    verdict.put("failing", static_cast<std::int64_t>(report.failing()))
        .put("passed", report.passed())
        .put("failed", report.failed())
        .put("warnings", report.warnings())
        .put("notes", report.notes())
        .put("skipped", report.skipped())
        .put("load-error", report.loadError)
        .put("protocol-error", report.protocolError.empty() ? "" : report.protocolGroup + ": " + report.protocolError)
        .put("checks", checks)
        .put("details", details)
        .put("reproduce", reproduce);
    return offline::childSend(kSeedVerdict, verdict.encode()) ? 0 : 3;
}

/// The seed's verdict from its process's end.
SeedVerdict verdictOf(std::uint64_t seed, const offline::ChildEnd& end) {
    SeedVerdict verdict;
    verdict.seed = seed;
    // Points into end.messages, so it is valid only as long as end is. If the tag occurs more than
    // once, the last message counts.
    const offline::ChildMessage* message = nullptr;
    for (const auto& each : end.messages)
        if (each.tag == kSeedVerdict) message = &each;
    std::string error;
    // A verdict from a process that then ended badly is not used, even if it arrived whole.
    const auto fields = message && end.exitedWith(0) ? offline::Fields::decode(message->fields, error) : std::nullopt;
    const std::int64_t *failing = nullptr, *passed = nullptr, *failed = nullptr, *warnings = nullptr,
                       *notes = nullptr, *skipped = nullptr;
    const std::string *loadError = nullptr, *protocolError = nullptr;
    const std::vector<std::string>*checks = nullptr, *details = nullptr, *reproduce = nullptr;
    if (fields) {
        failing = fields->getInt("failing");
        passed = fields->getInt("passed");
        failed = fields->getInt("failed");
        warnings = fields->getInt("warnings");
        notes = fields->getInt("notes");
        skipped = fields->getInt("skipped");
        loadError = fields->getText("load-error");
        protocolError = fields->getText("protocol-error");
        checks = fields->getList("checks");
        details = fields->getList("details");
        reproduce = fields->getList("reproduce");
    }
    // One absent field is enough to reject everything, so no partial counts are reported. The size
    // checks protect the loop below, which indexes all three lists by the length of checks.
    if (!failing || !passed || !failed || !warnings || !notes || !skipped || !loadError || !protocolError || !checks ||
        !details || !reproduce || details->size() != checks->size() || reproduce->size() != checks->size()) {
        verdict.error = "the seed's process " + offline::describeEnd(end, true) + " without its verdict";
        return verdict;
    }
    // A load error takes precedence over a protocol error; with neither, the text stays empty.
    verdict.error = !loadError->empty() ? *loadError : *protocolError;
    verdict.loadError = !loadError->empty();
    verdict.failing = *failing != 0;
    verdict.passed = static_cast<int>(*passed);
    verdict.failed = static_cast<int>(*failed);
    verdict.warnings = static_cast<int>(*warnings);
    verdict.notes = static_cast<int>(*notes);
    verdict.skipped = static_cast<int>(*skipped);
    for (std::size_t i = 0; i < checks->size(); ++i) verdict.findings.push_back({(*checks)[i], (*details)[i], (*reproduce)[i]});
    return verdict;
}

} // namespace

const offline::ChildJob kSeedJob{"validate-seed", seedJob, true};

// The range 1 .. 10 with step 4 gives 1, 5, 9: at 9 only 1 is left, less than a step, so the loop
// ends. The step must be above zero, and a first seed above the last gives an empty list.
std::vector<std::uint64_t> sweepSeeds(const SeedRange& range) {
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = range.first; seed <= range.last; seed += range.step) {
        seeds.push_back(seed);
        if (range.last - seed < range.step) break; // no wrap past the top
    }
    return seeds;
}

std::vector<SeedVerdict> runSweep(const std::string& libraryPath, const Options& options, const SeedRange& range,
                                  int jobs) {
    const std::vector<std::uint64_t> seeds = sweepSeeds(range);
    // Sized before the threads start, so each one writes only the elements it claimed, without a
    // lock, and the verdicts keep the order of the seeds.
    std::vector<SeedVerdict> verdicts(seeds.size());
    // A seed's process runs every group one after another, each within its
    // own limit; it gets their sum and a margin.
    offline::ChildLimits limits;
    limits.memoryMiB = 0; // each group's process has its own limit
    long long seconds = 60;
    // Each group counts twice its own limit: groups of 30 and 45 seconds give 60 + 150 = 210. The
    // sum is kept in a long long and capped at seven days, so that it fits the int below.
    for (const auto& group : plannedGroups(options)) seconds += 2LL * groupTimeout(group, options);
    limits.timeoutSeconds = static_cast<int>(std::min(seconds, 7LL * 86400));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The atomic increment hands each index to exactly one thread; a thread stops when its
        // index falls past the end.
        for (std::size_t at; (at = next++) < seeds.size();) {
            Options seedOptions = options;
            seedOptions.libraryPath = libraryPath;
            seedOptions.seed = seeds[at];
            const auto started = std::chrono::steady_clock::now();
            const offline::ChildEnd end = offline::runChild(kSeedJob, optionFields(seedOptions).encode(), limits);
            verdicts[at] = verdictOf(seeds[at], end);
            // Set after verdictOf, whose result replaces the whole element and would wipe a time
            // stored earlier.
            verdicts[at].seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }
    };
    std::vector<std::thread> threads;
    // No more threads than seeds, and at least one. The inner max keeps the upper bound from
    // dropping below the lower, which std::clamp does not allow; with no seeds, a single thread
    // starts and finds nothing to do.
    const int count = std::clamp(jobs, 1, static_cast<int>(std::max<std::size_t>(seeds.size(), 1)));
    for (int i = 0; i < count; ++i) threads.emplace_back(work);
    // The threads use this function's locals by reference, so all of them must end before it
    // returns.
    for (auto& thread : threads) thread.join();
    return verdicts;
}

} // namespace validator
