// render --input PIN=FILE: a stream input's samples read from a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

/// Longest line of an input file, in bytes.
inline constexpr std::size_t kMaxInputLine = 4096;

/// Reads the samples of path: a WAV file's first channel (where the build
/// reads audio), else text with one value a line, a sample value ("0.5") or
/// volts ("5V") as --set takes them (a one-column CSV file is such text).
/// Keeps the first limit values; the rest are checked and counted. False,
/// with error naming the file and line, for anything else.
bool readInputFile(const std::string& path, std::uint64_t limit, std::vector<float>& values, std::uint64_t& count,
                   std::string& error);

} // namespace app
