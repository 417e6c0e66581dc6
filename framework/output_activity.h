// An optional helper for the activity of a module whose outputs settle after
// its inputs stop (a slew limiter, an envelope, a filter's tail), where
// ActivityRule's fixed wait would put the module to sleep while an output
// still moves.
//
// Every pin change reports the outputs streaming, since they may move from
// there on. After a change that leaves no input streaming, the module's
// "settled" test is asked at the end of each stretch; once it says the
// outputs no longer change, they are reported static, stamped with the
// sample after that stretch, and the helper asks HOST_SLEEP, then again after
// every later stretch, unless an event is pending. A status goes to the host
// only when it differs from the last one sent, and only to output pins the
// host holds; an input the host does not hold counts as static. Before the
// first pin change nothing is reported and no sleep asked for.
//
//   class Slew : public ModuleBase {
//       enum : std::int32_t { kIn, kOut, kRise, kFall };
//       OutputActivity activity{PinSet::of({kIn, kRise, kFall}), PinSet::of({kOut})};
//       void open() noexcept override {
//           ModuleBase::open();
//           activity.reset();
//           setProcessRoutine(&Slew::process);
//       }
//       void onPinStatusChange(Pin&) noexcept override {
//           activity.onPinStatusChange(*this);
//       }
//       void process(std::int32_t offset, std::uint32_t frames) noexcept {
//           ... move level towards in[i], write out[i] ...
//           // Settled: the output has reached its input and stays there
//           // while the inputs hold.
//           activity.afterStretch(*this, frames, [&] { return level == in[offset + frames - 1]; });
//       }
//   };
//
// The test runs only while the helper waits for the outputs to settle, and
// never for a stretch of no samples (so in[offset + frames - 1] is there); a
// plain bool does as well: afterStretch(*this, frames, level == target).
// A module whose inputs are read on a grid answers "settled" only once the
// grid has read the final inputs.
#pragma once

#include "host_api.h"
#include "pin_set.h"

#include <cstdint>
#include <type_traits>

namespace module_framework {

class ModuleBase;

class OutputActivity {
public:
    /// inputs decide whether anything streams; outputs carry the status.
    constexpr OutputActivity(PinSet inputs, PinSet outputs) noexcept : inputs(inputs), outputs(outputs) {}

    /// [dispatcher] From the module's open, which builds the pins anew:
    /// forgets what was reported, so the next status goes out whatever it is.
    void reset() noexcept;

    /// [process] From the module's onPinStatusChange, whichever pin changed.
    /// Reports ST_STREAMING (the outputs may move from here on) stamped with
    /// the clock, and starts waiting for them to settle unless an input
    /// streams.
    void onPinStatusChange(ModuleBase& module) noexcept;

    /// [process] At the end of each stretch a block routine has written.
    /// settled: true once the outputs no longer change while the inputs
    /// hold, or a callable answering that, called only while waiting and
    /// never for a stretch of no samples, which shows nothing new.
    void afterStretch(ModuleBase& module, std::uint32_t sampleFrames, bool settled) noexcept;
    template <class Settled>
        requires std::is_invocable_r_v<bool, Settled&>
    void afterStretch(ModuleBase& module, std::uint32_t sampleFrames, Settled&& settled) noexcept {
        if (waiting && sampleFrames > 0) afterStretch(module, sampleFrames, static_cast<bool>(settled()));
    }

    /// Some input streams, as of the latest change.
    bool inputsStream() const noexcept { return streaming; }
    /// No input streams and the outputs have not yet been found settled.
    bool settling() const noexcept { return waiting && reported != ST_STATIC; }
    /// The status last sent to the outputs; kNoneReported before the first.
    std::int32_t reportedStatus() const noexcept { return reported; }

    static constexpr std::int32_t kNoneReported = INT32_MIN;

private:
    void report(ModuleBase& module, std::uint32_t clock, std::int32_t status) noexcept;

    PinSet inputs;
    PinSet outputs;
    std::int32_t reported = kNoneReported;
    bool streaming = false;
    bool waiting = false; ///< a change left no input streaming
};

} // namespace module_framework
