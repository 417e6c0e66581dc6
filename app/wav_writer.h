// A WAV file of 32-bit float channels, written by module-host itself so that
// every build writes one, byte for byte the same.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace app {

class WavWriter {
public:
    /// Whether frames of channels fit a WAV file's 4 GiB.
    static bool fits(int channels, std::uint64_t frames);
    /// Writes the header of frames of channels at rate into file (borrowed):
    /// the sizes are known before the run, so nothing is sought back and a
    /// pipe takes the file too.
    bool start(std::FILE* file, int channels, int rate, std::uint64_t frames);
    /// Frames of interleaved samples, channels each.
    bool write(const float* samples, std::size_t frames);
    /// False when fewer or more frames came than the header says.
    bool finish() const { return written == expected; }

private:
    std::FILE* file = nullptr;
    int channels = 0;
    std::uint64_t written = 0, expected = 0;
};

} // namespace app
