/*
 * Reads a list of float samples from a WAV or text file, chosen by the first twelve bytes and not
 * by the file name. readInputFile opens the stream once, keeps those bytes in Source, and passes
 * both to readWav or readText. Since a pipe cannot be rewound, both readers start from the saved
 * bytes when the source is not a regular file, and they bound how much they take from it. Both
 * count and check the values past the limit but store no more than the limit, so count may be
 * larger than the list. The stream stays owned by readInputFile, which closes it after either
 * reader returns.
 */
#include "input_file.h"

#include "inputs.h"
#include "host/printable_text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#else
#include <sys/stat.h>
#endif

#if MODULE_HOST_HAS_AUDIO
#include <sndfile.h>
#endif

namespace app {

namespace {

/// A file opened once: a pipe, a FIFO or /dev/stdin cannot be read twice.
struct Source {
    std::FILE* file = nullptr;
    bool regular = false;
    std::string head;       ///< the bytes read to tell a WAV file
    std::uint64_t read = 0; ///< bytes taken from a source that is not regular

    /// The next byte, or EOF; false in tooLong past the bound of a pipe.
    int next(std::size_t& at, bool& tooLong) {
        if (at < head.size()) return static_cast<unsigned char>(head[at++]);
        if (!regular && ++read > kMaxPipedInputBytes) return tooLong = true, EOF;
        return std::fgetc(file);
    }
};

// A file shorter than twelve bytes fails the size test and is read as text.
bool isWav(const std::string& head) {
    return head.size() == 12 && (head.compare(0, 4, "RIFF") == 0 || head.compare(0, 4, "RF64") == 0) &&
           head.compare(8, 4, "WAVE") == 0;
}

#if MODULE_HOST_HAS_AUDIO

// libsndfile reads through these: a regular file by seeking in the one
// stream, anything else from its bytes, read to the end once.
struct Bytes {
    std::string data;
    sf_count_t at = 0;
};

// Puts the position back after measuring, since libsndfile and the chunk check share this one
// stream.
sf_count_t fileLength(void* user) {
    auto* file = static_cast<std::FILE*>(user);
    const auto here = ::ftello(file);
    ::fseeko(file, 0, SEEK_END);
    const auto end = ::ftello(file);
    ::fseeko(file, here, SEEK_SET);
    return end;
}
sf_count_t fileSeek(sf_count_t offset, int whence, void* user) {
    auto* file = static_cast<std::FILE*>(user);
    return ::fseeko(file, offset, whence) == 0 ? ::ftello(file) : -1;
}
sf_count_t fileRead(void* to, sf_count_t count, void* user) {
    return static_cast<sf_count_t>(std::fread(to, 1, static_cast<std::size_t>(count), static_cast<std::FILE*>(user)));
}
sf_count_t fileTell(void* user) { return ::ftello(static_cast<std::FILE*>(user)); }

sf_count_t bytesLength(void* user) { return static_cast<sf_count_t>(static_cast<Bytes*>(user)->data.size()); }
// The end itself is a valid position, one past it is not. With 100 bytes, -8 from SEEK_END gives
// 92, while +1 returns -1 and leaves the position as it was. bytesRead relies on this: its
// remaining count cannot go below zero.
sf_count_t bytesSeek(sf_count_t offset, int whence, void* user) {
    auto* bytes = static_cast<Bytes*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? bytes->at : bytesLength(user);
    if (base + offset < 0 || base + offset > bytesLength(user)) return -1;
    return bytes->at = base + offset;
}
sf_count_t bytesRead(void* to, sf_count_t count, void* user) {
    auto* bytes = static_cast<Bytes*>(user);
    const sf_count_t n = std::min(count, bytesLength(user) - bytes->at);
    std::memcpy(to, bytes->data.data() + bytes->at, static_cast<std::size_t>(n));
    bytes->at += n;
    return n;
}
sf_count_t bytesTell(void* user) { return static_cast<Bytes*>(user)->at; }
// Fills the write slot of the table; the files are opened with SFM_READ.
sf_count_t noWrite(const void*, sf_count_t, void*) { return 0; }

/// Whether a RIFF file's data chunk declares more bytes than the file has
/// (a copy or a recording cut short); readAt(offset, into, n) reads n bytes.
template <class ReadAt>
bool dataChunkCut(std::uint64_t length, ReadAt&& readAt, std::uint64_t& declared) {
    unsigned char header[8];
    for (std::uint64_t at = 12; at + 8 <= length;) {
        if (!readAt(at, header, 8)) return false;
        // The size is little-endian: bytes 00 01 00 00 give 256. The top byte is widened before
        // its shift, as 24 places could reach the sign bit of an int.
        const std::uint64_t size = header[4] | header[5] << 8 | header[6] << 16 | static_cast<std::uint64_t>(header[7]) << 24;
        if (std::memcmp(header, "data", 4) == 0) {
            // RF64 keeps the true size elsewhere and writes all ones here.
            declared = size;
            // In a file of 100 bytes with the data header at 36, a size of 56 ends exactly at 100
            // and passes; 64 would end at 108 and counts as cut.
            return size != 0xFFFFFFFFu && at + 8 + size > length;
        }
        // Chunks start on even offsets, so an odd size is followed by one pad byte: 5 bytes at
        // offset 12 put the next header at 26.
        at += 8 + size + (size & 1);
    }
    return false;
}

#endif

// Takes the first channel of each frame, so count is in frames, not in single samples of all
// channels. The path is used for messages alone; the bytes come from source.
bool readWav(const std::string& path, Source& source, std::uint64_t limit, std::vector<float>& values,
             std::uint64_t& count, std::string& error) {
#if MODULE_HOST_HAS_AUDIO
    SF_INFO info{};
    SNDFILE* file = nullptr;
    SF_VIRTUAL_IO fileIo{fileLength, fileSeek, fileRead, noWrite, fileTell};
    SF_VIRTUAL_IO bytesIo{bytesLength, bytesSeek, bytesRead, noWrite, bytesTell};
    Bytes bytes;
    if (source.regular) {
        // The twelve head bytes were already taken from the stream, and libsndfile must see the
        // file from the start.
        std::rewind(source.file);
        file = sf_open_virtual(&fileIo, SFM_READ, &info, source.file);
    } else {
        bytes.data = source.head;
        char chunk[65536];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, source.file)) > 0;) {
            // Tested before the append, so the buffer does not grow past the bound. The head
            // counts towards it here.
            if (bytes.data.size() + n > kMaxPipedInputBytes)
                return error = path + ": longer than " + std::to_string(kMaxPipedInputBytes >> 20) +
                               " MiB, the most read from a pipe",
                       false;
            bytes.data.append(chunk, n);
        }
        if (std::ferror(source.file)) return error = "cannot read input file " + path + ": " + std::strerror(errno), false;
        file = sf_open_virtual(&bytesIo, SFM_READ, &info, &bytes);
    }
    // There is no handle after a failed open, so libsndfile is asked for the reason with a null
    // one.
    if (!file) return error = path + ": not a WAV file that can be read: " + sf_strerror(nullptr), false;
    std::uint64_t declared = 0;
    const bool cut =
        source.regular
            ? dataChunkCut(static_cast<std::uint64_t>(fileLength(source.file)),
                           [&](std::uint64_t at, unsigned char* into, std::size_t n) {
                               // libsndfile has already opened this stream and will go on reading
                               // from where it stood, so the check puts the position back even
                               // when its own read fails.
                               const auto here = ::ftello(source.file);
                               const bool got = ::fseeko(source.file, static_cast<off_t>(at), SEEK_SET) == 0 &&
                                                std::fread(into, 1, n, source.file) == n;
                               ::fseeko(source.file, here, SEEK_SET);
                               return got;
                           },
                           declared)
            : dataChunkCut(bytes.data.size(),
                           [&](std::uint64_t at, unsigned char* into, std::size_t n) {
                               if (at + n > bytes.data.size()) return false;
                               std::memcpy(into, bytes.data.data() + at, n);
                               return true;
                           },
                           declared);
    if (cut) {
        sf_close(file);
        return error = path + ": a WAV file cut short: its data chunk declares " + std::to_string(declared) +
                       " bytes, more than the file holds",
               false;
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    // Room for 4096 whole frames, as sf_readf_float counts frames: 8192 floats for stereo, where
    // the first channel sits at 0, 2, 4 and so on.
    std::vector<float> frames(channels * 4096);
    count = 0;
    bool ok = true;
    for (sf_count_t got; ok && (got = sf_readf_float(file, frames.data(), 4096)) > 0;) {
        for (sf_count_t i = 0; i < got; ++i, ++count) {
            const float sample = frames[static_cast<std::size_t>(i) * channels];
            // Tested before the limit, so a NaN or infinity beyond the stored part still fails the
            // file.
            if (!std::isfinite(sample)) {
                error = path + ": sample " + std::to_string(count) + " is not finite";
                ok = false;
                break;
            }
            if (count < limit) values.push_back(sample);
        }
    }
    // A read returns 0 at the end and may do so on an error too; the handle's error state tells
    // them apart.
    if (ok && sf_error(file) != SF_ERR_NO_ERROR) error = path + ": " + sf_strerror(file), ok = false;
    sf_close(file);
    return ok;
#else
    (void)source, (void)limit, (void)values, (void)count;
    return error = path + ": this build reads no WAV files; give the values as text, one a line", false;
#endif
}

// Gathers bytes into a line and turns each line into one value. The first bad line stops the
// reading; values stored before it remain in the list.
bool readText(const std::string& path, Source& source, std::uint64_t limit, std::vector<float>& values,
              std::uint64_t& count, std::string& error) {
    std::string line;
    bool ok = true, tooLong = false;
    std::uint64_t number = 0;
    std::size_t at = 0;
    // Handles the line gathered so far. It raises the line number first, so messages count from 1,
    // and returns false with error set when the line is refused.
    auto value = [&]() {
        ++number;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (line.find('\0') != std::string::npos) return error = where + "a NUL byte in the line", false;
        // A byte-order mark, as some editors write first: not part of the value.
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        std::size_t first = 0, last = line.size();
        while (first < last && (line[first] == ' ' || line[first] == '\t')) ++first;
        while (last > first && (line[last - 1] == ' ' || line[last - 1] == '\t' || line[last - 1] == '\r')) --last;
        const std::string text = line.substr(first, last - first);
        if (text.find(',') != std::string::npos) return error = where + "more than one column", false;
        double level = 0;
        if (!parseFiniteLevel(text, level))
            return error = where + "'" + offline::printableText(text) + "' is not a finite level (0.5 or 5V)", false;
        if (count < limit) values.push_back(static_cast<float>(level));
        ++count;
        return true;
    };
    for (int c; ok && (c = source.next(at, tooLong)) != EOF;) {
        if (c != '\n') {
            // Stops a stream without newlines from growing the line without end. The number is one
            // ahead because value has not yet counted this line.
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
    // Comes before the last line is handled: at the bound that line may be broken off in the
    // middle, and its remains could pass for a valid number.
    if (ok && tooLong)
        return error = path + ": longer than " + std::to_string(kMaxPipedInputBytes >> 20) +
                       " MiB, the most read from a pipe",
               false;
    // A last line without a newline still counts, while a final newline adds nothing: "1\n2" and
    // "1\n2\n" both give two values.
    if (ok && !line.empty()) ok = value();
    if (ok && std::ferror(source.file)) error = "cannot read input file " + path + ": " + std::strerror(errno), ok = false;
    return ok;
}

} // namespace

// Clears values and count first, so nothing from an earlier call stays. On false, error is set and
// values may hold a part of the file, which the caller must not take for the whole. A file without
// a value is an error as well.
bool readInputFile(const std::string& path, std::uint64_t limit, std::vector<float>& values, std::uint64_t& count,
                   std::string& error) {
    values.clear();
    count = 0;
    Source source;
    const std::string shown = offline::printablePath(path);
    source.file = std::fopen(path.c_str(), "rb");
    if (!source.file) {
        // Saved at once, as the folder test below may change errno.
        const int failure = errno;
        std::error_code ignored;
        if (std::filesystem::is_directory(path, ignored))
            return error = "cannot read input file " + shown + ": it is a folder", false;
        return error = "cannot read input file " + shown + ": " + std::strerror(failure), false;
    }
#if defined(_WIN32)
    source.regular = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(source.file)))) == FILE_TYPE_DISK;
#else
    struct stat info {};
    // Opening a folder for reading can succeed on POSIX systems, so the test after a failed fopen
    // does not cover this case.
    if (::fstat(::fileno(source.file), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(source.file);
        return error = "cannot read input file " + shown + ": it is a folder", false;
    }
    // The struct starts zeroed, so if fstat fails the source counts as not regular and is read
    // once, forward, within the pipe bound.
    source.regular = S_ISREG(info.st_mode);
#endif
    char head[12];
    // The length is what fread really got, so a short file gives a short head and no stray bytes.
    source.head.assign(head, std::fread(head, 1, sizeof head, source.file));
    const bool ok = isWav(source.head) ? readWav(shown, source, limit, values, count, error)
                                       : readText(shown, source, limit, values, count, error);
    std::fclose(source.file);
    if (!ok) return false;
    if (count == 0) return error = shown + ": holds no value", false;
    return true;
}

} // namespace app
