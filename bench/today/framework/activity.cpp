/*
 * A pin change sets winding and refills countdown, and each written stretch then spends it; before
 * the first change, stretches count nothing.
 */
#include "activity.h"

#include "module_base.h"

#include <algorithm>
#include <climits>

std::int32_t ActivityRule::onPinStatusChange(ModuleBase& module) noexcept {
    const std::int32_t built = module.builtPinCount();
    // Statuses compare as signed numbers, a host's odd negative one too.
    std::int32_t status = inputs.count > 0 ? INT32_MIN : ST_STATIC;
    for (std::int32_t pin = inputs.first; pin < inputs.first + inputs.count; ++pin)
        status = std::max(status, pin >= 0 && pin < built ? module.pinAt(pin).status() : std::int32_t{ST_STATIC});
    for (std::int32_t pin = outputs.first; pin < outputs.first + outputs.count; ++pin)
        if (pin >= 0 && pin < built) module.pinAt(pin).sendOutputStatus(module.getSampleClock(), status);

    // While an input streams, countdown keeps its old value, which afterStretch ignores.
    winding = status < ST_STREAMING;
    // With a block size of 256 and a minimum of 1000, four stretches of 256 leave -24, so the
    // fourth asks for sleep.
    if (winding) countdown = std::max(module.getBlockSize(), minimum);
    return status;
}

void ActivityRule::afterStretch(ModuleBase& module, std::uint32_t sampleFrames) noexcept {
    if (!winding) return;
    // In 32 bits the subtraction would be unsigned and could never fall below zero.
    const std::int64_t next = std::int64_t{countdown} - std::int64_t{sampleFrames};
    countdown = static_cast<std::int32_t>(std::max<std::int64_t>(next, INT32_MIN));
    if (countdown > 0 || module.hasPendingEvents()) return;
    module.callHost(HOST_SLEEP);
}
