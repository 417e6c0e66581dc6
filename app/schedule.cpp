/*
 * Turns pin events written as text into ScheduledEvent values and builds the events a host sends
 * at sample 0. A command-line event goes through parseEventSpec straight to parseEventFields. An
 * event file is first split by readScheduleLines and readEventFile into text fields that keep
 * their path and line number, and parseEventFields can resolve them later against a module
 * description. Only that last step needs the module, so reading the file does not depend on it.
 */
#include "schedule.h"

#include "cli.h"
#include "inputs.h"
#include "host/printable_text.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace app {

namespace {

// A number is tried first and any 32-bit value passes, named or not. Names are compared in lower
// case, so "Static" and "ST_STATIC" both match.
bool parseStatus(const std::string& text, std::int32_t& status) {
    if (parseInt32(text, status)) return true;
    static const struct {
        const char* name;
        std::int32_t status;
    } kNames[] = {{"static", ST_STATIC},       {"st_static", ST_STATIC},
                  {"one-off", ST_ONE_OFF},     {"oneoff", ST_ONE_OFF},
                  {"one_off", ST_ONE_OFF},     {"st_one_off", ST_ONE_OFF},
                  {"streaming", ST_STREAMING}, {"st_streaming", ST_STREAMING}};
    std::string lower;
    // tolower is undefined for a negative char, hence the cast through unsigned char.
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& entry : kNames)
        if (lower == entry.name) return status = entry.status, true;
    return false;
}

} // namespace

const char* statusName(std::int32_t status) {
    switch (status) {
    case ST_STATIC: return "ST_STATIC";
    case ST_ONE_OFF: return "ST_ONE_OFF";
    case ST_STREAMING: return "ST_STREAMING";
    default: return "unknown";
    }
}

// Fields are stored as they are parsed, so after a false return event may be half filled and must
// not be used.
bool parseEventFields(const std::string& time, const std::string& pin, const std::string& status,
                      const std::string& value, const offline::ModuleDescription& module, bool raw,
                      ScheduledEvent& event, std::string& error) {
    if (const auto fault = integerFault(time, 0, 0xFFFFFFFFll); !fault.empty()) {
        error = "event time '" + offline::printableText(time) + "' " + fault + " (a sample position)";
        return false;
    }
    parseUint32(time, event.time);
    // The description is asked first. Only when it knows no such pin, and raw is set, is the text
    // taken as a bare index.
    const offline::PinInfo* info = resolvePin(module, pin);
    if (info) {
        event.pin = info->index;
    } else if (!(raw && parseInt32(pin, event.pin))) {
        // The second parse serves the message: --raw is suggested only when the text is a number
        // that it would let through.
        error = "the module has no pin '" + offline::printableText(pin) + "'" + (parseInt32(pin, event.pin) ? " (give --raw to send it anyway)" : "");
        return false;
    }
    if (!parseStatus(status, event.status)) {
        error = "event status '" + offline::printableText(status) + "' is none of static, one-off, streaming or a number";
        return false;
    }
    // A list pin may be given a choice's text. Every other pin, and one the description does not
    // know, takes a plain 32-bit number.
    if (info && info->datatype == DT_ENUM) return resolveListValue(*info, value, raw, false, event.value, error);
    if (parseInt32(value, event.value)) return true;
    error = "event value '" + offline::printableText(value) + "' " + integerFault(value, INT32_MIN, INT32_MAX);
    return false;
}

bool parseEventSpec(const std::string& text, const offline::ModuleDescription& module, bool raw,
                    ScheduledEvent& event, std::string& error) {
    auto fields = split(text, ':');
    if (fields.size() < 4) {
        error = "not TIME:PIN:STATUS:VALUE";
        return false;
    }
    std::string pin = fields[1];
    // Time is the first field, status and value the last two, and the rest is the pin.
    // "0:Gain:Left:static:5" splits in five; the loop runs for i = 2 only and rebuilds
    // "Gain:Left".
    for (std::size_t i = 2; i + 2 < fields.size(); ++i) pin += ":" + fields[i];
    return parseEventFields(fields[0], pin, fields[fields.size() - 2], fields.back(), module, raw,
                            event, error);
}

bool splitScheduleLine(const std::string& line, std::vector<std::string>& fields) {
    fields.clear();
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= line.size() || line[i] == '#') return true;
        std::string field;
        // A quote groups only where a field starts. The closing quote ends the field even without
        // a blank after it, and "" gives an empty field that still counts.
        if (line[i] == '"') {
            const auto close = line.find('"', i + 1);
            if (close == std::string::npos) return false;
            field = line.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            // '#' inside a field is part of it.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') field += line[i++];
        }
        fields.push_back(field);
    }
}

namespace {

/// The next line without its newline; false at the end. tooLong when the
/// line exceeds kMaxScheduleLine (the rest is not read).
bool readLine(std::istream& in, std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    // c is an int so that the byte 0xFF stays distinct from EOF.
    for (int c; (c = in.get()) != EOF;) {
        if (c == '\n') return true;
        // The newline test comes first, so a line of exactly kMaxScheduleLine bytes passes and one
        // more byte is too long.
        if (line.size() == kMaxScheduleLine) return tooLong = true, true;
        line += static_cast<char>(c);
    }
    // A last line without a newline still counts. A read error ends the loop too, which is why
    // readScheduleLines checks in.bad() afterwards.
    return !line.empty();
}

} // namespace

bool readScheduleLines(const std::string& path, const std::string& what, std::vector<ScheduleLine>& lines,
                       std::string& error) {
    const std::string shown = offline::printablePath(path);
    std::error_code ignored;
    // A folder may open without an error on some systems and fail only when read, so it is caught
    // first for a clear message.
    if (std::filesystem::is_directory(path, ignored)) {
        error = "cannot read " + what + " " + shown + ": it is a folder";
        return false;
    }
    // Cleared so that the message cannot show an error left by an earlier call.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + what + " " + shown + ": " + (errno ? std::strerror(errno) : "it cannot be opened");
        return false;
    }
    std::string line;
    std::vector<std::string> fields;
    bool tooLong = false;
    std::uint64_t bytes = 0;
    for (long long number = 1; readLine(in, line, tooLong); ++number) {
        const std::string where = shown + ":" + std::to_string(number) + ": ";
        // The added 1 stands for the newline, so even a stream of blank lines reaches the limit
        // and an endless pipe is stopped.
        bytes += line.size() + 1;
        if (bytes > kMaxScheduleBytes) {
            error = shown + ": longer than " + std::to_string(kMaxScheduleBytes >> 20) + " MiB";
            return false;
        }
        if (tooLong) {
            error = where + "line longer than " + std::to_string(kMaxScheduleLine) + " bytes";
            return false;
        }
        if (line.find('\0') != std::string::npos) {
            error = where + "a NUL byte in the line";
            return false;
        }
        if (!splitScheduleLine(line, fields)) {
            error = where + "unclosed quote";
            return false;
        }
        // Blank and comment lines give no entry but still advance number, so reported positions
        // match the file.
        if (fields.empty()) continue;
        lines.push_back({where, fields});
    }
    if (in.bad()) {
        error = "cannot read " + what + " " + shown + ": " + (errno ? std::strerror(errno) : "a read failed");
        return false;
    }
    return true;
}

bool readEventFile(const std::string& path, std::vector<EventLine>& lines, std::string& error) {
    std::vector<ScheduleLine> read;
    if (!readScheduleLines(path, "event file", read, error)) return false;
    for (const auto& [where, fields] : read) {
        if (fields.size() < 4) {
            error = where + "expected TIME PIN STATUS VALUE";
            return false;
        }
        std::string pin = fields[1];
        // Rejoins an unquoted pin name: "0 Gain In static 5" gives "Gain In". Each run of blanks
        // becomes one space, so a name with two in a row needs quotes.
        for (std::size_t i = 2; i + 2 < fields.size(); ++i) pin += " " + fields[i];
        lines.push_back({where, fields[0], pin, fields[fields.size() - 2], fields.back()});
    }
    return true;
}

} // namespace app

namespace app {

std::int32_t defaultChoice(const offline::PinInfo& pin) {
    if (!pin.defaultValue) return 0;
    std::int32_t index = 0;
    // A number is returned without a check against the choices, and it wins over a choice whose
    // text is that same number.
    if (parseInt32(*pin.defaultValue, index)) return index;
    const auto choices = pin.choices();
    for (std::size_t i = 0; i < choices.size(); ++i)
        if (choices[i] == *pin.defaultValue) return static_cast<std::int32_t>(i);
    return 0;
}

std::vector<ScheduledEvent> startEvents(const offline::ModuleDescription& module,
                                        const std::vector<std::int32_t>& streamingPins,
                                        const std::vector<std::pair<std::int32_t, std::int32_t>>& choices) {
    std::vector<ScheduledEvent> events;
    for (const auto& pin : module.pins) {
        if (isStreamInput(pin)) {
            bool streaming = false;
            for (auto index : streamingPins) streaming = streaming || index == pin.index;
            events.push_back({0, pin.index, streaming ? ST_STREAMING : ST_STATIC, 0});
        } else if (isListSetting(pin)) {
            std::int32_t choice = defaultChoice(pin);
            // The loop does not stop at a match, so the last entry for a pin wins.
            for (const auto& [index, chosen] : choices)
                if (index == pin.index) choice = chosen;
            events.push_back({0, pin.index, ST_STATIC, choice});
        }
    }
    return events;
}

} // namespace app
