/*
 * Turns command-line text into checked values, formats text for output and reports errors with an
 * exit code. ArgReader's next() loads one argument into state that value(), noValue(), library()
 * and valueOf() then read, so it must be called first. Numbers go through strtoll and strtod,
 * behind checks for what these two would skip or stop at; integerFault and numberFault word a
 * refusal, while the parse functions answer true or false.
 */
#include "cli.h"

#include "host/child_run.h"
#include "host/printable_text.h"

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace app {

// Clears the previous option's name and value before reading the next argument, so nothing of it
// can leak into this one. A bare "--" is two characters long, hence no option, and stays a
// positional argument.
bool ArgReader::next() {
    if (position >= args.size()) return false;
    current = args[position++];
    inlineValue.reset();
    optionName.clear();
    if (isOption()) {
        const auto equals = current.find('=');
        // For "--rate=48000" the '=' is at 6, so the name is the 4 characters from 2, "rate", and
        // the value "48000". "--rate=" gives an empty inline value, which still counts as given.
        optionName = current.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        if (equals != std::string::npos) inlineValue = current.substr(equals + 1);
    }
    return true;
}

bool ArgReader::value(std::string& out, std::string& error) {
    if (inlineValue) {
        out = *inlineValue;
        return true;
    }
    // The next argument is consumed whatever it looks like: "--seed --level" makes "--level" the
    // seed's text.
    if (position >= args.size()) {
        error = "--" + offline::printableText(optionName) + " needs a value";
        return false;
    }
    out = args[position++];
    return true;
}

bool ArgReader::noValue(std::string& error) const {
    if (!inlineValue) return true;
    error = "--" + offline::printableText(optionName) + " takes no value";
    return false;
}

bool ArgReader::library(std::string& out, std::string& error) const {
    // A non-empty out is what marks the library as taken, so the caller passes the same string,
    // empty at first, for each positional argument.
    if (!out.empty()) return error = "unexpected argument '" + offline::printableText(current) + "'", false;
    out = current;
    return true;
}

bool ArgReader::valueOf(std::initializer_list<const char*> valued, std::string& out,
                        std::string& error) {
    for (const char* name : valued)
        if (optionName == name) return value(out, error);
    return error = "unknown option --" + offline::printableText(optionName), false;
}

bool parseSampleRate(const std::string& text, double& out, std::string& error) {
    if (const auto fault = numberFault(text); !fault.empty()) return error = "--rate '" + offline::printableText(text) + "' " + fault, false;
    parseDouble(text, out);
    // The module is sent a float: 1e-300 would reach it as 0 Hz.
    const auto sent = static_cast<float>(out);
    // The upper bound is tested before rounding, so 10000000.3 is refused though it would round to
    // 1e7 as a float. What passes is stored rounded: 44100.1 becomes 44100.1015625.
    if (!(sent > 0.0f && out <= 1e7))
        return error = "--rate '" + offline::printableText(text) + "' is not a sample rate above 0 Hz and at most 10 MHz in single precision",
               false;
    out = sent;
    return true;
}

bool parseTimeout(const std::string& text, int& out, std::string& error) {
    std::int32_t seconds = 0;
    if (const auto fault = integerFault(text, 1, 86400); !fault.empty())
        return error = "--timeout '" + offline::printableText(text) + "' " + fault + " (whole seconds)", false;
    parseInt32(text, seconds);
    out = seconds;
    return true;
}

namespace {

// Whole text, no leading blanks (strtod and strtoll skip them) and no NUL
// byte (they would stop there).
bool plain(const std::string& text) {
    return !text.empty() && !std::isspace(static_cast<unsigned char>(text.front())) &&
           text.find('\0') == std::string::npos;
}

bool parseLong(const std::string& text, long long& out) {
    if (!plain(text)) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Why text is not plain, or the junk after the longest number at its start;
// empty when text is a number as a whole.
std::string shapeFault(const std::string& text, bool integer) {
    if (text.empty()) return "is empty";
    if (text.find('\0') != std::string::npos) return "holds a NUL byte";
    if (std::isspace(static_cast<unsigned char>(text.front()))) return "starts with a blank";
    char* end = nullptr;
    // Overflow is no matter of shape: 99999999999999999999 passes here and is refused by parseLong
    // in integerFault.
    if (integer) std::strtoll(text.c_str(), &end, 10);
    else std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return integer ? "is not an integer" : "is not a number";
    if (*end == '\0') return {};
    if (integer) {
        // 1.5 and 1e3 are numbers, but not integers.
        char* numberEnd = nullptr;
        // For 1.5x both readings stop early, so it goes on to the junk message with '.5x', the
        // rest after the integer.
        std::strtod(text.c_str(), &numberEnd);
        if (*numberEnd == '\0') return "is not an integer";
    }
    return "has trailing junk '" + offline::printableText(end) + "'";
}

} // namespace

std::string integerFault(const std::string& text, long long min, long long max) {
    if (auto fault = shapeFault(text, true); !fault.empty()) return fault;
    long long value = 0;
    // The shape is known to be good, so parseLong can fail here just for overflow, and the range
    // message fits that too.
    if (!parseLong(text, value) || value < min || value > max)
        return "is not from " + std::to_string(min) + " to " + std::to_string(max);
    return {};
}

std::string numberFault(const std::string& text) {
    if (auto fault = shapeFault(text, false); !fault.empty()) return fault;
    double value = 0;
    // What is left to fail is a text such as inf, nan or 1e999, which strtod reads whole.
    if (!parseDouble(text, value)) return "is not finite";
    return {};
}

bool parseDouble(const std::string& text, double& out) {
    if (!plain(text)) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(out);
}

bool parseInt32(const std::string& text, std::int32_t& out) {
    long long value = 0;
    if (!parseLong(text, value) || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

bool parseUint32(const std::string& text, std::uint32_t& out) {
    long long value = 0;
    if (!parseLong(text, value) || value < 0 || value > std::numeric_limits<std::uint32_t>::max())
        return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

bool parseUint64(const std::string& text, std::uint64_t& out) {
    long long value = 0;
    // Going through long long limits the range to 9223372036854775807, half of what out could
    // hold.
    if (!parseLong(text, value) || value < 0) return false;
    out = static_cast<std::uint64_t>(value);
    return true;
}

bool parseLevel(const std::string& text, double& out) {
    if (!text.empty() && (text.back() == 'V' || text.back() == 'v')) {
        // "5V" is read as 5 and becomes 0.5; "V" alone leaves an empty text, which parseDouble
        // refuses.
        if (!parseDouble(text.substr(0, text.size() - 1), out)) return false;
        out /= 10.0;
        return true;
    }
    return parseDouble(text, out);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        // "a,,b" gives "a", "" and "b"; an empty text gives one empty field, so the result is not
        // empty.
        fields.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return fields;
        start = at + 1;
    }
}

bool isStreamInput(const offline::PinInfo& pin) {
    return pin.datatype == DT_FLOAT_STREAM && pin.direction != DIR_OUT;
}

bool isStreamOutput(const offline::PinInfo& pin) {
    return pin.datatype == DT_FLOAT_STREAM && pin.direction == DIR_OUT;
}

bool isListSetting(const offline::PinInfo& pin) {
    return pin.datatype == DT_ENUM && pin.direction != DIR_OUT;
}

std::string csvField(const std::string& raw) {
    const std::string text = offline::printableText(raw);
    if (text.find_first_of(",\"") == std::string::npos) return text;
    std::string quoted = "\"";
    // A quote inside is doubled: a"b becomes "a""b".
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

void printFloat(std::FILE* out, double value) { std::fprintf(out, "%.9g", value); }

void appendFloat(std::string& out, double value) { appendf(out, "%.9g", value); }

void appendf(std::string& out, const char* format, ...) {
    char small[256];
    std::va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<std::size_t>(length) < sizeof small) {
        out.append(small, static_cast<std::size_t>(length));
        return;
    }
    // The length leaves out the final NUL, so 255 characters still fit above. Longer text is
    // formatted again, with args started afresh because the first pass used them up; the byte
    // added for the NUL is then cut off. No argument may point into out, since resize can move it.
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(length) + 1);
    va_start(args, format);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(length) + 1, format, args);
    va_end(args);
    out.resize(at + static_cast<std::size_t>(length));
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "module-host: %s\n", message.c_str());
    return 2;
}

int optionError(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "module-host %s: %s (see module-host %s --help)\n", command.c_str(), message.c_str(),
                 command.c_str());
    return 2;
}

int workError(const std::string& message) {
    std::fprintf(stderr, "module-host: %s\n", message.c_str());
    return 1;
}

int checkStandardOutput(int code) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return code;
    // A write that failed before this flush may leave just the stream's error flag, with errno 0
    // here, hence the fallback.
    const int reason = errno ? errno : EIO;
    std::clearerr(stdout);
    std::fprintf(stderr, "module-host: cannot write to standard output: %s\n",
                 std::generic_category().message(reason).c_str());
    return 1;
}

} // namespace app
