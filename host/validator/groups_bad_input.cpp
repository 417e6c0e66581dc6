// The bad-input groups: what a host may send that the module must survive,
// and what the interface leaves to the module.
#include "check_support.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

namespace validator {

namespace {

// A late time lies before the clock and after its zero: a lateness beyond
// the clock would wrap to a time far ahead, which plain unsigned times read
// as future.
Verdict lateRun(MainEntry entry, const Description& module, Rng& rng, bool acrossZero) {
    if (module.outputs.empty()) return skip("the module has no stream outputs to compare");
    Scenario scenario = makeScenario(module, rng, 8000, 44100.0f, Signal::Nominal, true);
    if (acrossZero) scenario.startClock = rng.below(5000);
    // Events in half the blocks, and rivals: further events for the same pin
    // in the same block, so that lateness drawn per event reorders events
    // whose order shows in the outputs.
    if (!scenario.events.empty()) {
        const std::vector<TimedEvent> drawn = scenario.events;
        for (std::int32_t block = 0; block < scenario.length; block += 250) {
            if (rng.below(2) != 0) continue;
            const TimedEvent& like = drawn[rng.below(static_cast<std::uint32_t>(drawn.size()))];
            const auto at = static_cast<std::uint32_t>(block) + rng.below(250);
            scenario.events.push_back({at, randomPinEvent(module.pins[static_cast<std::size_t>(like.event.param3)], rng)});
        }
        std::stable_sort(scenario.events.begin(), scenario.events.end(),
                         [](const TimedEvent& a, const TimedEvent& b) { return a.at < b.at; });
    }
    std::vector<TimedEvent> withRivals;
    for (const TimedEvent& timed : scenario.events) {
        withRivals.push_back(timed);
        for (std::uint32_t rivals = 1 + rng.below(2); rivals > 0; --rivals)
            withRivals.push_back({timed.at, randomPinEvent(module.pins[static_cast<std::size_t>(timed.event.param3)], rng)});
    }
    scenario.events = std::move(withRivals);
    // The late copy of each event is due before the block it is sent in;
    // the reference gets it on time, at that block's first sample.
    const auto calls = fixedSchedule(scenario.length, 250);
    Scenario onTime = scenario;
    Scenario late = scenario;
    const std::uint32_t lateness[] = {1, 100, 5000, 1u << 30};
    std::vector<std::uint32_t> delays;
    for (std::size_t i = 0; i < scenario.events.size(); ++i) {
        const std::uint32_t blockStart = scenario.events[i].at / 250 * 250;
        onTime.events[i].at = blockStart;
        const std::uint32_t now = scenario.startClock + blockStart;
        const std::uint32_t delay = acrossZero ? now + 1 + rng.below(1u << 30) : lateness[rng.below(std::size(lateness))];
        delays.push_back(acrossZero ? delay : std::min(delay, now));
    }
    // Events pending together apply in time order, equal times in arrival
    // order: of two sent in one block, the later one may be due first.
    const Scenario expectedOrder = lateEventsApplied(onTime, delays);
    const RunResult expected = runDisturbed(entry, expectedOrder, calls, {});
    late.events.clear();
    std::size_t next = 0;
    const RunResult disturbed = runDisturbed(entry, late, calls, [&](HostDriver& host, std::size_t, std::int32_t position) {
        while (next < onTime.events.size() && onTime.events[next].at == static_cast<std::uint32_t>(position)) {
            HostEvent event = onTime.events[next].event;
            event.time = scenario.startClock + static_cast<std::uint32_t>(position) - delays[next];
            host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
            ++next;
        }
    });
    std::string difference = compareOutputs(module, expected, disturbed);
    if (difference.empty() && disturbed.fault.empty() && !disturbed.idleAtEnd)
        difference = "they were still pending at the end";
    if (difference.empty()) return pass();
    if (!acrossZero) return fail(difference);
    return fail("events sent with times before the clock's zero, which wrap to times far ahead, were not "
                "handled at once as late ones (plain unsigned times read them as future; a host that wraps "
                "its clock expects them now): " + difference);
}

} // namespace

void badInputGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    auto plain = [&](const Scenario& scenario, const Calls& calls) {
        return runDisturbed(entry, scenario, calls, {});
    };
    group.check("unknown-opcodes", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 8000, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 200);
        std::string seen;
        const RunResult disturbed = runDisturbed(entry, scenario, calls, [&](HostDriver& host, std::size_t, std::int32_t) {
            static constexpr std::int32_t kOpcodes[] = {12, 13, 15, 64, 255, 1000, INT_MAX, -1, -12, INT_MIN};
            for (int n = 0; n < scale.badInputRounds(); ++n) {
                alignas(16) unsigned char area[1024];
                std::memset(area, 0, sizeof area);
                const std::int32_t opcode = kOpcodes[rng.below(std::size(kOpcodes))];
                const auto index = static_cast<std::int32_t>(rng.next());
                const auto value = static_cast<std::int32_t>(rng.next());
                const std::int32_t answer = host.dispatch(opcode, index, value, area, static_cast<float>(rng.unit() * 1e6));
                if (seen.empty() && answer != 0) seen = format("opcode %d answered %d", opcode, answer);
                if (seen.empty() && std::any_of(std::begin(area), std::end(area), [](unsigned char b) { return b != 0; }))
                    seen = format("opcode %d wrote into the area its pointer argument names", opcode);
            }
        });
        if (!seen.empty()) return fail(seen);
        return failIf(compareOutputs(module, plain(scenario, calls), disturbed));
    });
    group.check("unknown-events", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 8000, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 200);
        const RunResult disturbed = runDisturbed(entry, scenario, calls, [&](HostDriver& host, std::size_t, std::int32_t position) {
            static constexpr std::int32_t kKinds[] = {1, 4, 5, 99, INT_MAX, -1, INT_MIN};
            HostEvent event{scenario.startClock + static_cast<std::uint32_t>(position) + rng.below(200),
                            kKinds[rng.below(std::size(kKinds))], static_cast<std::int32_t>(rng.next()),
                            static_cast<std::int32_t>(rng.next()), static_cast<std::intptr_t>(rng.below(64))};
            host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
        });
        if (disturbed.fault.empty() && !disturbed.idleAtEnd) return fail("events of unknown kinds were still pending after their time");
        return failIf(compareOutputs(module, plain(scenario, calls), disturbed));
    });
    group.check("out-of-range-values", [&](Rng& rng) {
        // Statuses and list values outside their tables, odd rates and block sizes.
        HostDriver host(entry, checkedCalls());
        if (!host.created()) return fail("main answered a null record");
        const float rates[] = {0.0f, -44100.0f, 1e-30f, 3e38f, std::numeric_limits<float>::infinity(), std::nanf("")};
        host.start(rates[rng.below(std::size(rates))], 256, 256);
        for (const std::int32_t size : {0, -1, INT_MIN, INT_MAX}) host.dispatch(OPC_SET_BLOCK_SIZE, 0, size);
        host.dispatch(OPC_SET_BLOCK_SIZE, 0, 256);
        offline::StretchAudit audit = auditOf(host, module, true, false);
        for (int block = 0; block < 8 * scale.badInputRounds(); ++block) {
            for (const auto& pin : module.pins) {
                const std::int32_t statuses[] = {-1, 3, 1000, INT_MIN, INT_MAX};
                const std::int32_t values[] = {-1, 65536, 65537, 1 << 30, INT_MIN, INT_MAX, 7};
                HostEvent event{host.clock() + rng.below(256), EV_PIN_STATUS, statuses[rng.below(std::size(statuses))],
                                values[rng.below(std::size(values))], pin.index};
                host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
            }
            for (const std::int32_t pin : module.inputs) {
                float* samples = host.buffer(pin);
                for (int i = 0; i < 256; ++i) samples[i] = static_cast<float>(rng.unit() * 2.0 - 1.0);
            }
            audit.before(0, 256);
            host.process(0, 256);
            if (const offline::StretchFault fault = audit.after())
                return fail(format("after out-of-range values, in block %d: ", block) +
                            describeStretchFault(fault, module, 0, 256, static_cast<std::size_t>(block), host.capacity()));
        }
        return pass();
    });
    group.check("late-events", [&](Rng& rng) { return lateRun(entry, module, rng, false); });
    group.check("far-future-events", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 8000, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 200);
        bool lost = false;
        const RunResult disturbed = runDisturbed(entry, scenario, calls, [&](HostDriver& host, std::size_t index, std::int32_t) {
            if (index == 0 && !module.pins.empty()) {
                // Far, but short of the clock's wrap: the scenario's clock
                // starts below 2^30.
                const std::uint32_t ahead[] = {1u << 24, 1u << 30, (1u << 31) - 1000000u};
                for (const std::uint32_t distance : ahead) {
                    HostEvent event{host.clock() + distance, EV_PIN_STATUS, ST_STATIC, 0, 0};
                    host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
                }
            }
            if (host.dispatch(OPC_IS_IDLE) == 1) lost = true;
        });
        if (lost && disturbed.fault.empty()) return fail("OPC_IS_IDLE answered 1 while events far in the future were pending: they were lost");
        return failIf(compareOutputs(module, plain(scenario, calls), disturbed));
    });
    group.check("top-bit-frames", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 8000, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 200);
        std::string seen;
        // Only between blocks with nothing pending; OPC_RESYNC_CLOCK then puts
        // the module's clock back on the host's, in both runs.
        auto resync = [](HostDriver& host) { host.dispatch(OPC_RESYNC_CLOCK); };
        const RunResult expected = runDisturbed(entry, scenario, calls, [&](HostDriver& host, std::size_t index, std::int32_t) {
            if (index % 3 == 1 && host.dispatch(OPC_IS_IDLE) == 1) resync(host);
        });
        const RunResult disturbed = runDisturbed(entry, scenario, calls, [&](HostDriver& host, std::size_t index, std::int32_t) {
            if (index % 3 != 1 || host.dispatch(OPC_IS_IDLE) != 1) return;
            const std::int32_t counts[] = {INT_MIN, -1, static_cast<std::int32_t>(0x80000000u | 64u), -200};
            const std::int32_t count = counts[rng.below(std::size(counts))];
            // No sample is the call's: the whole buffer lies beside its stretch.
            offline::StretchAudit audit = auditOf(host, module, true, false);
            audit.before(0, 0);
            host.process(0, count);
            if (const offline::StretchFault fault = audit.after(); fault && seen.empty())
                seen = format("a call with sampleFrames %d: ", count) +
                       describeStretchFault(fault, module, 0, 0, index, host.capacity());
            resync(host);
        });
        if (!seen.empty()) return fail(seen);
        return failIf(compareOutputs(module, expected, disturbed));
    });
}

// What the interface leaves to the module and our framework settles more
// strictly: notes, and one warning, in a group of their own in which a crash
// ends only the check it happens in, so that it costs no other check.
void leewayGroup(Group& group, MainEntry entry, const Scale&) {
    const Description module = describeOnce(entry);
    const auto pinCount = static_cast<std::int32_t>(module.pins.size());
    auto plain = [&](const Scenario& scenario, const Calls& calls) {
        return runDisturbed(entry, scenario, calls, {});
    };
    group.check("late-across-zero", [&](Rng& rng) { return lateRun(entry, module, rng, true); });
    // The interface leaves open what a module does when the host holds
    // fewer pins than it declares; our framework builds only those.
    group.check("fewer-pins-held", [&](Rng& rng) {
        if (pinCount < 2) return skip("the module declares fewer than two pins");
        for (const std::int32_t held : {0, 1, pinCount / 2, pinCount - 1}) {
            HostDriver host(entry, checkedCalls());
            if (!host.created()) return fail("main answered a null record");
            host.setPinCount(held);
            host.setClock(rng.below(1u << 30));
            host.start(44100.0f, 256, 256);
            for (int block = 0; block < 16; ++block) {
                for (const auto& pin : module.pins) {
                    const std::int32_t status = pin.isStream() ? static_cast<std::int32_t>(rng.below(3)) : ST_STATIC;
                    const auto value = static_cast<std::int32_t>(pin.datatype == DT_ENUM ? rng.below(2) : 0);
                    HostEvent event{host.clock() + rng.below(256), EV_PIN_STATUS, status, value, pin.index};
                    host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
                }
                host.process(0, 256);
                for (const std::int32_t pin : module.outputs)
                    if (!host.guardsIntact(pin))
                        return fail(format("with the host holding %d of its %d pins, output %d wrote a guard zone", held, pinCount, pin));
            }
        }
        return pass();
    });
    // The interface asks neither of a module; our framework's open asks both.
    group.check("open-asks-host", [&](Rng&) {
        HostDriver host(entry, checkedCalls());
        if (!host.created()) return fail("main answered a null record");
        host.start(44100.0f, 64, 64);
        if (HostDriver::openTally().silent > 0) return fail(kSilentOpen);
        return pass();
    });
    // The interface leaves such events to the module: doing something with
    // them is a note, crashing on them (the check's severity) a warning,
    // since ignoring them is the sound choice.
    group.check("undeclared-pins", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 8000, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 200);
        const RunResult disturbed = runDisturbed(entry, scenario, calls, [&](HostDriver& host, std::size_t, std::int32_t position) {
            const std::intptr_t indices[] = {pinCount, pinCount + 1, 1000, 1 << 20, INT_MAX, -1, INT_MIN};
            HostEvent event{scenario.startClock + static_cast<std::uint32_t>(position) + rng.below(200), EV_PIN_STATUS,
                            static_cast<std::int32_t>(rng.below(3)), static_cast<std::int32_t>(rng.next()),
                            indices[rng.below(std::size(indices))]};
            host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
        });
        if (disturbed.fault.empty() && !disturbed.idleAtEnd)
            return finding(Severity::Note, "events for undeclared pins were still pending after their time");
        if (!disturbed.fault.empty()) return fail(disturbed.fault);
        const std::string difference = compareOutputs(module, plain(scenario, calls), disturbed);
        return difference.empty() ? pass() : finding(Severity::Note, difference);
    });
}

} // namespace validator
