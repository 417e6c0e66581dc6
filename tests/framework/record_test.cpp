// The record that main answers, read as the host reads it: bytes and words.
#include "support/built_module.h"

#include "host/host_instance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using offline::HostInstance;
using testing_support::builtModule;

TEST(PluginRecord, HoldsMagicEntriesAndOneElseZero) {
    HostInstance host(builtModule().mainEntry());
    ASSERT_TRUE(host.created());
    const PluginRecord* record = host.pluginRecord();
    unsigned char bytes[4];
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

} // namespace
