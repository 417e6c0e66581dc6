#include "check_support.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <exception>

namespace validator {

std::vector<float> sampleRates(const Scale& scale, Rng& rng) {
    // Ends and fractional rates first, so every level has them.
    std::vector<float> rates = {1000.0f,  768000.0f, 44100.0f,  47999.5f, 48000.0f,  96000.0f,
                                22050.0f, 8000.0f,   192000.0f, 1000.5f,  11025.0f, 88200.0f,
                                176400.0f, 384000.0f, 44099.75f, 352800.0f, 705600.0f, 767999.25f,
                                16000.0f, 32000.0f};
    const std::size_t count = std::min(rates.size(), static_cast<std::size_t>(4 + 2 * scale.level));
    rates.resize(count);
    for (int extra = 0; extra < scale.level - 7; ++extra)
        rates.push_back(static_cast<float>(1000.0 + rng.unit() * 767000.0));
    return rates;
}

bool printable(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F; });
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

Description describeOnce(MainEntry entry) {
    Harness host(entry);
    return host.describe();
}

std::string needsOutputs(const Description& module) {
    if (module.outputs.empty()) return "the module has no stream outputs to compare";
    return {};
}

void copyInputs(Harness& host, const Description& module, const Scenario& scenario, std::int32_t position,
                const Call& call) {
    for (std::size_t i = 0; i < module.inputs.size(); ++i)
        std::copy_n(scenario.inputs[i].begin() + position, call.frames, host.buffer(module.inputs[i]) + call.offset);
}

RunResult runDisturbed(MainEntry entry, const Description& module, const Scenario& scenario,
                       const std::vector<Call>& calls,
                       const std::function<void(Harness&, std::size_t, std::int32_t)>& disturb) {
    RunResult result;
    Harness host(entry);
    if (!host.created()) {
        result.fault = "main answered a null record";
        return result;
    }
    host.setClock(scenario.startClock);
    host.start(scenario.rate, largestCall(calls), static_cast<std::size_t>(largestCall(calls)));
    result.outputs.assign(module.outputs.size(), std::vector<float>(static_cast<std::size_t>(scenario.length)));
    offline::StretchAudit audit = auditOf(host, module, false, false);
    std::size_t nextEvent = 0;
    std::int32_t position = 0;
    for (std::size_t index = 0; index < calls.size(); ++index) {
        const Call& call = calls[index];
        feedEventsBefore(host, scenario, nextEvent, static_cast<std::uint32_t>(position + call.frames));
        disturb(host, index, position);
        copyInputs(host, module, scenario, position, call);
        const auto offset = static_cast<std::size_t>(call.offset);
        const auto frames = static_cast<std::size_t>(call.frames);
        audit.before(offset, frames);
        host.process(call.offset, call.frames);
        if (const offline::StretchFault fault = audit.after(); fault && result.fault.empty())
            result.fault = describeStretchFault(fault, module, offset, frames, index, host.capacity());
        for (std::size_t o = 0; o < module.outputs.size(); ++o)
            std::copy_n(host.buffer(module.outputs[o]) + offset, frames,
                        result.outputs[o].begin() + static_cast<std::ptrdiff_t>(position));
        position += call.frames;
    }
    result.idleAtEnd = host.dispatch(OPC_IS_IDLE) == 1;
    return result;
}

void Group::check(const char* id, const std::function<Verdict(Rng&)>& body) { check(id, 0, body); }

Severity Group::severity(const char* id) const {
    const auto planned = plannedCase(name, CheckRef{id, 0}, options.level, options.seed);
    return planned ? planned->severity : Severity::Failure;
}

void Group::check(const char* id, std::size_t index, const std::function<Verdict(Rng&)>& body) {
    const CheckRef ref{id, index};
    if (!options.from.id.empty() && !resumed) {
        if (ref != options.from) return;
        resumed = true;
    }
    if (!selected(name, id, options)) return;
    CheckResult result;
    result.group = name;
    result.id = id;
    result.index = index;
    const auto planned = plannedCase(name, ref, options.level, options.seed);
    sink.begin(ref);
    if (!planned) {
        // The parent, which holds the plan, refuses it.
        result.check = id;
        result.outcome = Outcome::Found;
        result.detail = "a check the table does not hold";
        sink.result(result);
        return;
    }
    const std::string& check = planned->text;
    const auto started = std::chrono::steady_clock::now();
    Rng rng(checkSeed(options.seed, name + "/" + check));
    Verdict verdict;
    if (options.level < planned->fromLevel) {
        verdict = skip(format("runs from level %d", planned->fromLevel));
    } else {
        openQuestions() = {};
        try {
            verdict = body(rng);
        } catch (const std::exception& error) {
            verdict = fail(std::string("the check stopped: ") + error.what());
        }
    }
    result.check = check;
    result.outcome = verdict.outcome;
    result.severity = verdict.severity.value_or(planned->severity);
    result.detail = verdict.detail;
    // Pending events, pins that never change, a clock of its own: what the
    // failure says points nowhere near open.
    if (result.failed() && openQuestions().silent > 0)
        result.detail += std::string("\nlikely cause: ") + kSilentOpen +
                         ", so no event reaches a pin and the module's clock is not the host's";
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    sink.result(result);
}

} // namespace validator
