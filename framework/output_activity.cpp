#include "output_activity.h"

#include "module_base.h"

namespace module_framework {

void OutputActivity::reset() noexcept {
    reported = kNoneReported;
    streaming = false;
    waiting = false;
    holding = false;
}

void OutputActivity::onPinStatusChange(ModuleBase& module) noexcept {
    streaming = false;
    inputs.forEachBelow(module.builtPinCount(), [&](std::int32_t pin) {
        streaming = streaming || module.builtPin(pin).status() >= ST_STREAMING;
    });
    waiting = !streaming;
    holding = false;
    // Whether the outputs move, and till where, only the stretch shows.
    if (streaming && reported != ST_STREAMING) report(module, module.getSampleClock(), ST_STREAMING);
}

void OutputActivity::afterStretch(ModuleBase& module, std::uint32_t sampleFrames, bool settled) noexcept {
    if (!settled) return afterStretch(module, sampleFrames, Stretch::moving());
    // Where in the stretch is unknown: its last sample is sure. Once said,
    // a later "settled" says no more than "unchanged".
    afterStretch(module, sampleFrames, holding ? Stretch::unchanged() : Stretch::settledAt(sampleFrames - 1));
}

void OutputActivity::afterStretch(ModuleBase& module, std::uint32_t sampleFrames, Stretch outputs) noexcept {
    if (!waiting || sampleFrames == 0) return;
    const std::uint32_t clock = module.getSampleClock();
    switch (outputs.kind) {
    case Stretch::kMoving:
        holding = false;
        // Moving again with no change of the inputs, or not yet arrived.
        if (reported != ST_STREAMING) report(module, clock, ST_STREAMING);
        return;
    case Stretch::kUnchanged:
        if (reported == ST_STREAMING) report(module, clock, ST_STATIC);
        break;
    case Stretch::kSettled:
    case Stretch::kJumped: {
        const std::uint32_t at = outputs.sample < sampleFrames ? outputs.sample : sampleFrames - 1;
        // A jump after a reported move only ends that move.
        const bool oneOff = outputs.kind == Stretch::kJumped && reported != ST_STREAMING;
        report(module, clock + at, oneOff ? ST_ONE_OFF : ST_STATIC);
        break;
    }
    }
    holding = true;
    if (!module.hasPendingEvents()) module.callHost(HOST_SLEEP);
}

void OutputActivity::report(ModuleBase& module, std::uint32_t clock, std::int32_t status) noexcept {
    reported = status;
    module.sendOutputStatuses(outputs, clock, status);
}

} // namespace module_framework
