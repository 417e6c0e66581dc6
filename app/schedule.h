// Pin events given on the command line or in a schedule file.
#pragma once

#include "host/host_driver.h"

#include <cstdint>
#include <string>
#include <vector>

namespace app {

/// An EV_PIN_STATUS event: at sample time, pin gets status and value.
struct ScheduledEvent {
    std::uint32_t time = 0;
    std::int32_t pin = 0;
    std::int32_t status = 0;
    std::int32_t value = 0;
};

/// The four fields as text. pin: a pin's exact name, else its index;
/// status: a number or static / one-off / streaming; value: a number, or
/// for a list pin one of its choices or their index. raw lets through pins
/// beyond the description and list values beyond the choices.
bool parseEventFields(const std::string& time, const std::string& pin, const std::string& status,
                      const std::string& value, const offline::ModuleDescription& module, bool raw,
                      ScheduledEvent& event, std::string& error);

/// "TIME:PIN:STATUS:VALUE"; PIN may itself hold ':'.
bool parseEventSpec(const std::string& text, const offline::ModuleDescription& module, bool raw,
                    ScheduledEvent& event, std::string& error);

/// Longest line of an event file, in bytes.
inline constexpr std::size_t kMaxScheduleLine = 4096;

/// Most bytes read of an event file: a pipe is read to its end, once.
inline constexpr std::uint64_t kMaxScheduleBytes = 256u << 20;

/// One line of an event file, split: where it stands ("PATH:LINE: ") and
/// its four fields as text.
struct EventLine {
    std::string where, time, pin, status, value;
};

/// One "TIME PIN STATUS VALUE" per line, blank-separated, "#" at the start
/// of a field starts a comment; a field with blanks is written in double quotes (a pin name
/// with blanks may stand unquoted). Reads path once, to its end, in the
/// parent: the lines are checked here, their fields against the module
/// by parseEventFields. Appends in file order.
bool readEventFile(const std::string& path, std::vector<EventLine>& lines, std::string& error);

/// Splits a schedule line into fields (blanks separate, quotes group,
/// "#" where a field would start ends the line). False on an unclosed quote.
bool splitScheduleLine(const std::string& line, std::vector<std::string>& fields);

const char* statusName(std::int32_t status);

} // namespace app

namespace app {

/// What a host sends at sample 0 before the first block: the status of
/// every stream input (streaming for those in streamingPins, else static)
/// and the choice of every list pin (from choices, else its default), in
/// pin order.
std::vector<ScheduledEvent> startEvents(const offline::ModuleDescription& module,
                                        const std::vector<std::int32_t>& streamingPins,
                                        const std::vector<std::pair<std::int32_t, std::int32_t>>& choices);

/// A list pin's default choice: its default text as an index or a choice,
/// else 0.
std::int32_t defaultChoice(const offline::PinInfo& pin);

} // namespace app
