/*
 * Rewrites text so that control characters show as escapes and cannot act on a terminal. The three
 * public functions share one loop, escaped, and differ only in whether line breaks are kept and
 * backslashes doubled; sequenceLength tells the loop which high bytes to copy as a group.
 */
#include "printable_text.h"

#include <cstdio>

namespace offline {

namespace {

void appendHex(std::string& out, const char* form, unsigned value) {
    // The longest result is a backslash, u and four digits: with the terminator, 7 of the 8 bytes.
    char text[8];
    std::snprintf(text, sizeof text, form, value);
    out += text;
}

// The length of the UTF-8 sequence that starts at text[at], 0 when none does.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    // Tested before the following bytes are read, so a sequence cut off by the end of the text
    // gives 0.
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // No overlong forms, surrogates or code points past U+10FFFF.
    const unsigned second = byte(at + 1);
    // ED A0 80 would be the surrogate U+D800: its second byte is A0, so the answer is 0 and the
    // three bytes are escaped singly.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second >= 0x90))
        return 0;
    return length;
}

std::string escaped(std::string_view text, bool doubleBackslash) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            // Doubling keeps escapes unambiguous: a backslash and an n in the text come out as two
            // backslashes and n, unlike a real line break.
            if (c == '\\' && doubleBackslash) out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        const std::size_t length = c >= 0x80 ? sequenceLength(text, i) : 0;
        if (length == 0) {
            // Steps over one byte only, so a good sequence right after a bad byte is still
            // recognised.
            appendHex(out, "\\x%02X", c);
            ++i;
        } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            appendHex(out, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

} // namespace

std::string printableText(std::string_view text) { return escaped(text, true); }

std::string printableLines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
        out += escaped(text.substr(start, end - start), true) + "\n";
    // The piece after the last break gets none added: a text that ends in a line break ends in
    // exactly that one, as this piece is empty.
    return out + escaped(text.substr(start), true);
}

std::string printablePath(std::string_view path) {
#if defined(_WIN32)
    return escaped(path, false);
#else
    return escaped(path, true);
#endif
}

} // namespace offline
