// render --input PIN=FILE: a stream input's samples read from a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

/// Longest line of an input file, in bytes.
inline constexpr std::size_t kMaxInputLine = 4096;

/// Most bytes read from an input that is not a regular file (a pipe, a
/// FIFO, /dev/stdin): it is read once, to its end.
inline constexpr std::uint64_t kMaxPipedInputBytes = 256u << 20;

/// Reads the samples of path, opened once: a WAV file's first channel
/// (where the build reads audio), else text with one value a line, a sample
/// value ("0.5") or volts ("5V") as --set takes them (a one-column CSV file
/// is such text). Keeps the first limit values; the rest are checked and
/// counted, so memory grows with the run, not the file. False, with error
/// naming the file and line, for anything else.
bool readInputFile(const std::string& path, std::uint64_t limit, std::vector<float>& values, std::uint64_t& count,
                   std::string& error);

} // namespace app
