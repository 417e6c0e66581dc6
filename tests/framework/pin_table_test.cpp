// module_framework/pin_table.h: a row writes what it holds and nothing else,
// so a record the host filled keeps the fields a pin leaves out.
#include <module_framework/pin_table.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace module_framework;

// Fills each field with a marker, so a field that describePin leaves alone can be told from one it
// wrote. The variable is static because its address is used after this function returns.
PinProperties hostRecord() {
    static int hostVariable = 0;
    PinProperties p;
    p.variable = &hostVariable;
    p.direction = 77;
    p.datatype = 78;
    p.name = "host name";
    p.defaultValue = "host default";
    p.choiceList = "host,choices";
    p.flags = 0x5A5A;
    p.reserved = 0x6B6B;
    return p;
}

// The three rows hold a growing number of fields: no default, a default, then a default and a
// choice list. What a row leaves out must still read as hostRecord put it.
TEST(PinTable, WritesARowsFieldsAndLeavesTheRestAsTheCallerPutThem) {
    float* in = nullptr;
    float* level = nullptr;
    short list = 0;
    const PinRow pins[] = {
        {"In", DIR_IN, DT_FLOAT_STREAM, &in},
        {"Level", DIR_IN, DT_FLOAT_STREAM, "5", &level},
        {"List", DIR_3, DT_ENUM, "1", "A,B", &list},
    };
    const struct {
        std::int32_t index;
        void* variable;
        std::int32_t direction, datatype;
        const char *name, *defaultValue, *choiceList;
    } cases[] = {
        {0, &in, DIR_IN, DT_FLOAT_STREAM, "In", "host default", "host,choices"},
        {1, &level, DIR_IN, DT_FLOAT_STREAM, "Level", "5", "host,choices"},
        {2, &list, DIR_3, DT_ENUM, "List", "1", "A,B"},
    };
    for (const auto& c : cases) {
        PinProperties p = hostRecord();
        // Stops the test on a refusal, since the comparisons below would then only look at the
        // host's own markers.
        ASSERT_TRUE(describePin(pins, c.index, &p)) << c.index;
        EXPECT_EQ(p.variable, c.variable) << c.index;
        EXPECT_EQ(p.direction, c.direction) << c.index;
        EXPECT_EQ(p.datatype, c.datatype) << c.index;
        EXPECT_STREQ(p.name, c.name) << c.index;
        EXPECT_STREQ(p.defaultValue, c.defaultValue) << c.index;
        EXPECT_STREQ(p.choiceList, c.choiceList) << c.index;
        // None of the rows gives flags or a reserved value, so both markers must survive in all
        // three cases.
        EXPECT_EQ(p.flags, 0x5A5A) << c.index;
        EXPECT_EQ(p.reserved, 0x6B6B) << c.index;
    }
}

TEST(PinTable, PastTheTableAnswersFalseAndWritesNothing) {
    float* in = nullptr;
    const PinRow pins[] = {{"In", DIR_IN, DT_FLOAT_STREAM, &in}, {"Out", DIR_OUT, DT_FLOAT_STREAM, &in}};
    // With two rows, 2 is the first index past the end. The negative ones fail a check that
    // compares only against the upper bound.
    for (const std::int32_t index : {2, 3, -1, INT32_MIN, INT32_MAX}) {
        PinProperties p = hostRecord();
        const PinProperties before = p;
        EXPECT_FALSE(describePin(pins, index, &p)) << index;
        // Comparing the bytes covers the whole record, so a partial write before the refusal would
        // show in whichever field it hit.
        EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << index;
    }
}

} // namespace
