// Texts from outside (a module's name, credit, pin names and choices, lines
// of the files read, a record's tags, file names as the user gave them),
// made safe to print: none may drive the terminal or forge a line of the
// host's own output.
#pragma once

#include <string>
#include <string_view>

namespace offline {

/// text with every control character escaped: \n, \r, \t, \\, and \xHH for
/// the other C0 bytes, DEL and bytes that are not UTF-8; \u0080 to \u009F
/// for the C1 controls. Any other UTF-8 passes unchanged.
std::string printableText(std::string_view text);

/// text with each line escaped as printableText does, its line breaks kept:
/// a message of several lines built from texts from outside.
std::string printableLines(std::string_view text);

/// A file name for a message, escaped as printableText does, except on
/// Windows, where the backslash separates folders and is shown as it is.
std::string printablePath(std::string_view path);

} // namespace offline
