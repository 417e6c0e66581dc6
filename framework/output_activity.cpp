#include "output_activity.h"

#include "module_base.h"

namespace module_framework {

void OutputActivity::reset() noexcept {
    reported = kNoneReported;
    streaming = false;
    waiting = false;
}

void OutputActivity::onPinStatusChange(ModuleBase& module) noexcept {
    streaming = false;
    inputs.forEachBelow(module.builtPinCount(), [&](std::int32_t pin) {
        streaming = streaming || module.builtPin(pin).status() >= ST_STREAMING;
    });
    waiting = !streaming;
    report(module, module.getSampleClock(), ST_STREAMING);
}

void OutputActivity::afterStretch(ModuleBase& module, std::uint32_t sampleFrames, bool settled) noexcept {
    if (!waiting || sampleFrames == 0) return;
    if (!settled) {
        // Moving again with no change of the inputs: streaming from this
        // stretch on.
        report(module, module.getSampleClock(), ST_STREAMING);
        return;
    }
    report(module, module.getSampleClock() + sampleFrames, ST_STATIC);
    if (!module.hasPendingEvents()) module.callHost(HOST_SLEEP);
}

void OutputActivity::report(ModuleBase& module, std::uint32_t clock, std::int32_t status) noexcept {
    if (status == reported) return;
    reported = status;
    outputs.forEachBelow(module.builtPinCount(),
                         [&](std::int32_t pin) { module.builtPin(pin).sendOutputStatus(clock, status); });
}

} // namespace module_framework
