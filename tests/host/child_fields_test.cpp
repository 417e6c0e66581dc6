// Typed fields between parent and child: every type round-trips exactly,
// and a malformed field is refused, never read as some value.
#include "host/child_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using offline::Fields;

TEST(ChildFields, EveryTypeRoundTripsExactly) {
    Fields fields;
    // The values are picked to expose a lossy path: all 64 bits set overflows a signed integer and
    // is rounded by a double, 0.1 + 0.2 differs from 0.3 in its last bits, and the strings take an
    // explicit length because a literal would end at its NUL.
    fields.put("level", -7)
        .putUnsigned("seed", 0xFFFFFFFFFFFFFFFFull)
        .put("strict", true)
        .put("rate", 0.1 + 0.2)
        .put("nan", std::numeric_limits<double>::quiet_NaN())
        .put("text", std::string("a\0b\nc", 5))
        .put("empty", std::string())
        .put("only", std::vector<std::string>{"", "loading", std::string("x\0y", 3)});
    std::string error;
    const auto back = Fields::decode(fields.encode(), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back->getInt("level"), -7);
    EXPECT_EQ(*back->getUnsigned("seed"), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_TRUE(*back->getBool("strict"));
    EXPECT_EQ(*back->getDouble("rate"), 0.1 + 0.2);
    // A NaN is unequal even to itself, so an equality check would fail on a correct round trip.
    EXPECT_TRUE(std::isnan(*back->getDouble("nan")));
    EXPECT_EQ(*back->getText("text"), std::string("a\0b\nc", 5));
    EXPECT_EQ(*back->getText("empty"), "");
    EXPECT_EQ(*back->getList("only"), (std::vector<std::string>{"", "loading", std::string("x\0y", 3)}));
    EXPECT_EQ(back->names(), fields.names());
}

TEST(ChildFields, AFieldOfAnotherTypeIsAbsent) {
    Fields fields;
    // The second put replaces the first, type included, so one field remains and asking for the
    // old type gives null.
    fields.put("level", 5).put("level", std::string("five"));
    EXPECT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields.getInt("level"), nullptr);
    ASSERT_NE(fields.getText("level"), nullptr);
    EXPECT_EQ(fields.getInt("missing"), nullptr);
}

TEST(ChildFields, MalformedFieldsAreRefused) {
    // A raw field is the name, a NUL, a type letter and the value. Eight bytes are a whole number,
    // so each number case is wrong in just the one way its name says.
    const std::string eight(8, '\0');
    const struct {
        const char* name;
        std::vector<std::string> raw;
    } cases[] = {
        {"no separator", {"level"}},
        {"no name", {std::string("\0i", 2) + eight}},
        {"no type", {std::string("level\0", 6)}},
        {"unknown type", {std::string("level\0z", 7) + eight}},
        {"short number", {std::string("level\0i", 7) + "1234567"}},
        {"long number", {std::string("level\0i", 7) + eight + "1"}},
        {"bool not 0 or 1", {std::string("strict\0b2", 9)}},
        {"list element past its end", {std::string("only\0l", 6) + std::string(7, '\0') + "\x05" + "ab"}},
        {"repeated name", {std::string("a\0b1", 4), std::string("a\0b0", 4)}},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Fields::decode(c.raw, error)) << c.name;
        // A refusal must also say why, so an empty error fails the case.
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

} // namespace
