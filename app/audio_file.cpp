#include "audio_file.h"

#if MODULE_HOST_HAS_AUDIO
#include <sndfile.h>
#endif

namespace app {

#if MODULE_HOST_HAS_AUDIO

bool AudioFile::available() noexcept { return true; }

bool AudioFile::open(const std::string& path, int sampleRate, std::string& error) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    // Float: a resonant section may exceed full scale; nothing clips.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        error = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    handle = file;
    return true;
}

bool AudioFile::write(const float* samples, std::size_t count) {
    if (!handle) return false;
    const auto written = sf_write_float(static_cast<SNDFILE*>(handle), samples, static_cast<sf_count_t>(count));
    if (written != static_cast<sf_count_t>(count)) failed = true;
    return !failed;
}

bool AudioFile::close() {
    if (!handle) return !failed;
    if (sf_close(static_cast<SNDFILE*>(handle)) != 0) failed = true;
    handle = nullptr;
    return !failed;
}

AudioFile::~AudioFile() { close(); }

#else

bool AudioFile::available() noexcept { return false; }
bool AudioFile::open(const std::string&, int, std::string& error) {
    error = "this build has no audio output";
    return false;
}
bool AudioFile::write(const float*, std::size_t) { return false; }
bool AudioFile::close() { return true; }
AudioFile::~AudioFile() = default;

#endif

} // namespace app
