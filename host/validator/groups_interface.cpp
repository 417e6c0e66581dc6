// The loading and description groups: the record main answers and the
// module's description.
#include "check_support.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace validator {

// --- loading -----------------------------------------------------------------

void loadingGroup(Group& group, MainEntry entry, const Scale&) {
    group.check("record-fields", [&](Rng&) {
        HostDriver host(entry, checkedCalls());
        // The null test must come first, because each later test reads through this pointer. The
        // first wrong field ends the check, so one run reports one fault.
        const PluginRecord* record = host.record();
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
    group.check("framework-version", [&](Rng&) {
        HostDriver host(entry, checkedCalls());
        if (!host.created()) return fail("main answered a null record");
        // The version is asked once on an instance that has not been started and once after start,
        // as the answer must not depend on the module being open.
        const std::int32_t before = host.dispatch(OPC_GET_VERSION);
        host.start(44100.0f, 64, 64);
        const std::int32_t after = host.dispatch(OPC_GET_VERSION);
        if (before != FRAMEWORK_VERSION || after != FRAMEWORK_VERSION)
            return fail(format("OPC_GET_VERSION answered %d before open and %d after, expected %d",
                               before, after, FRAMEWORK_VERSION));
        return pass();
    });
    group.check("close-answers-1", [&](Rng&) {
        // Before open, and after open and a block.
        for (const bool opened : {false, true}) {
            // Each pass needs its own instance, because the close at its end finishes with the one
            // it was sent to.
            HostDriver host(entry, checkedCalls());
            if (!host.created()) return fail("main answered a null record");
            if (opened) {
                host.start(44100.0f, 64, 64);
                host.process(0, 64);
            }
            // The opcode is dispatched directly, not through host.close(), so that the module's
            // answer can be looked at.
            const std::int32_t answer = host.dispatch(OPC_CLOSE);
            if (answer != 1)
                return fail(format("OPC_CLOSE %s answered %d, expected 1", opened ? "after open and a block" : "before open", answer));
        }
        return pass();
    });
    group.check("two-instances", [&](Rng& rng) {
        // Both instances must be alive together: if the first were released before the second was
        // made, its addresses could be reused and equal pointers would mean nothing.
        HostDriver first(entry, checkedCalls()), second(entry, checkedCalls());
        if (!first.created() || !second.created()) return fail("main answered a null record");
        if (first.record() == second.record()) return fail("both calls answered the same record");
        if (first.record()->object == second.record()->object)
            return fail("both records name the same object");
        // The second keeps working, unchanged, once the first is gone.
        const Description module = second.describe();
        second.close();
        first.close();
        const Scenario scenario = makeScenario(module, rng, 4096, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 256);
        // The reference: the same scenario and schedule, played without another instance being
        // opened or closed in between.
        const RunResult alone = runScenario(entry, scenario, calls);
        HostDriver other(entry, checkedCalls());
        // The runner is made after the other host but before that host is started and closed, so
        // both instances overlap. The other one starts at 48000 with blocks of 256 while the
        // scenario asks for 44100; a rate kept in storage common to both instances could then show
        // up as a difference in the samples.
        Runner runner(entry, scenario, calls);
        other.start(48000.0f, 256, 256);
        other.close();
        while (!runner.done()) runner.step();
        return failIf(compareOutputs(module, alone, runner.finish()));
    });
}

// --- description -------------------------------------------------------------

void descriptionGroup(Group& group, MainEntry entry, const Scale&) {
    group.check("module-texts", [&](Rng&) {
        HostDriver host(entry, checkedCalls());
        if (!host.created()) return fail("main answered a null record");
        // The record sits at the start of a marked area: nothing past it may change.
        unsigned char area[256];
        std::memset(area, 0xA5, sizeof area);
        // The record itself is zeroed after the whole area is marked, so a text pointer the module
        // leaves alone reads as null below and not as a pointer made of 0xA5 bytes.
        std::memset(area, 0, sizeof(ModuleProperties));
        const std::int32_t answer = host.dispatch(OPC_GET_MODULE_PROPERTIES, 0, 0, area);
        if (answer != 1) return fail(format("OPC_GET_MODULE_PROPERTIES answered %d, expected 1", answer));
        // The scan starts at the first byte behind the record and reports the first one that lost
        // its mark; that very first byte counts as 1.
        for (std::size_t i = sizeof(ModuleProperties); i < sizeof area; ++i)
            if (area[i] != 0xA5)
                return fail(format("the module wrote %zu bytes past the end of the host's ModuleProperties",
                                   i - sizeof(ModuleProperties) + 1));
        ModuleProperties properties;
        // Copied out instead of cast, because a byte array is not guaranteed the alignment that
        // the record's pointers need.
        std::memcpy(&properties, area, sizeof properties);
        const char* names[] = {"display name", "identifier", "credit text"};
        const char* read[] = {"the module's name", "the module's identifier", "the module's credit text"};
        const char* texts[] = {properties.name, properties.identifier, properties.credit};
        std::optional<std::string> copies[3];
        for (int i = 0; i < 3; ++i) {
            if (!texts[i]) return fail(format("the %s is null", names[i]));
            std::string fault;
            // The tests that follow work on the host's copy of the text; a text that cannot be
            // read ends the check with the reader's own message.
            if (!offline::readModuleText(texts[i], read[i], copies[i], fault)) return fail(fault);
            // Index 2 is the credit text, which may be empty; the name and the identifier may not.
            if (copies[i]->empty() && i < 2) return fail(format("the %s is empty", names[i]));
            if (!printable(*copies[i]))
                return fail(format("the %s holds a character that is not printable ASCII", names[i]));
        }
        return pass(format("\"%s\" (%s)", copies[0]->c_str(), copies[1]->c_str()));
    });
    group.check("pin-texts", [&](Rng&) {
        const Description module = describeOnce(entry);
        // A failed description is reported with its own fault first; otherwise it could show up as
        // the misleading message about having no pin.
        if (!module.fault.empty()) return fail(module.fault);
        if (module.pins.empty()) return fail("the module describes no pin");
        for (const auto& pin : module.pins) {
            if (pin.name.empty()) return fail(format("pin %d has no name", pin.index));
            if (!printable(pin.name)) return fail(format("the name of pin %d is not printable ASCII", pin.index));
            // A missing default or choice list is accepted here. For list pins the list-choices
            // check demands both.
            if (pin.defaultValue && !printable(*pin.defaultValue))
                return fail(format("the default of pin %d is not printable ASCII", pin.index));
            if (pin.choiceList && !printable(*pin.choiceList))
                return fail(format("the choices of pin %d are not printable ASCII", pin.index));
        }
        return pass(format("%zu pins", module.pins.size()));
    });
    group.check("directions-datatypes", [&](Rng&) {
        for (const auto& pin : describeOnce(entry).pins) {
            if (pin.direction != DIR_IN && pin.direction != DIR_OUT && pin.direction != DIR_3)
                return fail(format("pin %d \"%s\" has direction %d", pin.index, pin.name.c_str(), pin.direction));
            // Accepts the whole range from DT_ENUM to DT_INT, both ends included, so a new
            // datatype outside it needs this test changed.
            if (pin.datatype < DT_ENUM || pin.datatype > DT_INT)
                return fail(format("pin %d \"%s\" has datatype %d", pin.index, pin.name.c_str(), pin.datatype));
        }
        return pass();
    });
    group.check("list-choices", [&](Rng&) {
        int lists = 0;
        for (const auto& pin : describeOnce(entry).pins) {
            if (pin.datatype != DT_ENUM) continue;
            // Counted so that a module without list pins is shown as skipped and not as having
            // passed.
            ++lists;
            // Tested before choices() is called, and because the messages further down dereference
            // choiceList.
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
            // A default may be an index or the text of a choice. With three choices "2" passes as
            // an index, while "3" passes only if a choice reads exactly "3"; "1x" is no index
            // because parsing stops at the x.
            const long index = std::strtol(defaultValue.c_str(), &end, 10);
            // The empty text needs its own test: strtol then converts nothing, answers 0 and
            // leaves end at the terminator, which would look like a valid index 0.
            const bool isIndex = !defaultValue.empty() && *end == '\0' && index >= 0 &&
                                 index < static_cast<long>(choices.size());
            const bool isChoice = std::find(choices.begin(), choices.end(), defaultValue) != choices.end();
            if (!isIndex && !isChoice)
                return fail(format("list pin %d \"%s\": default \"%s\" is none of its %zu choices \"%s\"",
                                   pin.index, pin.name.c_str(), defaultValue.c_str(), choices.size(),
                                   pin.choiceList->c_str()));
        }
        if (lists == 0) return skip("the module has no list pin");
        return pass(format("%d list pins", lists));
    });
    group.check("stream-defaults", [&](Rng&) {
        for (const auto& pin : describeOnce(entry).pins) {
            // A stream pin without a default is fine; only a default that is given has to be a
            // number.
            if (!pin.isStream() || !pin.defaultValue) continue;
            char* end = nullptr;
            const double value = std::strtod(pin.defaultValue->c_str(), &end);
            // strtod also accepts "inf" and "nan", and answers infinity for a text such as
            // "1e999", so the value must be finite as well as fully parsed. "0.5 V" fails because
            // text is left over, and the empty text is caught separately since its end pointer
            // already sits on the terminator.
            if (pin.defaultValue->empty() || *end != '\0' || !std::isfinite(value))
                return fail(format("stream pin %d \"%s\": default \"%s\" is not a number", pin.index,
                                   pin.name.c_str(), pin.defaultValue->c_str()));
        }
        return pass();
    });
    group.check("pin-variables", [&](Rng&) {
        HostDriver host(entry, checkedCalls());
        if (!host.created()) return fail("main answered a null record");
        const Description module = host.describe();
        // The host must be started before the loop: a pin without a variable is excused by a
        // buffer request made at open, and bufferAsked() is read for that.
        host.start(44100.0f, 64, 64);
        // Maps each variable's address to the pin that gave it first.
        std::map<void*, std::int32_t> seen;
        for (const auto& pin : module.pins) {
            if (!pin.variable) {
                // A stream pin may instead ask the host for its buffer at open.
                const bool asks = pin.isStream() && host.bufferAsked()[static_cast<std::size_t>(pin.index)];
                if (!asks)
                    return fail(format("pin %d \"%s\" gives no variable%s", pin.index, pin.name.c_str(),
                                       pin.isStream() ? " and never asks HOST_GET_PIN_BUFFER" : ""));
                continue;
            }
            // emplace leaves an existing entry alone, so at->second is still the earlier pin. If
            // pins 2 and 5 give the same address, the message names 2 and 5. Sharing is refused
            // because two pins would then overwrite each other's value.
            const auto [at, fresh] = seen.emplace(pin.variable, pin.index);
            if (!fresh)
                return fail(format("pins %d and %d share one variable", at->second, pin.index));
        }
        return pass();
    });
    group.check("host-fields-kept", [&](Rng&) {
        HostDriver host(entry, checkedCalls());
        if (!host.created()) return fail("main answered a null record");
        const Description module = host.describe();
        // The record is compared as 32-bit words, so a finding is located by word number and not
        // by field name.
        constexpr std::size_t kWords = sizeof(PinProperties) / sizeof(std::uint32_t);
        const auto count = static_cast<std::int32_t>(module.pins.size());
        // The indexes next to the valid range catch off-by-one bounds, and the extremes catch a
        // bound tested on one side only or an index that overflows when scaled. With 5 pins these
        // are -1, 5, 6 and the two limits.
        for (std::int32_t index : {-1, count, count + 1, INT_MAX, INT_MIN}) {
            // The 64 extra bytes catch a write behind the record as well as one inside it; for an
            // undeclared pin neither is allowed.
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
            for (int pass = 0; pass < 2; ++pass) {
                std::fill(std::begin(results[pass]), std::end(results[pass]), fills[pass]);
                host.dispatch(OPC_GET_PIN_PROPERTIES, pin.index, 0, results[pass]);
            }
            for (std::size_t word = 0; word < kWords + 16; ++word) {
                // A word the module sets to 7 reads 7 after both fills, so it counts as written.
                // One it leaves alone reads 0x11111111 and then 0x22222222. If it clears just the
                // low byte, the results are 0x11111100 and 0x22222200, which is neither and fails
                // below.
                const bool kept = results[0][word] == fills[0] && results[1][word] == fills[1];
                const bool written = results[0][word] == results[1][word];
                const bool pastRecord = word >= kWords;
                // The last word of the record is the reserved one and must come back with its
                // fill.
                const bool reserved = word == kWords - 1;
                // Kept words leave first, so the tests after this see changed words only. The
                // position tests come before the written test because a write there is wrong even
                // when both results agree.
                if (kept) continue;
                if (pastRecord)
                    return fail(format("pin %d: the module wrote past the end of the host's PinProperties", pin.index));
                if (reserved)
                    return fail(format("pin %d: the module wrote the reserved field (0x%08X)", pin.index, results[0][word]));
                // Reached by a word that was written in part, or whose new value depends on what
                // the host had left in it.
                if (!written)
                    return fail(format("pin %d: word %zu of the record became 0x%08X and 0x%08X after two different fills",
                                       pin.index, word, results[0][word], results[1][word]));
            }
        }
        return pass();
    });
    group.check("same-pin-table", [&](Rng&) {
        // Two separate descriptions, to show that the pin table does not change from one instance
        // to the next.
        const Description first = describeOnce(entry);
        const Description again = describeOnce(entry);
        // Equal sizes are settled first, since the loop uses one index for both tables.
        if (first.pins.size() != again.pins.size())
            return fail(format("%zu pins, then %zu", first.pins.size(), again.pins.size()));
        for (std::size_t i = 0; i < first.pins.size(); ++i) {
            const auto& a = first.pins[i];
            const auto& b = again.pins[i];
            // The variables are left out, because each instance may keep its own at a different
            // address. The optional texts compare strictly: a missing default differs from an
            // empty one.
            if (a.name != b.name || a.direction != b.direction || a.datatype != b.datatype ||
                a.defaultValue != b.defaultValue || a.choiceList != b.choiceList || a.flags != b.flags)
                return fail(format("pin %zu is described differently by a second instance", i));
        }
        return pass();
    });
}

} // namespace validator
