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
    /// False when anything failed to be written.
    bool close();
    ~AudioFile();

private:
    void* handle = nullptr;
    bool failed = false;
};

} // namespace app
