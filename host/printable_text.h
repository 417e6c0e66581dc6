// Texts a module hands over (its name, credit, pin names and choices), made
// safe to print: a module's text must not drive the terminal or forge a
// line of the host's own output.
#pragma once

#include <string>
#include <string_view>

namespace offline {

/// text with every control character escaped: \n, \r, \t, \\, and \xHH for
/// the other C0 bytes, DEL and bytes that are not UTF-8; \u0080 to \u009F
/// for the C1 controls. Any other UTF-8 passes unchanged.
std::string printableText(std::string_view text);

} // namespace offline
