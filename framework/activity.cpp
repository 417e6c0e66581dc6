#include "activity.h"

#include "module_base.h"

#include <algorithm>
#include <climits>

namespace module_framework {

std::int32_t ActivityRule::onPinStatusChange(ModuleBase& module) noexcept {
    const std::int32_t built = module.builtPinCount();
    // Statuses compare as signed numbers, a host's odd negative one too. An
    // input the host does not hold counts as static.
    std::int32_t status = inputs.empty() || !inputs.within(built) ? ST_STATIC : INT32_MIN;
    inputs.forEachBelow(built, [&](std::int32_t pin) { status = std::max(status, module.builtPin(pin).status()); });
    module.sendOutputStatuses(outputs, module.getSampleClock(), status);

    winding = status < ST_STREAMING;
    if (winding) countdown = std::max(module.getBlockSize(), minimum);
    return status;
}

void ActivityRule::afterStretch(ModuleBase& module, std::uint32_t sampleFrames) noexcept {
    if (!winding) return;
    const std::int64_t next = std::int64_t{countdown} - std::int64_t{sampleFrames};
    countdown = static_cast<std::int32_t>(std::max<std::int64_t>(next, INT32_MIN));
    if (countdown > 0 || module.hasPendingEvents()) return;
    module.callHost(HOST_SLEEP);
}

} // namespace module_framework
