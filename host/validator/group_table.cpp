// The table of groups and their checks: each group's name, summary and
// starting level; each check's id, text, severity, starting level and the
// family file whose body runs it. A run plans from it, --list reads it.
#include "check_support.h"

#include <algorithm>

namespace validator {

namespace {

struct GroupRow {
    GroupInfo info;
    GroupBody body;
};

constexpr Severity F = Severity::Failure, W = Severity::Warning, N = Severity::Note;
constexpr const char* kInterface = "groups_interface.cpp";
constexpr const char* kLifecycle = "groups_lifecycle.cpp";
constexpr const char* kProcessing = "groups_processing.cpp";
constexpr const char* kOutputs = "groups_outputs.cpp";
constexpr const char* kActivity = "groups_activity.cpp";
constexpr const char* kHostProcess = "groups_host_process.cpp";
constexpr const char* kBadInput = "groups_bad_input.cpp";

const std::vector<GroupRow>& table() {
    static const std::vector<GroupRow> rows = {
        {{"loading", "the record main answers, the framework version, independent instances, OPC_CLOSE", 1, false,
          {{"record-fields", "record fields", F, 1, kInterface},
           {"framework-version", "framework version", F, 1, kInterface},
           {"close-answers-1", "OPC_CLOSE answers 1", F, 1, kInterface},
           {"two-instances", "main twice gives two independent instances", F, 1, kInterface}}},
         loadingGroup},
        {{"description", "module texts, the pin table, the host's records left alone", 1, false,
          {{"module-texts", "module texts present and printable", F, 1, kInterface},
           {"pin-texts", "pin texts present and printable", F, 1, kInterface},
           {"directions-datatypes", "known directions and datatypes", F, 1, kInterface},
           {"list-choices", "list pins have choices and a default among them", F, 1, kInterface},
           {"stream-defaults", "stream defaults parse as numbers", F, 1, kInterface},
           {"pin-variables", "pin variables distinct and non-null", F, 1, kInterface},
           {"host-fields-kept", "host's record fields left as the host put them", F, 1, kInterface},
           {"same-pin-table", "the same pin table on every question", F, 1, kInterface}}},
         descriptionGroup},
        {{"lifecycle", "repeated lifecycles, many instances at once, reopening at a new rate", 1, false,
          {{"many-lifecycles", "create, open, process and close many times", F, 1, kLifecycle},
           {"many-instances", "many instances at once, no crosstalk", F, 1, kLifecycle},
           {"reopen-new-rate", "reopen after a sample-rate change", F, 1, kLifecycle}}},
         lifecycleGroup},
        {{"loadcycles", "the library loaded, used and unloaded many times in a fresh process", 1, false,
#if defined(_WIN32)
          {{"load-unload", "load, use and unload many times: no thread-local-storage slot or private memory kept", F, 1,
            kLifecycle}}},
#else
          {{"load-unload", "load, use and unload many times: unloaded each time, resident size flat", F, 1, kLifecycle}}},
#endif
         loadCyclesGroup},
        {{"blocksizes", "block sizes from 1 to 16384, random sizes, sample rates from 1 kHz to 768 kHz", 1, false,
          {{"block-size", "block size N", F, 1, kProcessing, 0, blockSizeCases},
           {"random-block-size", "a random block size on every call", F, 1, kProcessing},
           {"first-call-empty", "a first call of 0 samples", F, 1, kProcessing},
           {"sample-rate", "sample rate N Hz", F, 1, kProcessing, 0, sampleRateCases}}},
         blockSizesGroup},
        {{"determinism", "bit-identical output however blocks are split and events fall; arrival order", 1, false,
          {{"fresh-instance", "a fresh instance gives the same output", F, 1, kProcessing},
           {"every-block-size", "every block size gives the same output", F, 1, kProcessing},
           {"arbitrary-splits", "blocks split at arbitrary points give the same output", F, 1, kProcessing},
           {"event-placement", "an event inside a block or at a block boundary gives the same output", F, 1, kProcessing},
           {"event-queue-timing", "events queued early or just in time give the same output", F, 1, kProcessing},
           {"arrival-order", "events due at one time take effect in arrival order", F, 1, kProcessing},
           {"empty-calls", "calls of 0 samples change nothing", F, 1, kProcessing}}},
         determinismGroup},
        {{"buffers", "every sample of a stretch written, nothing outside it, inputs untouched", 1, false,
          {{"stretch-written", "every sample of the stretch written, nothing else, inputs unchanged", F, 1, kProcessing},
           {"stretch-at-end", "a stretch at the very end of the buffer", F, 1, kProcessing}}},
         buffersGroup},
        {{"health", "finite, normal outputs; a stable section where outputs are a0 a1 a2 b1 b2", 1, false,
          {{"finite-nominal", "finite, non-subnormal outputs for inputs in the 10 V range", F, 1, kOutputs},
           {"finite-extreme", "finite outputs for extreme finite inputs", F, 1, kOutputs},
           {"stable-section", "the coefficients a0, a1, a2, b1, b2 describe a stable section", F, 1, kOutputs}}},
         healthGroup},
        {{"activity", "output status reported, sleep asked for only when outputs no longer change", 1, false,
          {{"sleep-when-settled", "sleep is asked for only when the outputs no longer change", F, 1, kActivity},
           {"output-status", "output status is reported and sleep asked for only after a change", W, 1, kActivity}}},
         activityGroup},
        {{"realtime", "no heap calls inside process calls", 1, false,
          {{"no-heap", "no heap allocation or free in process calls", F, 1, kHostProcess},
           {"no-heap-with-events", "no heap allocation in process calls that handle events", F, 1, kHostProcess}}},
         realtimeGroup},
        {{"fpstate", "the same samples whatever floating-point state the host leaves set", 1, false,
          {{"same-samples", "the same samples with the host's …", N, 1, kHostProcess, kFpStateFailureLevel,
            fpStateCases}}},
         fpStateGroup},
        {{"badinput", "unknown opcodes and events, bad values, late and far events, huge counts", 1, false,
          {{"unknown-opcodes", "unknown opcodes answer 0 and change nothing", F, 1, kBadInput},
           {"unknown-events", "unknown event kinds are consumed and change nothing", F, 1, kBadInput},
           {"out-of-range-values", "out-of-range values are answered without a crash", F, 1, kBadInput},
           {"late-events", "late events are handled at once", F, 1, kBadInput},
           {"far-future-events", "far-future events stay pending", F, 1, kBadInput},
           {"top-bit-frames", "a sampleFrames with its top bit set does nothing", F, 1, kBadInput}}},
         badInputGroup},
        {{"leeway", "what the interface leaves to the module: times across the clock's zero, undeclared pins, fewer pins, the host's questions at open (notes, and a warning)",
          1, true,
          {{"late-across-zero", "late events with times across the clock's zero are handled at once", N, 1, kBadInput},
           {"fewer-pins-held", "a host that holds fewer pins than the module declares", N, 1, kBadInput},
           {"open-asks-host", "OPC_OPEN asks the host the sample clock and the pin count", N, 1, kBadInput},
           {"undeclared-pins", "events for pins beyond the module's are ignored", W, 1, kBadInput}}},
         leewayGroup},
        {{"abi", "stack pointer, saved registers and floating-point control state around every call", 1, false,
          {{"stack-pointer", "the stack pointer is the same after every call", F, 1, kHostProcess},
           {"saved-registers", "callee-saved registers are preserved", F, 1, kHostProcess},
           {"control-state", "MXCSR and the x87 control word are unchanged", F, 1, kHostProcess}}},
         abiGroup},
    };
    return rows;
}

const GroupRow* rowOf(const std::string& group) {
    for (const auto& row : table())
        if (group == row.info.name) return &row;
    return nullptr;
}

int clampedLevel(int level) { return std::clamp(level, kMinLevel, kMaxLevel); }

} // namespace

const std::vector<GroupInfo>& groups() {
    static const std::vector<GroupInfo> infos = [] {
        std::vector<GroupInfo> list;
        for (const auto& row : table()) list.push_back(row.info);
        return list;
    }();
    return infos;
}

const std::vector<std::string>& groupNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const auto& row : table()) list.emplace_back(row.info.name);
        return list;
    }();
    return names;
}

const char* groupSummary(const std::string& group) {
    const GroupRow* row = rowOf(group);
    return row ? row->info.summary : "";
}

const CheckRow* findCheck(const std::string& group, const std::string& id) {
    const GroupRow* row = rowOf(group);
    if (!row) return nullptr;
    for (const CheckRow& check : row->info.checks)
        if (id == check.id) return &check;
    return nullptr;
}

bool selected(const std::string& group, const std::string& id, const Options& options) {
    const std::string qualified = group + "." + id;
    auto in = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), group) != list.end() ||
               std::find(list.begin(), list.end(), qualified) != list.end();
    };
    if (!options.only.empty() && !in(options.only)) return false;
    return !in(options.skip);
}

namespace {

PlannedCheck planOf(const CheckRow& row, std::size_t index, std::string text, int level) {
    PlannedCheck planned;
    planned.ref = {row.id, index};
    planned.text = std::move(text);
    planned.severity = row.failureFromLevel > 0 && level >= row.failureFromLevel ? Severity::Failure : row.severity;
    planned.fromLevel = row.fromLevel;
    return planned;
}

} // namespace

std::optional<PlannedCheck> plannedCase(const std::string& group, const CheckRef& check, int level, std::uint64_t seed) {
    const CheckRow* row = findCheck(group, check.id);
    if (!row) return std::nullopt;
    level = clampedLevel(level);
    if (!row->cases) {
        if (check.index != 0) return std::nullopt;
        return planOf(*row, 0, row->text, level);
    }
    std::vector<std::string> texts = row->cases(level, seed);
    if (check.index >= texts.size()) return std::nullopt;
    return planOf(*row, check.index, std::move(texts[check.index]), level);
}

std::vector<PlannedCheck> plannedChecks(const std::string& group, const Options& options) {
    std::vector<PlannedCheck> plan;
    const GroupRow* row = rowOf(group);
    if (!row || options.level < row->info.fromLevel) return plan;
    const int level = clampedLevel(options.level);
    for (const CheckRow& check : row->info.checks) {
        if (!selected(group, check.id, options)) continue;
        if (!check.cases) {
            plan.push_back(planOf(check, 0, check.text, level));
            continue;
        }
        std::vector<std::string> texts = check.cases(level, options.seed);
        for (std::size_t index = 0; index < texts.size(); ++index)
            plan.push_back(planOf(check, index, std::move(texts[index]), level));
    }
    return plan;
}

void runGroup(const std::string& name, MainEntry entry, const Options& options, Sink& sink) {
    Group group(name, sink, options);
    runGroup(group, entry);
}

void runGroup(Group& group, MainEntry entry) {
    const Options& options = group.options;
    const Scale scale{clampedLevel(options.level)};
    const GroupRow* row = rowOf(group.name);
    if (row && options.level >= row->info.fromLevel) row->body(group, entry, scale);
}

} // namespace validator
