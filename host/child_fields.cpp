/*
 * Keeps named values of six types in a vector and turns them into byte strings and back. The put
 * methods go through slot, which replaces or appends an entry and hands it back for one value
 * member to be set; the getters look entries up through typed. encode writes one string per entry
 * in stored order, and decode rebuilds the set through the same put methods once each string has
 * passed its checks. Both directions rely on the same integer and list helpers, so a change of
 * layout on one side must be matched on the other.
 */
#include "child_fields.h"

#include <bit>
#include <cstring>

namespace offline {

namespace {

// Most significant byte first, whatever the machine's own order: 258 becomes six zero bytes, then
// 01 02.
void appendUnsigned(std::string& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

bool readUnsigned(std::string_view in, std::uint64_t& value) {
    if (in.size() != 8) return false;
    value = 0;
    // Without the cast to unsigned char, a byte of 0x80 or above could be sign-extended and set
    // all the higher bits of value.
    for (const char c : in) value = (value << 8) | static_cast<unsigned char>(c);
    return true;
}

// A list: each element as 8 bytes of length, then its bytes.
std::string encodeList(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& value : values) {
        appendUnsigned(out, value.size());
        out += value;
    }
    return out;
}

// Empty input is an empty list, while an empty element still takes its 8 length bytes. On failure,
// values keeps the elements read so far, which decode throws away.
bool decodeList(std::string_view in, std::vector<std::string>& values) {
    while (!in.empty()) {
        std::uint64_t length = 0;
        if (in.size() < 8 || !readUnsigned(in.substr(0, 8), length)) return false;
        in.remove_prefix(8);
        // Compared at 64 bits before the casts below, so they lose nothing. substr would quietly
        // shorten a length that is too large, and remove_prefix must not go past the end.
        if (length > in.size()) return false;
        values.emplace_back(in.substr(0, static_cast<std::size_t>(length)));
        in.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

} // namespace

// Starting from a fresh Field resets the members of the former type. Otherwise an Int 5 replaced
// by a Text would leave i at 5, and operator==, which compares every member, would tell equal sets
// apart. The reference lasts only until fields next grows, so callers assign through it at once.
Fields::Field& Fields::slot(std::string_view name, Type type) {
    Field fresh;
    fresh.name = std::string(name);
    fresh.type = type;
    for (auto& field : fields)
        if (field.name == name) return field = std::move(fresh);
    fields.push_back(std::move(fresh));
    return fields.back();
}

const Fields::Field* Fields::find(std::string_view name) const {
    for (const auto& field : fields)
        if (field.name == name) return &field;
    return nullptr;
}

// Types are not converted: a 5 stored as Int is not found as Unsigned.
const Fields::Field* Fields::typed(std::string_view name, Type type) const {
    const Field* field = find(name);
    return field && field->type == type ? field : nullptr;
}

Fields& Fields::put(std::string_view name, std::int64_t value) {
    slot(name, Type::Int).i = value;
    return *this;
}
Fields& Fields::putUnsigned(std::string_view name, std::uint64_t value) {
    slot(name, Type::Unsigned).u = value;
    return *this;
}
Fields& Fields::put(std::string_view name, bool value) {
    slot(name, Type::Bool).b = value;
    return *this;
}
Fields& Fields::put(std::string_view name, double value) {
    slot(name, Type::Double).d = value;
    return *this;
}
Fields& Fields::put(std::string_view name, std::string value) {
    slot(name, Type::Text).s = std::move(value);
    return *this;
}
Fields& Fields::put(std::string_view name, const std::vector<std::string>& values) {
    slot(name, Type::List).l = values;
    return *this;
}

// Like the other getters, returns a pointer into the stored entry: a later put can overwrite the
// value or, by growing the vector, leave the pointer dangling.
const std::int64_t* Fields::getInt(std::string_view name) const {
    const Field* field = typed(name, Type::Int);
    return field ? &field->i : nullptr;
}
const std::uint64_t* Fields::getUnsigned(std::string_view name) const {
    const Field* field = typed(name, Type::Unsigned);
    return field ? &field->u : nullptr;
}
const bool* Fields::getBool(std::string_view name) const {
    const Field* field = typed(name, Type::Bool);
    return field ? &field->b : nullptr;
}
const double* Fields::getDouble(std::string_view name) const {
    const Field* field = typed(name, Type::Double);
    return field ? &field->d : nullptr;
}
const std::string* Fields::getText(std::string_view name) const {
    const Field* field = typed(name, Type::Text);
    return field ? &field->s : nullptr;
}
const std::vector<std::string>* Fields::getList(std::string_view name) const {
    const Field* field = typed(name, Type::List);
    return field ? &field->l : nullptr;
}

std::vector<std::string> Fields::names() const {
    std::vector<std::string> list;
    for (const auto& field : fields) list.push_back(field.name);
    return list;
}

std::vector<std::string> Fields::encode() const {
    std::vector<std::string> raw;
    raw.reserve(fields.size());
    for (const auto& field : fields) {
        // decode splits at the first '\0', so a name must be non-empty and hold none; a text value
        // may.
        std::string out = field.name;
        out += '\0';
        out += static_cast<char>(field.type);
        switch (field.type) {
        // Negative numbers go as two's complement, -1 as eight FF bytes, and decode casts them
        // back.
        case Type::Int: appendUnsigned(out, static_cast<std::uint64_t>(field.i)); break;
        case Type::Unsigned: appendUnsigned(out, field.u); break;
        case Type::Bool: out += field.b ? '1' : '0'; break;
        case Type::Double: appendUnsigned(out, std::bit_cast<std::uint64_t>(field.d)); break;
        case Type::Text: out += field.s; break;
        case Type::List: out += encodeList(field.l); break;
        }
        raw.push_back(std::move(out));
    }
    return raw;
}

// The first bad field discards the whole message. The numbers in error count from 0, and error is
// left alone on success.
std::optional<Fields> Fields::decode(const std::vector<std::string>& raw, std::string& error) {
    Fields result;
    for (std::size_t n = 0; n < raw.size(); ++n) {
        const std::string_view text = raw[n];
        const std::size_t nul = text.find('\0');
        // Needs a name and a type byte, but the value may be empty: 'a', '\0', 's' has nul 1 and
        // size 3, passes, and gives an empty text.
        if (nul == std::string_view::npos || nul == 0 || nul + 1 >= text.size()) {
            error = "field " + std::to_string(n) + " is not NAME, type and value";
            return std::nullopt;
        }
        const std::string_view name = text.substr(0, nul);
        const char type = text[nul + 1];
        const std::string_view value = text.substr(nul + 2);
        // Checked here because put would silently replace the earlier field.
        if (result.has(name)) {
            error = "field " + std::to_string(n) + " repeats a name";
            return std::nullopt;
        }
        bool good = true;
        std::uint64_t word = 0;
        // Type has char as its underlying type, so the cast is valid for any byte; unknown letters
        // reach default.
        switch (static_cast<Type>(type)) {
        case Type::Int:
            good = readUnsigned(value, word);
            if (good) result.put(name, static_cast<std::int64_t>(word));
            break;
        case Type::Unsigned:
            good = readUnsigned(value, word);
            if (good) result.putUnsigned(name, word);
            break;
        case Type::Bool:
            good = value == "0" || value == "1";
            if (good) result.put(name, value == "1");
            break;
        case Type::Double:
            good = readUnsigned(value, word);
            if (good) result.put(name, std::bit_cast<double>(word));
            break;
        case Type::Text: result.put(name, std::string(value)); break;
        case Type::List: {
            std::vector<std::string> values;
            good = decodeList(value, values);
            if (good) result.put(name, values);
            break;
        }
        default: good = false;
        }
        if (!good) {
            error = "field " + std::to_string(n) + " has no value of its type";
            return std::nullopt;
        }
    }
    return result;
}

} // namespace offline
