/*
 * Draws random but repeatable scenarios, plays them block by block through a module instance, and
 * reports the first place where two runs differ. Random choices come from the Rng handed in, so
 * adding, dropping or reordering a draw changes what a given seed produces. The spans set by
 * narrowInputs are shared by the whole process and must be in place before inputs are drawn. A run
 * goes through Runner in a fixed order: the constructor starts the instance, step makes one call
 * at a time until done, and finish closes it and hands over the result.
 */
#include "scenario.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace validator {

std::uint64_t Rng::next() noexcept {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The run's seed is mixed into the start value, so a check's random stream depends on its own name
// and that seed, not on which checks ran before it.
std::uint64_t checkSeed(std::uint64_t seed, const std::string& name) {
    std::uint64_t hash = 0xCBF29CE484222325ull ^ seed; // FNV-1a over the name
    // The unsigned char matters: a signed one would sign-extend bytes above 0x7F and give another
    // hash on platforms where char is signed.
    for (unsigned char c : name) hash = (hash ^ c) * 0x100000001B3ull;
    return hash;
}

namespace {

// Nothing locks this list, so it must not be replaced while another thread is drawing inputs.
std::vector<InputRange>& narrowed() {
    static std::vector<InputRange> ranges;
    return ranges;
}

// The argument is a position in module.inputs, which in turn holds the pin's index. Null means no
// narrowing, so callers fall back to -1 .. 1. The pointer leads into narrowed() and dies when
// narrowInputs next replaces the list; with duplicate names the first entry wins.
const InputRange* rangeOf(const Description& module, std::size_t input) {
    if (input >= module.inputs.size()) return nullptr;
    const auto pin = static_cast<std::size_t>(module.inputs[input]);
    if (pin >= module.pins.size()) return nullptr;
    for (const InputRange& range : narrowed())
        if (range.pin == module.pins[pin].name) return &range;
    return nullptr;
}

// With unit at 0.25, the span 2 .. 6 gives 3.
float within(const InputRange& range, double unit) {
    return static_cast<float>(range.low + (range.high - range.low) * unit);
}

/// What nominalValue draws, in a narrowed span: its ends now and then.
float narrowedValue(const InputRange& range, Rng& rng) {
    switch (rng.below(10)) {
    case 0: return static_cast<float>(range.low);
    case 1: return static_cast<float>(range.high);
    default: return within(range, rng.unit());
    }
}

// Four draws in ten pick a special value, the other six are uniform. Both tiny magnitudes are
// normal floats, but products of them are not: 1e-20 squared is a subnormal 1e-40, and 1e-30
// squared underflows to zero.
float nominalValue(Rng& rng) {
    // No subnormal inputs: a module that passes one through is not at fault.
    switch (rng.below(10)) {
    case 0: return 0.0f;
    case 1: return rng.below(2) ? 1.0f : -1.0f;
    case 2: return (rng.below(2) ? 1.0f : -1.0f) * 1e-20f;
    case 3: return (rng.below(2) ? 1.0f : -1.0f) * 1e-30f;
    default: return static_cast<float>(rng.unit() * 2.0 - 1.0);
    }
}

// The values stay finite, so an infinity or NaN in an output did not come in through the input.
float extremeValue(Rng& rng) {
    static constexpr float kValues[] = {FLT_MAX, 1e30f, 1e10f, 1e4f, 100.0f, 3.0f};
    const float magnitude = kValues[rng.below(std::size(kValues))];
    return rng.below(2) ? magnitude : -magnitude;
}

// Builds the signal from runs of 1 to 400 samples, the last one cut to fit, each held constant,
// ramped or noisy with equal chance. A null range means the default nominal values.
offline::Samples makeInput(Rng& rng, std::int32_t length, Signal signal, const InputRange* range) {
    offline::Samples samples(static_cast<std::size_t>(length));
    const auto nominal = [range](Rng& rng) { return range ? narrowedValue(*range, rng) : nominalValue(rng); };
    std::size_t at = 0;
    while (at < samples.size()) {
        const std::size_t run = std::min<std::size_t>(1 + rng.below(400), samples.size() - at);
        // Both ends are drawn before the shape is known, even where the shape uses one or neither.
        // Moving these draws into the cases would change the scenario behind every seed.
        const float from = signal == Signal::Nominal ? nominal(rng) : extremeValue(rng);
        const float to = signal == Signal::Nominal ? nominal(rng) : extremeValue(rng);
        switch (rng.below(3)) {
        case 0: std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(at), run, from); break;
        case 1: // ramp
            // The difference is taken in double because a ramp from FLT_MAX to -FLT_MAX would
            // overflow a float. The ramp stops one step short of its end: 0 to 1 over 4 samples
            // gives 0, 0.25, 0.5, 0.75.
            for (std::size_t i = 0; i < run; ++i)
                samples[at + i] = static_cast<float>(from + (double{to} - from) * static_cast<double>(i) / static_cast<double>(run));
            break;
        default: // noise
            for (std::size_t i = 0; i < run; ++i)
                samples[at + i] = signal == Signal::Nominal ? nominal(rng) : extremeValue(rng);
        }
        at += run;
    }
    return samples;
}

} // namespace

void narrowInputs(const std::vector<InputRange>& ranges) { narrowed() = ranges; }

float uniformInput(const Description& module, std::size_t input, Rng& rng) {
    const InputRange* range = rangeOf(module, input);
    return range ? within(*range, rng.unit()) : static_cast<float>(rng.unit() * 2.0 - 1.0);
}

// A stream pin gets a random status and value 0; other pins get ST_STATIC and a random value. For
// a list pin the value is an index into its choices, which must not be empty because below divides
// by their number.
HostEvent randomPinEvent(const PinDesc& pin, Rng& rng) {
    std::int32_t status = ST_STATIC;
    std::int32_t value = 0;
    if (pin.isStream()) {
        static constexpr std::int32_t kStatuses[] = {ST_STATIC, ST_ONE_OFF, ST_STREAMING};
        status = kStatuses[rng.below(3)];
    } else if (pin.datatype == DT_ENUM) {
        value = static_cast<std::int32_t>(rng.below(static_cast<std::uint32_t>(pin.choices().size())));
    } else if (pin.datatype == DT_BOOL) {
        value = static_cast<std::int32_t>(rng.below(2));
    } else {
        // Gives -100 .. 99.
        value = static_cast<std::int32_t>(rng.below(200)) - 100;
    }
    return HostEvent{0, EV_PIN_STATUS, status, value, pin.index};
}

Scenario makeScenario(const Description& module, Rng& rng, std::int32_t length, float rate,
                      Signal signal, bool withEvents) {
    Scenario scenario;
    scenario.rate = rate;
    scenario.length = length;
    // Staying below 2^30 leaves room for the largest event offset: even with a length near 2^31,
    // startClock plus the offset fits 32 bits without wrapping.
    scenario.startClock = static_cast<std::uint32_t>(rng.below(1u << 30));
    // Inputs are drawn ahead of the events, so the same generator state gives the same inputs with
    // and without events.
    for (std::size_t i = 0; i < module.inputs.size(); ++i)
        scenario.inputs.push_back(
            makeInput(rng, length, signal, signal == Signal::Nominal ? rangeOf(module, i) : nullptr));
    if (!withEvents) return scenario;

    std::vector<const PinDesc*> targets;
    for (const auto& pin : module.pins) {
        const bool streamIn = pin.isStream() && pin.direction == DIR_IN;
        const bool list = pin.datatype == DT_ENUM && pin.choiceList;
        if (streamIn || list || pin.datatype == DT_BOOL || pin.datatype == DT_INT)
            targets.push_back(&pin);
    }
    if (targets.empty()) return scenario;
    // One event per 1500 samples, but at least four: 48000 samples get 32, 3000 get 4.
    const std::int32_t count = std::max(4, length / 1500);
    for (std::int32_t i = 0; i < count; ++i) {
        const PinDesc& pin = *targets[rng.below(static_cast<std::uint32_t>(targets.size()))];
        const HostEvent event = randomPinEvent(pin, rng);
        // The position is below length, so a run that reaches its last call has queued every
        // event. Length must be above zero here.
        const auto at = static_cast<std::uint32_t>(rng.below(static_cast<std::uint32_t>(length)));
        scenario.events.push_back({at, event});
        // Now and then a second event at the very same time.
        if (rng.below(6) == 0 && !scenario.events.empty()) {
            // The twin repeats pin and value and only sets the status to ST_STATIC, so a stream
            // pin may see two different statuses at one sample.
            TimedEvent twin = scenario.events.back();
            twin.event.param1 = ST_STATIC;
            scenario.events.push_back(twin);
        }
    }
    // feedEventsBefore stops at the first event that is not yet due, so the list must ascend. The
    // sort has to be stable to keep each twin behind its original.
    std::stable_sort(scenario.events.begin(), scenario.events.end(),
                     [](const TimedEvent& a, const TimedEvent& b) { return a.at < b.at; });
    return scenario;
}

// A length of 10 with block 4 gives calls of 4, 4 and 2, all at offset 0. The block must be
// positive, or the position would never advance.
Calls fixedSchedule(std::int32_t length, std::int32_t block) {
    Calls calls;
    for (std::int32_t at = 0; at < length; at += block) calls.push_back({0, std::min(block, length - at)});
    return calls;
}

// The sizes add up to exactly length. Empty calls do not advance the position, so the schedule can
// hold more calls than its length suggests, and its last call is never empty.
Calls randomSchedule(std::int32_t length, std::int32_t maxBlock, std::size_t capacity,
                                 Rng& rng) {
    Calls calls;
    std::int32_t at = 0;
    while (at < length) {
        std::int32_t frames;
        switch (rng.below(8)) {
        case 0: frames = 0; break;
        case 1: frames = 1 + static_cast<std::int32_t>(rng.below(3)); break;
        default: frames = 1 + static_cast<std::int32_t>(rng.below(static_cast<std::uint32_t>(maxBlock)));
        }
        frames = std::min(frames, length - at);
        // Room is what the buffer has left beyond the stretch: 100 frames in a capacity of 512
        // allow offsets 0 .. 412. The subtraction is unsigned, so capacity must not be below
        // frames.
        const auto room = static_cast<std::uint32_t>(capacity - static_cast<std::size_t>(frames));
        const auto offset = static_cast<std::int32_t>(rng.below(2) ? 0 : rng.below(room + 1));
        calls.push_back({offset, frames});
        at += frames;
    }
    return calls;
}

// Measures how far into the buffer a call reaches, not its size: offset 100 with 28 frames counts
// as 128. Starting from 1 keeps an empty schedule from asking for empty buffers.
std::int32_t largestCall(const Calls& calls) {
    std::int32_t largest = 1;
    for (const auto& call : calls) largest = std::max(largest, call.offset + call.frames);
    return largest;
}

// Nine significant digits tell any two finite floats apart, and the bits also separate NaNs with
// different payloads.
std::string describeFloat(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g (0x%08X)", static_cast<double>(value),
                  static_cast<unsigned>(std::bit_cast<std::uint32_t>(value)));
    return text;
}

// Sorts indices rather than events because lateness is looked up by an event's original place; it
// needs one entry per event. Two events at sample 100 that are 5 and 20 samples late swap places,
// while their `at` stays 100.
Scenario lateEventsApplied(const Scenario& scenario, const std::vector<std::uint32_t>& lateness) {
    std::vector<std::size_t> order(scenario.events.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const TimedEvent& x = scenario.events[a];
        const TimedEvent& y = scenario.events[b];
        return x.at != y.at ? x.at < y.at : lateness[a] > lateness[b];
    });
    Scenario applied = scenario;
    for (std::size_t i = 0; i < order.size(); ++i) applied.events[i] = scenario.events[order[i]];
    return applied;
}

std::string describeStretchFault(const offline::StretchFault& fault, const Description& module, std::size_t offset,
                                 std::size_t frames, std::size_t call, std::size_t capacity) {
    using Kind = offline::StretchFault::Kind;
    // A changed input can only be an input; for the other kinds the pin is looked up among the
    // inputs to choose the label.
    const bool input = fault.kind == Kind::InputChanged ||
                       std::find(module.inputs.begin(), module.inputs.end(), fault.pin) != module.inputs.end();
    char pin[96];
    std::snprintf(pin, sizeof pin, "%s %d \"%s\"", input ? "input" : "output", static_cast<int>(fault.pin),
                  module.pins[static_cast<std::size_t>(fault.pin)].name.c_str());
    char text[320];
    switch (fault.kind) {
    case Kind::NotWritten:
        std::snprintf(text, sizeof text,
                      "%s: sample %zu of a stretch of %zu (buffer index %zu, call %zu) was not written", pin,
                      fault.index - offset, frames, fault.index, call);
        break;
    case Kind::WrittenOutside:
        // An empty stretch has no last index to print: at offset 0, offset + frames - 1 would wrap
        // around.
        if (frames == 0)
            std::snprintf(text, sizeof text, "%s: buffer index %zu was written by call %zu of 0 samples: %s", pin,
                          fault.index, call, describeFloat(fault.now).c_str());
        else
            std::snprintf(text, sizeof text, "%s: buffer index %zu, outside the stretch %zu..%zu (call %zu), was written: %s",
                          pin, fault.index, offset, offset + frames - 1, call, describeFloat(fault.now).c_str());
        break;
    case Kind::GuardWritten:
        std::snprintf(text, sizeof text,
                      "%s: a guard zone around the buffer was written (call %zu: offset %zu, %zu samples, buffer of %zu)",
                      pin, call, offset, frames, capacity);
        break;
    case Kind::InputChanged:
        std::snprintf(text, sizeof text, "%s: buffer index %zu was changed from %s to %s (call %zu)", pin, fault.index,
                      describeFloat(fault.was).c_str(), describeFloat(fault.now).c_str(), call);
        break;
    default: return {};
    }
    return text;
}

offline::StretchAudit auditOf(HostDriver& host, const Description& module, bool wholeBuffers, bool inputs) {
    return offline::StretchAudit(host.buffers(), module.outputs, inputs ? module.inputs : std::vector<std::int32_t>{},
                                 {.reach = wholeBuffers ? offline::StretchAudit::kWholeBuffer : 0, .inputsKept = true});
}

// nextEvent is the caller's cursor and moves past each event sent, so none goes out twice. The end
// is exclusive: an empty call at position 512 leaves an event at 512 for the next call. The event
// is copied before it is timed, so the scenario can be run again.
void feedEventsBefore(HostDriver& host, const Scenario& scenario, std::size_t& nextEvent, std::uint32_t end) {
    while (nextEvent < scenario.events.size() && scenario.events[nextEvent].at < end) {
        HostEvent event = scenario.events[nextEvent].event;
        event.time = scenario.startClock + scenario.events[nextEvent++].at;
        host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
    }
}

// Keeps a pointer to the scenario, which must outlive the runner. When no instance is created, the
// fault is recorded and the run counts as done, so step does nothing and finish can still be
// called.
Runner::Runner(MainEntry entry, const Scenario& scenario, Calls schedule,
               const RunOptions& runOptions, RunHooks runHooks)
    : scenario(&scenario), calls(std::move(schedule)), options(runOptions), hooks(std::move(runHooks)),
      host(entry, checkedCalls()) {
    if (!host.created()) {
        fail("main answered a null record");
        return;
    }
    module = host.describe();
    // The declared block counts frames alone, while the capacity also covers offsets: a single
    // call of 28 frames at offset 100 declares 28 and needs 128.
    std::int32_t largestFrames = 1;
    for (const auto& call : calls) largestFrames = std::max(largestFrames, call.frames);
    const std::size_t capacity =
        options.capacity ? options.capacity : static_cast<std::size_t>(largestCall(calls));
    host.setClock(scenario.startClock);
    host.logCallsTo(options.callLog);
    host.start(scenario.rate, options.declaredBlock ? options.declaredBlock : largestFrames, capacity);
    result.outputs.assign(module.outputs.size(), offline::Samples(static_cast<std::size_t>(scenario.length)));
    if (options.audit) audit.emplace(auditOf(host, module, options.fullBufferCheck, options.fullBufferCheck));
    // step walks this list with one cursor, which only works in ascending order.
    std::sort(options.zeroCallsBefore.begin(), options.zeroCallsBefore.end());
    if (options.eventsEarly) {
        for (const auto& timed : scenario.events) {
            HostEvent event = timed.event;
            event.time = scenario.startClock + timed.at;
            host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
        }
        // Moves the cursor past the end so that step does not queue the same events again.
        nextEvent = scenario.events.size();
    }
}

void Runner::fail(const std::string& text) {
    if (result.fault.empty()) result.fault = text;
    if (!options.keepGoing || !host.created()) ended = true;
}

void Runner::step() {
    if (done()) return;
    // A duplicate index yields one more empty call each time. These calls bypass the hooks and the
    // audit, and an index past the last call is never reached.
    while (nextZero < options.zeroCallsBefore.size() && options.zeroCallsBefore[nextZero] <= next) {
        ++nextZero;
        host.process(0, 0);
    }
    const std::size_t index = next++;
    const Call call = calls[index];
    last = call;
    const auto end = static_cast<std::uint32_t>(position + call.frames);
    feedEventsBefore(host, *scenario, nextEvent, end);
    if (hooks.beforeCall) hooks.beforeCall(host, index, position);
    const auto offset = static_cast<std::size_t>(call.offset);
    const auto frames = static_cast<std::size_t>(call.frames);
    const auto from = static_cast<std::size_t>(position);
    for (std::size_t i = 0; i < module.inputs.size(); ++i) {
        float* samples = host.buffer(module.inputs[i]);
        if (!samples) continue;
        // At position 512 with offset 64 and 128 frames, scenario samples 512 .. 639 land in
        // buffer samples 64 .. 191.
        std::copy_n(scenario->inputs[i].begin() + static_cast<std::ptrdiff_t>(from), frames, samples + offset);
    }
    // Comes after the inputs are filled, so that the host's own copying is not taken for a change
    // made by the module.
    if (audit) audit->before(offset, frames);

    if (hooks.beforeProcess) hooks.beforeProcess(host, index, call);
    host.process(call.offset, call.frames);
    if (hooks.afterProcess) {
        if (const std::string fault = hooks.afterProcess(host, index, call); !fault.empty()) {
            fail(fault);
            // Set here as well because fail lets the run continue under keepGoing, and a fault
            // from this hook must end it regardless.
            ended = true;
            return;
        }
    }

    if (audit) {
        if (const offline::StretchFault fault = audit->after()) {
            fail(describeStretchFault(fault, module, offset, frames, index, host.capacity()));
            // Under keepGoing the run carries on, so this stretch is still copied to the result
            // and the position still advances.
            if (ended) return;
        }
    }
    for (std::size_t o = 0; o < module.outputs.size(); ++o)
        if (const float* samples = host.buffer(module.outputs[o]))
            std::copy_n(samples + offset, frames, result.outputs[o].begin() + static_cast<std::ptrdiff_t>(from));
    position += call.frames;
}

// Only the run's progress and result start over; hooks, options and audit carry on, so the extra
// empty calls are made again at the same indices.
void Runner::reopen(const Scenario& again, Calls schedule) {
    scenario = &again;
    calls = std::move(schedule);
    result = {};
    ended = !host.created();
    next = nextEvent = nextZero = 0;
    position = 0;
    last = {0, 0};
    if (ended) {
        result.fault = "main answered a null record";
        return;
    }
    // The buffers stay: the module may hold their addresses.
    if (static_cast<std::size_t>(largestCall(calls)) > host.capacity()) {
        char text[96];
        std::snprintf(text, sizeof text, "the reopened run's calls reach sample %d of buffers of %zu",
                      static_cast<int>(largestCall(calls)), host.capacity());
        fail(text);
        // Must hold under keepGoing too: a further step would copy inputs past the end of the
        // buffers.
        ended = true;
        return;
    }
    result.outputs.assign(module.outputs.size(), offline::Samples(static_cast<std::size_t>(again.length)));
    host.setClock(again.startClock);
    if (hooks.reopen) hooks.reopen(host, again);
    else host.dispatch(OPC_OPEN);
}

// Reads the live buffer, so it has to be called before the next process call overwrites it. Before
// the first step the stretch is empty.
std::vector<float> Runner::lastStretch(std::size_t output) const {
    const float* samples = const_cast<HostDriver&>(host).buffer(module.outputs[output]);
    if (!samples) return {};
    return {samples + last.offset, samples + last.offset + last.frames};
}

RunResult Runner::finish() {
    // Idleness has to be asked while the instance is still open; without an instance the default
    // of true stands.
    if (host.created()) result.idleAtEnd = host.dispatch(OPC_IS_IDLE) == 1;
    host.close();
    return std::move(result);
}

RunResult runScenario(MainEntry entry, const Scenario& scenario, const Calls& calls,
                      const RunOptions& options, RunHooks hooks) {
    Runner runner(entry, scenario, calls, options, std::move(hooks));
    while (!runner.done()) runner.step();
    return runner.finish();
}

// A failed reference is reported first, since nothing can be measured against it. Samples are
// compared by their bits, so 0 and -0 differ while identical NaNs match. Only the length common to
// both runs is compared.
std::string compareOutputs(const Description& module, const RunResult& expected,
                           const RunResult& actual) {
    if (!expected.fault.empty()) return "the reference run failed: " + expected.fault;
    if (!actual.fault.empty()) return actual.fault;
    for (std::size_t o = 0; o < expected.outputs.size() && o < actual.outputs.size(); ++o) {
        const auto& a = expected.outputs[o];
        const auto& b = actual.outputs[o];
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            if (std::bit_cast<std::uint32_t>(a[i]) == std::bit_cast<std::uint32_t>(b[i])) continue;
            const std::int32_t pin = module.outputs[o];
            char text[200];
            std::snprintf(text, sizeof text, "output %d \"%s\" differs at sample %zu: expected %s, got %s",
                          static_cast<int>(pin), module.pins[static_cast<std::size_t>(pin)].name.c_str(), i,
                          describeFloat(a[i]).c_str(), describeFloat(b[i]).c_str());
            return text;
        }
    }
    return {};
}

} // namespace validator
