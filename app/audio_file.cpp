/*
 * Writes float samples to a mono WAV file through libsndfile and remembers the first failure. open
 * must succeed before write takes anything. A failed or short write sets a flag that stays set, so
 * later writes return false and healthy and close both report the first cause. Without audio
 * support, open fails with a message and close has nothing to report.
 */
#include "audio_file.h"

#include "output_files.h"
#include "host/printable_text.h"

#include <cerrno>

#if MODULE_HOST_HAS_AUDIO
#include <sndfile.h>
#endif

namespace app {

#if MODULE_HOST_HAS_AUDIO

bool AudioFile::available() noexcept { return true; }

bool AudioFile::open(const std::string& target, int sampleRate, std::string& error) {
    path = target;
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    // Float: a resonant section may exceed full scale; nothing clips.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        error = "cannot write " + offline::printablePath(path) + ": " + sf_strerror(nullptr);
        return false;
    }
    handle = file;
    return true;
}

bool AudioFile::write(const float* samples, std::size_t count) {
    if (!handle) return false;
    const auto written = sf_write_float(static_cast<SNDFILE*>(handle), samples, static_cast<sf_count_t>(count));
    // A short count is a failure too. With failed already set, errno is left alone, so the first
    // cause survives.
    if (written != static_cast<sf_count_t>(count) && !failed) failed = true, failure = errno;
    return !failed;
}

bool AudioFile::healthy(std::string& error) const {
    if (!failed) return true;
    error = "cannot write " + offline::printablePath(path) + ": " + (failure ? systemReason(failure) : std::string("the write failed"));
    return false;
}

bool AudioFile::close(std::string& error) {
    if (handle) {
        // Cleared first, so that a stale errno is not reported as the reason the close failed.
        errno = 0;
        if (sf_close(static_cast<SNDFILE*>(handle)) != 0 && !failed) failed = true, failure = errno;
        // Makes a second close, such as the destructor's, skip sf_close and just repeat the
        // verdict.
        handle = nullptr;
    }
    return healthy(error);
}

AudioFile::~AudioFile() {
    std::string ignored;
    close(ignored);
}

#else

bool AudioFile::available() noexcept { return false; }
bool AudioFile::open(const std::string&, int, std::string& error) {
    error = "this build has no audio output";
    return false;
}
bool AudioFile::write(const float*, std::size_t) { return false; }
bool AudioFile::healthy(std::string&) const { return true; }
bool AudioFile::close(std::string&) { return true; }
AudioFile::~AudioFile() = default;

#endif

} // namespace app
