// The list of groups and checks, found without a module: each group body
// runs against a main that answers no record and only declares its checks.
#include "check_support.h"

#include <algorithm>

namespace validator {

namespace {

PluginRecord* MODULE_CDECL noModule(HostCallback) { return nullptr; }

struct NoSink : Sink {
    void begin(const std::string&, Severity) override {}
    void result(const CheckResult&) override {}
};

} // namespace

std::vector<GroupChecks> listChecks(std::uint64_t seed) {
    std::vector<GroupChecks> list;
    for (const GroupInfo& info : groups()) {
        GroupChecks entry{info, {}};
        // Loops over sizes and rates declare more checks at higher levels:
        // a check starts at the first level that declares it.
        for (int level = std::max(kMinLevel, info.fromLevel); level <= kMaxLevel; ++level) {
            Options options;
            options.level = level;
            options.seed = seed;
            NoSink sink;
            Group group(info.name, sink, options);
            std::vector<DeclaredCheck> declared;
            group.declared = &declared;
            runGroup(group, &noModule);
            auto after = entry.checks.begin();
            for (const DeclaredCheck& check : declared) {
                auto known = std::find_if(entry.checks.begin(), entry.checks.end(),
                                          [&](const CheckInfo& seen) { return seen.name == check.name; });
                if (known == entry.checks.end()) {
                    const int from = std::max(level, check.kind.fromLevel);
                    known = entry.checks.insert(after, CheckInfo{check.name, check.kind.severity, from, {}});
                } else if (level >= known->fromLevel) {
                    const Severity now = known->changes.empty() ? known->severity : known->changes.back().second;
                    if (check.kind.severity != now) known->changes.push_back({level, check.kind.severity});
                }
                after = known + 1;
            }
        }
        list.push_back(std::move(entry));
    }
    return list;
}

const std::vector<std::string>& conventions() {
    static const std::vector<std::string> list = {
        "stream outputs named a0, a1, a2, b1 and b2 are read as a biquad section's coefficients (each one the "
        "output in volts, ten times its sample) whose poles must lie inside the unit circle (health); a module "
        "opts in by those names, and any other module skips the check",
    };
    return list;
}

} // namespace validator
