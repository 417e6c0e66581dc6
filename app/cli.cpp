#include "cli.h"

#include "host/child_run.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace app {

bool ArgReader::next() {
    if (position >= args.size()) return false;
    current = args[position++];
    inlineValue.reset();
    optionName.clear();
    if (isOption()) {
        const auto equals = current.find('=');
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
    if (position >= args.size()) {
        error = "--" + optionName + " needs a value";
        return false;
    }
    out = args[position++];
    return true;
}

bool ArgReader::noValue(std::string& error) const {
    if (!inlineValue) return true;
    error = "--" + optionName + " takes no value";
    return false;
}

bool ArgReader::library(std::string& out, std::string& error) const {
    if (!out.empty()) return error = "unexpected argument '" + current + "'", false;
    out = current;
    return true;
}

bool ArgReader::valueOf(std::initializer_list<const char*> valued, std::string& out,
                        std::string& error) {
    for (const char* name : valued)
        if (optionName == name) return value(out, error);
    return error = "unknown option --" + optionName, false;
}

bool parseSampleRate(const std::string& text, double& out, std::string& error) {
    if (parseDouble(text, out) && out > 0 && out <= 1e7) return true;
    return error = "--rate '" + text + "' is not a sample rate in Hz", false;
}

bool parseTimeout(const std::string& text, int& out, std::string& error) {
    std::int32_t seconds = 0;
    if (parseInt32(text, seconds) && seconds >= 1 && seconds <= 86400) return out = seconds, true;
    return error = "--timeout '" + text + "' is not a number of seconds from 1 to 86400", false;
}

namespace {

// Whole text, no leading blanks (strtod and strtoll skip them).
bool plain(const std::string& text) {
    return !text.empty() && !std::isspace(static_cast<unsigned char>(text.front()));
}

bool parseLong(const std::string& text, long long& out) {
    if (!plain(text)) return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

} // namespace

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
    if (!parseLong(text, value) || value < 0) return false;
    out = static_cast<std::uint64_t>(value);
    return true;
}

bool parseLevel(const std::string& text, double& out) {
    if (!text.empty() && (text.back() == 'V' || text.back() == 'v')) {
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

std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

void printFloat(std::FILE* out, double value) { std::fprintf(out, "%.9g", value); }

int usageError(const std::string& message) {
    std::fprintf(offline::programErr(), "module-host: %s\n", message.c_str());
    return 2;
}

int workError(const std::string& message) {
    std::fprintf(offline::programErr(), "module-host: %s\n", message.c_str());
    return 1;
}

bool OutputFile::open(const std::string& path, std::string& error) {
    if (path == "-") {
        file = offline::programOut();
        return true;
    }
    // Binary: the same bytes from both builds.
    file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    owned = true;
    return true;
}

bool OutputFile::finish() {
    if (!file) return true;
    bool ok = std::ferror(file) == 0;
    if (owned) ok = std::fclose(file) == 0 && ok;
    else ok = std::fflush(file) == 0 && ok;
    file = nullptr;
    return ok;
}

OutputFile::~OutputFile() {
    if (file && owned) std::fclose(file);
}

} // namespace app
