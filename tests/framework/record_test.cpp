// The real library through the offline host: the record main answers, the
// dispatcher's opcode table, instances, a null callback, close, and what
// open asks of the host.
#include "support/built_module.h"

#include "framework/module_base.h"
#include "host/host_driver.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

using namespace module_framework;

namespace {

using offline::CallbackCall;
using offline::HostDriver;
using testing_support::builtModule;

/// Both entries find the object through the record; so does the test, to
/// read state that no opcode answers.
ModuleBase& objectOf(const PluginRecord* record) { return *static_cast<ModuleBase*>(record->object); }

/// An instance of the built module with a log of its callback calls from
/// main on.
struct LoggedHost {
    // Declared before driver, because members are initialised in declaration order and driver
    // takes log.get(). Destruction runs in reverse, so the log outlives the driver that was given
    // its address.
    std::unique_ptr<offline::CallLog> log = std::make_unique_for_overwrite<offline::CallLog>();
    HostDriver driver{builtModule().mainEntry(), nullptr, log.get()};
};

// Goes straight through the record's own function pointer, for the tests that call main themselves
// and have no HostDriver. The defaults are all zero or null, so a call names just the arguments
// that matter to it.
std::int32_t send(PluginRecord* record, std::int32_t opcode, std::int32_t index = 0,
                  std::int32_t value = 0, void* pointer = nullptr, float opt = 0.0f) {
    return record->dispatcher(record, opcode, index, value, pointer, opt);
}

TEST(PluginRecord, HoldsMagicEntriesAndOneElseZero) {
    LoggedHost hostLogged;
    HostDriver& host = hostLogged.driver;
    // ASSERT, not EXPECT: the lines below read through the record, so the test has to end here if
    // main gave none.
    ASSERT_TRUE(host.created());
    const PluginRecord* record = host.record();
    unsigned char bytes[4];
    // Comparing the bytes one by one pins down their order in memory, which a comparison of whole
    // integers would leave to the machine's byte order.
    std::memcpy(bytes, record, 4);
    EXPECT_EQ(bytes[0], 0x4C);
    EXPECT_EQ(bytes[1], 0x50);
    EXPECT_EQ(bytes[2], 0x45);
    EXPECT_EQ(bytes[3], 0x53);
    EXPECT_NE(record->dispatcher, nullptr);
    EXPECT_NE(record->object, nullptr);
    EXPECT_NE(record->process, nullptr);
    EXPECT_EQ(record->one, 1);
    EXPECT_EQ(record->zero2, 0);
    for (std::int32_t word : record->zero1) EXPECT_EQ(word, 0);
    for (std::int32_t word : record->zero3) EXPECT_EQ(word, 0);
}

TEST(PluginRecord, NewInstanceHasDefaultRateAndBlockSize) {
    LoggedHost hostLogged;
    HostDriver& host = hostLogged.driver;
    ASSERT_TRUE(host.created());
    EXPECT_EQ(objectOf(host.record()).getSampleRate(), 44100.0f);
    EXPECT_EQ(objectOf(host.record()).getBlockSize(), 1024);
    EXPECT_TRUE(host.calls().empty()) << "main must not call the host";
}

TEST(PluginRecord, TwoCallsOfMainGiveIndependentInstances) {
    LoggedHost firstLogged;
    HostDriver& first = firstLogged.driver;
    LoggedHost secondLogged;
    HostDriver& second = secondLogged.driver;
    ASSERT_TRUE(first.created() && second.created());
    ASSERT_NE(first.record(), second.record());
    EXPECT_NE(first.record()->object, second.record()->object);

    // Up to second.open() each change goes to the first instance alone: rate, block size, clock,
    // open, and an event at 7010, ten samples past its clock. State kept in a static instead of
    // the object would show in the second one's defaults.
    first.setSampleRate(48000.0f);
    first.setBlockSize(64);
    first.setClock(7000);
    first.open();
    first.addPinEvent(7010, 0, ST_STREAMING, 0);
    EXPECT_TRUE(second.calls().empty()) << "the second instance heard the first one's calls";
    EXPECT_FALSE(first.isIdle());
    EXPECT_TRUE(second.isIdle());
    EXPECT_EQ(objectOf(second.record()).getSampleRate(), 44100.0f);
    EXPECT_EQ(objectOf(second.record()).getBlockSize(), 1024);

    second.open();
    // The second host's clock was never set, so its open reads 0 while the first instance keeps
    // 7000: each one asks its own host.
    EXPECT_EQ(objectOf(first.record()).getSampleClock(), 7000u);
    EXPECT_EQ(objectOf(second.record()).getSampleClock(), 0u);
    first.close();
    // Asked after the first instance is gone, so closing one must not take down anything the other
    // still needs.
    EXPECT_EQ(second.dispatch(OPC_GET_VERSION), FRAMEWORK_VERSION);
}

// --- The dispatcher ------------------------------------------------------------

TEST(Dispatcher, VersionIsThousandBeforeAndAfterOpen) {
    LoggedHost hostLogged;
    HostDriver& host = hostLogged.driver;
    EXPECT_EQ(host.dispatch(OPC_GET_VERSION), 1000);
    host.open();
    EXPECT_EQ(host.dispatch(OPC_GET_VERSION), 1000);
}

TEST(Dispatcher, UnknownOpcodesAnswerZeroAndChangeNothing) {
    LoggedHost hostLogged;
    HostDriver& host = hostLogged.driver;
    host.open();
    // Drops what open itself logged, so that an empty log at the end speaks for the unknown
    // opcodes alone.
    host.clearCalls();
    const PluginRecord before = *host.record();
    for (std::int32_t opcode : {12, 13, 1000, -1, INT32_MIN}) {
        std::array<unsigned char, 64> area;
        area.fill(0xA5);
        // The arguments are chosen to leave a trace if an opcode were taken for a setter: 22050
        // would replace the rate of 44100, and 48000 the block size of 1024.
        EXPECT_EQ(host.dispatch(opcode, 3, 48000, area.data(), 22050.0f), 0) << opcode;
        for (unsigned char byte : area) ASSERT_EQ(byte, 0xA5) << opcode;
    }
    EXPECT_EQ(std::memcmp(&before, host.record(), sizeof before), 0);
    EXPECT_TRUE(host.calls().empty());
    EXPECT_EQ(objectOf(host.record()).getSampleRate(), 44100.0f);
    EXPECT_EQ(objectOf(host.record()).getBlockSize(), 1024);
    EXPECT_TRUE(host.isIdle());
}

TEST(Dispatcher, SampleRateComesFromTheFloatArgumentOnly) {
    LoggedHost hostLogged;
    HostDriver& host = hostLogged.driver;
    // Index and value hold believable rates while the float is 0, and 0 is what gets stored: there
    // is no fallback to the integers and no refusal of zero. The second call turns this round, and
    // its half hertz would be lost on any path through an integer.
    EXPECT_EQ(host.dispatch(OPC_SET_SAMPLE_RATE, 96000, 48000, nullptr, 0.0f), 0);
    EXPECT_EQ(objectOf(host.record()).getSampleRate(), 0.0f);
    EXPECT_EQ(host.dispatch(OPC_SET_SAMPLE_RATE, 0, 0, nullptr, 22050.5f), 0);
    EXPECT_EQ(objectOf(host.record()).getSampleRate(), 22050.5f);
    EXPECT_EQ(objectOf(host.record()).getBlockSize(), 1024);
}

TEST(Dispatcher, BlockSizeComesFromTheValueArgumentOnly) {
    LoggedHost hostLogged;
    HostDriver& host = hostLogged.driver;
    int untouched = 0x1234;
    // Each argument carries a different number, so the stored 256 can have come from value alone,
    // not from the index 512 or the float 48000.
    EXPECT_EQ(host.dispatch(OPC_SET_BLOCK_SIZE, 512, 256, &untouched, 48000.0f), 0);
    EXPECT_EQ(objectOf(host.record()).getBlockSize(), 256);
    EXPECT_EQ(untouched, 0x1234);
    EXPECT_EQ(objectOf(host.record()).getSampleRate(), 44100.0f);
    // Stored unchanged, whatever the value.
    EXPECT_EQ(host.dispatch(OPC_SET_BLOCK_SIZE, 0, -7), 0);
    EXPECT_EQ(objectOf(host.record()).getBlockSize(), -7);
}

TEST(Dispatcher, PinPropertiesAnswerOneForEachDeclaredPinOnly) {
    LoggedHost hostLogged;
    HostDriver& host = hostLogged.driver;
    for (std::int32_t index = 0; index <= 8; ++index) {
        PinProperties properties{};
        EXPECT_EQ(host.dispatch(OPC_GET_PIN_PROPERTIES, index, 0, &properties), 1) << index;
        EXPECT_NE(properties.name, nullptr) << index;
    }
    // 9 is the first index past the last pin, 8; the negative and extreme values test both ends of
    // the range check.
    for (std::int32_t index : {9, 10, -1, INT32_MIN, INT32_MAX}) {
        PinProperties properties;
        // A pattern instead of zeros, so that even a zero written before the index is refused
        // would be seen.
        std::memset(&properties, 0x5A, sizeof properties);
        EXPECT_EQ(host.dispatch(OPC_GET_PIN_PROPERTIES, index, 0, &properties), 0) << index;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&properties);
        for (std::size_t i = 0; i < sizeof properties; ++i) ASSERT_EQ(bytes[i], 0x5A) << index;
    }
}

TEST(Dispatcher, HostRecordIsNotClearedBeforeThePinAnswer) {
    // Fields the coefficient module doesn't write keep what the host put there.
    LoggedHost hostLogged;
    HostDriver& host = hostLogged.driver;
    PinProperties properties{};
    // Nonzero marks, since a cleared field would look untouched if it had started at 0. A host
    // that wants known values in these fields has to clear the struct itself, as the {} does.
    properties.flags = 0x7000;
    properties.reserved = 0x1357;
    ASSERT_EQ(host.dispatch(OPC_GET_PIN_PROPERTIES, 0, 0, &properties), 1);
    EXPECT_EQ(properties.flags, 0x7000);
    EXPECT_EQ(properties.reserved, 0x1357);
}

TEST(Dispatcher, QueriesFourAndFiveAnswerZeroAndTouchNothing) {
    LoggedHost hostLogged;
    HostDriver& host = hostLogged.driver;
    for (std::int32_t opcode : {OPC_QUERY_4, OPC_QUERY_5}) {
        std::array<unsigned char, 128> area;
        area.fill(0xC3);
        EXPECT_EQ(host.dispatch(opcode, 1, 1, area.data(), 1.0f), 0) << opcode;
        for (unsigned char byte : area) ASSERT_EQ(byte, 0xC3) << opcode;
    }
    EXPECT_TRUE(host.calls().empty());
}

TEST(Dispatcher, IsIdleFollowsThePendingEvents) {
    LoggedHost hostLogged;
    HostDriver& host = hostLogged.driver;
    // Holds before open too: nothing is pending yet.
    EXPECT_EQ(host.dispatch(OPC_IS_IDLE), 1);
    host.setClock(1000);
    host.open();
    EXPECT_EQ(host.dispatch(OPC_IS_IDLE), 1);
    host.addPinEvent(1010, 7, ST_STATIC, 1);
    EXPECT_EQ(host.dispatch(OPC_IS_IDLE), 0);
    // With the clock at 1000 this block covers samples 1000 to 1007, so the event at 1010 stays
    // queued. The next one starts at offset 8 and covers 1008 to 1015, which takes it in.
    host.process(0, 8);
    EXPECT_EQ(host.dispatch(OPC_IS_IDLE), 0) << "the event lies past the block";
    host.process(8, 8);
    EXPECT_EQ(host.dispatch(OPC_IS_IDLE), 1);
}

TEST(Dispatcher, CloseAnswersOneAndDestroysTheInstance) {
    // Straight to the library's entries: the offline host answers 1 for close itself.
    PluginRecord* record = builtModule().mainEntry()(nullptr);
    ASSERT_NE(record, nullptr);
    send(record, OPC_OPEN);
    HostEvent event{100, EV_KIND_2, 1, 2, 0}; // still pending: goes with the object
    send(record, OPC_ADD_EVENT, 0, 0, &event);
    // The last use of record: the instance is gone after this call, so nothing may go through the
    // pointer again.
    EXPECT_EQ(send(record, OPC_CLOSE), 1);
}

// --- Open -------------------------------------------------------------------------

TEST(Open, AsksClockThenPinCountThenQueryBuffer) {
    LoggedHost hostLogged;
    HostDriver& host = hostLogged.driver;
    host.describe();
    host.setClock(123456);
    // Has to come after describe and setClock, so that the three calls counted below are open's
    // own.
    host.clearCalls();
    host.open();
    const auto& calls = host.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].opcode, HOST_GET_SAMPLE_CLOCK);
    EXPECT_EQ(calls[1].opcode, HOST_GET_PIN_COUNT);
    EXPECT_EQ(calls[2].opcode, HOST_QUERY_BUFFER);
    EXPECT_NE(calls[2].pointer, 0u);
    // Stops before the third call, which passes a pointer and is therefore checked apart.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].index, 0) << i;
        EXPECT_EQ(calls[i].value, 0) << i;
        EXPECT_EQ(calls[i].pointer, 0u) << i;
        EXPECT_EQ(calls[i].opt, 0.0f) << i;
    }
    EXPECT_EQ(calls[2].index, 0);
    EXPECT_EQ(calls[2].value, 0);
    ModuleBase& module = objectOf(host.record());
    EXPECT_EQ(module.getSampleClock(), 123456u);
    EXPECT_EQ(module.builtPinCount(), 9);
    for (std::int32_t pin = 0; pin < 9; ++pin) {
        EXPECT_TRUE(module.pinAt(pin).isBound()) << pin;
        EXPECT_EQ(module.pinAt(pin).storage(), 0u) << "module variables, no framework storage";
    }
}

// --- A null callback -------------------------------------------------------------

TEST(NullCallback, InstanceStillWorksWithoutPins) {
    PluginRecord* record = builtModule().mainEntry()(nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->magic, PLUGIN_MAGIC);
    ModuleBase& module = objectOf(record);
    // Without a callback the host still owes the stream buffers: it writes
    // their addresses into the variables that the pin table names.
    std::array<std::array<float, 64>, 9> buffers{};
    for (std::int32_t pin = 0; pin < 9; ++pin) {
        PinProperties properties{};
        ASSERT_EQ(send(record, OPC_GET_PIN_PROPERTIES, pin, 0, &properties), 1);
        if (properties.datatype != DT_FLOAT_STREAM) continue;
        // Each stream pin gets its own 64 floats, exactly the length of the blocks processed
        // below. This has to be done before the first process call, which works through these
        // addresses.
        float* address = buffers[static_cast<std::size_t>(pin)].data();
        // Copies the address itself, not samples: sizeof address is the size of a pointer, and the
        // target is the module's own pointer variable.
        std::memcpy(properties.variable, &address, sizeof address);
    }
    EXPECT_EQ(send(record, OPC_SET_SAMPLE_RATE, 0, 0, nullptr, 48000.0f), 0);
    EXPECT_EQ(send(record, OPC_OPEN), 0);
    // With nobody to ask for a pin count, open builds no pins, although the pin table answered for
    // all nine above. The clock likewise stays at 0.
    EXPECT_EQ(module.builtPinCount(), 0);
    EXPECT_EQ(module.getSampleClock(), 0u);
    EXPECT_EQ(send(record, OPC_GET_VERSION), 1000);

    // Time 10 lies inside the block of samples 0 to 63, so one process call uses the event up and
    // moves the clock to 64.
    HostEvent event{10, EV_PIN_STATUS, ST_STREAMING, 0, 0};
    EXPECT_EQ(send(record, OPC_ADD_EVENT, 0, 0, &event), 0);
    EXPECT_EQ(send(record, OPC_IS_IDLE), 0);
    record->process(record, 0, 64);
    EXPECT_EQ(send(record, OPC_IS_IDLE), 1);
    EXPECT_EQ(module.getSampleClock(), 64u);
    // Resync has no host clock to read here and falls back to 0, not to the 64 reached so far. The
    // block after it shows that processing carries on from there.
    EXPECT_EQ(send(record, OPC_RESYNC_CLOCK), 0);
    EXPECT_EQ(module.getSampleClock(), 0u);
    record->process(record, 0, 64);
    EXPECT_EQ(send(record, OPC_CLOSE), 1);
}

} // namespace
