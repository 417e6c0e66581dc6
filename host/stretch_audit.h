// What one process call did to the host's buffers beyond its stretch: the
// host marks the buffers before the call and reads the marks after it.
#pragma once

#include "guarded_buffers.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace offline {

/// The first thing a call did that it may not, or nothing.
struct StretchFault {
    enum class Kind {
        None,
        NotWritten,     ///< an output sample of the stretch kept its mark
        WrittenOutside, ///< a sample beside the stretch lost its mark
        GuardWritten,   ///< a guard zone around the buffer changed
        InputChanged,   ///< a kept input sample changed
    };
    Kind kind = Kind::None;
    std::int32_t pin = -1;
    std::size_t index = 0; ///< buffer index of the sample (not for GuardWritten)
    float was = 0.0f;      ///< the sample before the call
    float now = 0.0f;      ///< the sample after it
    explicit operator bool() const noexcept { return kind != Kind::None; }
};

/// A process call may write all of its stretch of every output and nothing
/// else. before() marks: the outputs' stretch (when it must be written) and
/// up to reach samples on each side of the stretch with the sentinel; kept
/// inputs it copies. after() finds what changed. Marking whole buffers costs
/// a buffer per call: a long run marks only a short reach.
class StretchAudit {
public:
    static constexpr std::size_t kWholeBuffer = std::numeric_limits<std::size_t>::max();
    struct Scope {
        bool stretchWritten = true;       ///< every output sample of the stretch must be written
        std::size_t reach = kWholeBuffer; ///< samples beside each end of the stretch that must stay
        bool inputsKept = false;          ///< inputs' stretch and reach must not change; else only the reach
    };

    StretchAudit(GuardedBuffers& buffers, std::vector<std::int32_t> outputs, std::vector<std::int32_t> inputs,
                 Scope scope);

    /// Before a call of count samples at offset (inside the buffers).
    void before(std::size_t offset, std::size_t count);
    /// After it: the pin's first fault, in buffer order, a guard zone last.
    StretchFault check(std::int32_t pin) const noexcept;
    /// After it: the first fault of any pin, outputs first.
    StretchFault after() const noexcept;

private:
    struct Window {
        std::size_t from, to; ///< buffer indices [from, to)
    };
    Window reachBefore() const noexcept;
    Window reachAfter() const noexcept;
    bool isInput(std::int32_t pin, std::size_t& slot) const noexcept;

    GuardedBuffers& buffers;
    std::vector<std::int32_t> outputs, inputs;
    Scope scope;
    std::size_t offset = 0, count = 0;
    std::vector<std::vector<float>> keptInputs; ///< kept inputs from reachBefore().from to reachAfter().to
};

} // namespace offline
