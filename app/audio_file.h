// A mono 32-bit float WAV file, where the build has libsndfile.
#pragma once

#include <cstddef>
#include <string>

namespace app {

class AudioFile {
public:
    /// False when this build writes no audio.
    static bool available() noexcept;

    bool open(const std::string& path, int sampleRate, std::string& error);
    bool write(const float* samples, std::size_t count);
    /// False, with error set, once a write has failed.
    bool healthy(std::string& error) const;
    /// False, with error set, when anything failed to be written.
    bool close(std::string& error);
    ~AudioFile();

private:
    void* handle = nullptr;
    std::string path;
    int failure = 0; ///< errno of the first failed write, 0 when unknown
    bool failed = false;
};

} // namespace app
