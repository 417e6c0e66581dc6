// Reproducible inputs, events and block schedules, and the one block loop
// that runs them through a fresh instance.
#pragma once

#include "checked_calls.h"
#include "host/host_driver.h"
#include "host/stretch_audit.h"
#include "validator.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace validator {

using offline::CallLog;
using offline::HostDriver;
using Description = offline::ModuleDescription;
using PinDesc = offline::PinInfo;

/// splitmix64: small, fast and the same on every platform.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() noexcept;
    /// 0 .. n - 1; n > 0.
    std::uint32_t below(std::uint32_t n) noexcept { return static_cast<std::uint32_t>(next() % n); }
    double unit() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    std::uint64_t state;
};

/// A seed for one check, from the run's seed and the check's name.
std::uint64_t checkSeed(std::uint64_t seed, const std::string& name);

struct TimedEvent {
    std::uint32_t at; ///< samples from the scenario's start
    HostEvent event;  ///< time is filled in when queued
};

struct Scenario {
    float rate = 44100.0f;
    std::uint32_t startClock = 0;
    std::int32_t length = 0;
    std::vector<offline::Samples> inputs; ///< one per stream input, in Description order
    std::vector<TimedEvent> events;         ///< by at
};

/// Which input values a scenario uses.
enum class Signal {
    Nominal, ///< -1 .. 1 (the host's 10 V range), with 0, +-1 and tiny normal values
    Extreme, ///< finite values far outside the nominal range
};

/// The spans that this process's ordinary random inputs are drawn from, by
/// pin name (--input-range); an input not named spans -1 .. 1. Extreme
/// inputs are never narrowed.
void narrowInputs(const std::vector<InputRange>& ranges);
/// A uniform draw within stream input i's span (i in Description order).
float uniformInput(const Description& module, std::size_t input, Rng& rng);

/// A pin status event for the pin with a status or value drawn from those
/// it can take; time 0.
HostEvent randomPinEvent(const PinDesc& pin, Rng& rng);

/// Random inputs, and random events on every pin that can take them.
Scenario makeScenario(const Description& module, Rng& rng, std::int32_t length, float rate,
                      Signal signal, bool withEvents);

struct Call {
    std::int32_t offset;
    std::int32_t frames;
};
/// A schedule: module-host's own memory, one call a sample at block 1.
using Calls = std::vector<Call, offline::OwnAllocator<Call>>;

Calls fixedSchedule(std::int32_t length, std::int32_t block);
/// Random sizes up to maxBlock (zeros included) and random buffer offsets.
Calls randomSchedule(std::int32_t length, std::int32_t maxBlock,
                                 std::size_t capacity, Rng& rng);
std::int32_t largestCall(const Calls& calls);

struct RunOptions {
    bool eventsEarly = false;  ///< every event queued before the first call
    bool fullBufferCheck = false; ///< outside the stretch, guards, inputs
    std::int32_t declaredBlock = 0; ///< 0: the largest call
    std::size_t capacity = 0;       ///< 0: what the schedule needs
    /// Extra zero-sample calls before the calls with these indices.
    std::vector<std::size_t> zeroCallsBefore{};
    /// Where the callback calls go, from open on; none when null.
    CallLog* callLog = nullptr;
    /// Every call's stretch audited; without, the run looks at no buffer
    /// beyond the outputs it keeps.
    bool audit = true;
    /// A fault found by the audit ends the run; with keepGoing the run goes
    /// on to its last call and keeps the first fault.
    bool keepGoing = false;
};

struct RunResult {
    std::vector<offline::Samples> outputs; ///< one per stream output
    std::string fault;                       ///< empty when the run was clean
    bool idleAtEnd = true;
};

/// What a check adds to the block loop; an empty hook does nothing.
struct RunHooks {
    /// Before call index, made at position (samples from the scenario's
    /// start): its events are queued, its inputs not yet filled.
    std::function<void(HostDriver&, std::size_t index, std::int32_t position)> beforeCall{};
    /// Right before and right after the process call, nothing of the host's
    /// in between. A text from after ends the run with it as the fault.
    std::function<void(HostDriver&, std::size_t index, const Call& call)> beforeProcess{};
    std::function<std::string(HostDriver&, std::size_t index, const Call& call)> afterProcess{};
    /// How Runner::reopen reopens the instance for its scenario once the
    /// clock is set; without it, OPC_OPEN alone.
    std::function<void(HostDriver&, const Scenario&)> reopen{};
};

/// The scenario whose events, each sent at its `at` but lateness[i] samples
/// late, are put in the order a module applies them: events pending
/// together go in time order, equal times in arrival order, so among those
/// sent at one sample the most late comes first.
Scenario lateEventsApplied(const Scenario& scenario, const std::vector<std::uint32_t>& lateness);

/// Queues the scenario's events from nextEvent on that fall before sample
/// end (counted from the scenario's start), timed on the host's clock.
void feedEventsBefore(HostDriver& host, const Scenario& scenario, std::size_t& nextEvent, std::uint32_t end);

/// The validator's one block loop: a scenario on one new instance, a call
/// at a time, so that several can be interleaved. Each call queues its
/// events, fills its inputs, processes, audits its stretch and keeps its
/// outputs; hooks add what a check changes.
class Runner {
public:
    Runner(MainEntry entry, const Scenario& scenario, Calls calls, const RunOptions& options = {},
           RunHooks hooks = {});
    bool done() const noexcept { return next >= calls.size() || ended; }
    /// The next call.
    void step();
    /// Reopens the instance, its clock at the scenario's start, and starts
    /// the scenario over these calls with a fresh result. The calls must fit
    /// the buffers the instance was started with.
    void reopen(const Scenario& again, Calls schedule);
    /// Closes the instance and answers the run's outcome; once.
    RunResult finish();
    HostDriver& driver() noexcept { return host; }
    /// The output samples of the last call, as the module left them.
    std::vector<float> lastStretch(std::size_t output) const;

private:
    void fail(const std::string& text);

    const Scenario* scenario;
    Calls calls;
    RunOptions options;
    RunHooks hooks;
    HostDriver host;
    Description module;
    RunResult result;
    bool ended = false;
    std::size_t next = 0;
    std::size_t nextEvent = 0;
    std::size_t nextZero = 0;
    std::int32_t position = 0;
    Call last{0, 0};
    std::optional<offline::StretchAudit> audit;
};

/// Runs the scenario on a new instance with this schedule. Every output
/// sample of every stretch must be written.
RunResult runScenario(MainEntry entry, const Scenario& scenario, const Calls& calls,
                      const RunOptions& options = {}, RunHooks hooks = {});

/// Empty when equal, else where and how the two runs first differ.
std::string compareOutputs(const Description& module, const RunResult& expected,
                           const RunResult& actual);

std::string describeFloat(float value);

/// What a process call of frames samples at offset did beyond its rights,
/// in words; call is its place in the run.
std::string describeStretchFault(const offline::StretchFault& fault, const Description& module, std::size_t offset,
                                 std::size_t frames, std::size_t call, std::size_t capacity);

/// The audit of the validator's process calls: every output sample of the
/// stretch written, and with wholeBuffers nothing else of the buffers; with
/// inputs no input sample changed.
offline::StretchAudit auditOf(HostDriver& host, const Description& module, bool wholeBuffers, bool inputs);

} // namespace validator
