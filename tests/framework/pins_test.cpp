// Pins through a fixture module: how open builds them from the pin table and
// the host's pin count, what setPinStatus stores, what sendOutputStatus
// sends, and pin events the framework must ignore.
#include "fixtures/fixture_module.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <ostream>
#include <cstring>
#include <vector>

using namespace module_framework;

namespace {

using fixture::Harness;
using fixture::HostCall;
using fixture::pinRow;

/// Nine declared pins, each bound to a variable of the test's.
struct NinePins {
    // Starts at zero, so tests can tell that nothing was written. The rows of table point into
    // this array, so the object must stay in place and outlive the harness that uses them; the
    // tests declare it first.
    std::array<std::int32_t, 9> variables{};
    std::vector<PinProperties> table(std::int32_t lastFlags = 0) {
        std::vector<PinProperties> rows;
        for (std::size_t i = 0; i < variables.size(); ++i) rows.push_back(pinRow(DT_INT, &variables[i]));
        // Only the last row takes the flags, because a pin count above nine extends the table from
        // that row.
        rows.back().flags = lastFlags;
        return rows;
    }
};

TEST(PinOpen, NinePinsWithCountNineAreBoundToTheModuleVariables) {
    NinePins nine;
    Harness host(nine.table());
    host.hostClock = 4321;
    host.hostPinCount = 9;
    host.open();

    // The indices the module was asked to describe. The walk goes one past the last pin built,
    // here to 9, which has no row, and then asks for the last built pin, 8, again.
    EXPECT_EQ(host.questions, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8}));
    ASSERT_EQ(host.hostCalls.size(), 2u) << "pins with module variables ask the host nothing";
    EXPECT_EQ(host.hostCalls[0].opcode, HOST_GET_SAMPLE_CLOCK);
    EXPECT_EQ(host.hostCalls[1].opcode, HOST_GET_PIN_COUNT);
    // Both questions carry nothing but their opcode; the pointer is recorded as an integer, so 0
    // stands for null.
    for (const HostCall& call : host.hostCalls) {
        EXPECT_EQ(call.index, 0);
        EXPECT_EQ(call.value, 0);
        EXPECT_EQ(call.pointer, 0u);
        EXPECT_EQ(call.opt, 0.0f);
    }
    auto& module = host.module();
    EXPECT_EQ(module.getSampleClock(), 4321u);
    ASSERT_EQ(module.builtPinCount(), 9);
    for (std::int32_t j = 0; j < 9; ++j) {
        const Pin& pin = module.pinAt(j);
        // Compares addresses, not values: all nine variables hold 0, so a pin bound to its
        // neighbour's variable would pass a comparison of values.
        EXPECT_EQ(pin.variable(), &nine.variables[static_cast<std::size_t>(j)]) << j;
        EXPECT_EQ(pin.owner(), &module) << j;
        EXPECT_EQ(pin.index(), j);
        EXPECT_EQ(pin.datatype(), DT_INT) << j;
        EXPECT_EQ(pin.status(), ST_STATIC) << j;
        EXPECT_EQ(pin.storage(), 0u) << j;
    }
}

TEST(PinOpen, CountBelowDeclaredBuildsOnlyThatMany) {
    NinePins nine;
    // The flag sits on row 8, which a count of 5 never reaches, so it must have no effect.
    Harness host(nine.table(PF_AUTO_DUPLICATE));
    host.hostPinCount = 5;
    host.open();
    // Index 5 has a row and is asked for, yet gets no pin because the host holds only 0 to 4. The
    // row asked for again is 4, the last one built, not 8, the last one declared.
    EXPECT_EQ(host.questions, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 4}));
    ASSERT_EQ(host.module().builtPinCount(), 5);
    for (std::int32_t j = 0; j < 5; ++j)
        EXPECT_EQ(host.module().pinAt(j).variable(), &nine.variables[static_cast<std::size_t>(j)]) << j;
}

// Whether row 8 has a variable of its own changes only what that pin does. The copies get their
// own storage either way and don't share the module's variable.
struct DuplicateCase {
    const char* name;
    std::int32_t datatype;
    bool lastHasVariable;
    bool asksBuffer;   ///< each copy asks HOST_GET_PIN_BUFFER with its own index
    bool hasVariable;  ///< copies get &storage as their variable
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the bytes of the struct.
void PrintTo(const DuplicateCase& c, std::ostream* out) { *out << c.name; }

class PinAutoDuplicate : public testing::TestWithParam<DuplicateCase> {};

TEST_P(PinAutoDuplicate, CopiesOfTheLastPinGetItsDatatypeAndFrameworkStorage) {
    const DuplicateCase& c = GetParam();
    std::int32_t lastVariable = 0;
    // The eight rows before the last are enums, so in the cases of another datatype a copy made
    // from the wrong row shows in its datatype.
    std::vector<PinProperties> table(8, pinRow(DT_ENUM, &lastVariable));
    table.push_back(pinRow(c.datatype, c.lastHasVariable ? &lastVariable : nullptr, PF_AUTO_DUPLICATE));
    Harness host(table);
    // Twelve held against nine declared leaves three pins, 9, 10 and 11, to be made from row 8.
    host.hostPinCount = 12;
    host.open();

    EXPECT_EQ(host.questions, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8}));
    ASSERT_EQ(host.module().builtPinCount(), 12);
    std::vector<std::int32_t> asked;
    for (const HostCall& call : host.callsOf(HOST_GET_PIN_BUFFER)) asked.push_back(call.index);
    std::vector<std::int32_t> expected;
    if (c.asksBuffer) {
        // Pin 8 asks for a buffer only when it has no variable, and does so before its copies. The
        // stream cases thus expect 8, 9, 10, 11 without a variable and 9, 10, 11 with one.
        if (!c.lastHasVariable) expected.push_back(8);
        expected.insert(expected.end(), {9, 10, 11});
    }
    EXPECT_EQ(asked, expected);
    for (std::int32_t k = 9; k < 12; ++k) {
        const Pin& pin = host.module().pinAt(k);
        EXPECT_TRUE(pin.isBound()) << k;
        EXPECT_EQ(pin.index(), k);
        EXPECT_EQ(pin.datatype(), c.datatype) << k;
        EXPECT_EQ(pin.status(), ST_STATIC) << k;
        // True only if the pin's variable is its own storage, so a copy pointing at lastVariable
        // fails here although its variable isn't null.
        EXPECT_EQ(pin.variableIsStorage(), c.hasVariable) << k;
        EXPECT_EQ(pin.variable() != nullptr, c.hasVariable) << k;
        // The buffer address depends on the pin's index, so this also shows that a copy kept the
        // answer to its own question. Other datatypes start with zero storage.
        EXPECT_EQ(pin.storage(), c.asksBuffer ? host.bufferAddress(k) : 0u) << k;
    }
}

// A DT_1 copy has neither buffer nor variable, yet it still counts as bound, unlike the extra pins
// of a table without the flag.
INSTANTIATE_TEST_SUITE_P(
    Datatypes, PinAutoDuplicate,
    testing::Values(DuplicateCase{"Stream", DT_FLOAT_STREAM, false, true, true},
                    DuplicateCase{"StreamLastWithVariable", DT_FLOAT_STREAM, true, true, true},
                    DuplicateCase{"Int", DT_INT, false, false, true},
                    DuplicateCase{"Enum", DT_ENUM, true, false, true},
                    DuplicateCase{"Bool", DT_BOOL, false, false, true},
                    DuplicateCase{"Forwarded", DT_1, false, false, false}),
    [](const testing::TestParamInfo<DuplicateCase>& info) { return std::string(info.param.name); });

TEST(PinOpen, WithoutTheFlagExtraPinsStayUnbound) {
    NinePins nine;
    Harness host(nine.table());
    host.hostPinCount = 12;
    host.open();
    // Extra pins still take a place in the array, so the count is the host's 12; isBound, not the
    // count, tells whether a pin can be used.
    ASSERT_EQ(host.module().builtPinCount(), 12);
    for (std::int32_t k = 9; k < 12; ++k) {
        const Pin& pin = host.module().pinAt(k);
        EXPECT_FALSE(pin.isBound()) << k;
        EXPECT_EQ(pin.variable(), nullptr) << k;
        EXPECT_EQ(pin.status(), ST_STATIC) << k;
    }
    EXPECT_TRUE(host.callsOf(HOST_GET_PIN_BUFFER).empty());
}

TEST(PinOpen, StreamPinWithoutVariableAsksItsBufferOnceWithItsIndex) {
    std::int32_t variable = 0;
    // Only the middle row is both a stream and without a variable. Its neighbours each miss one of
    // the two conditions, so neither may ask.
    Harness host({pinRow(DT_INT, &variable), pinRow(DT_FLOAT_STREAM), pinRow(DT_FLOAT_STREAM, &variable)});
    host.open();
    const auto asked = host.callsOf(HOST_GET_PIN_BUFFER);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].index, 1);
    EXPECT_EQ(asked[0].value, 0);
    EXPECT_EQ(asked[0].pointer, 0u);
    const Pin& pin = host.module().pinAt(1);
    EXPECT_EQ(pin.storage(), host.bufferAddress(1));
    EXPECT_TRUE(pin.variableIsStorage());
    EXPECT_EQ(host.module().pinAt(2).storage(), 0u);
}

TEST(PinOpen, SecondOpenRebuildsPinsFromTheNewCount) {
    NinePins nine;
    Harness host(nine.table(PF_AUTO_DUPLICATE));
    host.hostPinCount = 12;
    host.open();
    ASSERT_EQ(host.module().builtPinCount(), 12);
    host.addPinEvent(0, 11, ST_STREAMING, 5);
    host.process(0, 1);
    // Shows that pin 11 took events after the first open; otherwise its silence after the second
    // would prove nothing.
    ASSERT_EQ(host.module().pinAt(11).status(), ST_STREAMING);

    host.hostPinCount = 3;
    host.hostClock = 900;
    host.open();
    ASSERT_EQ(host.module().builtPinCount(), 3);
    EXPECT_EQ(host.module().getSampleClock(), 900u);
    // A pin that lay inside the first array only is gone.
    host.changes.clear();
    // The second open set the clock to 900, so both events are due at the block's first sample.
    // The one for the vanished pin is added first and must not keep the one for pin 2 from being
    // handled.
    host.addPinEvent(900, 11, ST_STREAMING, 5);
    host.addPinEvent(900, 2, ST_STREAMING, 6);
    host.process(0, 1);
    ASSERT_EQ(host.changes.size(), 1u);
    EXPECT_EQ(host.changes[0].pin, 2);
    EXPECT_EQ(nine.variables[2], 6);
}

TEST(PinOpen, UnusablePinCountLeavesAWorkingModuleWithoutPins) {
    NinePins nine;
    // Zero and negative counts leave nothing to build, and INT32_MAX asks for more pins than can
    // be had. All four must end in the same state: no array and a count of 0.
    for (HostWord count : {HostWord{INT32_MAX}, HostWord{0}, HostWord{-1}, HostWord{INT32_MIN}}) {
        SCOPED_TRACE(count);
        Harness host(nine.table());
        host.hostPinCount = count;
        host.hostClock = 50;
        host.open();
        EXPECT_EQ(host.module().builtPinCount(), 0);
        EXPECT_EQ(host.module().pinArray(), nullptr);
        host.addPinEvent(60, 0, ST_STREAMING, 1);
        host.process(0, 64);
        EXPECT_TRUE(host.changes.empty());
        // The event still divides the block though no pin takes it: from clock 50 there are 10
        // samples up to 60, then the other 54, which brings the clock to 114.
        EXPECT_EQ(host.routines.size(), 2u);
        EXPECT_EQ(host.module().getSampleClock(), 114u);
        EXPECT_TRUE(host.idle());
    }
}

// What a host can see of a module whose open does not call the framework's:
// OPC_OPEN asks neither the clock nor the pin count; no pin is built, so pin
// events reach nothing; and the module's clock never took the host's, so an
// event due just ahead of the host's clock stays pending. That sign lets a
// validator name the missing call as the likely cause.
TEST(PinOpen, OpenThatSkipsTheFrameworksAsksTheHostNothing) {
    NinePins nine;
    Harness host(nine.table());
    host.skipFrameworkOpen = true;
    host.hostClock = 500;
    host.open();
    EXPECT_TRUE(host.callsOf(HOST_GET_SAMPLE_CLOCK).empty());
    EXPECT_TRUE(host.callsOf(HOST_GET_PIN_COUNT).empty());
    EXPECT_EQ(host.module().builtPinCount(), 0);
    EXPECT_EQ(host.module().getSampleClock(), 0u);
    // On the host's clock 510 falls inside this block, which runs from 500 to 563, so a module
    // that had taken the clock at open would have handled the event.
    host.addPinEvent(510, 0, ST_STREAMING, 42);
    host.process(0, 64);
    EXPECT_TRUE(host.changes.empty());
    EXPECT_EQ(nine.variables[0], 0);
    EXPECT_FALSE(host.idle()) << "due at 510 on the host's clock, 446 samples ahead on the module's";
}

TEST(PinOpen, NullCallbackBuildsNoPins) {
    NinePins nine;
    Harness host(nine.table(), /*withCallback=*/false);
    host.open();
    EXPECT_EQ(host.module().builtPinCount(), 0);
    EXPECT_EQ(host.module().getSampleClock(), 0u);
    // Pin 0 is still asked for once, but without a callback there is no pin count to be had and
    // the walk goes no further.
    EXPECT_EQ(host.questions, (std::vector<std::int32_t>{0}));
    host.process(0, 32);
    // The clock starts from 0 instead of the host's value and still advances with each block, here
    // by 32.
    EXPECT_EQ(host.module().getSampleClock(), 32u);
}

// --- setPinStatus ------------------------------------------------------------------

struct StoreCase {
    const char* name;
    std::int32_t datatype;
    std::int32_t value;
    std::uintptr_t stored; ///< the pin's storage afterwards
};

void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

class PinStore : public testing::TestWithParam<StoreCase> {};

TEST_P(PinStore, FrameworkStorageTakesTheValueAtTheDatatypesWidth) {
    const StoreCase& c = GetParam();
    std::int32_t unused = 0;
    // Pin 1 has no variable, so what the event stores can be seen in the pin's own storage. The
    // pin before it keeps the tested index from being 0.
    Harness host({pinRow(DT_INT, &unused), pinRow(c.datatype)});
    host.hostClock = 1000;
    host.open();
    const std::uintptr_t before = host.module().pinAt(1).storage();
    host.addPinEvent(1000, 1, ST_STREAMING, c.value);
    host.process(0, 4);

    ASSERT_EQ(host.changes.size(), 1u) << "the module must be told of every change";
    EXPECT_EQ(host.changes[0].pin, 1);
    EXPECT_EQ(host.changes[0].status, ST_STREAMING);
    // A stream pin's storage already holds the buffer address it got at open, so a stream event
    // must leave that address alone. The table's stored value isn't used for that case.
    const std::uintptr_t expected = c.datatype == DT_FLOAT_STREAM ? before : c.stored;
    // The recorded storage was read during the notification, so the value must be in place before
    // the module is told, not merely by the end of the block.
    EXPECT_EQ(host.changes[0].storage, expected) << "as onPinStatusChange saw it";
    EXPECT_EQ(host.module().pinAt(1).storage(), expected);
    EXPECT_EQ(host.module().pinAt(1).status(), ST_STREAMING);
}

// 65537 is 0x10001 and keeps 1 in its low 16 bits; -1 becomes 0xFFFF without sign extension. A
// bool is 1 for any value but zero: 0x100 would turn into 0 if it were cut to its low byte first.
// Unknown datatypes store nothing, but the change is still reported.
INSTANTIATE_TEST_SUITE_P(
    Datatypes, PinStore,
    testing::Values(StoreCase{"EnumKeepsLow16Bits", DT_ENUM, 65537, 1},
                    StoreCase{"EnumNegative", DT_ENUM, -1, 0xFFFF},
                    StoreCase{"BoolNegativeIsOne", DT_BOOL, -5, 1},
                    StoreCase{"BoolHighBitsOnlyIsOne", DT_BOOL, 0x100, 1},
                    StoreCase{"BoolZero", DT_BOOL, 0, 0},
                    StoreCase{"IntAll32Bits", DT_INT, -123456789, 0xF8A432EBu},
                    StoreCase{"StreamStoresNothing", DT_FLOAT_STREAM, 77, 0},
                    StoreCase{"ForwardedStoresNothing", DT_1, 77, 0},
                    StoreCase{"UnnamedTwo", 2, 77, 0},
                    StoreCase{"UnnamedThree", 3, 77, 0},
                    StoreCase{"OutsideTheTable", 42, 77, 0}),
    [](const testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

struct WidthCase {
    const char* name;
    std::int32_t datatype;
    std::int32_t value;
    std::array<unsigned char, 8> bytes; ///< the module's variable afterwards
};

void PrintTo(const WidthCase& c, std::ostream* out) { *out << c.name; }

class PinStoreWidth : public testing::TestWithParam<WidthCase> {};

TEST_P(PinStoreWidth, ModuleVariableIsWrittenAtItsWidthOnly) {
    const WidthCase& c = GetParam();
    std::array<unsigned char, 8> variable;
    // The fill makes a write past the datatype's width visible, since none of the bytes expected
    // from a write is 0xAA.
    variable.fill(0xAA);
    Harness host({pinRow(c.datatype, variable.data())});
    host.open();
    host.addPinEvent(0, 0, ST_STATIC, c.value);
    host.process(0, 1);
    EXPECT_EQ(variable, c.bytes);
    // The event carries ST_STATIC, the status a pin has after open, and must still count as a
    // change: its value may be new even when its status isn't.
    EXPECT_EQ(host.changes.size(), 1u);
}

// The bytes are in little-endian order. For the enum, 0x00030102 is cut to 0x0102 and stored as 02
// 01, and the 03 is dropped. The bool writes a single byte, 01, although the low byte of 0x200 is
// zero.
INSTANTIATE_TEST_SUITE_P(
    Datatypes, PinStoreWidth,
    testing::Values(
        WidthCase{"Enum", DT_ENUM, 0x00030102, {0x02, 0x01, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        WidthCase{"Bool", DT_BOOL, 0x200, {0x01, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        WidthCase{"Int", DT_INT, 0x11223344, {0x44, 0x33, 0x22, 0x11, 0xAA, 0xAA, 0xAA, 0xAA}},
        WidthCase{"Stream", DT_FLOAT_STREAM, 0x11223344, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        WidthCase{"Forwarded", DT_1, 0x11223344, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}}),
    [](const testing::TestParamInfo<WidthCase>& info) { return std::string(info.param.name); });

TEST(PinStatus, ForwardedValueReachesTheHostBeforeTheModuleIsTold) {
    std::int32_t unused = 0;
    Harness host({pinRow(DT_INT, &unused), pinRow(DT_INT, &unused), pinRow(DT_1)});
    host.open();
    // Drops what open recorded, so the list compared below holds only what the event caused.
    host.order.clear();
    host.addPinEvent(0, 2, ST_ONE_OFF, -4242);
    host.process(0, 1);
    EXPECT_EQ(host.order, (std::vector<std::string>{"host:2", "change:2"}));
    const auto forwarded = host.callsOf(HOST_FORWARD_VALUE);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].index, 2);
    EXPECT_EQ(forwarded[0].value, -4242);
    EXPECT_EQ(forwarded[0].pointer, 0u);
    EXPECT_EQ(forwarded[0].opt, 0.0f);
}

// The status in changes is the one the module saw during the notification, while pinAt shows what
// is left after the block. A one-off falls back to static within that single sample; streaming
// stays until another event changes it.
TEST(PinStatus, OneOffIsSeenOnceThenStatic) {
    std::int32_t variable = 0;
    Harness host({pinRow(DT_INT, &variable), pinRow(DT_INT, &variable)});
    host.open();
    host.addPinEvent(0, 0, ST_ONE_OFF, 3);
    host.addPinEvent(0, 1, ST_STREAMING, 4);
    host.process(0, 1);
    ASSERT_EQ(host.changes.size(), 2u);
    EXPECT_EQ(host.changes[0].status, ST_ONE_OFF);
    EXPECT_EQ(host.module().pinAt(0).status(), ST_STATIC);
    EXPECT_EQ(host.changes[1].status, ST_STREAMING);
    EXPECT_EQ(host.module().pinAt(1).status(), ST_STREAMING);
}

TEST(PinStatus, SendOutputStatusPassesIndexStatusAndClock) {
    std::int32_t variable = 0;
    Harness host(std::vector<PinProperties>(4, pinRow(DT_INT, &variable)));
    host.open();
    host.hostCalls.clear();
    // The host's answer is handed back to the caller unchanged.
    EXPECT_EQ(host.module().pinAt(3).sendOutputStatus(1000, ST_STREAMING), Harness::kStatusAnswer);
    ASSERT_EQ(host.hostCalls.size(), 1u);
    const HostCall& call = host.hostCalls[0];
    EXPECT_EQ(call.opcode, HOST_SET_PIN_STATUS);
    EXPECT_EQ(call.index, 3);
    EXPECT_EQ(call.value, ST_STREAMING);
    // The clock travels in the callback's pointer argument, as an integer and not as an address.
    EXPECT_EQ(call.pointer, 1000u);
    EXPECT_EQ(call.opt, 0.0f);
    // The whole unsigned clock travels, not a sign-extended one.
    host.module().pinAt(0).sendOutputStatus(0xFFFFFFF0u, ST_STATIC);
    // With 64-bit pointers a sign-extended clock would arrive as 0xFFFFFFFFFFFFFFF0; with 32-bit
    // ones the two can't be told apart.
    EXPECT_EQ(host.hostCalls.back().pointer, std::uintptr_t{0xFFFFFFF0u});
}

// --- Pins the host does not hold ----------------------------------------------------

// Three of five declared pins held, so pins 3 and 4 are the module's but not
// built; two more held than declared, so pins 5 and 6 are built unbound.
TEST(PinAbsent, PinsNotBuiltAnswerAnInertPinAndReachNoHost) {
    for (const HostWord held : {HostWord{3}, HostWord{7}}) {
        SCOPED_TRACE(held);
        std::int32_t variable = 0;
        Harness host(std::vector<PinProperties>(5, pinRow(DT_INT, &variable)));
        host.hostPinCount = held;
        ModuleBase& module = host.module();
        EXPECT_FALSE(module.hasPin(0)) << "before open";
        EXPECT_FALSE(module.pinAt(0).isBound());
        host.open();
        host.hostCalls.clear();
        for (std::int32_t k = 0; k < held; ++k) EXPECT_TRUE(module.hasPin(k)) << k;
        const std::int32_t absent[] = {static_cast<std::int32_t>(held), 4, 100, -1, INT32_MAX, INT32_MIN};
        for (const std::int32_t k : absent) {
            // Index 4 is absent only when three pins are held. With seven it's a real pin, and
            // sending its status would reach the host.
            if (k < held && k >= 0) continue;
            SCOPED_TRACE(k);
            EXPECT_FALSE(module.hasPin(k));
            // pinAt gives a usable reference for any index, so callers need no check of their own;
            // the index of -1 marks the inert pin.
            Pin& pin = module.pinAt(k);
            EXPECT_FALSE(pin.isBound());
            EXPECT_EQ(pin.index(), -1);
            EXPECT_EQ(pin.status(), ST_STATIC);
            EXPECT_EQ(pin.variable(), nullptr);
            EXPECT_EQ(pin.sendOutputStatus(10, ST_STREAMING), 0);
            pin.setPinStatus(ST_STREAMING, 7);
            // Had the inert pin kept the status, a later lookup of another absent pin could see
            // it.
            EXPECT_EQ(pin.status(), ST_STATIC);
        }
        // Runs only with seven held, for the built but unbound pins 5 and 6. They answer 0
        // themselves instead of passing on the host's answer.
        for (std::int32_t k = 5; k < held; ++k) {
            EXPECT_EQ(module.pinAt(k).sendOutputStatus(10, ST_STREAMING), 0) << k;
            module.pinAt(k).setPinStatus(ST_STREAMING, 7);
        }
        EXPECT_TRUE(host.hostCalls.empty());
        EXPECT_TRUE(host.changes.empty());
        EXPECT_EQ(variable, 0);
    }
}

// --- Pin events the framework ignores -----------------------------------------------

TEST(PinEvents, EventsForPinsOutsideOrUnboundAreIgnored) {
    NinePins nine;
    Harness host(nine.table()); // no PF_AUTO_DUPLICATE: pins 9 .. 11 stay unbound
    host.hostPinCount = 12;
    host.open();
    host.hostCalls.clear();
    // The targets are -1, the first index past the array, both int32 limits, two built but unbound
    // pins, and a value that on a 64-bit build is wider than a pin index.
    const std::intptr_t targets[] = {-1, 12, INT32_MAX, INT32_MIN, 9, 11,
                                     static_cast<std::intptr_t>(INTPTR_MAX)};
    for (std::intptr_t pin : targets) host.addPinEvent(0, pin, ST_STREAMING, 99);
    host.process(0, 16);
    // Ignored events are still taken from the queue and passed through handling; only the pin
    // change, the host call and the write to a variable are left out.
    EXPECT_EQ(host.handled.size(), std::size(targets));
    EXPECT_TRUE(host.changes.empty());
    EXPECT_TRUE(host.hostCalls.empty());
    for (std::int32_t variable : nine.variables) EXPECT_EQ(variable, 0);
    for (std::int32_t k = 9; k < 12; ++k) EXPECT_EQ(host.module().pinAt(k).status(), ST_STATIC);
    EXPECT_EQ(host.module().getSampleClock(), 16u);
}

} // namespace
