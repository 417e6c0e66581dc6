// A module's pins as a table, one line a pin, that answers getPinProperties:
//
//   bool getPinProperties(std::int32_t index, PinProperties* p) noexcept override {
//       const PinRow pins[] = {
//           {"In", DIR_IN, DT_FLOAT_STREAM, &in},
//           {"Out", DIR_OUT, DT_FLOAT_STREAM, &out},
//           {"Amount", DIR_IN, DT_ENUM, "1", "-6 dB,0 dB,+6 dB", &amount},
//       };
//       return describePin(pins, index, p);
//   }
//
// The table is built on each question, so its variables can be members.
#pragma once

#include "host_api.h"

#include <cstddef>
#include <cstdint>

namespace module_framework {

/// One pin: name, direction, datatype, default, choices and variable. A
/// default or choice list left out, or null, is not written: that field of
/// the record keeps what the record's owner put there.
struct PinRow {
    constexpr PinRow(const char* name, std::int32_t direction, std::int32_t datatype, void* variable) noexcept
        : PinRow(name, direction, datatype, nullptr, nullptr, variable) {}
    constexpr PinRow(const char* name, std::int32_t direction, std::int32_t datatype, const char* defaultValue,
                     void* variable) noexcept
        : PinRow(name, direction, datatype, defaultValue, nullptr, variable) {}
    constexpr PinRow(const char* name, std::int32_t direction, std::int32_t datatype, const char* defaultValue,
                     const char* choiceList, void* variable) noexcept
        : name(name), direction(direction), datatype(datatype), defaultValue(defaultValue), choiceList(choiceList),
          variable(variable) {}

    const char* name;
    std::int32_t direction;  ///< PinDirection
    std::int32_t datatype;   ///< PinDatatype
    const char* defaultValue; ///< null: not written
    const char* choiceList;   ///< null: not written
    void* variable;
};

/// Writes row index of pins into p and answers true; past the last row,
/// and for a negative index, answers false and writes nothing. Fields the
/// table has no column for (flags) are left to the caller.
template <std::size_t N>
constexpr bool describePin(const PinRow (&pins)[N], std::int32_t index, PinProperties* p) noexcept {
    // Unsigned, so negative indices are past the end too.
    const auto at = static_cast<std::uint32_t>(index);
    if (at >= N) return false;
    const PinRow& row = pins[at];
    p->variable = row.variable;
    p->direction = row.direction;
    p->datatype = row.datatype;
    p->name = row.name;
    if (row.defaultValue) p->defaultValue = row.defaultValue;
    if (row.choiceList) p->choiceList = row.choiceList;
    return true;
}

} // namespace module_framework
