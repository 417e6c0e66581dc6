// The WAV writer's bytes: the header a reader needs, the samples interleaved
// and little-endian, the sizes those of the frames promised.
#include "wav_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Writes a short WAV file through WavWriter into a temporary file, reads it back as raw bytes and
// checks the header fields and samples at their fixed offsets. The helper calls start, write and
// finish in that order and passes on what finish answered, so a test can also see a run that falls
// short of the frames promised.
std::string written(int channels, int rate, std::uint64_t promised, const float* samples, std::size_t frames,
                    bool& finished) {
    std::FILE* file = std::tmpfile();
    app::WavWriter wav;
    EXPECT_TRUE(wav.start(file, channels, rate, promised));
    EXPECT_TRUE(wav.write(samples, frames));
    finished = wav.finish();
    // The position after finish is taken as the file's size, so finish must leave it at the end.
    std::string bytes(static_cast<std::size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
    return bytes;
}

std::uint32_t word(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    // Lowest byte last, so 80 BB 00 00 gives 0xBB80 = 48000. Without the unsigned cast, a byte
    // from 0x80 up could sign-extend over the higher ones.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

TEST(WavWriter, WritesTheHeaderAndInterleavedFloats) {
    const float samples[] = {0.5f, -1.0f, 0.25f, 2.0f, -0.125f, 0.0f};
    bool finished = false;
    const std::string bytes = written(2, 48000, 3, samples, 3, finished);
    EXPECT_TRUE(finished);
    ASSERT_EQ(bytes.size(), 44u + sizeof samples);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 68 - 8 = 60.
    EXPECT_EQ(word(bytes, 4), 36u + sizeof samples);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(word(bytes, 16), 16u);
    EXPECT_EQ(word(bytes, 20), 3u | 2u << 16); // IEEE float, two channels
    EXPECT_EQ(word(bytes, 24), 48000u);
    EXPECT_EQ(word(bytes, 28), 48000u * 8u);
    EXPECT_EQ(word(bytes, 32), 8u | 32u << 16); // frame bytes, bits
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(word(bytes, 40), sizeof samples);
    for (std::size_t i = 0; i < 6; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &samples[i], 4);
        // Comparing bit patterns shows that 2.0, beyond full scale, is stored unclipped.
        EXPECT_EQ(word(bytes, 44 + 4 * i), bits) << i;
    }
}

TEST(WavWriter, FewerFramesThanPromisedDoNotFinish) {
    const float samples[] = {0.5f, 0.5f};
    bool finished = true;
    written(1, 44100, 3, samples, 2, finished);
    EXPECT_FALSE(finished);
    // 2 channels * 4 bytes * 2^30 frames is 8 GiB, too much for the header's 32-bit sizes; an hour
    // at 44100 Hz takes about 1.27 GB.
    EXPECT_FALSE(app::WavWriter::fits(2, std::uint64_t{1} << 30));
    EXPECT_TRUE(app::WavWriter::fits(2, 44100u * 3600u));
}

} // namespace
