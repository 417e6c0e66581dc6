#include "module_description.h"

namespace offline {

std::optional<std::string> moduleText(const char* text) {
    if (!text) return std::nullopt;
    return std::string(text);
}

std::vector<std::string> PinInfo::choices() const {
    std::vector<std::string> entries;
    if (!choiceList) return entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = choiceList->find(',', start);
        entries.push_back(choiceList->substr(start, comma - start));
        if (comma == std::string::npos) return entries;
        start = comma + 1;
    }
}

} // namespace offline
