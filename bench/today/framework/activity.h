// An optional helper for the usual activity rule of a module whose outputs
// follow its inputs: the outputs report the larger of the inputs' statuses,
// and once no input streams the module computes on for a set number of
// samples and then asks the host to let it sleep.
//
//   class Gain : public ModuleBase {
//       ActivityRule activity{{0, 1}, {1, 1}};  // input pin 0, output pin 1
//       void onPinStatusChange(Pin&) noexcept override {
//           activity.onPinStatusChange(*this);
//       }
//       void process(std::int32_t offset, std::uint32_t frames) noexcept {
//           ... write the stretch ...
//           activity.afterStretch(*this, frames);
//       }
//   };
//
// The wait counts samples, not calls: one block length by default (the value
// getBlockSize answers at the change), or the module's minimum when that is
// longer. A module that reads its inputs only on a grid asks at least the
// grid's period, so that the grid has read the final inputs before it sleeps.
#pragma once

#include <cstdint>

class ModuleBase;

/// Pins first .. first + count - 1.
struct PinRange {
    std::int32_t first;
    std::int32_t count;
};

class ActivityRule {
public:
    /// inputs decide the status; outputs report it. minimumSamples: the
    /// shortest wait after the inputs stop streaming.
    constexpr ActivityRule(PinRange inputs, PinRange outputs, std::int32_t minimumSamples = 0) noexcept
        : inputs(inputs), outputs(outputs), minimum(minimumSamples) {}

    /// [process] From the module's onPinStatusChange, whichever pin changed.
    /// Reports the larger input status on every output, stamped with the
    /// clock (an input the host holds no pin for counts as static, an output
    /// it holds none for is skipped), and answers that status. Below
    /// ST_STREAMING the wait starts again at its full length.
    std::int32_t onPinStatusChange(ModuleBase& module) noexcept;

    /// [process] At the end of each stretch a block routine has written.
    /// While no input streams, counts sampleFrames off the wait and, once it
    /// has run out, asks HOST_SLEEP unless an event is pending; it asks again
    /// after every later stretch until the next change. Saturates, so a host
    /// that calls on for days never wraps it.
    void afterStretch(ModuleBase& module, std::uint32_t sampleFrames) noexcept;

    /// No input streams: the module is waiting or ready to sleep.
    bool windingDown() const noexcept { return winding; }
    /// Samples still to compute before the first request; 0 or less once asked.
    std::int32_t samplesLeft() const noexcept { return countdown; }

private:
    PinRange inputs;
    PinRange outputs;
    std::int32_t minimum;
    std::int32_t countdown = 0;
    bool winding = false;
};
