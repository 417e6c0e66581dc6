#include "input_file.h"

#include "inputs.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#if MODULE_HOST_HAS_AUDIO
#include <sndfile.h>
#endif

namespace app {

namespace {

bool isWav(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return false;
    char head[12] = {};
    const bool whole = std::fread(head, 1, sizeof head, in) == sizeof head;
    std::fclose(in);
    return whole && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) &&
           std::memcmp(head + 8, "WAVE", 4) == 0;
}

bool readWav(const std::string& path, std::uint64_t limit, std::vector<float>& values, std::uint64_t& count,
             std::string& error) {
#if MODULE_HOST_HAS_AUDIO
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return error = path + ": not a WAV file that can be read: " + sf_strerror(nullptr), false;
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> frames(channels * 4096);
    count = 0;
    bool ok = true;
    for (sf_count_t got; ok && (got = sf_readf_float(file, frames.data(), 4096)) > 0;) {
        for (sf_count_t i = 0; i < got; ++i, ++count) {
            const float sample = frames[static_cast<std::size_t>(i) * channels];
            if (!std::isfinite(sample)) {
                error = path + ": sample " + std::to_string(count) + " is not finite";
                ok = false;
                break;
            }
            if (count < limit) values.push_back(sample);
        }
    }
    if (ok && sf_error(file) != SF_ERR_NO_ERROR) error = path + ": " + sf_strerror(file), ok = false;
    sf_close(file);
    return ok;
#else
    (void)limit, (void)values, (void)count;
    return error = path + ": this build reads no WAV files; give the values as text, one a line", false;
#endif
}

} // namespace

bool readInputFile(const std::string& path, std::uint64_t limit, std::vector<float>& values, std::uint64_t& count,
                   std::string& error) {
    values.clear();
    count = 0;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return error = "cannot read input file " + path, false;
    std::fclose(in);
    if (isWav(path)) {
        if (!readWav(path, limit, values, count, error)) return false;
    } else {
        in = std::fopen(path.c_str(), "rb");
        if (!in) return error = "cannot read input file " + path, false;
        std::string line;
        bool ok = true;
        std::uint64_t number = 0;
        auto value = [&]() {
            ++number;
            const std::string where = path + ":" + std::to_string(number) + ": ";
            if (line.find('\0') != std::string::npos) return error = where + "a NUL byte in the line", false;
            std::size_t first = 0, last = line.size();
            while (first < last && (line[first] == ' ' || line[first] == '\t')) ++first;
            while (last > first && (line[last - 1] == ' ' || line[last - 1] == '\t' || line[last - 1] == '\r')) --last;
            const std::string text = line.substr(first, last - first);
            if (text.find(',') != std::string::npos) return error = where + "more than one column", false;
            double level = 0;
            if (!parseFiniteLevel(text, level))
                return error = where + "'" + text + "' is not a finite level (0.5 or 5V)", false;
            if (count < limit) values.push_back(static_cast<float>(level));
            ++count;
            return true;
        };
        for (int c; ok && (c = std::fgetc(in)) != EOF;) {
            if (c != '\n') {
                if (line.size() == kMaxInputLine) {
                    error = path + ":" + std::to_string(number + 1) + ": line longer than " +
                            std::to_string(kMaxInputLine) + " bytes";
                    ok = false;
                }
                line += static_cast<char>(c);
                continue;
            }
            ok = value();
            line.clear();
        }
        if (ok && !line.empty()) ok = value();
        if (ok && std::ferror(in)) error = "cannot read input file " + path, ok = false;
        std::fclose(in);
        if (!ok) return false;
    }
    if (count == 0) return error = path + ": holds no value", false;
    return true;
}

} // namespace app
