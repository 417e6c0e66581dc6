/*
 * Turns the lines of a patch file into a PatchFile: modules with checked library paths, and
 * statements whose instance names have become indexes and whose input files are already loaded.
 * readPatchFile goes over the lines twice, modules first, so that a statement can point to an
 * instance declared below it. Pin names, levels and event fields stay text, to be checked once the
 * modules' pins are known. On a fault it returns false with the reason in error, and the patch may
 * be half filled. patchSetup goes the other way and describes a finished patch as lines of text.
 */
#include "patch_file.h"

#include "cli.h"
#include "input_file.h"
#include "input_range.h"
#include "module_session.h"
#include "schedule.h"
#include "host/printable_text.h"

#include "host/printable_text.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <filesystem>

namespace app {

namespace {

#ifdef _WIN32
// The first suffix is added to a library named without one, the second is refused. Both are lower
// case because they are compared with the result of lowerExtension.
constexpr const char* kOwnSuffix = ".dll";
constexpr const char* kOtherSuffix = ".so";
#else
constexpr const char* kOwnSuffix = ".so";
constexpr const char* kOtherSuffix = ".dll";
#endif

// Returns the suffix with its dot: "Osc.DLL" gives ".dll", and a name without a suffix gives an
// empty string. The cast to unsigned char is needed because tolower is undefined for negative
// values.
std::string lowerExtension(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

/// A path in the file, relative to the patch file's folder.
std::string besidePatch(const std::string& patchPath, const std::string& path) {
    // With the patch at patches/a.txt, osc.so becomes patches/osc.so. An absolute path stays as it
    // is, and so does any path when the patch file is named without a folder.
    const std::filesystem::path given(path);
    if (given.is_absolute()) return path;
    const std::filesystem::path folder = std::filesystem::path(patchPath).parent_path();
    return folder.empty() ? path : (folder / given).string();
}

} // namespace

// Names hold no dot, which pinRef relies on when it splits NAME.PIN. The second test covers the
// first character too, so a letter that isalpha accepts only in some locale is still refused.
bool isInstanceName(const std::string& text) {
    if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Adds to patch, so it expects an empty one. total is the run's length in samples and has to be
// known before, as the input files are read against it.
bool readPatchFile(const std::string& path, std::uint64_t total, PatchFile& patch, std::string& error) {
    const auto text = [](const std::string& raw) { return offline::printableText(raw); };
    std::vector<ScheduleLine> lines;
    if (!readScheduleLines(path, "patch file", lines, error)) return false;
    // Instances first: a statement may name one declared further down.
    for (const auto& [where, fields] : lines) {
        if (fields[0] != "module") continue;
        if (fields.size() != 3) return error = where + "expected module NAME LIBRARY", false;
        if (!isInstanceName(fields[1]))
            return error = where + "'" + text(fields[1]) + "' is no instance name ([A-Za-z_][A-Za-z0-9_]*)", false;
        for (const auto& module : patch.modules)
            if (module.name == fields[1]) return error = where + "a second instance named '" + text(fields[1]) + "'", false;
        // A library named without its suffix is this build's kind: one patch
        // file serves both builds.
        std::string library = besidePatch(path, fields[2]);
        // On a build that takes .so libraries, osc becomes osc.so. A name like osc.v2 already
        // counts as having a suffix and gets none added.
        if (std::filesystem::path(library).extension().empty()) library += kOwnSuffix;
        const std::string extension = lowerExtension(library);
        if (extension == kOtherSuffix)
            return error = where + offline::printablePath(library) + " is a " + kOtherSuffix + " library; this build of module-host takes " +
                           kOwnSuffix + " libraries",
                   false;
        // Comparing with the first module is enough: all earlier ones were held to the same
        // suffix.
        if (!patch.modules.empty() && extension != lowerExtension(patch.modules.front().library))
            return error = where + offline::printablePath(library) + " is not a " +
                           text(lowerExtension(patch.modules.front().library)) + " library as " +
                           offline::printablePath(patch.modules.front().library) +
                           " is: a patch does not mix kinds of library",
                   false;
        if (!checkLibraryFile(library, error)) return error = where + error, false;
        patch.modules.push_back({fields[1], library, where});
    }
    if (patch.modules.empty()) return error = offline::printablePath(path) + ": the patch has no module statement", false;
    // Splits at the first dot, so osc.out.left means pin out.left of instance osc. A text without
    // a dot or with nothing after it is refused. Whether the instance has such a pin is not asked
    // here.
    auto pinRef = [&](const std::string& where, const std::string& text, PinRef& ref) {
        const auto dot = text.find('.');
        if (dot == std::string::npos || dot + 1 == text.size())
            return error = where + "'" + offline::printableText(text) + "' is not NAME.PIN", false;
        const std::string name = text.substr(0, dot);
        for (std::size_t i = 0; i < patch.modules.size(); ++i)
            if (patch.modules[i].name == name) {
                ref = {i, text.substr(dot + 1)};
                return true;
            }
        return error = where + "no instance named '" + offline::printableText(name) + "'", false;
    };
    for (const ScheduleLine& line : lines) {
        // Plain references: lambdas below take them, which bindings may not.
        const std::string& where = line.where;
        const std::vector<std::string>& fields = line.fields;
        const std::string& word = fields[0];
        if (word == "module") continue;
        PatchStatement statement;
        statement.where = where;
        // count leaves out the statement's own word, hence the + 1. It has to be the first test in
        // each condition, because the ones after it index into fields.
        auto expect = [&](std::size_t count, const char* form) {
            if (fields.size() == count + 1) return true;
            return error = where + "expected " + form, false;
        };
        if (word == "wire") {
            statement.kind = PatchStatement::Kind::Wire;
            if (!expect(2, "wire FROM.OUTPUT TO.INPUT") || !pinRef(where, fields[1], statement.source) ||
                !pinRef(where, fields[2], statement.target))
                return false;
        } else if (word == "set") {
            statement.kind = PatchStatement::Kind::Set;
            if (!expect(2, "set NAME.PIN VALUE") || !pinRef(where, fields[1], statement.target)) return false;
            // Kept as written, since whether a value fits depends on the pin.
            statement.value = fields[2];
        } else if (word == "input") {
            statement.kind = PatchStatement::Kind::Input;
            if (!expect(2, "input NAME.PIN FILE") || !pinRef(where, fields[1], statement.target)) return false;
            statement.value = besidePatch(path, fields[2]);
            // Reads the samples now, so a missing or faulty file is reported with its line before
            // any module is started.
            if (!readInputFile(statement.value, total, statement.samples, statement.count, error))
                return error = where + error, false;
        } else if (word == "signal") {
            statement.kind = PatchStatement::Kind::Signal;
            if (fields.size() != 4 && fields.size() != 5)
                return error = where + "expected signal NAME.PIN noise SEED or saw HZ, then LO:HI if not -0.5:0.5",
                       false;
            if (!pinRef(where, fields[1], statement.target)) return false;
            // Without a fifth field the statement keeps its default range.
            if (fields.size() == 5) {
                double low = 0, high = 0;
                if (!parseLevelSpan(fields[4], low, high))
                    return error = where + "signal range '" + offline::printableText(fields[4]) + "' is not LO:HI, each a level or volts with V",
                           false;
                statement.signalLow = low;
                statement.signalHigh = high;
            }
            if (fields[2] == "noise") {
                std::uint64_t seed = 0;
                // The seed is held to 32 bits because the noise generator's state is that wide; a
                // larger one would be cut off there.
                if (!integerFault(fields[3], 0, 0xFFFFFFFFu).empty() || !parseUint64(fields[3], seed))
                    return error = where + "noise's SEED '" + text(fields[3]) + "' is no number from 0 to 4294967295", false;
                statement.noise = true;
                statement.signalArgument = static_cast<double>(seed);
            } else if (fields[2] == "saw") {
                // Written as a negated comparison so that a NaN, for which every comparison is
                // false, is refused together with 0 and negative values.
                if (!numberFault(fields[3]).empty() || !parseDouble(fields[3], statement.signalArgument) ||
                    !(statement.signalArgument > 0))
                    return error = where + "saw's HZ '" + text(fields[3]) + "' is not above 0 Hz", false;
            } else {
                return error = where + "signal '" + text(fields[2]) + "' is neither noise nor saw", false;
            }
        } else if (word == "event") {
            statement.kind = PatchStatement::Kind::Event;
            if (!expect(4, "event TIME NAME.PIN STATUS VALUE") || !pinRef(where, fields[2], statement.target))
                return false;
            // For an event, value holds the time, while the event's own value goes into
            // eventValue.
            statement.value = fields[1];
            statement.status = fields[3];
            statement.eventValue = fields[4];
        } else if (word == "out") {
            statement.kind = PatchStatement::Kind::Out;
            if (!expect(1, "out NAME.OUTPUT") || !pinRef(where, fields[1], statement.target)) return false;
        } else {
            return error = where + "unknown statement '" + text(word) +
                           "' (module, wire, set, input, signal, event or out)",
                   false;
        }
        // Statements keep their order in the file. A refusal is reported by its index in this
        // list, and the order of the wires decides which one of a cycle is delayed.
        patch.statements.push_back(std::move(statement));
    }
    return true;
}

// Gives the modules first, then the statements in order. Library and input paths are left out, so
// the lines stay the same when the files are moved.
std::vector<std::string> patchSetup(const PatchFile& patch) {
    std::vector<std::string> lines;
    for (const auto& module : patch.modules) lines.push_back("module " + module.name);
    auto ref = [&](const PinRef& pin) { return patch.modules[pin.instance].name + "." + pin.pin; };
    using Kind = PatchStatement::Kind;
    for (const auto& s : patch.statements) {
        char text[160];
        switch (s.kind) {
        case Kind::Wire: lines.push_back("wire " + ref(s.source) + " " + ref(s.target)); break;
        case Kind::Set: lines.push_back("set " + ref(s.target) + " " + s.value); break;
        case Kind::Input: {
            // An input file is described by its samples: a CRC-32 over their bits stands for the
            // content. The bytes are taken lowest first by shifting, so the result does not depend
            // on the machine's byte order.
            std::uint32_t crc = 0xFFFFFFFFu;
            for (const float sample : s.samples)
                for (int byte = 0; byte < 4; ++byte) {
                    crc ^= (std::bit_cast<std::uint32_t>(sample) >> (8 * byte)) & 0xFFu;
                    // Subtracting the lowest bit from 0 gives a mask of all ones or all zeros, so
                    // the polynomial is applied only when that bit was set, without a branch.
                    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
                }
            std::snprintf(text, sizeof text, " %llu samples, CRC-32 %08X", static_cast<unsigned long long>(s.count), ~crc);
            lines.push_back("input " + ref(s.target) + text);
            break;
        }
        case Kind::Signal:
            // A seed has at most ten digits, so %.17g prints it as a plain whole number and not
            // with an exponent.
            std::snprintf(text, sizeof text, s.noise ? " noise %.17g" : " saw %.17g", s.signalArgument);
            lines.push_back("signal " + ref(s.target) + text);
            // The range is added only if it differs from the default, so writing -0.5:0.5 out in
            // the patch gives the same line as leaving it away.
            if (s.signalLow != -0.5 || s.signalHigh != 0.5) {
                std::snprintf(text, sizeof text, " %.17g:%.17g", s.signalLow, s.signalHigh);
                lines.back() += text;
            }
            break;
        case Kind::Event:
            lines.push_back("event " + s.value + " " + ref(s.target) + " " + s.status + " " + s.eventValue);
            break;
        case Kind::Out: lines.push_back("out " + ref(s.target)); break;
        }
    }
    return lines;
}

} // namespace app
