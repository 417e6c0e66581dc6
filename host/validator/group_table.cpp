// The table of groups: each group's name, summary, starting level and the
// family file that holds its checks.
#include "check_support.h"

#include <algorithm>

namespace validator {

namespace {

struct GroupRow {
    GroupInfo info;
    GroupBody body;
};

const std::vector<GroupRow>& table() {
    static const std::vector<GroupRow> rows = {
        {{"loading", "the record main answers, the framework version, independent instances, OPC_CLOSE", 1, false}, loadingGroup},
        {{"description", "module texts, the pin table, the host's records left alone", 1, false}, descriptionGroup},
        {{"lifecycle", "repeated lifecycles, many instances at once, reopening at a new rate", 1, false}, lifecycleGroup},
        {{"loadcycles", "the library loaded, used and unloaded many times in a fresh process", 1, false}, loadCyclesGroup},
        {{"blocksizes", "block sizes from 1 to 16384, random sizes, sample rates from 1 kHz to 768 kHz", 1, false}, blockSizesGroup},
        {{"determinism", "bit-identical output however blocks are split and events fall; arrival order", 1, false}, determinismGroup},
        {{"buffers", "every sample of a stretch written, nothing outside it, inputs untouched", 1, false}, buffersGroup},
        {{"health", "finite, normal outputs; a stable section where outputs are a0 a1 a2 b1 b2", 1, false}, healthGroup},
        {{"activity", "output status reported, sleep asked for only when outputs no longer change", 1, false}, activityGroup},
        {{"realtime", "no heap calls inside process calls", 1, false}, realtimeGroup},
        {{"fpstate", "the same samples whatever floating-point state the host leaves set", 1, false}, fpStateGroup},
        {{"badinput", "unknown opcodes and events, bad values, late and far events, huge counts", 1, false}, badInputGroup},
        {{"leeway", "what the interface leaves to the module: times across the clock's zero, undeclared pins, fewer pins, the host's questions at open (notes, and a warning)",
          1, true},
         leewayGroup},
        {{"abi", "stack pointer, saved registers and floating-point control state around every call", 1, false}, abiGroup},
    };
    return rows;
}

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
    for (const auto& row : table())
        if (group == row.info.name) return row.info.summary;
    return "";
}

void runGroup(const std::string& name, MainEntry entry, const Options& options, Sink& sink) {
    Group group(name, sink, options);
    runGroup(group, entry);
}

void runGroup(Group& group, MainEntry entry) {
    const Options& options = group.options;
    const Scale scale{std::clamp(options.level, kMinLevel, kMaxLevel)};
    for (const auto& row : table()) {
        if (group.name != row.info.name) continue;
        if (options.level >= row.info.fromLevel) row.body(group, entry, scale);
        return;
    }
}

} // namespace validator
