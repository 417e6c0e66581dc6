// Option parsing and pin lookup shared by the module-host commands.
#pragma once

#include "host/host_driver.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace app {

/// Walks "--name value" and "--name=value" options; anything not starting
/// with "--" is a positional argument.
class ArgReader {
public:
    explicit ArgReader(const std::vector<std::string>& args) : args(args) {}

    /// Moves to the next argument; false at the end.
    bool next();
    bool isOption() const { return current.size() > 2 && current.compare(0, 2, "--") == 0; }
    /// The option's name without "--" and "=value".
    const std::string& name() const { return optionName; }
    const std::string& positional() const { return current; }
    /// The option's value (the text after '=' or the next argument); false,
    /// with error set, when there is none.
    bool value(std::string& out, std::string& error);
    /// False, with error set, when the option was given "=value".
    bool noValue(std::string& error) const;
    /// Takes the positional argument as the library; false, with error set,
    /// for a second one.
    bool library(std::string& out, std::string& error) const;
    /// The value of an option that must be one of valued; false, with error
    /// set, for an unknown option or a missing value.
    bool valueOf(std::initializer_list<const char*> valued, std::string& out, std::string& error);

private:
    const std::vector<std::string>& args;
    std::size_t position = 0;
    std::string current, optionName;
    std::optional<std::string> inlineValue;
};

/// Why text is no integer from min to max, for a message after the quoted
/// text ("is not an integer", "has trailing junk 'x'", "is not from 1 to
/// 10"); empty when it is one.
std::string integerFault(const std::string& text, long long min, long long max);
/// Why text is no finite number ("is not a number", "has trailing junk
/// 'x'", "is not finite"); empty when it is one.
std::string numberFault(const std::string& text);

bool parseDouble(const std::string& text, double& out);
bool parseInt32(const std::string& text, std::int32_t& out);
bool parseUint32(const std::string& text, std::uint32_t& out);
bool parseUint64(const std::string& text, std::uint64_t& out);
/// --rate's value: a sample rate in Hz above 0 and at most 10 MHz, as the
/// single-precision number the module is sent (out holds that value).
bool parseSampleRate(const std::string& text, double& out, std::string& error);

/// --timeout's value: whole seconds from 1 to 86400.
bool parseTimeout(const std::string& text, int& out, std::string& error);

/// An input level: a sample value ("0.5"), or volts with a V suffix ("5V",
/// a tenth of that as sample value).
bool parseLevel(const std::string& text, double& out);

/// Splits at every occurrence of separator; keeps empty fields.
std::vector<std::string> split(const std::string& text, char separator);

bool isStreamInput(const offline::PinInfo& pin);
bool isStreamOutput(const offline::PinInfo& pin);
/// A list pin the host sets (any direction but out).
bool isListSetting(const offline::PinInfo& pin);

/// The name as one CSV field: made printable (no line break or control
/// character left), then quoted when it holds a comma or a quote.
std::string csvField(const std::string& text);

/// Prints so that reading the text back gives the same float.
void printFloat(std::FILE* out, double value);
/// The same, appended to out.
void appendFloat(std::string& out, double value);
/// printf's format, appended to out.
#if defined(__MINGW32__)
void appendf(std::string& out, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
#else
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
#endif

/// "module-host: " + message + newline on stderr; answers 2.
int usageError(const std::string& message);
/// A bad argument: one line, "module-host COMMAND: MESSAGE (see module-host
/// COMMAND --help)"; answers 2.
int optionError(const std::string& command, const std::string& message);
/// The same message; answers 1 (the work failed).
int workError(const std::string& message);
/// Flushes standard output: code when all of it was written, else 1 after a
/// message that says why.
int checkStandardOutput(int code);

} // namespace app
