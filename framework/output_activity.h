// An optional helper for the activity of a module whose outputs settle after
// its inputs stop (a slew limiter, an envelope, a filter's tail), where
// ActivityRule's fixed wait would put the module to sleep while an output
// still moves.
//
// A pin change that leaves an input streaming reports the outputs streaming
// at once. After one that leaves none streaming, the module answers at the
// end of each stretch what its outputs did there (a Stretch), and the status
// follows what they did:
//   - unchanged: no report; outputs reported streaming are static from the
//     stretch's first sample;
//   - settled at a sample: ST_STATIC stamped with that sample, the one at
//     which the outputs took the values they hold;
//   - jumped at a sample: the same, but ST_ONE_OFF, unless they were
//     reported streaming (then the jump ended a longer move: ST_STATIC);
//   - moving: ST_STREAMING from the stretch's first sample, unless already so.
// So a change that moves nothing sends nothing, and outputs that settle
// within the stretch of the change get one report, never a streaming/static
// pair. Once they hold, the helper asks HOST_SLEEP, then again after every
// later stretch that finds them holding, unless an event is pending.
// Streaming is sent only when it differs from the last status sent. Reports
// go only to output pins the host holds; an input the host does not hold
// counts as static. Before the first pin change nothing is reported and no
// sleep asked for.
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
//           ... move level towards in[i], write out[i]; count the samples at
//           which level changed (moves) and keep the latest (last) ...
//           activity.afterStretch(*this, frames, [&] {
//               using Stretch = OutputActivity::Stretch;
//               if (level != in[offset + frames - 1]) return Stretch::moving();
//               if (moves == 0) return Stretch::unchanged();
//               return moves == 1 ? Stretch::jumpedAt(last) : Stretch::settledAt(last);
//           });
//       }
//   };
//
// The answer is asked for only while the helper waits for the outputs to
// settle, and never for a stretch of no samples (so in[offset + frames - 1]
// is there); a plain Stretch does as well. "Settled" and "unchanged" mean
// the outputs stay as they are while the inputs hold. A bool answers too,
// more coarsely: true (settled, where in the stretch unknown) is reported
// static at the stretch's last sample, once per change; false is moving. A
// module whose inputs are read on a grid answers "settled" only once the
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
    /// What a block routine's outputs did over the stretch it wrote; a
    /// sample is counted from the stretch's first, 0.
    class Stretch {
    public:
        /// Still moving at the stretch's end.
        static constexpr Stretch moving() noexcept { return Stretch(kMoving, 0); }
        /// Each sample as the one before it, the stretch's first as the last
        /// one before the stretch.
        static constexpr Stretch unchanged() noexcept { return Stretch(kUnchanged, 0); }
        /// Took the values they hold at `sample`, having moved up to it.
        static constexpr Stretch settledAt(std::uint32_t sample) noexcept { return Stretch(kSettled, sample); }
        /// Changed at `sample` alone, and hold there.
        static constexpr Stretch jumpedAt(std::uint32_t sample) noexcept { return Stretch(kJumped, sample); }

    private:
        friend class OutputActivity;
        static constexpr std::uint8_t kMoving = 0, kUnchanged = 1, kSettled = 2, kJumped = 3;
        constexpr Stretch(std::uint8_t kind, std::uint32_t sample) noexcept : kind(kind), sample(sample) {}
        std::uint8_t kind;
        std::uint32_t sample;
    };

    /// inputs decide whether anything streams; outputs carry the status.
    constexpr OutputActivity(PinSet inputs, PinSet outputs) noexcept : inputs(inputs), outputs(outputs) {}

    /// [dispatcher] From the module's open, which builds the pins anew:
    /// forgets what was reported, so the next status goes out whatever it is.
    void reset() noexcept;

    /// [process] From the module's onPinStatusChange, whichever pin changed.
    /// While an input streams, reports ST_STREAMING stamped with the clock
    /// (unless already sent); otherwise starts waiting for the stretches'
    /// answers.
    void onPinStatusChange(ModuleBase& module) noexcept;

    /// [process] At the end of each stretch a block routine has written,
    /// with what its outputs did there (see Stretch), or a callable
    /// answering that, called only while waiting and never for a stretch of
    /// no samples, which shows nothing new. A sample past the stretch counts
    /// as its last.
    void afterStretch(ModuleBase& module, std::uint32_t sampleFrames, Stretch outputs) noexcept;
    /// true: settled somewhere in the stretch; false: moving.
    void afterStretch(ModuleBase& module, std::uint32_t sampleFrames, bool settled) noexcept;
    template <class Answer>
        requires std::is_invocable_r_v<Stretch, Answer&> || std::is_invocable_r_v<bool, Answer&>
    void afterStretch(ModuleBase& module, std::uint32_t sampleFrames, Answer&& answer) noexcept {
        if (!waiting || sampleFrames == 0) return;
        if constexpr (std::is_invocable_r_v<Stretch, Answer&>)
            afterStretch(module, sampleFrames, static_cast<Stretch>(answer()));
        else
            afterStretch(module, sampleFrames, static_cast<bool>(answer()));
    }

    /// Some input streams, as of the latest change.
    bool inputsStream() const noexcept { return streaming; }
    /// No input streams and the outputs have not yet been found holding.
    bool settling() const noexcept { return waiting && !holding; }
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
    bool holding = false; ///< since that change, a stretch found the outputs holding
};

} // namespace module_framework
