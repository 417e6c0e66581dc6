// The list of groups and checks, read from the table: nothing runs, and no
// library is needed.
#include "check_support.h"

#include <algorithm>

namespace validator {

std::vector<GroupChecks> listChecks(std::uint64_t seed) {
    std::vector<GroupChecks> list;
    for (const GroupInfo& info : groups()) {
        GroupChecks entry{info, {}};
        // Sizes and rates give more cases at higher levels: a case starts
        // at the first level that plans it.
        for (int level = std::max(kMinLevel, info.fromLevel); level <= kMaxLevel; ++level) {
            Options options;
            options.level = level;
            options.seed = seed;
            auto after = entry.checks.begin();
            for (const PlannedCheck& check : plannedChecks(info.name, options)) {
                auto known = std::find_if(entry.checks.begin(), entry.checks.end(), [&](const CheckInfo& seen) {
                    return seen.id == check.ref.id && seen.name == check.text;
                });
                if (known == entry.checks.end()) {
                    const int from = std::max(level, check.fromLevel);
                    known = entry.checks.insert(after, CheckInfo{check.ref.id, check.text, check.severity, from, {}});
                } else if (level >= known->fromLevel) {
                    const Severity now = known->changes.empty() ? known->severity : known->changes.back().second;
                    if (check.severity != now) known->changes.push_back({level, check.severity});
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
