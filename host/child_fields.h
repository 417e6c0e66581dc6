// Named, typed fields: what a child is given (a command's options) and
// what it sends back (results), as one set of fields a message.
//
// Each field crosses as one framed field of child_run's messages:
// NAME '\0' TYPE VALUE, with TYPE one letter. Numbers are exact (a double
// as its 64 bits), texts are bytes. Decoding refuses what it does not know
// rather than guessing, so a reader tells a malformed message from a
// well-formed one that lacks a field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace offline {

class Fields {
public:
    enum class Type : char { Int = 'i', Unsigned = 'u', Bool = 'b', Double = 'd', Text = 's', List = 'l' };

    /// Adds a field; a name already present is replaced, keeping its place.
    Fields& put(std::string_view name, std::int64_t value);
    Fields& put(std::string_view name, int value) { return put(name, static_cast<std::int64_t>(value)); }
    Fields& putUnsigned(std::string_view name, std::uint64_t value);
    Fields& put(std::string_view name, bool value);
    Fields& put(std::string_view name, double value);
    Fields& put(std::string_view name, std::string value);
    Fields& put(std::string_view name, const char* value) { return put(name, std::string(value)); }
    Fields& put(std::string_view name, const std::vector<std::string>& values);

    /// Null when the field is absent or of another type.
    const std::int64_t* getInt(std::string_view name) const;
    const std::uint64_t* getUnsigned(std::string_view name) const;
    const bool* getBool(std::string_view name) const;
    const double* getDouble(std::string_view name) const;
    const std::string* getText(std::string_view name) const;
    const std::vector<std::string>* getList(std::string_view name) const;

    bool has(std::string_view name) const { return find(name) != nullptr; }
    std::size_t size() const noexcept { return fields.size(); }
    /// Field names in the order they were put.
    std::vector<std::string> names() const;

    /// The framed fields of one message.
    std::vector<std::string> encode() const;
    /// Nullopt, with error set, when a field is not NAME '\0' TYPE VALUE of
    /// a known type, or a name repeats.
    static std::optional<Fields> decode(const std::vector<std::string>& raw, std::string& error);

    bool operator==(const Fields&) const = default;

private:
    struct Field {
        std::string name;
        Type type = Type::Int;
        std::int64_t i = 0;
        std::uint64_t u = 0;
        bool b = false;
        double d = 0.0;
        std::string s;
        std::vector<std::string> l;
        bool operator==(const Field&) const = default;
    };
    Field& slot(std::string_view name, Type type);
    const Field* find(std::string_view name) const;
    const Field* typed(std::string_view name, Type type) const;

    std::vector<Field> fields;
};

} // namespace offline
