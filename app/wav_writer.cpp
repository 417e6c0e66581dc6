/*
 * Streams 32-bit float samples to a borrowed FILE as a WAV. start writes the whole header from the
 * promised frame count, then write sends the samples through a small stack buffer. start must come
 * first, because write multiplies by the channel count stored there. Nothing patches the header
 * later, so the frames written must add up to the promise.
 */
#include "wav_writer.h"

#include <cstring>

namespace app {

namespace {

// Little-endian whatever the build: the file format's order.
void put16(unsigned char*& at, std::uint32_t v) {
    *at++ = static_cast<unsigned char>(v);
    *at++ = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char*& at, std::uint32_t v) {
    put16(at, v & 0xFFFFu);
    put16(at, v >> 16);
}

constexpr std::size_t kHeader = 44;
// Keeps the whole file, header included, within what 32 bits can count.
constexpr std::uint64_t kMaxData = 0xFFFFFFFFu - kHeader;

bool header(std::FILE* file, int channels, int rate, std::uint32_t dataBytes) {
    unsigned char bytes[kHeader];
    unsigned char* at = bytes;
    std::memcpy(at, "RIFF", 4), at += 4;
    put32(at, static_cast<std::uint32_t>(kHeader - 8) + dataBytes);
    std::memcpy(at, "WAVEfmt ", 8), at += 8;
    put32(at, 16);
    put16(at, 3); // IEEE float
    put16(at, static_cast<std::uint32_t>(channels));
    put32(at, static_cast<std::uint32_t>(rate));
    // Bytes per second: 48000 Hz in stereo gives 48000 * 2 * 4 = 384000.
    put32(at, static_cast<std::uint32_t>(rate) * static_cast<std::uint32_t>(channels) * 4u);
    put16(at, static_cast<std::uint32_t>(channels) * 4u);
    put16(at, 32);
    std::memcpy(at, "data", 4), at += 4;
    put32(at, dataBytes);
    return std::fwrite(bytes, 1, kHeader, file) == kHeader;
}

} // namespace

bool WavWriter::fits(int channels, std::uint64_t frames) {
    // Divides the limit rather than multiplying frames, which could overflow. Stereo allows
    // 4294967251 / 4 / 2 = 536870906 frames.
    return channels > 0 && frames <= kMaxData / 4u / static_cast<std::uint64_t>(channels);
}

bool WavWriter::start(std::FILE* f, int count, int rate, std::uint64_t frames) {
    file = f;
    channels = count;
    written = 0;
    expected = frames;
    // fits runs first, so the narrowing cast loses nothing and an oversized request writes no
    // header.
    return fits(count, frames) && header(file, channels, rate, static_cast<std::uint32_t>(frames * 4u * static_cast<std::uint64_t>(count)));
}

bool WavWriter::write(const float* samples, std::size_t frames) {
    const std::size_t count = frames * static_cast<std::size_t>(channels);
    written += frames;
    unsigned char bytes[4096];
    std::size_t filled = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &samples[i], 4);
        unsigned char* at = bytes + filled;
        put32(at, bits);
        filled += 4;
        // 4096 is a multiple of 4, so the buffer fills exactly after 1024 samples; the second test
        // flushes a shorter tail.
        if (filled == sizeof bytes || i + 1 == count) {
            if (std::fwrite(bytes, 1, filled, file) != filled) return false;
            filled = 0;
        }
    }
    return true;
}

} // namespace app
