// The groups of the battery.
#include "alloc_watch.h"
#include "harness.h"
#include "scenario.h"
#include "validator.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <exception>
#include <functional>
#include <map>
#include <memory>

namespace validator {

namespace {

// What a check body hands back, and the one value that travels from a check to the report. Each
// group function describes the module, drives instances through scenarios and registers its checks
// with Group::check, which runs the body at once, turns the Verdict into a CheckResult and passes
// it to the sink. The detail carries the failure text, the reason for a skip or a short note on a
// pass; a default Verdict is a pass with no note. runGroup at the end picks the group function by
// name.
struct Verdict {
    Outcome outcome = Outcome::Passed;
    std::string detail;
};
Verdict pass(std::string detail = {}) { return {Outcome::Passed, std::move(detail)}; }
Verdict fail(std::string detail) { return {Outcome::Failed, std::move(detail)}; }
Verdict skip(std::string reason) { return {Outcome::Skipped, std::move(reason)}; }
// Joins the comparison helpers to the checks: they report trouble as a text and agreement as an
// empty string, so an empty fault becomes a pass and any other text becomes the failure detail.
Verdict failIf(const std::string& fault) { return fault.empty() ? pass() : fail(fault); }

// The arguments go through C varargs, so a std::string must be passed as c_str() and a size_t
// needs %zu. Text beyond 511 characters is cut off, which is why callers append a long difference
// with + after formatting only its short prefix.
std::string format(const char* pattern, auto... args) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

/// Counts that grow with --level.
struct Scale {
    int level;
    // Level 1 runs 10 lifecycles, level 3 runs 30. The first of them serves as the reference the
    // others are compared with.
    int cycles() const { return 10 * level; }
    int instances() const { return 4 + 4 * level; }
    // Triangular numbers, so the random-schedule checks grow faster than the level: 1 at level 1,
    // 3 at level 2, 6 at level 3, 10 at level 4.
    int schedules() const { return level * (level + 1) / 2; }
    int badInputRounds() const { return level; }
    // Samples per scenario, the one value here that does not depend on the level. Some checks use
    // half of it.
    std::int32_t length() const { return 40000; }
};

// Shared by the block size checks, which look for faults in a single run, and by the determinism
// check, which compares each size with blocks of 64. A size added here is therefore tested in both
// groups.
constexpr std::int32_t kBlockSizes[] = {1, 2, 3, 7, 64, 1024, 16384};

// Picks the rates to test from a fixed list of 20, taken from the front. Two groups call it with a
// generator seeded from the same key, so at one level and seed they test the same rates.
std::vector<float> sampleRates(const Scale& scale, Rng& rng) {
    // Ends and fractional rates first, so every level has them.
    std::vector<float> rates = {1000.0f,  768000.0f, 44100.0f,  47999.5f, 48000.0f,  96000.0f,
                                22050.0f, 8000.0f,   192000.0f, 1000.5f,  11025.0f, 88200.0f,
                                176400.0f, 384000.0f, 44099.75f, 352800.0f, 705600.0f, 767999.25f,
                                16000.0f, 32000.0f};
    // Level 1 keeps the first 6 rates and level 3 the first 10; from level 8 on, 4 + 2 * level
    // reaches 20 and the whole list is used. The min keeps resize from padding the list with rates
    // of 0.
    const std::size_t count = std::min(rates.size(), static_cast<std::size_t>(4 + 2 * scale.level));
    rates.resize(count);
    // Random rates join only once the fixed list is used up: level 7 adds none, level 8 adds one,
    // level 10 adds three.
    for (int extra = 0; extra < scale.level - 7; ++extra)
        rates.push_back(static_cast<float>(1000.0 + rng.unit() * 767000.0));
    return rates;
}

// Ties a group's name, the sink and the options together for its checks. It owns neither the sink
// nor the options, so both must outlive it; runGroup keeps one for the length of a single call.
class Group {
public:
    Group(std::string name, Sink& sink, const Options& options)
        : name(std::move(name)), sink(sink), options(options) {}

    // Runs the body before returning, so bodies may capture the caller's locals by reference. The
    // sink hears begin() before the work and result() after it, also when the body throws a
    // std::exception.
    void check(const std::string& check, const std::function<Verdict(Rng&)>& body) {
        sink.begin(check);
        const auto started = std::chrono::steady_clock::now();
        // The seed comes from the run's seed plus "group/check", so a check draws the same random
        // input whichever other checks run with it. Renaming a check or its group changes that
        // input.
        Rng rng(checkSeed(options.seed, name + "/" + check));
        Verdict verdict;
        // An exception derived from std::exception becomes a failure of this check, and the checks
        // after it still run. Anything else that is thrown passes through to the caller.
        try {
            verdict = body(rng);
        } catch (const std::exception& error) {
            verdict = fail(std::string("the check stopped: ") + error.what());
        }
        // The time covers the whole body, including creating instances and the reference runs, not
        // just the calls into the module.
        CheckResult result{name, check, verdict.outcome, verdict.detail,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
        sink.result(result);
    }

    // Also the first half of the seed key and the group name in each CheckResult.
    const std::string name;
    Sink& sink;
    const Options& options;
};

// Accepts 0x20 to 0x7E. The cast matters where char is signed: a byte such as 0xE9 would otherwise
// be negative instead of 233. An empty string passes, so callers that need a text test for
// emptiness themselves.
bool printable(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F; });
}

// Compares bits rather than values: a NaN equals the same NaN, and -0.0 differs from 0.0. The
// empty test keeps memcmp from being handed the null pointer an empty vector may have.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Describes the module through an instance that is gone when this returns. The Description may be
// kept, but a pin's variable address in it belongs to that dead instance, so the check of pin
// variables describes its own live host instead.
Description describeOnce(MainEntry entry) {
    Harness host(entry);
    return host.describe();
}

// Answers the reason to skip a comparison, or an empty string when there are outputs to compare.
// Callers test it for emptiness and hand it straight to skip().
std::string needsOutputs(const Description& module) {
    if (module.outputs.empty()) return "the module has no stream outputs to compare";
    return {};
}

// --- loading -----------------------------------------------------------------

void loadingGroup(Group& group, MainEntry entry) {
    group.check("record fields", [&](Rng&) {
        Harness host(entry);
        // The null test has to come first because each test after it reads through this pointer.
        // The rest go field by field, so the first wrong field is the one reported.
        const PluginRecord* record = host.pluginRecord();
        if (!record) return fail("main answered a null record");
        if (record->magic != PLUGIN_MAGIC)
            return fail(format("magic is 0x%08X, expected 0x%08X", record->magic, PLUGIN_MAGIC));
        if (record->one != 1) return fail(format("the word at offset 40 is %d, expected 1", record->one));
        if (!record->dispatcher) return fail("the dispatcher entry is null");
        if (!record->process) return fail("the process entry is null");
        if (!record->object) return fail("the object word is null");
        for (std::int32_t word : record->zero1)
            if (word) return fail(format("a reserved word before the object is %d, expected 0", word));
        if (record->zero2) return fail(format("the word after the object is %d, expected 0", record->zero2));
        for (std::int32_t word : record->zero3)
            if (word) return fail(format("a reserved word after the process entry is %d, expected 0", word));
        return pass();
    });
    group.check("framework version", [&](Rng&) {
        Harness host(entry);
        if (!host.created()) return fail("main answered a null record");
        // Asked once before start() and once after it, since the answer must not depend on the
        // instance being open.
        const std::int32_t before = host.dispatch(OPC_GET_VERSION);
        host.start(44100.0f, 64, 64);
        const std::int32_t after = host.dispatch(OPC_GET_VERSION);
        if (before != FRAMEWORK_VERSION || after != FRAMEWORK_VERSION)
            return fail(format("OPC_GET_VERSION answered %d before open and %d after, expected %d",
                               before, after, FRAMEWORK_VERSION));
        return pass();
    });
    group.check("main twice gives two independent instances", [&](Rng& rng) {
        // Both instances are alive at the same time, so equal addresses below mean a shared record
        // or object and not memory freed by one and handed to the other.
        Harness first(entry), second(entry);
        if (!first.created() || !second.created()) return fail("main answered a null record");
        if (first.pluginRecord() == second.pluginRecord()) return fail("both calls answered the same record");
        if (first.pluginRecord()->object == second.pluginRecord()->object)
            return fail("both records name the same object");
        // The second keeps working, unchanged, once the first is gone.
        const Description module = second.describe();
        second.close();
        first.close();
        const Scenario scenario = makeScenario(module, rng, 4096, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 256);
        const RunResult alone = runScenario(entry, scenario, calls);
        Harness other(entry);
        // The runner is built before the other instance starts, and that one closes before the
        // runner's first step. State shared between instances, or torn down by the other's close,
        // would show as a difference from the run made alone.
        Runner runner(entry, scenario, calls);
        other.start(48000.0f, 256, 256);
        other.close();
        while (!runner.done()) runner.step();
        return failIf(compareOutputs(module, alone, runner.finish()));
    });
}

// --- description -------------------------------------------------------------

void descriptionGroup(Group& group, MainEntry entry) {
    group.check("module texts present and printable", [&](Rng&) {
        Harness host(entry);
        if (!host.created()) return fail("main answered a null record");
        // The record sits at the start of a marked area: nothing past it may change.
        unsigned char area[256];
        std::memset(area, 0xA5, sizeof area);
        // The record itself is zeroed, so a text pointer the module leaves alone reads as null and
        // is reported below, while the 0xA5 bytes after it stay as the marker.
        std::memset(area, 0, sizeof(ModuleProperties));
        const std::int32_t answer = host.dispatch(OPC_GET_MODULE_PROPERTIES, 0, 0, area);
        if (answer != 1) return fail(format("OPC_GET_MODULE_PROPERTIES answered %d, expected 1", answer));
        for (std::size_t i = sizeof(ModuleProperties); i < sizeof area; ++i)
            if (area[i] != 0xA5)
                return fail(format("the module wrote %zu bytes past the end of the host's ModuleProperties",
                                   i - sizeof(ModuleProperties) + 1));
        ModuleProperties properties;
        // Copied out because a plain byte array is neither typed nor guaranteed to be aligned as a
        // ModuleProperties; the text pointers can then be read as ordinary fields.
        std::memcpy(&properties, area, sizeof properties);
        const char* names[] = {"display name", "identifier", "credit text"};
        const char* texts[] = {properties.name, properties.identifier, properties.credit};
        for (int i = 0; i < 3; ++i) {
            if (!texts[i]) return fail(format("the %s is null", names[i]));
            // Only the first two texts, the display name and the identifier, must have content.
            // The credit text may be empty but not null.
            if (!*texts[i] && i < 2) return fail(format("the %s is empty", names[i]));
            if (!printable(texts[i]))
                return fail(format("the %s holds a character that is not printable ASCII", names[i]));
        }
        // The texts are formatted while the host still exists, because the pointers lead into
        // memory the module provides.
        return pass(format("\"%s\" (%s)", properties.name, properties.identifier));
    });
    group.check("pin texts present and printable", [&](Rng&) {
        const Description module = describeOnce(entry);
        if (module.pins.empty()) return fail("the module describes no pin");
        for (const auto& pin : module.pins) {
            if (pin.name.empty()) return fail(format("pin %d has no name", pin.index));
            if (!printable(pin.name)) return fail(format("the name of pin %d is not printable ASCII", pin.index));
            // A pin may come without a default or a choice list; only one that is there is tested.
            // Whether a list pin needs them is decided by a later check.
            if (pin.defaultValue && !printable(*pin.defaultValue))
                return fail(format("the default of pin %d is not printable ASCII", pin.index));
            if (pin.choiceList && !printable(*pin.choiceList))
                return fail(format("the choices of pin %d are not printable ASCII", pin.index));
        }
        return pass(format("%zu pins", module.pins.size()));
    });
    group.check("known directions and datatypes", [&](Rng&) {
        for (const auto& pin : describeOnce(entry).pins) {
            if (pin.direction != DIR_IN && pin.direction != DIR_OUT && pin.direction != DIR_3)
                return fail(format("pin %d \"%s\" has direction %d", pin.index, pin.name.c_str(), pin.direction));
            // A range test, so it accepts each value between the two constants; a new datatype
            // outside that range needs a change here.
            if (pin.datatype < DT_ENUM || pin.datatype > DT_INT)
                return fail(format("pin %d \"%s\" has datatype %d", pin.index, pin.name.c_str(), pin.datatype));
        }
        return pass();
    });
    group.check("list pins have choices and a default among them", [&](Rng&) {
        int lists = 0;
        for (const auto& pin : describeOnce(entry).pins) {
            if (pin.datatype != DT_ENUM) continue;
            ++lists;
            // A missing list and an empty one are treated alike, and the test comes before
            // choices(), so the split below has text to work on.
            if (!pin.choiceList || pin.choiceList->empty())
                return fail(format("list pin %d \"%s\" has no choices", pin.index, pin.name.c_str()));
            const std::vector<std::string> choices = pin.choices();
            for (const auto& choice : choices)
                if (choice.empty())
                    return fail(format("list pin %d \"%s\" has an empty choice in \"%s\"", pin.index,
                                       pin.name.c_str(), pin.choiceList->c_str()));
            if (!pin.defaultValue)
                return fail(format("list pin %d \"%s\" has no default", pin.index, pin.name.c_str()));
            const std::string& defaultValue = *pin.defaultValue;
            char* end = nullptr;
            // The default may be an index or the text of a choice. As an index it must be used up
            // whole and lie in range: with three choices, "2" is accepted, "3" is too large and
            // "2x" leaves end at the x.
            const long index = std::strtol(defaultValue.c_str(), &end, 10);
            // The emptiness test is needed because strtol answers 0 for an empty string and leaves
            // end on its terminator, which would look like a valid index 0.
            const bool isIndex = !defaultValue.empty() && *end == '\0' && index >= 0 &&
                                 index < static_cast<long>(choices.size());
            const bool isChoice = std::find(choices.begin(), choices.end(), defaultValue) != choices.end();
            if (!isIndex && !isChoice)
                return fail(format("list pin %d \"%s\": default \"%s\" is none of its %zu choices \"%s\"",
                                   pin.index, pin.name.c_str(), defaultValue.c_str(), choices.size(),
                                   pin.choiceList->c_str()));
        }
        // Without a list pin nothing was tested, so the check reports a skip rather than a pass.
        if (lists == 0) return skip("the module has no list pin");
        return pass(format("%d list pins", lists));
    });
    group.check("stream defaults parse as numbers", [&](Rng&) {
        for (const auto& pin : describeOnce(entry).pins) {
            if (!pin.isStream() || !pin.defaultValue) continue;
            char* end = nullptr;
            // The whole text must be a number: "0.5V" stops at the V. strtod also accepts "inf"
            // and "nan", hence the isfinite test, and an empty text gives 0 with end on the
            // terminator, hence the separate emptiness test.
            const double value = std::strtod(pin.defaultValue->c_str(), &end);
            if (pin.defaultValue->empty() || *end != '\0' || !std::isfinite(value))
                return fail(format("stream pin %d \"%s\": default \"%s\" is not a number", pin.index,
                                   pin.name.c_str(), pin.defaultValue->c_str()));
        }
        return pass();
    });
    group.check("pin variables distinct and non-null", [&](Rng&) {
        Harness host(entry);
        if (!host.created()) return fail("main answered a null record");
        const Description module = host.describe();
        // Starting comes before the pins are judged because a stream pin without a variable counts
        // as correct if it asked for its buffer at open, and bufferAsked shows that only
        // afterwards.
        host.start(44100.0f, 64, 64);
        // Maps each variable's address to the first pin that named it.
        std::map<void*, std::int32_t> seen;
        for (const auto& pin : module.pins) {
            if (!pin.variable) {
                // A stream pin may instead ask the host for its buffer at open.
                const bool asks = pin.isStream() && host.bufferAsked[static_cast<std::size_t>(pin.index)];
                if (!asks)
                    return fail(format("pin %d \"%s\" gives no variable%s", pin.index, pin.name.c_str(),
                                       pin.isStream() ? " and never asks HOST_GET_PIN_BUFFER" : ""));
                continue;
            }
            // emplace leaves an existing entry alone, so on a clash the iterator still holds the
            // earlier pin and the message can name both. If pins 2 and 5 share an address, it
            // reports 2 and 5.
            const auto [at, fresh] = seen.emplace(pin.variable, pin.index);
            if (!fresh)
                return fail(format("pins %d and %d share one variable", at->second, pin.index));
        }
        return pass();
    });
    group.check("host's record fields left as the host put them", [&](Rng&) {
        Harness host(entry);
        if (!host.created()) return fail("main answered a null record");
        const Description module = host.describe();
        // The record is compared in 32-bit words. The buffers below add 16 words, 64 bytes, behind
        // it to catch writes past its end.
        constexpr std::size_t kWords = sizeof(PinProperties) / sizeof(std::uint32_t);
        const auto count = static_cast<std::int32_t>(module.pins.size());
        // Indices just outside the table and at the ends of the integer range: with 8 pins these
        // are -1, 8, 9, INT_MAX and INT_MIN. The module must answer 0 and leave each of the bytes
        // as it was.
        for (std::int32_t index : {-1, count, count + 1, INT_MAX, INT_MIN}) {
            unsigned char area[sizeof(PinProperties) + 64];
            std::memset(area, 0x5C, sizeof area);
            const std::int32_t answer = host.dispatch(OPC_GET_PIN_PROPERTIES, index, 0, area);
            if (answer != 0) return fail(format("OPC_GET_PIN_PROPERTIES for undeclared pin %d answered %d", index, answer));
            for (unsigned char byte : area)
                if (byte != 0x5C) return fail(format("OPC_GET_PIN_PROPERTIES for undeclared pin %d wrote into the record", index));
        }
        for (const auto& pin : module.pins) {
            // Two fills tell fields the module writes (same after both) from
            // fields it must leave alone (each keeps its fill).
            std::uint32_t results[2][kWords + 16];
            const std::uint32_t fills[2] = {0x11111111u, 0x22222222u};
            // Both fills are tried on one instance, so pointers the module stores are the same in
            // both passes. Inside this loop the name pass is the index and hides the pass()
            // function.
            for (int pass = 0; pass < 2; ++pass) {
                std::fill(std::begin(results[pass]), std::end(results[pass]), fills[pass]);
                host.dispatch(OPC_GET_PIN_PROPERTIES, pin.index, 0, results[pass]);
            }
            for (std::size_t word = 0; word < kWords + 16; ++word) {
                // A word that ends as 0x11111111 and then 0x22222222 was left alone; one that ends
                // as 5 both times was written. One that ends as 0x11110005 and 0x22220005 was
                // written only in part, and counts as neither.
                const bool kept = results[0][word] == fills[0] && results[1][word] == fills[1];
                const bool written = results[0][word] == results[1][word];
                const bool pastRecord = word >= kWords;
                const bool reserved = word == kWords - 1;
                // Words left alone are fine wherever they lie. The tests after this run from the
                // most specific to the most general, so a write past the record or into its last
                // word is named as such before the two results are compared.
                if (kept) continue;
                if (pastRecord)
                    return fail(format("pin %d: the module wrote past the end of the host's PinProperties", pin.index));
                if (reserved)
                    return fail(format("pin %d: the module wrote the reserved field (0x%08X)", pin.index, results[0][word]));
                if (!written)
                    return fail(format("pin %d: word %zu of the record became 0x%08X and 0x%08X after two different fills",
                                       pin.index, word, results[0][word], results[1][word]));
            }
        }
        return pass();
    });
    // Asks two separate instances and compares their tables field by field. The variable address
    // is left out, since it may differ from one instance to the next.
    group.check("the same pin table on every question", [&](Rng&) {
        const Description first = describeOnce(entry);
        const Description again = describeOnce(entry);
        if (first.pins.size() != again.pins.size())
            return fail(format("%zu pins, then %zu", first.pins.size(), again.pins.size()));
        for (std::size_t i = 0; i < first.pins.size(); ++i) {
            const auto& a = first.pins[i];
            const auto& b = again.pins[i];
            if (a.name != b.name || a.direction != b.direction || a.datatype != b.datatype ||
                a.defaultValue != b.defaultValue || a.choiceList != b.choiceList || a.flags != b.flags)
                return fail(format("pin %zu is described differently by a second instance", i));
        }
        return pass();
    });
}

// --- lifecycle ---------------------------------------------------------------

void lifecycleGroup(Group& group, MainEntry entry, const Scale& scale) {
    // Described once and captured by reference in the checks below, which use its input and output
    // lists to index the scenario and run data.
    const Description module = describeOnce(entry);
    group.check("create, open, process and close many times", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 2048, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 128);
        const RunResult first = runScenario(entry, scenario, calls);
        // A fault in the reference run is reported by itself, before it could be mistaken for a
        // difference in a later cycle.
        if (!first.fault.empty()) return fail(first.fault);
        // The reference counts as cycle 1, so at level 1 there are 10 runs and 9 comparisons. Each
        // runs the same scenario and block schedule.
        for (int cycle = 1; cycle < scale.cycles(); ++cycle) {
            const std::string difference = compareOutputs(module, first, runScenario(entry, scenario, calls));
            if (!difference.empty()) return fail(format("cycle %d: ", cycle + 1) + difference);
        }
        return pass(format("%d cycles", scale.cycles()));
    });
    group.check("many instances at once, no crosstalk", [&](Rng& rng) {
        const int count = scale.instances();
        std::vector<Scenario> scenarios;
        std::vector<std::vector<Call>> schedules;
        std::vector<RunResult> alone;
        for (int i = 0; i < count; ++i) {
            // Instances 0, 3, 6 and so on run at 48000 Hz and the others at 44100 Hz, so a value
            // that depends on the rate and is shared between instances would disturb some of them.
            const float rate = i % 3 == 0 ? 48000.0f : 44100.0f;
            scenarios.push_back(makeScenario(module, rng, 6000, rate, Signal::Nominal, true));
            schedules.push_back(randomSchedule(6000, 700, 1024, rng));
        }
        // The references are made first, one instance after another, with the same schedules and
        // run options as the interleaved runs. Company is then the one thing that differs.
        for (int i = 0; i < count; ++i) alone.push_back(runScenario(entry, scenarios[static_cast<std::size_t>(i)], schedules[static_cast<std::size_t>(i)], {false, false, 0, 1024, {}}));
        std::vector<std::unique_ptr<Runner>> runners;
        // All the runners are built before any is stepped, so the instances exist side by side for
        // the whole interleaving.
        for (int i = 0; i < count; ++i)
            runners.push_back(std::make_unique<Runner>(entry, scenarios[static_cast<std::size_t>(i)], schedules[static_cast<std::size_t>(i)], RunOptions{false, false, 0, 1024, {}}));
        for (;;) {
            // Collected anew each round because runners finish at different times, their schedules
            // being random. The loop ends when none is left.
            std::vector<std::size_t> live;
            for (std::size_t i = 0; i < runners.size(); ++i)
                if (!runners[i]->done()) live.push_back(i);
            if (live.empty()) break;
            // A randomly chosen instance goes first, so the order of calls across instances
            // changes from round to round.
            const std::size_t a = live[rng.below(static_cast<std::uint32_t>(live.size()))];
            runners[a]->step();
            // What A wrote must survive a call into every other instance.
            std::vector<std::vector<float>> written;
            for (std::size_t o = 0; o < module.outputs.size(); ++o) written.push_back(runners[a]->lastStretch(o));
            // Every other unfinished instance makes one call, so a round moves each live runner
            // forward by one step and the loop is sure to end.
            for (std::size_t b : live)
                if (b != a && !runners[b]->done()) runners[b]->step();
            // The copies taken right after A's step are compared with A's buffers as they stand
            // now, bit for bit. This catches a foreign write that A's own next call would cover
            // up.
            for (std::size_t o = 0; o < module.outputs.size(); ++o)
                if (!sameBits(written[o], runners[a]->lastStretch(o)))
                    return fail(format("instance %zu's output %d changed while other instances processed", a, module.outputs[o]));
        }
        // The second half of the test: what each instance produced over its whole run must match
        // what it produced alone.
        for (int i = 0; i < count; ++i) {
            const std::string difference = compareOutputs(module, alone[static_cast<std::size_t>(i)], runners[static_cast<std::size_t>(i)]->finish());
            if (!difference.empty()) return fail(format("instance %d of %d, run alongside the others: ", i, count) + difference);
        }
        return pass(format("%d instances", count));
    });
    group.check("reopen after a sample-rate change", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 8000, 96000.0f, Signal::Nominal, true);
        // Blocks of 100, the same size the runner below uses at the first rate, so the reopened
        // instance can replay this schedule with the host's buffers as they are.
        const auto calls = fixedSchedule(scenario.length, 100);
        const RunResult fresh = runScenario(entry, scenario, calls);
        // The same scenario on an instance that first ran at another rate.
        Scenario before = makeScenario(module, rng, 3000, 22050.0f, Signal::Nominal, false);
        Runner runner(entry, before, fixedSchedule(before.length, 100));
        while (!runner.done()) runner.step();
        Harness& host = runner.harness();
        // The clock is set before the instance opens again, because event times below are counted
        // from the scenario's start clock.
        host.setClock(scenario.startClock);
        host.dispatch(OPC_SET_SAMPLE_RATE, 0, 0, nullptr, scenario.rate);
        host.dispatch(OPC_OPEN);
        // Replay the scenario by hand on the reopened instance.
        RunResult reopened;
        reopened.outputs.assign(module.outputs.size(), std::vector<float>(static_cast<std::size_t>(scenario.length)));
        std::size_t nextEvent = 0;
        std::int32_t position = 0;
        for (const Call& call : calls) {
            // Sends the events that fall before the end of the coming block. With position 200 and
            // 100 frames, those at 200 to 299 go now and one at 300 waits for the next block. This
            // relies on the events being in ascending order.
            while (nextEvent < scenario.events.size() && scenario.events[nextEvent].at < static_cast<std::uint32_t>(position + call.frames)) {
                HostEvent event = scenario.events[nextEvent].event;
                // The event's time is relative to the scenario and becomes absolute here. The
                // index moves on in this same expression, so the copy of the event has to be taken
                // on the line before.
                event.time = scenario.startClock + scenario.events[nextEvent++].at;
                host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
            }
            for (std::size_t i = 0; i < module.inputs.size(); ++i)
                std::copy_n(scenario.inputs[i].begin() + position, call.frames, host.buffer(module.inputs[i]) + call.offset);
            host.process(call.offset, call.frames);
            // call.offset is a place in the host's buffer and position a place in the whole run;
            // they must not be mixed up, here or in the input copy above.
            for (std::size_t o = 0; o < module.outputs.size(); ++o)
                std::copy_n(host.buffer(module.outputs[o]) + call.offset, call.frames, reopened.outputs[o].begin() + position);
            position += call.frames;
        }
        runner.finish();
        const std::string difference = compareOutputs(module, fresh, reopened);
        if (!difference.empty()) return fail("reopened at 96000 Hz after running at 22050 Hz, compared with a fresh instance: " + difference);
        return pass();
    });
}

// --- block sizes and sample rates --------------------------------------------

void blockSizesGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    for (const std::int32_t size : kBlockSizes) {
        group.check(format("block size %d", size), [&, size](Rng& rng) {
            // The length holds at least two blocks. With the sizes in the table it is 40000
            // throughout, as 2 * 16384 is 32768; the max matters once a size above 20000 is added.
            const Scenario scenario = makeScenario(module, rng, std::max(scale.length(), 2 * size), 44100.0f, Signal::Nominal, true);
            return failIf(runScenario(entry, scenario, fixedSchedule(scenario.length, size)).fault);
        });
    }
    group.check("a random block size on every call", [&](Rng& rng) {
        for (int round = 0; round < scale.schedules(); ++round) {
            const Scenario scenario = makeScenario(module, rng, scale.length(), 44100.0f, Signal::Nominal, true);
            const auto calls = randomSchedule(scenario.length, 4096, 4096, rng);
            // The options keep the same 4096 for all schedules, so the calls vary in size while
            // the settings of the run do not.
            const RunResult run = runScenario(entry, scenario, calls, {false, false, 4096, 4096, {}});
            if (!run.fault.empty()) return fail(format("schedule %d: ", round + 1) + run.fault);
        }
        return pass(format("%d schedules", scale.schedules()));
    });
    group.check("a first call of 0 samples", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 4096, 44100.0f, Signal::Nominal, true);
        auto calls = fixedSchedule(scenario.length, 64);
        // The empty call goes in front, so the first process call after opening carries no
        // samples, and the 4096 samples of the scenario follow unchanged.
        calls.insert(calls.begin(), Call{0, 0});
        return failIf(runScenario(entry, scenario, calls).fault);
    });
    // Uses the same seed key as the health group, so a rate that misbehaves there is also run
    // here.
    Rng rateRng(checkSeed(group.options.seed, "rates"));
    for (const float rate : sampleRates(scale, rateRng)) {
        // Nine significant digits tell any two floats apart, so 47999.5 and 48000 get different
        // names. As the name feeds the seed, each rate also draws its own scenario.
        group.check(format("sample rate %.9g Hz", static_cast<double>(rate)), [&, rate](Rng& rng) {
            const Scenario scenario = makeScenario(module, rng, 20000, rate, Signal::Nominal, true);
            return failIf(runScenario(entry, scenario, fixedSchedule(scenario.length, 512)).fault);
        });
    }
}

// --- determinism and split invariance -------------------------------------

void determinismGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    // Worked out once for the group. Each check tests it and skips, because without outputs a
    // comparison would find nothing and pass.
    const std::string noOutputs = needsOutputs(module);
    // The common yardstick of this group: a fresh instance running the scenario in blocks of 64.
    auto reference = [&](const Scenario& scenario) {
        return runScenario(entry, scenario, fixedSchedule(scenario.length, 64));
    };
    group.check("a fresh instance gives the same output", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        const Scenario scenario = makeScenario(module, rng, scale.length(), 44100.0f, Signal::Nominal, true);
        return failIf(compareOutputs(module, reference(scenario), reference(scenario)));
    });
    group.check("every block size gives the same output", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        const Scenario scenario = makeScenario(module, rng, scale.length(), 48000.0f, Signal::Nominal, true);
        // Computed once and compared with each size. The table contains 64 too, so one of the
        // comparisons repeats the reference schedule.
        const RunResult expected = reference(scenario);
        for (const std::int32_t size : kBlockSizes) {
            const std::string difference = compareOutputs(module, expected, runScenario(entry, scenario, fixedSchedule(scenario.length, size)));
            if (!difference.empty()) return fail(format("blocks of %d against blocks of 64: ", size) + difference);
        }
        return pass();
    });
    group.check("blocks split at arbitrary points give the same output", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        for (int round = 0; round < scale.schedules(); ++round) {
            const Scenario scenario = makeScenario(module, rng, scale.length() / 2, 44100.0f, Signal::Nominal, true);
            const RunResult expected = reference(scenario);
            // The limit given to the schedule is drawn anew each round, so some rounds use mostly
            // tiny blocks and others large ones; the added 1 keeps it from being 0.
            const auto calls = randomSchedule(scenario.length, 1 + static_cast<std::int32_t>(rng.below(3000)), 4096, rng);
            const std::string difference = compareOutputs(module, expected, runScenario(entry, scenario, calls, {false, false, 4096, 4096, {}}));
            if (!difference.empty()) return fail(format("random schedule %d of %zu calls: ", round + 1, calls.size()) + difference);
        }
        return pass(format("%d schedules", scale.schedules()));
    });
    group.check("an event inside a block or at a block boundary gives the same output", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        const Scenario scenario = makeScenario(module, rng, scale.length() / 2, 44100.0f, Signal::Nominal, true);
        if (scenario.events.empty()) return skip("the module has no pin that takes events");
        const RunResult expected = reference(scenario);
        // Boundaries exactly at every event time, and boundaries never at one.
        std::vector<Call> atEvents, inside;
        std::int32_t at = 0;
        // Cuts a block at each event time. With events at 100, 100 and 250 in 1000 samples, the
        // blocks are 100, 150 and, from the tail below, 750.
        for (const auto& timed : scenario.events) {
            const auto time = static_cast<std::int32_t>(timed.at);
            // Skips events at the current position, such as several at the same time or one at 0,
            // which would otherwise add a call of 0 samples.
            if (time > at) atEvents.push_back({0, time - at});
            at = std::max(at, time);
        }
        if (at < scenario.length) atEvents.push_back({0, scenario.length - at});
        at = 0;
        while (at < scenario.length) {
            // A block of at least one sample, cut short at the end of the scenario, so at grows
            // each time and the loop ends.
            std::int32_t end = std::min(scenario.length, at + 1 + static_cast<std::int32_t>(rng.below(500)));
            // Moves the end past each event that falls on it. With events at 300 and 301, an end
            // of 300 becomes 301 and then 302. One pass is enough because the events are in
            // ascending order; the length test keeps the end within the scenario.
            for (const auto& timed : scenario.events)
                if (static_cast<std::int32_t>(timed.at) == end && end + 1 <= scenario.length) ++end;
            inside.push_back({0, end - at});
            at = end;
        }
        std::string difference = compareOutputs(module, expected, runScenario(entry, scenario, atEvents));
        if (!difference.empty()) return fail("blocks that end at the event times: " + difference);
        difference = compareOutputs(module, expected, runScenario(entry, scenario, inside));
        if (!difference.empty()) return fail("blocks with every event inside: " + difference);
        return pass();
    });
    group.check("events queued early or just in time give the same output", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        const Scenario scenario = makeScenario(module, rng, scale.length() / 2, 44100.0f, Signal::Nominal, true);
        // Both sides use blocks of 64 and the same scenario, so a difference can come only from
        // the run options and not from the split.
        return failIf(compareOutputs(module, reference(scenario),
                                     runScenario(entry, scenario, fixedSchedule(scenario.length, 64), {true, false, 0, 0, {}})));
    });
    group.check("calls of 0 samples change nothing", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        const Scenario scenario = makeScenario(module, rng, scale.length() / 2, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 64);
        // Lists the calls that get an empty call in front of them, about one in four. The schedule
        // itself is not changed, so sample positions and event times stay the same in both runs.
        RunOptions options;
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (rng.below(4) == 0) options.zeroCallsBefore.push_back(i);
        return failIf(compareOutputs(module, reference(scenario), runScenario(entry, scenario, calls, options)));
    });
}

// --- buffers -----------------------------------------------------------------

void buffersGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    group.check("every sample of the stretch written, nothing else, inputs unchanged", [&](Rng& rng) {
        if (module.outputs.empty() && module.inputs.empty()) return skip("the module has no stream pins");
        for (int round = 0; round < scale.schedules(); ++round) {
            const Scenario scenario = makeScenario(module, rng, 6000, 44100.0f, Signal::Nominal, true);
            const auto calls = randomSchedule(scenario.length, 600, 1000, rng);
            // The second option is switched on in this group only. What it finds comes back in
            // run.fault, so the outputs themselves are not compared.
            const RunResult run = runScenario(entry, scenario, calls, {false, true, 1000, 1000, {}});
            if (!run.fault.empty()) return fail(format("schedule %d: ", round + 1) + run.fault);
        }
        return pass(format("%d schedules with random buffer offsets", scale.schedules()));
    });
    group.check("a stretch at the very end of the buffer", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 2000, 44100.0f, Signal::Nominal, true);
        std::vector<Call> calls;
        // Places each stretch so that it ends exactly at sample 256, the size given in the
        // options. Full blocks of 37 start at 219; 2000 samples make 54 of them, and the last 2
        // samples start at 254.
        for (std::int32_t at = 0; at < scenario.length; at += 37) calls.push_back({256 - std::min(37, scenario.length - at), std::min(37, scenario.length - at)});
        return failIf(runScenario(entry, scenario, calls, {false, true, 256, 256, {}}).fault);
    });
}

// --- output health -----------------------------------------------------------

bool subnormal(float value) { return std::fpclassify(value) == FP_SUBNORMAL; }

// The distance from a value's magnitude to the next larger float, taken in double so the
// subtraction is exact. Around 0.2 it is 2^-26, about 1.5e-8.
double ulp(float value) {
    const float magnitude = std::fabs(value);
    return static_cast<double>(std::nextafter(magnitude, std::numeric_limits<float>::infinity())) - magnitude;
}

void healthGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    Rng rateRng(checkSeed(group.options.seed, "rates"));
    const std::vector<float> rates = sampleRates(scale, rateRng);
    // Shared by the two output checks: runs the signal at each rate and fails at the first bad
    // sample. strict adds subnormal values to what counts as bad.
    auto scan = [&](Rng& rng, Signal signal, bool strict) -> Verdict {
        if (module.outputs.empty()) return skip("the module has no stream outputs");
        for (const float rate : rates) {
            const Scenario scenario = makeScenario(module, rng, 20000, rate, signal, true);
            const RunResult run = runScenario(entry, scenario, fixedSchedule(scenario.length, 256));
            if (!run.fault.empty()) return fail(run.fault);
            for (std::size_t o = 0; o < run.outputs.size(); ++o)
                for (std::size_t i = 0; i < run.outputs[o].size(); ++i) {
                    const float value = run.outputs[o][i];
                    // NaN and infinity fail in either mode. Zero is not subnormal, so silence
                    // passes the strict test.
                    if (std::isfinite(value) && !(strict && subnormal(value))) continue;
                    return fail(format("at %.9g Hz, output %d \"%s\" sample %zu is %s", static_cast<double>(rate),
                                       module.outputs[o], module.pins[static_cast<std::size_t>(module.outputs[o])].name.c_str(), i,
                                       describeFloat(value).c_str()));
                }
        }
        return pass(format("%zu sample rates", rates.size()));
    };
    group.check("finite, non-subnormal outputs for inputs in the 10 V range", [&](Rng& rng) { return scan(rng, Signal::Nominal, true); });
    // Extreme inputs only have to give finite outputs; subnormal values are allowed here, so
    // strict is off.
    group.check("finite outputs for extreme finite inputs", [&](Rng& rng) { return scan(rng, Signal::Extreme, false); });
    group.check("the coefficients a0, a1, a2, b1, b2 describe a stable section", [&](Rng& rng) {
        const char* names[] = {"a0", "a1", "a2", "b1", "b2"};
        std::int32_t at[5];
        for (int n = 0; n < 5; ++n) {
            // Looks the outputs up by pin name, so the check applies to modules that name their
            // outputs this way and skips when any of the five is missing.
            const auto found = std::find_if(module.outputs.begin(), module.outputs.end(), [&](std::int32_t pin) {
                return module.pins[static_cast<std::size_t>(pin)].name == names[n];
            });
            if (found == module.outputs.end()) return skip("the module has no outputs named a0, a1, a2, b1 and b2");
            // Stores the place within module.outputs and not the pin index, because run.outputs is
            // indexed by that place.
            at[n] = static_cast<std::int32_t>(found - module.outputs.begin());
        }
        for (const float rate : rates) {
            const Scenario scenario = makeScenario(module, rng, 20000, rate, Signal::Nominal, true);
            const RunResult run = runScenario(entry, scenario, fixedSchedule(scenario.length, 256));
            if (!run.fault.empty()) return fail(run.fault);
            // The coefficients are judged at each sample, so a section that is unstable only for a
            // moment, as while a control moves, also fails. Only b1 and b2 are read, because the
            // poles do not depend on a0, a1 and a2.
            for (std::size_t i = 0; i < static_cast<std::size_t>(scenario.length); ++i) {
                // Outputs carry volts / 10; the coefficient is the voltage.
                const float b1Out = run.outputs[static_cast<std::size_t>(at[3])][i];
                const float b2Out = run.outputs[static_cast<std::size_t>(at[4])][i];
                const double b1 = 10.0 * b1Out;
                const double b2 = 10.0 * b2Out;
                // A single-precision output cannot place a pole closer to the
                // circle than its last bit: allow one unit there in b1 and b2.
                const double slack = 10.0 * (ulp(b1Out) + ulp(b2Out));
                // The stability triangle: both poles of z^2 + b1 z + b2 lie inside the unit circle
                // exactly when |b2| < 1 and |b1| < 1 + b2. For -1.8 and 0.81, 1.8 < 1.81 holds,
                // with a double pole at 0.9; for -1.9 and 0.85 it does not. A NaN fails both
                // comparisons and so is reported.
                if (std::fabs(b2) < 1.0 && std::fabs(b1) < 1.0 + b2 + slack) continue;
                return fail(format("at %.9g Hz, sample %zu: b1 %.9g and b2 %.9g (as coefficients) put a pole "
                                   "outside the unit circle by more than the outputs' rounding",
                                   static_cast<double>(rate), i, b1, b2));
            }
        }
        return pass(format("%zu sample rates", rates.size()));
    });
}

// --- real-time safety --------------------------------------------------------

void realtimeGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    // Drives the instance itself instead of using runScenario, so that the watch can be armed
    // around the process call alone.
    auto measure = [&](Rng& rng, bool withEvents) -> Verdict {
        if (!allocWatchAvailable()) return skip(allocWatchUnavailableReason());
        const Scenario scenario = makeScenario(module, rng, scale.length(), 44100.0f, Signal::Nominal, withEvents);
        const auto calls = randomSchedule(scenario.length, 512, 2048, rng);
        Harness host(entry);
        if (!host.created()) return fail("main answered a null record");
        host.setClock(scenario.startClock);
        host.start(scenario.rate, 2048, 2048);
        std::size_t nextEvent = 0;
        std::int32_t position = 0;
        for (std::size_t index = 0; index < calls.size(); ++index) {
            const Call& call = calls[index];
            // Events are handed over before the watch is armed, so memory the module takes to
            // queue them is not counted against the process call.
            while (nextEvent < scenario.events.size() && scenario.events[nextEvent].at < static_cast<std::uint32_t>(position + call.frames)) {
                HostEvent event = scenario.events[nextEvent].event;
                event.time = scenario.startClock + scenario.events[nextEvent++].at;
                host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
            }
            for (std::size_t i = 0; i < module.inputs.size(); ++i)
                std::copy_n(scenario.inputs[i].begin() + position, call.frames, host.buffer(module.inputs[i]) + call.offset);
            // Must be asked before the process call, which may use up the queue; the answer
            // decides below whether frees count.
            const bool eventsPending = host.dispatch(OPC_IS_IDLE) != 1;
            // The order matters: clear the counts, arm, make the one call, disarm, then read. The
            // host's own copying and the message text below, which may allocate, fall outside the
            // armed stretch.
            allocWatchReset();
            allocWatchArm();
            host.process(call.offset, call.frames);
            allocWatchDisarm();
            const AllocCounts counts = allocWatchCounts();
            // A handled event's node is freed by design: with events pending
            // only allocations count.
            if (counts.allocations > 0 || (!eventsPending && counts.frees > 0))
                return fail(format("process call %zu (offset %d, %d samples) made %zu allocations and %zu frees; first: ",
                                   index, call.offset, call.frames, counts.allocations, counts.frees) +
                            allocWatchFirstCall());
            position += call.frames;
        }
        return pass(format("%zu process calls watched", calls.size()));
    };
    // With no events in the scenario the strict rule, no allocation and no free, applies whenever
    // the module reports itself idle.
    group.check("no heap allocation or free in process calls", [&](Rng& rng) { return measure(rng, false); });
    group.check("no heap allocation in process calls that handle events", [&](Rng& rng) { return measure(rng, true); });
}

// --- bad input ---------------------------------------------------------------

/// Runs the scenario on one instance and lets disturb() act on it before
/// every call; answers the outputs.
RunResult runDisturbed(MainEntry entry, const Description& module, const Scenario& scenario,
                       const std::vector<Call>& calls,
                       const std::function<void(Harness&, std::size_t, std::int32_t)>& disturb) {
    RunResult result;
    Harness host(entry);
    // Without an instance the result carries a fault and no outputs, so callers must look at the
    // fault before they index the outputs.
    if (!host.created()) {
        result.fault = "main answered a null record";
        return result;
    }
    host.setClock(scenario.startClock);
    // Block size and buffers are sized for the largest call in the schedule, so each call fits.
    host.start(scenario.rate, largestCall(calls), static_cast<std::size_t>(largestCall(calls)));
    result.outputs.assign(module.outputs.size(), std::vector<float>(static_cast<std::size_t>(scenario.length)));
    std::size_t nextEvent = 0;
    std::int32_t position = 0;
    for (std::size_t index = 0; index < calls.size(); ++index) {
        const Call& call = calls[index];
        // The comparison is strict, so an event due at the first sample of the next block waits
        // for that block. The events must be in ascending order.
        while (nextEvent < scenario.events.size() && scenario.events[nextEvent].at < static_cast<std::uint32_t>(position + call.frames)) {
            HostEvent event = scenario.events[nextEvent].event;
            event.time = scenario.startClock + scenario.events[nextEvent++].at;
            host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
        }
        // Runs after this block's events are queued and before the inputs and sentinels are
        // written. A disturbance may therefore make calls of its own and overwrite the stream
        // buffers without affecting what the real call reads.
        disturb(host, index, position);
        for (std::size_t i = 0; i < module.inputs.size(); ++i)
            std::copy_n(scenario.inputs[i].begin() + position, call.frames, host.buffer(module.inputs[i]) + call.offset);
        // Marks the outputs so that samples the call leaves unwritten can be recognized
        // afterwards.
        for (const std::int32_t pin : module.outputs) host.fillSentinel(pin);
        host.process(call.offset, call.frames);
        for (std::size_t o = 0; o < module.outputs.size(); ++o) {
            const float* samples = host.buffer(module.outputs[o]);
            for (std::int32_t i = 0; i < call.frames; ++i) {
                // Compares bit patterns, so floating-point equality rules play no part. Only the
                // first unwritten sample is recorded; the run goes on and still collects its
                // outputs.
                if (std::bit_cast<std::uint32_t>(samples[call.offset + i]) == Harness::kSentinelBits && result.fault.empty())
                    result.fault = format("output %d: sample %d of call %zu was not written", module.outputs[o], i, index);
                result.outputs[o][static_cast<std::size_t>(position + i)] = samples[call.offset + i];
            }
        }
        position += call.frames;
    }
    // Asked after the last block, so callers can tell whether events that were due during the run
    // were used up.
    result.idleAtEnd = host.dispatch(OPC_IS_IDLE) == 1;
    return result;
}

void badInputGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    // Also the smallest index that names no pin, which the bad-index check uses.
    const auto pinCount = static_cast<std::int32_t>(module.pins.size());
    // The counterpart of each disturbed run: the same driving loop with a disturbance that does
    // nothing, so the two runs differ only in what the check injects.
    auto plain = [&](const Scenario& scenario, const std::vector<Call>& calls) {
        return runDisturbed(entry, module, scenario, calls, [](Harness&, std::size_t, std::int32_t) {});
    };
    group.check("unknown opcodes answer 0 and change nothing", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 8000, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 200);
        // The disturbance answers nothing, so it cannot end the check itself; it stores the first
        // broken rule here, and the check looks at it after the run.
        std::string seen;
        const RunResult disturbed = runDisturbed(entry, module, scenario, calls, [&](Harness& host, std::size_t, std::int32_t) {
            static constexpr std::int32_t kOpcodes[] = {12, 13, 15, 64, 255, 1000, INT_MAX, -1, -12, INT_MIN};
            for (int n = 0; n < scale.badInputRounds(); ++n) {
                // An aligned, zeroed area, so a module that does write through the pointer hits
                // memory of the host's that can be examined afterwards.
                alignas(16) unsigned char area[1024];
                std::memset(area, 0, sizeof area);
                // The random draws made here cannot alter the scenario, which was built
                // beforehand, so the plain run below still sees the same events and inputs.
                const std::int32_t opcode = kOpcodes[rng.below(std::size(kOpcodes))];
                const auto index = static_cast<std::int32_t>(rng.next());
                const auto value = static_cast<std::int32_t>(rng.next());
                const std::int32_t answer = host.dispatch(opcode, index, value, area, static_cast<float>(rng.unit() * 1e6));
                if (seen.empty() && answer != 0) seen = format("opcode %d answered %d", opcode, answer);
                if (seen.empty() && std::any_of(std::begin(area), std::end(area), [](unsigned char b) { return b != 0; }))
                    seen = format("opcode %d wrote into the area its pointer argument names", opcode);
            }
        });
        // Reported before the outputs are compared, because it names the opcode at fault, where a
        // difference in samples would not.
        if (!seen.empty()) return fail(seen);
        return failIf(compareOutputs(module, plain(scenario, calls), disturbed));
    });
    group.check("unknown event kinds are consumed and change nothing", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 8000, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 200);
        const RunResult disturbed = runDisturbed(entry, module, scenario, calls, [&](Harness& host, std::size_t, std::int32_t position) {
            static constexpr std::int32_t kKinds[] = {1, 4, 5, 99, INT_MAX, -1, INT_MIN};
            // The time falls within the coming block of 200 samples: at position 400 it lies
            // between 400 and 599. Each injected event is thus due before the run ends, which the
            // idle test below relies on.
            HostEvent event{scenario.startClock + static_cast<std::uint32_t>(position) + rng.below(200),
                            kKinds[rng.below(std::size(kKinds))], static_cast<std::int32_t>(rng.next()),
                            static_cast<std::int32_t>(rng.next()), static_cast<std::intptr_t>(rng.below(64))};
            host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
        });
        // A fault in the run takes precedence: this test is then passed over and the comparison
        // gets both results.
        if (disturbed.fault.empty() && !disturbed.idleAtEnd) return fail("events of unknown kinds were still pending after their time");
        return failIf(compareOutputs(module, plain(scenario, calls), disturbed));
    });
    group.check("out-of-range pin indices in events are ignored", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 8000, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 200);
        const RunResult disturbed = runDisturbed(entry, module, scenario, calls, [&](Harness& host, std::size_t, std::int32_t position) {
            // Starts with the first index past the table and goes on to the ends of the integer
            // range. The status stays within 0 to 2, so that the pin index is what the module has
            // to refuse.
            const std::intptr_t indices[] = {pinCount, pinCount + 1, 1000, 1 << 20, INT_MAX, -1, INT_MIN};
            HostEvent event{scenario.startClock + static_cast<std::uint32_t>(position) + rng.below(200), EV_PIN_STATUS,
                            static_cast<std::int32_t>(rng.below(3)), static_cast<std::int32_t>(rng.next()),
                            indices[rng.below(std::size(indices))]};
            host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
        });
        if (disturbed.fault.empty() && !disturbed.idleAtEnd) return fail("events for undeclared pins were still pending after their time");
        return failIf(compareOutputs(module, plain(scenario, calls), disturbed));
    });
    group.check("out-of-range values are answered without a crash", [&](Rng& rng) {
        // Statuses and list values outside their tables, odd rates and block sizes.
        Harness host(entry);
        if (!host.created()) return fail("main answered a null record");
        const float rates[] = {0.0f, -44100.0f, 1e-30f, 3e38f, std::numeric_limits<float>::infinity(), std::nanf("")};
        // One unusual rate per run, drawn from zero, negative, tiny, huge, infinite and NaN. The
        // outputs are not judged by value, only by whether they were written and stayed inside
        // their buffers.
        host.start(rates[rng.below(std::size(rates))], 256, 256);
        for (const std::int32_t size : {0, -1, INT_MIN, INT_MAX}) host.dispatch(OPC_SET_BLOCK_SIZE, 0, size);
        // Puts a valid block size back, since the process calls below use 256 samples.
        host.dispatch(OPC_SET_BLOCK_SIZE, 0, 256);
        for (int block = 0; block < 8 * scale.badInputRounds(); ++block) {
            // Each pin, whatever its direction, gets one bad event per block, due at a random
            // sample within it.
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
            for (const std::int32_t pin : module.outputs) host.fillSentinel(pin);
            host.process(0, 256);
            for (const std::int32_t pin : module.outputs) {
                const float* samples = host.buffer(pin);
                for (int i = 0; i < 256; ++i)
                    if (std::bit_cast<std::uint32_t>(samples[i]) == Harness::kSentinelBits)
                        return fail(format("after out-of-range values, output %d sample %d of block %d was not written", pin, i, block));
                // Unwritten samples and writes outside the buffer are separate faults, so the
                // guard zones are tested even when the stretch itself is complete.
                if (!host.guardsIntact(pin)) return fail(format("after out-of-range values, output %d wrote a guard zone", pin));
            }
        }
        return pass();
    });
    group.check("late events are handled at once", [&](Rng& rng) {
        if (module.outputs.empty()) return skip("the module has no stream outputs to compare");
        Scenario scenario = makeScenario(module, rng, 8000, 44100.0f, Signal::Nominal, true);
        // The late copy of each event is due before the block it is sent in;
        // the reference gets it on time, at that block's first sample.
        const auto calls = fixedSchedule(scenario.length, 250);
        Scenario onTime = scenario;
        Scenario late = scenario;
        // How far in the past the copies are dated. The largest is a quarter of the 32-bit clock
        // range, below the half range at which a wrapping difference would turn from past to
        // future.
        const std::uint32_t lateness[] = {1, 100, 5000, 1u << 30};
        std::vector<std::uint32_t> delays;
        for (std::size_t i = 0; i < scenario.events.size(); ++i) {
            // Integer division rounds down to the start of the 250-sample block: an event at 730
            // moves to 500. Rounding keeps the ascending order the feeding loop needs.
            const std::uint32_t blockStart = scenario.events[i].at / 250 * 250;
            onTime.events[i].at = blockStart;
            delays.push_back(lateness[rng.below(std::size(lateness))]);
        }
        const RunResult expected = runDisturbed(entry, module, onTime, calls, [](Harness&, std::size_t, std::int32_t) {});
        // The late scenario carries no events of its own; the disturbance below sends them
        // instead, otherwise each would arrive twice.
        late.events.clear();
        std::size_t next = 0;
        const RunResult disturbed = runDisturbed(entry, module, late, calls, [&](Harness& host, std::size_t, std::int32_t position) {
            // Sends the events whose block starts here. All the rounded times are multiples of
            // 250, and so are the positions, so each event meets its block; delays is read with
            // the same index as the events.
            while (next < onTime.events.size() && onTime.events[next].at == static_cast<std::uint32_t>(position)) {
                HostEvent event = onTime.events[next].event;
                // Unsigned arithmetic, so a delay larger than the clock wraps around instead of
                // overflowing.
                event.time = scenario.startClock + static_cast<std::uint32_t>(position) - delays[next];
                host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
                ++next;
            }
        });
        return failIf(compareOutputs(module, expected, disturbed));
    });
    group.check("far-future events stay pending", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 8000, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 200);
        bool lost = false;
        const RunResult disturbed = runDisturbed(entry, module, scenario, calls, [&](Harness& host, std::size_t index, std::int32_t) {
            if (index == 0 && !module.pins.empty()) {
                // The nearest is 16777216 samples ahead, far beyond the 8000 of the run, so none
                // comes due. The farthest stays a million below half the 32-bit range, so a
                // wrapping difference still reads as future.
                const std::uint32_t ahead[] = {1u << 24, 1u << 30, (1u << 31) - 1000000u};
                for (const std::uint32_t distance : ahead) {
                    HostEvent event{host.clock() + distance, EV_PIN_STATUS, ST_STATIC, 0, 0};
                    host.dispatch(OPC_ADD_EVENT, 0, 0, &event);
                }
            }
            // Asked before each block: once the far events are queued, an idle answer means they
            // are no longer held.
            if (host.dispatch(OPC_IS_IDLE) == 1) lost = true;
        });
        if (lost && disturbed.fault.empty()) return fail("OPC_IS_IDLE answered 1 while events far in the future were pending: they were lost");
        return failIf(compareOutputs(module, plain(scenario, calls), disturbed));
    });
    group.check("a sampleFrames with its top bit set does nothing", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 8000, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 200);
        std::string seen;
        // Only between blocks with nothing pending; OPC_RESYNC_CLOCK then puts
        // the module's clock back on the host's, in both runs.
        auto resync = [](Harness& host) { host.dispatch(OPC_RESYNC_CLOCK); };
        // The reference run resynchronizes at the same kind of blocks, 1, 4, 7 and so on, when
        // idle. Whatever the resync does then happens in both runs, and the bad calls are what
        // remains to differ.
        const RunResult expected = runDisturbed(entry, module, scenario, calls, [&](Harness& host, std::size_t index, std::int32_t) {
            if (index % 3 == 1 && host.dispatch(OPC_IS_IDLE) == 1) resync(host);
        });
        const RunResult disturbed = runDisturbed(entry, module, scenario, calls, [&](Harness& host, std::size_t index, std::int32_t) {
            if (index % 3 != 1 || host.dispatch(OPC_IS_IDLE) != 1) return;
            // Negative as signed numbers, all with the top bit set. The third, 0x80000040, would
            // read as 64 if that bit were dropped, and -200 is the block size negated.
            const std::int32_t counts[] = {INT_MIN, -1, static_cast<std::int32_t>(0x80000000u | 64u), -200};
            const std::int32_t count = counts[rng.below(std::size(counts))];
            for (const std::int32_t pin : module.outputs) host.fillSentinel(pin);
            host.process(0, count);
            for (const std::int32_t pin : module.outputs) {
                const float* samples = host.buffer(pin);
                // Scans the whole capacity and not just the block, because no count of samples is
                // legitimate here; one changed sample anywhere is a write.
                for (std::size_t i = 0; i < host.capacity(); ++i)
                    if (seen.empty() && std::bit_cast<std::uint32_t>(samples[i]) != Harness::kSentinelBits)
                        seen = format("a call with sampleFrames %d wrote output %d at index %zu", count, pin, i);
                if (seen.empty() && !host.guardsIntact(pin))
                    seen = format("a call with sampleFrames %d wrote a guard zone of output %d", count, pin);
            }
            resync(host);
        });
        if (!seen.empty()) return fail(seen);
        return failIf(compareOutputs(module, expected, disturbed));
    });
}

// --- ABI hygiene -------------------------------------------------------------

void abiGroup(Group& group, MainEntry entry, const Scale& scale) {
    // Where the thunk is not available the checks skip, so no instance is created just to describe
    // the module.
    const Description module = abiThunkAvailable() ? describeOnce(entry) : Description{};
    const char* reason = "only the 32-bit Windows build calls the module through the checking thunk";
    // Produces a varied set of calls for the thunk to watch: a full run, property queries, known
    // and unknown opcodes and one process call. The run's own result is dropped, because the
    // findings gather in abiFaults().
    auto exercise = [&](Rng& rng) {
        // The record is shared by all instances and keeps the first fault of each kind, so it is
        // cleared to make each check judge and count its own calls.
        abiFaults() = {};
        const Scenario scenario = makeScenario(module, rng, 4000 * scale.level, 44100.0f, Signal::Nominal, true);
        runScenario(entry, scenario, randomSchedule(scenario.length, 1024, 1024, rng), {false, false, 1024, 1024, {}});
        Harness host(entry);
        host.start(48000.0f, 64, 64);
        PinProperties pin{};
        ModuleProperties properties{};
        host.dispatch(OPC_GET_PIN_PROPERTIES, 0, 0, &pin);
        host.dispatch(OPC_GET_MODULE_PROPERTIES, 0, 0, &properties);
        // The casts give the list a single type; enumerators mixed with plain integers would not
        // deduce one.
        for (std::int32_t opcode : {std::int32_t{OPC_IS_IDLE}, std::int32_t{OPC_GET_VERSION}, std::int32_t{OPC_RESYNC_CLOCK}, 12, -1}) host.dispatch(opcode);
        host.process(0, 64);
    };
    auto describe = [](const AbiFault& fault, const char* what) {
        // The MXCSR values are masked with 0xFFC0 in the text because the low six bits are sticky
        // exception flags that ordinary arithmetic sets: 0x1FA1 is shown as 0x1F80. The esp
        // difference is shown signed, so a stack pointer 8 bytes lower reads as -8.
        const AbiSnapshot& s = fault.snapshot;
        return format("%s: in a call of %s, esp 0x%08X before and 0x%08X after (%+d bytes); MXCSR control bits 0x%04X -> 0x%04X; "
                      "x87 control word 0x%04X -> 0x%04X; ebx/esi/edi/ebp %08X/%08X/%08X/%08X -> %08X/%08X/%08X/%08X",
                      what, fault.where.c_str(), s.espBefore, s.espAfter,
                      static_cast<int>(s.espAfter - s.espBefore), s.mxcsrBefore & 0xFFC0u, s.mxcsrAfter & 0xFFC0u,
                      s.fpuControlBefore, s.fpuControlAfter, s.savedBefore[0], s.savedBefore[1],
                      s.savedBefore[2], s.savedBefore[3], s.savedAfter[0], s.savedAfter[1], s.savedAfter[2],
                      s.savedAfter[3]);
    };
    group.check("the stack pointer is the same after every call", [&](Rng& rng) {
        if (!abiThunkAvailable()) return skip(reason);
        exercise(rng);
        // Read after exercise(), which both clears and fills the record. The three checks differ
        // only in which kind of fault they look at.
        if (abiFaults().stack.seen) return fail(describe(abiFaults().stack, "the stack pointer moved"));
        return pass(format("%zu calls", abiFaults().calls));
    });
    group.check("callee-saved registers are preserved", [&](Rng& rng) {
        if (!abiThunkAvailable()) return skip(reason);
        exercise(rng);
        if (abiFaults().registers.seen) return fail(describe(abiFaults().registers, "a callee-saved register changed"));
        return pass(format("%zu calls", abiFaults().calls));
    });
    group.check("MXCSR and the x87 control word are unchanged", [&](Rng& rng) {
        if (!abiThunkAvailable()) return skip(reason);
        exercise(rng);
        if (abiFaults().control.seen) return fail(describe(abiFaults().control, "the floating-point control state changed"));
        return pass(format("%zu calls", abiFaults().calls));
    });
}

} // namespace

// The names here, the keys in groupSummary and the chain in runGroup must agree; a new group needs
// an entry in all three.
const std::vector<std::string>& groupNames() {
    static const std::vector<std::string> names = {"loading", "description", "lifecycle", "blocksizes", "determinism",
                                                   "buffers", "health",      "realtime",  "badinput",   "abi"};
    return names;
}

const char* groupSummary(const std::string& group) {
    static const std::map<std::string, const char*> summaries = {
        {"loading", "the record main answers, the framework version, independent instances"},
        {"description", "module texts, the pin table, the host's records left alone"},
        {"lifecycle", "repeated lifecycles, many instances at once, reopening at a new rate"},
        {"blocksizes", "block sizes from 1 to 16384, random sizes, sample rates from 1 kHz to 768 kHz"},
        {"determinism", "bit-identical output however blocks are split and events fall"},
        {"buffers", "every sample of a stretch written, nothing outside it, inputs untouched"},
        {"health", "finite, normal outputs; a stable section where outputs are a0 a1 a2 b1 b2"},
        {"realtime", "no heap calls inside process calls"},
        {"badinput", "unknown opcodes and events, bad indices and values, late and far events, huge counts"},
        {"abi", "stack pointer, saved registers and floating-point control state around every call"},
    };
    // find tells an unknown group from a known one, and the answer for an unknown one is an empty
    // text, not null, so it can be printed as it is. The texts are literals and stay valid.
    const auto found = summaries.find(group);
    return found == summaries.end() ? "" : found->second;
}

void runGroup(const std::string& name, MainEntry entry, const Options& options, Sink& sink) {
    Group group(name, sink, options);
    // Clamping comes before any count is derived, so the schedules, rounds and sample rates are
    // worked out from a level within the limits.
    const Scale scale{std::clamp(options.level, kMinLevel, kMaxLevel)};
    // A name that matches none of these runs nothing and reports nothing to the sink. The first
    // two groups take no scale, as their checks do not grow with the level.
    if (name == "loading") loadingGroup(group, entry);
    else if (name == "description") descriptionGroup(group, entry);
    else if (name == "lifecycle") lifecycleGroup(group, entry, scale);
    else if (name == "blocksizes") blockSizesGroup(group, entry, scale);
    else if (name == "determinism") determinismGroup(group, entry, scale);
    else if (name == "buffers") buffersGroup(group, entry, scale);
    else if (name == "health") healthGroup(group, entry, scale);
    else if (name == "realtime") realtimeGroup(group, entry, scale);
    else if (name == "badinput") badInputGroup(group, entry, scale);
    else if (name == "abi") abiGroup(group, entry, scale);
}

} // namespace validator
