// module-host bench: what a module's process calls cost, timed in a child in
// interleaved rounds, optionally against other libraries in the same rounds.
#include "cli.h"
#include "command.h"
#include "input_range.h"
#include "inputs.h"
#include "isolation.h"
#include "module_session.h"
#include "output_files.h"
#include "host/printable_text.h"

#include "host/host_driver.h"
#include "host/instance_table.h"
#include "host/validator/alloc_watch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app {

namespace {

// The defaults and limits in this text are written by hand. They repeat the initial values in
// Options and the ranges in parse, so a change to one needs the other.
constexpr const char* kHelp =
    "usage: module-host bench LIBRARY [OPTIONS]\n"
    "\n"
    "Times the module's process calls in a child process, in interleaved rounds.\n"
    "\n"
    "  --against OTHER        another library, timed in the same rounds; each\n"
    "                         figure's ratio LIBRARY / OTHER is given (repeatable,\n"
    "                         up to 25 libraries)\n"
    "  --max-ratio R          exit 1 when a median ns-per-sample ratio exceeds R\n"
    "                         (needs --against)\n"
    "  --same-output          refuse to time when an OTHER's outputs differ from\n"
    "                         LIBRARY's on a case's first calls (needs --against)\n"
    "  --cases LIST           of static, streaming, events, list-events, wind-down\n"
    "                         (all)\n"
    "  --blocks LIST          block sizes (16,64,256,1024,4096)\n"
    "  --instances K          instances processed round-robin, each with its own\n"
    "                         buffers (1)\n"
    "  --events N             events per block in the events cases (16)\n"
    "  --input-range PIN=LO:HI\n"
    "                         the streaming case's random inputs for PIN, in\n"
    "                         samples or volts (-1:1; repeatable)\n"
    "  --rounds N             rounds per case and library (20)\n"
    "  --round-ms MS          length of a round (5)\n"
    "  --rate HZ              sample rate (44100)\n"
    "  --seed N               the streaming inputs' seed (1)\n"
    "  --json FILE            every figure as JSON\n"
    "  --timeout S            time limit of the whole run in seconds (600)\n"
    "\n"
    "Cases: static holds every stream input at its default; streaming gives\n"
    "each stream input a seeded random signal, new at every sample; events\n"
    "sends N status events a block that repeat the first stream input's status;\n"
    "list-events N events a block that change the first list pin between its\n"
    "first two choices; wind-down holds the inputs static from the module's\n"
    "first sleep request on and calls on. A case a module cannot take is\n"
    "skipped with a note.\n"
    "\n"
    "Inside a timed call the host does the driver's process call, the step to\n"
    "the next instance and buffer offset and, in the events cases, the\n"
    "OPC_ADD_EVENT calls (the hand-over is part of what an event costs);\n"
    "inputs are written before a case's rounds, and the clock is read every 8\n"
    "calls. Heap calls are counted over the timed calls and given per call,\n"
    "allocations and frees apart.\n";

/// Libraries besides LIBRARY, lettered B to Z in the table.
constexpr std::size_t kMaxAgainst = 25;

// Indexed by Case, so the two lists must keep the same order. parse turns a name's position here
// into the case number, and both processes use the table to print names.
constexpr const char* kCaseNames[] = {"static", "streaming", "events", "list-events", "wind-down"};
// These numbers travel between the processes as plain integers. WindDown is the upper bound that
// decode and receive check against, so a case added after it must move those bounds as well.
enum Case { Static, Streaming, Events, ListEvents, WindDown };

// What the command line asked for. parse fills it in the parent, and encode and decode carry the
// measuring part to the child. json, maxRatio and timeout are not sent, since the parent alone
// acts on them.
struct Options {
    std::string library;
    std::vector<std::string> against;
    std::optional<std::string> json;
    std::vector<int> cases{Static, Streaming, Events, ListEvents, WindDown};
    std::vector<std::int32_t> blocks{16, 64, 256, 1024, 4096};
    std::int32_t instances = 1, events = 16, rounds = 20;
    double roundMs = 5, rate = 44100;
    std::uint32_t seed = 1;
    std::vector<InputRange> ranges;
    std::optional<double> maxRatio;
    bool sameOutput = false;
    int timeout = 600;
};

// The work's messages: a case timed for one library (its rounds' ns per
// call), a case skipped with why, outputs that differ.
constexpr const char* kTimed = "timed";
constexpr const char* kSkipped = "skipped";

// Returns 0 to go on, or the exit code of the error it has reported. --help returns at once,
// before the checks at the end, so it works without a LIBRARY.
int parse(const std::vector<std::string>& args, Options& options, bool& help) {
    ArgReader reader(args);
    std::string value, error;
    auto fail = [&](const std::string& message) { return optionError("bench", message); };
    while (reader.next()) {
        if (!reader.isOption()) {
            if (!reader.library(options.library, error)) return fail(error);
            continue;
        }
        const std::string& name = reader.name();
        if (name == "help") {
            help = true;
            return 0;
        }
        if (name == "same-output") {
            if (!reader.noValue(error)) return fail(error);
            options.sameOutput = true;
            continue;
        }
        if (!reader.valueOf({"against", "max-ratio", "cases", "blocks", "instances", "events", "input-range", "rounds",
                             "round-ms", "rate", "seed", "json", "timeout"},
                            value, error))
            return fail(error);
        // Reads value as an integer from low to high. integerFault words the complaint, which goes
        // to error with what as a hint; out is written by parseInt32 once the range has been
        // accepted.
        auto integer = [&](long long low, long long high, const char* what, std::int32_t& out) {
            if (const auto fault = integerFault(value, low, high); !fault.empty())
                return error = "--" + name + " '" + offline::printableText(value) + "' " + fault + " (" + what + ")", false;
            return parseInt32(value, out);
        };
        if (name == "against") {
            // Checked before the push, so the 25th library is taken and the 26th refused. With
            // LIBRARY as A, the 25th gets 'A' + 25, which is Z, the last letter the table has.
            if (options.against.size() == kMaxAgainst) return fail("--against: at most 25 libraries");
            options.against.push_back(value);
        } else if (name == "max-ratio") {
            double ratio = 0;
            if (const auto fault = numberFault(value); !fault.empty())
                return fail("--max-ratio '" + offline::printableText(value) + "' " + fault);
            if (!parseDouble(value, ratio) || ratio <= 0) return fail("--max-ratio '" + offline::printableText(value) + "' is not above 0");
            options.maxRatio = ratio;
        } else if (name == "cases") {
            // Emptied first, so the list replaces the default of all cases, and a second --cases
            // replaces the first.
            options.cases.clear();
            for (const auto& item : split(value, ',')) {
                const auto* found = std::find(std::begin(kCaseNames), std::end(kCaseNames), item);
                if (found == std::end(kCaseNames))
                    return fail("--cases: no case '" + offline::printableText(item) +
                                "' (static, streaming, events, list-events, wind-down)");
                const int which = static_cast<int>(found - std::begin(kCaseNames));
                // A case named twice is kept once, at its first place: "events,static,events" runs
                // events and then static.
                if (std::find(options.cases.begin(), options.cases.end(), which) == options.cases.end())
                    options.cases.push_back(which);
            }
        } else if (name == "blocks") {
            options.blocks.clear();
            for (const auto& item : split(value, ',')) {
                std::int32_t block = 0;
                // 1 << 16 is 65536 samples. decode applies the same limits in the child, so both
                // places have to change together.
                if (const auto fault = integerFault(item, 1, 1 << 16); !fault.empty())
                    return fail("--blocks '" + offline::printableText(item) + "' " + fault + " (samples per block)");
                parseInt32(item, block);
                options.blocks.push_back(block);
            }
        } else if (name == "instances") {
            if (!integer(1, 4096, "instances", options.instances)) return fail(error);
        } else if (name == "events") {
            if (!integer(1, 4096, "events per block", options.events)) return fail(error);
        } else if (name == "rounds") {
            if (!integer(1, 1000, "rounds", options.rounds)) return fail(error);
        } else if (name == "round-ms") {
            if (const auto fault = numberFault(value); !fault.empty())
                return fail("--round-ms '" + offline::printableText(value) + "' " + fault + " (milliseconds)");
            if (!parseDouble(value, options.roundMs) || options.roundMs < 0.1 || options.roundMs > 1000)
                return fail("--round-ms '" + offline::printableText(value) + "' is not from 0.1 to 1000 (milliseconds)");
        } else if (name == "rate") {
            if (!parseSampleRate(value, options.rate, error)) return fail(error);
        } else if (name == "seed") {
            // The whole unsigned 32-bit range is allowed, 0 included; setUp mixes the seed before
            // the generator uses it.
            if (const auto fault = integerFault(value, 0, 0xFFFFFFFFll); !fault.empty())
                return fail("--seed '" + offline::printableText(value) + "' " + fault);
            parseUint32(value, options.seed);
        } else if (name == "input-range") {
            if (!parseInputRange(value, options.ranges, error)) return fail(error);
        } else if (name == "json") {
            options.json = value;
        } else if (name == "timeout") {
            if (!parseTimeout(value, options.timeout, error)) return fail(error);
        }
    }
    if (options.library.empty()) return fail("bench needs a LIBRARY");
    if (options.maxRatio && options.against.empty()) return fail("--max-ratio needs --against");
    if (options.sameOutput && options.against.empty()) return fail("--same-output needs --against");
    // A case keeps the instances of all libraries alive at once, so they are counted together:
    // --instances 100 with two --against libraries makes 300.
    const std::size_t live = static_cast<std::size_t>(options.instances) * (1 + options.against.size());
    if (live > offline::InstanceTable::kCapacity)
        return fail(std::to_string(options.instances) + " instances of " + std::to_string(1 + options.against.size()) +
                    " libraries are more than the host's " + std::to_string(offline::InstanceTable::kCapacity) +
                    " live instances");
    // The files are looked at last, so a mistake in the options is reported before a missing
    // library.
    if (!checkLibraryFile(options.library, error)) return usageError(error);
    for (const auto& other : options.against)
        if (!checkLibraryFile(other, error)) return usageError(error);
    return 0;
}

// Packs the options for the child. The field names must match those decode asks for, since decode
// refuses the whole payload when one of its own fields is absent.
offline::Fields encode(const Options& options) {
    offline::Fields fields;
    fields.put("library", options.library).put("against", options.against);
    std::vector<std::string> cases, blocks;
    // Cases go as their numbers in decimal text, as the blocks do, because the list fields hold
    // strings.
    for (int c : options.cases) cases.push_back(std::to_string(c));
    for (auto b : options.blocks) blocks.push_back(std::to_string(b));
    fields.put("cases", cases).put("blocks", blocks);
    fields.put("instances", options.instances).put("events", options.events).put("rounds", options.rounds);
    fields.put("round-ms", options.roundMs).put("rate", options.rate).putUnsigned("seed", options.seed);
    fields.put("same-output", options.sameOutput);
    putInputRanges(fields, options.ranges);
    return fields;
}

// The child's counterpart of encode. It checks ranges again instead of relying on parse, because
// the work divides by the block size, the instance count and the event count and indexes
// kCaseNames by case. On false, options may be partly filled and must not be used.
bool decode(const offline::Fields& fields, Options& options) {
    const auto* library = fields.getText("library");
    const auto* against = fields.getList("against");
    const auto* cases = fields.getList("cases");
    const auto* blocks = fields.getList("blocks");
    const auto* instances = fields.getInt("instances");
    const auto* events = fields.getInt("events");
    const auto* rounds = fields.getInt("rounds");
    const auto* roundMs = fields.getDouble("round-ms");
    const auto* rate = fields.getDouble("rate");
    const auto* seed = fields.getUnsigned("seed");
    const auto* same = fields.getBool("same-output");
    // A getter gives a null pointer for a field it cannot deliver, so all of them are tested
    // before the first is dereferenced.
    if (!library || !against || !cases || !blocks || !instances || !events || !rounds || !roundMs || !rate || !seed ||
        !same)
        return false;
    options.library = *library;
    if (against->size() > kMaxAgainst) return false;
    options.against = *against;
    options.cases.clear();
    options.blocks.clear();
    for (const auto& c : *cases) {
        std::int32_t which = 0;
        // The upper bound keeps the later cast to Case and the lookup in kCaseNames within the
        // five cases.
        if (!parseInt32(c, which) || which < 0 || which > WindDown) return false;
        options.cases.push_back(which);
    }
    for (const auto& b : *blocks) {
        std::int32_t block = 0;
        if (!parseInt32(b, block) || block < 1 || block > (1 << 16)) return false;
        options.blocks.push_back(block);
    }
    // Tested at the width the fields came in, before the casts below narrow them to 32 bits; a
    // large number could otherwise wrap into the allowed range.
    if (*instances < 1 || *instances > 4096 || *events < 1 || *events > 4096 || *rounds < 1 || *rounds > 1000)
        return false;
    options.instances = static_cast<std::int32_t>(*instances);
    options.events = static_cast<std::int32_t>(*events);
    options.rounds = static_cast<std::int32_t>(*rounds);
    options.roundMs = *roundMs;
    options.rate = *rate;
    options.seed = static_cast<std::uint32_t>(*seed);
    options.sameOutput = *same;
    return takeInputRanges(fields, options.ranges);
}

// --- the work, in the child ----------------------------------------------------

/// xorshift32: the same inputs on every run and build.
struct Random {
    // Must not be 0: the shifts and XORs turn 0 into 0, and the signal would stay at low.
    std::uint32_t state;
    // Advances the state once and scales it from 0..4294967295 to low..high. From state 1 the
    // three steps give 8193, 8193 and 270369, which in the range -1 to 1 becomes about -0.99987.
    float between(double low, double high) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(low + (high - low) * (static_cast<double>(state) / 4294967295.0));
    }
};

/// K instances of one library, set up for one case and block size.
struct Bench {
    // Owned here and freed with the Bench. offsets has one entry per instance at the same index,
    // and setUp appends to both together.
    std::vector<std::unique_ptr<offline::HostDriver>> instances;
    // Where in its buffers each instance's next block starts. step keeps offset + block within
    // frames, so a call can use the entry without checking it.
    std::vector<std::int32_t> offsets;
    // The instance the next step will process; step moves it on and wraps it at the end.
    std::size_t next = 0;
    // Length of each pin's buffer in samples, a whole number of blocks.
    std::int32_t frames = 0;
    // Counts the list events sent. Its lowest bit is the value sent, so a run of events carries 0,
    // 1, 0, 1 and so on, continuing from one block to the next.
    std::uint32_t listToggle = 0;
};

// What step needs to know about the current case. A pin is -1 when the module has none that fits;
// work skips the events case that would need it, so step does not send to pin -1.
struct Plan {
    Case which;
    std::int32_t block, events;
    std::int32_t statusPin = -1, listPin = -1; ///< the events cases' pins
};

/// One process call of the bench's next instance, with the case's events
/// handed over first.
inline void step(Bench& bench, const Plan& plan) noexcept {
    offline::HostDriver& host = *bench.instances[bench.next];
    // A reference, because the advance below has to be kept for this instance's next turn.
    std::int32_t& offset = bench.offsets[bench.next];
    if (plan.which == Events || plan.which == ListEvents) {
        // Read once, so that the times of all the block's events are counted from the block's
        // start.
        const std::uint32_t now = host.clock();
        for (std::int32_t k = 0; k < plan.events; ++k) {
            // Spreads the events evenly in rising order. Block 64 with 16 events gives offsets 0,
            // 4, 8 up to 60; block 16 with 64 events puts four on each sample. As k stays below
            // events, the offset stays below the block size.
            const auto at = now + static_cast<std::uint32_t>(static_cast<std::int64_t>(k) * plan.block / plan.events);
            // setUp has already announced this pin as static, so the event repeats a known status
            // and the case measures the cost of delivering it.
            if (plan.which == Events) host.addPinEvent(at, plan.statusPin, ST_STATIC, 0);
            else host.addPinEvent(at, plan.listPin, ST_STATIC, static_cast<std::int32_t>(bench.listToggle++ & 1));
        }
    }
    host.process(offset, plan.block);
    offset += plan.block;
    // Starts over when no whole block is left. With 16384 frames and block 64, offset 16320 is
    // still used, and 16384 goes back to 0. When the buffer is a single block, the offset returns
    // to 0 after each call.
    if (offset + plan.block > bench.frames) offset = 0;
    if (++bench.next == bench.instances.size()) bench.next = 0;
}

/// Sets up K instances for the plan; false with error (a usage error) or
/// with skip (the case does not apply to this module).
bool setUp(const offline::ModuleLibrary& library, const Options& options, const Plan& plan,
           const std::vector<InputRange>& ranges, Bench& bench, std::string& error, std::string& skip) {
    // Enough distinct inputs for the streaming case, fewer per instance
    // when many share the cache.
    const std::int32_t span = std::max(plan.block, 16384 / options.instances);
    // Rounds the span down to whole blocks, at least one. One instance at block 64 gets 16384
    // frames; 1000 instances get a span of max(64, 16) and so 64 frames. work repeats this formula
    // for its memory limit, so the two must change together.
    bench.frames = plan.block * std::max(1, span / plan.block);
    for (std::int32_t k = 0; k < options.instances; ++k) {
        auto host = createInstance(library, error);
        // error is set and skip stays empty here, which is how work tells a failure from a case
        // that does not apply.
        if (!host) return false;
        const auto& module = host->describe();
        host->setSampleRate(static_cast<float>(options.rate));
        host->setBlockSize(plan.block);
        // Has to come before the fill loop below, which writes bench.frames samples into each
        // stream input's buffer.
        host->prepareBuffers(static_cast<std::size_t>(bench.frames));
        // Depends on the seed and the instance number but not on the library, so instance k of
        // each library gets the same signal, which a comparison of outputs relies on. Instances
        // differ by the added k: with seed 1 they start at 2654435762, 2654435763 and so on,
        // wrapping at 32 bits.
        Random random{options.seed * 2654435761u + static_cast<std::uint32_t>(k) + 1u};
        // Counts stream inputs, not pins: ranges has one entry per stream input in pin order, so
        // it moves on when such a pin is met and not for the pins skipped above.
        std::size_t input = 0;
        for (const auto& pin : module.pins) {
            if (!isStreamInput(pin)) continue;
            float* samples = host->buffer(pin.index);
            const InputRange& range = ranges[input++];
            for (std::int32_t i = 0; i < bench.frames; ++i)
                samples[i] = plan.which == Streaming ? random.between(range.low, range.high)
                                                     : static_cast<float>(defaultLevel(pin));
        }
        // The buffers are filled by now, so the module opens with its inputs in place. The status
        // events follow at the host's current clock and reach it with the first process call.
        host->open();
        for (const auto& pin : module.pins)
            if (isStreamInput(pin))
                host->addPinEvent(host->clock(), pin.index, plan.which == Streaming ? ST_STREAMING : ST_STATIC, 0);
        if (plan.which == WindDown) {
            // Static inputs until the module first asks to sleep, within a
            // minute of samples.
            const std::size_t asked = host->callCounts()[HOST_SLEEP];
            // Sixty seconds in samples: 2646000 at 44100 Hz, which block 4096 reaches after 646
            // calls. Without this limit, a module that does not ask to sleep would keep the loop
            // going until the time limit.
            const auto bound = static_cast<std::int64_t>(options.rate * 60);
            std::int64_t done = 0;
            while (host->callCounts()[HOST_SLEEP] == asked && done < bound) {
                // Offset 0 will do for each call, since the inputs hold one constant value over
                // the whole buffer.
                host->process(0, plan.block);
                done += plan.block;
            }
            if (host->callCounts()[HOST_SLEEP] == asked)
                return skip = "the module asked no sleep within 60 s of static inputs", false;
        }
        // Handed over once fully prepared. The offset pushed next keeps the two vectors the same
        // length.
        bench.instances.push_back(std::move(host));
        bench.offsets.push_back(0);
    }
    return true;
}

/// The stream outputs of a bench's first instance over the next calls, the
/// instance stepped alone.
std::vector<float> firstOutputs(Bench& bench, const Plan& plan) {
    offline::HostDriver& host = *bench.instances[0];
    // At most four calls, and no more than the buffer has blocks, so no offset is visited twice:
    // block 4096 gives four calls, 8192 two, and 16384 or more just one.
    const std::int32_t calls = std::min(4, bench.frames / plan.block);
    std::vector<float> outputs;
    // step moves next on, so the loop sets it back to 0 before each call and the old value is
    // restored at the end. The round-robin then goes on as if it had not been disturbed.
    const std::size_t keep = bench.next;
    for (std::int32_t c = 0; c < calls; ++c) {
        bench.next = 0;
        // Taken before step, which advances the stored offset; the outputs just written start at
        // the old one.
        const std::int32_t offset = bench.offsets[0];
        step(bench, plan);
        // Adds one block per output pin, call after call in the same pin order, so the vectors of
        // two libraries can be compared element by element.
        for (std::int32_t pin : host.describe().outputs)
            if (const float* samples = host.buffer(pin)) outputs.insert(outputs.end(), samples + offset, samples + offset + plan.block);
    }
    bench.next = keep;
    return outputs;
}

/// One round: calls until the round's time has passed; its ns per call.
double timeRound(Bench& bench, const Plan& plan, double roundNs, std::size_t& calls) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::size_t made = 0;
    double elapsed = 0;
    // The test comes after the calls, so even a round shorter than one call makes eight, and made
    // is not 0 in the division below.
    do {
        for (int i = 0; i < 8; ++i) step(bench, plan);
        made += 8;
        // One clock read per eight calls spreads its cost. The round can overrun: calls of 1 ms in
        // a 5 ms round run for 8 ms, and the real 8 ms is what gets divided by 8.
        elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    } while (elapsed < roundNs);
    // Added to, not assigned: the caller passes the same counter in each round and needs the total
    // for the heap figures.
    calls += made;
    return elapsed / static_cast<double>(made);
}

// Runs the whole measurement in the child: loads the libraries, checks that they can be compared,
// then sets up, warms up and times each case at each block size. Results go to the parent as
// messages as they come. A case that does not apply is skipped, whereas an error ends the run and
// its code is returned.
int work(const Options& options, Results& results) {
    std::string error;
    // LIBRARY is entry 0 and the others follow in the order given. The same index is used for
    // libraries, benches and the figures, and is sent as the library field.
    std::vector<std::string> paths{options.library};
    paths.insert(paths.end(), options.against.begin(), options.against.end());
    std::vector<std::unique_ptr<offline::ModuleLibrary>> libraries;
    // One flag for all libraries: if one cannot be watched, heap calls are reported for none, so
    // the figures in a table stay comparable.
    bool counted = validator::allocWatchAvailable();
    for (const auto& path : paths) {
        auto library = loadModuleLibrary(path, error);
        if (!library) return results.usageError(error);
        std::string why;
        // counted is tested first, so after one library has failed the rest are not tried and the
        // note appears once.
        if (counted && !validator::allocWatchLibrary(reinterpret_cast<const void*>(library->mainEntry()), why)) {
            results.note("module-host: bench: heap calls not counted: " + why + "\n");
            counted = false;
        }
        libraries.push_back(std::move(library));
    }
    if (!validator::allocWatchAvailable())
        results.note(std::string("module-host: bench: heap calls not counted: ") +
                     validator::allocWatchUnavailableReason() + "\n");

    // The pins every case needs, from the first library's description.
    auto probe = createInstance(*libraries[0], error);
    if (!probe) return results.usageError(error);
    // A copy, not a reference, because the probe it came from is destroyed on the next line and
    // the description is used until the end.
    const offline::ModuleDescription module = probe->describe();
    probe.reset();
    // The pin numbers and input ranges found for the first library are applied to the others by
    // index. Tables that differ in length, direction or datatype would send signals and events to
    // the wrong pins.
    for (std::size_t l = 1; l < libraries.size(); ++l) {
        auto other = createInstance(*libraries[l], error);
        if (!other) return results.usageError(error);
        const auto& theirs = other->describe();
        bool same = theirs.pins.size() == module.pins.size();
        // same is part of the condition, so unequal sizes skip the loop and no index runs past the
        // shorter table.
        for (std::size_t i = 0; same && i < module.pins.size(); ++i)
            same = theirs.pins[i].direction == module.pins[i].direction &&
                   theirs.pins[i].datatype == module.pins[i].datatype;
        if (!same) return results.usageError("bench: " + offline::printablePath(paths[l]) + " has another pin table than " +
                                            offline::printablePath(paths[0]));
    }
    std::vector<InputRange> ranges;
    // Turns the ranges given by pin into one per stream input, the layout setUp reads. A range
    // that does not fit the module ends the run before anything is timed.
    if (!resolveInputRanges(module, options.ranges, ranges, error)) return results.usageError(error);
    std::int32_t statusPin = -1, listPin = -1;
    for (const auto& pin : module.pins) {
        // The test for a negative value keeps the first match; later stream inputs do not replace
        // it.
        if (statusPin < 0 && isStreamInput(pin)) statusPin = pin.index;
        // Two choices are required because step switches the pin between the values 0 and 1.
        if (listPin < 0 && isListSetting(pin) && pin.choices().size() >= 2) listPin = pin.index;
    }

    // Milliseconds to nanoseconds, the unit timeRound compares with: 5 ms is 5000000.
    const double roundNs = options.roundMs * 1e6;
    for (int which : options.cases) {
        for (std::int32_t block : options.blocks) {
            const Plan plan{static_cast<Case>(which), block, options.events, statusPin, listPin};
            // Reports the case and block with the reason, so the parent can show a line for it;
            // the caller then continues with the next block size.
            auto skipped = [&](const std::string& why) {
                results.send(kSkipped,
                             offline::Fields().put("case", which).put("block", block).put("why", why));
            };
            if (plan.which == Events && statusPin < 0) {
                skipped("the module has no stream input to send status events for");
                continue;
            }
            if (plan.which == ListEvents && listPin < 0) {
                skipped("the module has no list pin with two choices");
                continue;
            }
            // Buffers of every instance of both libraries stay within 1 GiB.
            const std::int32_t frames = block * std::max(1, std::max(block, 16384 / options.instances) / block);
            // Four bytes per float, with each pin counted as if it had a buffer. It is computed in
            // double because the product can pass 32 bits: 4096 instances at block 65536 with 10
            // pins come to 10 GiB for one library and are refused.
            const double bytes = 4.0 * frames * static_cast<double>(module.pins.size()) * options.instances *
                                 static_cast<double>(libraries.size());
            if (bytes > 1024.0 * 1024 * 1024)
                return results.usageError("bench: " + std::to_string(options.instances) + " instances at block " +
                                          std::to_string(block) + " need more than 1 GiB of buffers");
            results.phase(std::string("setting up ") + kCaseNames[which] + " at block " + std::to_string(block));
            // Fresh for each case and block, so no module carries state from one measurement into
            // the next; the instances are freed when this iteration ends.
            std::vector<Bench> benches(libraries.size());
            std::string skip;
            bool ready = true;
            // ready is in the condition, so the first library that cannot take the case stops the
            // loop and its reason is the one sent.
            for (std::size_t l = 0; l < libraries.size() && ready; ++l) {
                if (!setUp(*libraries[l], options, plan, ranges, benches[l], error, skip)) {
                    if (!skip.empty() && l > 0) skip = offline::printablePath(paths[l]) + ": " + skip;
                    // No skip reason means setUp hit a real error, which ends the run instead of
                    // just this case.
                    if (skip.empty()) return results.usageError(error);
                    ready = false;
                }
            }
            if (!ready) {
                skipped(skip);
                continue;
            }
            // A first few calls outside the timing; compared when asked.
            std::vector<std::vector<float>> first;
            // Made whether or not outputs are compared, so each library has run the same calls
            // before its first timed round.
            for (auto& bench : benches) first.push_back(firstOutputs(bench, plan));
            // Without --same-output the condition is false from the start. The comparison is
            // exact, with no tolerance, and a difference ends the whole run; cases timed earlier
            // have already been sent.
            for (std::size_t l = 1; options.sameOutput && l < libraries.size(); ++l)
                if (first[0] != first[l])
                    return results.workError(std::string("bench: the outputs of ") + offline::printablePath(paths[0]) + " and " +
                                             offline::printablePath(paths[l]) +
                                             " differ in the " + kCaseNames[which] + " case at block " +
                                             std::to_string(block) + "; not timed");
            results.phase(std::string("timing ") + kCaseNames[which] + " at block " + std::to_string(block));
            std::vector<std::vector<std::string>> perRound(libraries.size());
            std::vector<std::size_t> calls(libraries.size(), 0), allocations(libraries.size(), 0),
                frees(libraries.size(), 0);
            for (std::int32_t round = 0; round < options.rounds; ++round) {
                // Who goes first alternates, so that neither always follows the other.
                for (std::size_t n = 0; n < libraries.size(); ++n) {
                    // With three libraries the even rounds run 0, 1, 2 and the odd ones 2, 1, 0,
                    // so a slow drift of the machine falls on all of them alike.
                    const std::size_t l = (round & 1) ? libraries.size() - 1 - n : n;
                    // Counting is reset and armed just before the timed calls and disarmed right
                    // after, so the bench's own allocations below, for the text and the vectors,
                    // stay out of the counts.
                    validator::allocWatchReset();
                    validator::allocWatchArm();
                    const double ns = timeRound(benches[l], plan, roundNs, calls[l]);
                    validator::allocWatchDisarm();
                    const auto counts = validator::allocWatchCounts();
                    // Summed over the rounds, like calls, so the parent can divide one total by
                    // the other.
                    allocations[l] += counts.allocations;
                    frees[l] += counts.frees;
                    std::string text;
                    appendFloat(text, ns);
                    perRound[l].push_back(text);
                }
            }
            // Sent after the last round, one message per library. The rounds go over singly and
            // the parent works out minimum and median.
            for (std::size_t l = 0; l < libraries.size(); ++l) {
                offline::Fields fields;
                fields.put("case", which).put("block", block).put("library", static_cast<int>(l));
                fields.put("ns-per-call", perRound[l]).putUnsigned("calls", calls[l]).put("counted", counted);
                fields.putUnsigned("allocations", allocations[l]).putUnsigned("frees", frees[l]);
                results.send(kTimed, fields);
            }
        }
    }
    return 0;
}

// The child's entry point: rebuilds the options from the payload and runs the work. Only a payload
// that decode accepts in full gets that far.
int workFromPayload(const offline::Fields& payload, Results& results) {
    Options options;
    if (!decode(payload, options)) return results.usageError("bench's work got options it cannot read");
    return work(options, results);
}

// --- the figures, in the parent ------------------------------------------------

struct Figures {
    // Nanoseconds per process call. The figures per sample are not stored; close divides these by
    // the block size.
    double minCall = 0, medianCall = 0;
    double allocations = 0, frees = 0;
    bool counted = false;
};

// The results for one case and block size. With skipped set, libraries still holds its zeroed
// entries, so skipped must be looked at before any figure is used.
struct Row {
    int which = 0;
    std::int32_t block = 0;
    std::optional<std::string> skipped;
    std::vector<Figures> libraries;
};

// Takes a copy because it sorts. An even count gives the mean of the middle two: 4, 1, 3, 2 gives
// 2.5. The list must not be empty, or the index n / 2 - 1 would wrap; receive sees to that.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c < 0x20) appendf(out, "\\u%04x", c);
        else out += static_cast<char>(c);
    }
    return out + "\"";
}

// Six significant digits for the table's heap columns and the JSON; 1234567 comes out as
// 1.23457e+06, which JSON accepts as a number.
std::string number(double value) {
    std::string out;
    appendf(out, "%.6g", value);
    return out;
}

} // namespace

// Ties the command's name to the function its child runs; runBench passes it to runWork together
// with the encoded options.
const CommandWork kBenchWork{"bench", workFromPayload};

// The parent's side: parses, has the child do the work, gathers its messages into rows and prints
// the table once all has succeeded. Returns 0, the code of an error, or 1 when --max-ratio was
// exceeded.
int runBench(const std::vector<std::string>& args) {
    Options options;
    bool help = false;
    if (const int code = parse(args, options, help); code != 0) return code;
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    std::string error;
    OutputSet files;
    if (options.json) files.add("--json", *options.json);
    for (const auto& other : options.against) files.addInput("--against", other);
    if (!files.check(options.library, error)) return usageError(error);

    std::vector<Row> rows;
    const std::size_t count = 1 + options.against.size();
    // Finds or adds the row of a case and block. New rows go to the end, so the table follows the
    // order in which results arrive. The reference holds until the next call, since adding a row
    // may move the vector.
    auto rowFor = [&](int which, std::int32_t block) -> Row& {
        for (auto& row : rows)
            if (row.which == which && row.block == block) return row;
        rows.push_back({which, block, std::nullopt, std::vector<Figures>(count)});
        return rows.back();
    };
    // Takes one message from the child into its row. It returns true on each path, so a message
    // with missing or impossible fields is dropped without ending the run.
    auto receive = [&](const std::string& tag, const offline::Fields& fields) {
        const auto* which = fields.getInt("case");
        const auto* block = fields.getInt("block");
        // The case number later indexes kCaseNames, so it is checked before a row is made for it.
        if (!which || !block || *which < 0 || *which > WindDown) return true;
        Row& row = rowFor(static_cast<int>(*which), static_cast<std::int32_t>(*block));
        if (tag == kSkipped) {
            if (const auto* why = fields.getText("why")) row.skipped = *why;
            return true;
        }
        const auto* library = fields.getInt("library");
        const auto* perRound = fields.getList("ns-per-call");
        const auto* calls = fields.getUnsigned("calls");
        const auto* counted = fields.getBool("counted");
        const auto* allocations = fields.getUnsigned("allocations");
        const auto* frees = fields.getUnsigned("frees");
        // The library number indexes the row's figures and calls is a divisor, hence the bounds
        // and the test for 0 before either is used.
        if (tag != kTimed || !library || *library < 0 || static_cast<std::size_t>(*library) >= count || !perRound ||
            perRound->empty() || !calls || *calls == 0 || !counted || !allocations || !frees)
            return true;
        std::vector<double> values;
        for (const auto& text : *perRound) {
            double value = 0;
            if (parseDouble(text, value)) values.push_back(value);
        }
        // min_element and median both need at least one value, and the list may hold none that
        // parsed.
        if (values.empty()) return true;
        Figures& figures = row.libraries[static_cast<std::size_t>(*library)];
        figures.minCall = *std::min_element(values.begin(), values.end());
        figures.medianCall = median(values);
        figures.counted = *counted;
        // The total over all rounds divided by all timed calls: 500 allocations in 1000 calls give
        // 0.5 per call.
        figures.allocations = static_cast<double>(*allocations) / static_cast<double>(*calls);
        figures.frees = static_cast<double>(*frees) / static_cast<double>(*calls);
        return true;
    };
    // Declared out here because two callbacks share it: one opens it and close writes and finishes
    // it.
    OutputFile json;
    std::vector<Row>* finished = &rows;
    // Set while close works out the ratios but acted on after runWork has returned, so the table
    // and the JSON are complete even when the limit is passed.
    bool exceeded = false;
    std::string table;
    // Works out the table and the JSON from the rows. The table is just collected in a string
    // here, because finishing the JSON can still fail and nothing should have been printed by
    // then.
    auto close = [&](std::string& failure) {
        // Everything came: the table, and the JSON written before commit.
        auto letter = [](std::size_t l) { return std::string(1, static_cast<char>('A' + l)); };
        auto path = [&](std::size_t l) -> const std::string& { return l ? options.against[l - 1] : options.library; };
        for (std::size_t l = 0; l < count; ++l) appendf(table, "%s: %s\n", letter(l).c_str(), offline::printablePath(path(l)).c_str());
        appendf(table, "%d instance%s, %d rounds of %g ms a case, rate %g Hz%s\n\n", static_cast<int>(options.instances),
                options.instances == 1 ? "" : "s", static_cast<int>(options.rounds), options.roundMs, options.rate,
                count == 2 ? "; ratio A / B" : count > 2 ? "; ratio A / each other" : "");
        appendf(table, "%-11s %6s  %-5s %12s %12s %11s %11s %8s %9s %8s\n", "case", "block", "", "ns/sample", "median",
                "ns/call", "median", "core %", "allocs", "frees");
        appendf(table, "%-11s %6s  %-5s %12s %12s %11s %11s %8s %9s %8s\n", "", "", "", "min", "", "min", "", "",
                "/call", "/call");
        std::string out = "[";
        bool firstEntry = true;
        for (const Row& row : *finished) {
            const char* caseName = kCaseNames[row.which];
            if (row.skipped) {
                appendf(table, "%-11s %6d  skipped: %s\n", caseName, static_cast<int>(row.block), row.skipped->c_str());
                // The table has one line for a skipped case, but the JSON gets an entry for each
                // library, so a reader finds the same set of libraries for each case and block.
                for (std::size_t l = 0; l < count; ++l) {
                    out += firstEntry ? "\n  " : ",\n  ";
                    firstEntry = false;
                    out += "{\"library\": " + jsonText(path(l)) + ", \"case\": \"" + caseName + "\", \"block\": " + std::to_string(row.block) +
                           ", \"skipped\": " + jsonText(*row.skipped) + "}";
                }
                continue;
            }
            const double block = row.block;
            for (std::size_t l = 0; l < count; ++l) {
                const Figures& f = row.libraries[l];
                // The share of one core that a single instance needs in real time. A median of
                // 10000 ns at block 64 is 156.25 ns per sample; times 44100 samples that is about
                // 6.89 ms of work per second, or 0.689 %.
                const double core = f.medianCall / block * options.rate / 1e9 * 100;
                // A dash, and null in the JSON, keeps heap calls that were not counted apart from
                // a count of 0.
                std::string allocs = f.counted ? number(f.allocations) : "-", frees = f.counted ? number(f.frees) : "-";
                appendf(table, "%-11s %6s  %-5s %12.3f %12.3f %11.1f %11.1f %8.3f %9s %8s\n", l ? "" : caseName,
                        l ? "" : std::to_string(row.block).c_str(), letter(l).c_str(), f.minCall / block, f.medianCall / block,
                        f.minCall, f.medianCall, core, allocs.c_str(), frees.c_str());
                out += firstEntry ? "\n  " : ",\n  ";
                firstEntry = false;
                out += "{\"library\": " + jsonText(path(l)) + ", \"case\": \"" +
                       caseName + "\", \"block\": " + std::to_string(row.block) +
                       ", \"instances\": " + std::to_string(options.instances) +
                       ", \"rounds\": " + std::to_string(options.rounds) + ", \"ns_per_sample\": {\"min\": " +
                       number(f.minCall / block) + ", \"median\": " + number(f.medianCall / block) +
                       "}, \"ns_per_call\": {\"min\": " + number(f.minCall) + ", \"median\": " + number(f.medianCall) +
                       "}, \"core_percent\": " + number(core) + ", \"heap_calls_per_call\": " +
                       (f.counted ? "{\"allocations\": " + number(f.allocations) + ", \"frees\": " + number(f.frees) + "}"
                                  : std::string("null"));
                if (l > 0) {
                    const Figures& a = row.libraries[0];
                    // LIBRARY's time over the other's, so above 1 means LIBRARY is slower: 120 ns
                    // against 100 ns gives 1.2.
                    const double minRatio = a.minCall / f.minCall, medianRatio = a.medianCall / f.medianCall;
                    // Per call and per sample the ratios are the same: both
                    // libraries run the same block.
                    out += ", \"ratio\": {\"ns_per_sample\": {\"min\": " + number(minRatio) +
                           ", \"median\": " + number(medianRatio) + "}, \"ns_per_call\": {\"min\": " +
                           number(minRatio) + ", \"median\": " + number(medianRatio) + "}}";
                    // Looks at the median and not the minimum. One library in one case is enough
                    // to set it, and a ratio equal to the limit still passes.
                    if (options.maxRatio && medianRatio > *options.maxRatio) exceeded = true;
                }
                out += "}";
            }
            // The ratio lines come after all the lines of figures for this case and block; with
            // one library the loop does not run.
            for (std::size_t l = 1; l < count; ++l) {
                const Figures &a = row.libraries[0], &b = row.libraries[l];
                appendf(table, "%-11s %6s  %-5s %12.3f %12.3f %11.3f %11.3f\n", "", "", ("A/" + letter(l)).c_str(),
                        a.minCall / b.minCall, a.medianCall / b.medianCall, a.minCall / b.minCall,
                        a.medianCall / b.medianCall);
            }
        }
        // With no entry the opening bracket is closed directly, giving an empty but valid array.
        out += firstEntry ? "]\n" : "\n]\n";
        // get gives null when --json was not asked for, since the open callback below then returns
        // true without opening anything.
        if (json.get()) std::fputs(out.c_str(), json.get());
        return json.finish(failure);
    };
    const int code = runWork(
        options.library, kBenchWork, encode(options), options.timeout, files,
        [&](std::string& failure) { return !options.json || json.open(files, *options.json, failure); }, receive,
        close);
    // A failed run returns here, so no partial table reaches standard output.
    if (code != 0) return code;
    std::fputs(table.c_str(), stdout);
    if (exceeded)
        std::fprintf(stderr, "module-host: bench: a median ns-per-sample ratio A / B exceeds --max-ratio %g\n",
                     *options.maxRatio);
    // An exceeded ratio asks for exit code 1 although the run itself went well; the table has been
    // printed in both cases.
    return checkStandardOutput(exceeded ? 1 : 0);
}

} // namespace app
