// The longest text a host reads from a module: 4,096 bytes before the
// terminating zero, in every text the description points at.
#include "host/module_description.h"
#include "host/record_check.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

namespace {

// Checks how module texts are read at two edges: the length limit and the end of readable memory.
// For the limit, a dispatch function plays the module and puts one text of a chosen length into
// one field; describeModule must then give the expected fault, and readText must agree on the same
// pointer. For the memory edge, a text is placed against a page that cannot be read, and the
// reader has to return a failure instead of crashing.
enum class Field { Name, Identifier, Credit, PinName, PinDefault, PinChoices };

struct TextCase {
    const char* name;
    Field field;
    // Without the terminating zero: 4096 is the longest accepted, which makes 4097 bytes in
    // memory.
    std::size_t length;
    const char* error; ///< empty when the text is accepted
};

// GoogleTest finds this by argument type and prints the case's name instead of the struct's bytes.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class DescriptionText : public testing::TestWithParam<TextCase> {};

TEST_P(DescriptionText, IsReadUpTo4096Bytes) {
    const TextCase& c = GetParam();
    const std::string text(c.length, 'x');
    // A longer text goes on being readable, so only the limit refuses it.
    const std::string memory = text + '\0' + std::string(64, 'y');
    // Points into memory, which has to outlive every dispatch call and the readText call below.
    const char* longText = memory.c_str();
    // Answers 1 for what it describes and 0 for anything else. It captures locals by reference, so
    // it may be called only while this test body runs.
    const offline::Dispatch dispatch = [&](std::int32_t opcode, std::int32_t index, void* pointer) -> std::int32_t {
        if (opcode == OPC_GET_MODULE_PROPERTIES) {
            auto* properties = static_cast<ModuleProperties*>(pointer);
            // Only the field under test gets the long text; the others stay short, so a fault can
            // come from that field alone.
            properties->name = c.field == Field::Name ? longText : "Name";
            properties->identifier = c.field == Field::Identifier ? longText : "id";
            properties->credit = c.field == Field::Credit ? longText : "credit";
            return 1;
        }
        // Pins 0 and 1 exist, and index 2 gets 0. Both carry the text under test, yet the expected
        // messages name pin 0: the first fault is the one kept.
        if (opcode == OPC_GET_PIN_PROPERTIES && index <= 1) {
            auto* pin = static_cast<PinProperties*>(pointer);
            pin->name = c.field == Field::PinName ? longText : "Pin";
            pin->defaultValue = c.field == Field::PinDefault ? longText : "0";
            // Null means no choice list and must not count as a fault, as the cases for other
            // fields show.
            pin->choiceList = c.field == Field::PinChoices ? longText : nullptr;
            return 1;
        }
        return 0;
    };
    const offline::ModuleDescription description = offline::describeModule(dispatch, 4);
    EXPECT_EQ(description.fault, c.error);
    // A text refused is left out; every pin is still there.
    ASSERT_EQ(description.pins.size(), 2u);
    // At 4097 the name comes back empty, not cut to 4096 characters.
    if (c.field == Field::PinName) {
        EXPECT_EQ(description.pins[0].name, c.length <= 4096 ? text : "");
    }
    std::string copy;
    // The same limit asked of the reader directly: with 4097 characters there is no zero among the
    // first 4097 bytes, so it returns false.
    EXPECT_EQ(offline::readText(longText, offline::kMaxModuleText, copy), c.length <= 4096);
    if (c.length <= 4096) {
        EXPECT_EQ(copy, text);
    }
}

// Lengths sit on both sides of the limit, 4096 accepted and 4097 refused, with an empty name as
// the lower end. The case names become test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Limit, DescriptionText,
    testing::Values(TextCase{"EmptyName", Field::Name, 0, ""}, TextCase{"Name4096", Field::Name, 4096, ""},
                    TextCase{"Name4097", Field::Name, 4097, "the module's name is not terminated within 4096 bytes"},
                    TextCase{"Identifier4097", Field::Identifier, 4097,
                             "the module's identifier is not terminated within 4096 bytes"},
                    TextCase{"Credit4096", Field::Credit, 4096, ""},
                    TextCase{"Credit4097", Field::Credit, 4097,
                             "the module's credit text is not terminated within 4096 bytes"},
                    TextCase{"PinName4096", Field::PinName, 4096, ""},
                    TextCase{"PinName4097", Field::PinName, 4097, "pin 0's name is not terminated within 4096 bytes"},
                    TextCase{"PinDefault4097", Field::PinDefault, 4097,
                             "pin 0's default is not terminated within 4096 bytes"},
                    TextCase{"PinChoices4096", Field::PinChoices, 4096, ""},
                    TextCase{"PinChoices4097", Field::PinChoices, 4097,
                             "pin 0's choice list is not terminated within 4096 bytes"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

#if !defined(_WIN32)
// Texts are read a page at a time: one that ends at a page's last byte,
// before memory that cannot be read, is whole; one that runs into it is not.
TEST(ModuleText, IsReadUpToAnUnreadablePage) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // One mapping of two pages, so that the second is sure to follow the first directly.
    void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* first = static_cast<char*>(mapped);
    // From here on, touching any byte of the second page raises a fault in the process.
    ASSERT_EQ(mprotect(first + page, page, PROT_NONE), 0);
    std::memset(first, 'x', page);
    std::string copy;
    first[page - 1] = '\0';
    // Starts 11 bytes before the boundary: ten 'x' and then the zero in the page's last byte. With
    // pages of 4096 that is offsets 4085 to 4094, and the zero at 4095.
    EXPECT_TRUE(offline::readText(first + page - 11, offline::kMaxModuleText, copy));
    EXPECT_EQ(copy, std::string(10, 'x'));
    // With the zero gone the text runs on into the second page, long before the length limit is
    // reached.
    first[page - 1] = 'x';
    EXPECT_FALSE(offline::readText(first + page - 11, offline::kMaxModuleText, copy));
    std::optional<std::string> text;
    std::string fault;
    // Here even the first byte is unreadable. The label passed in becomes the start of the
    // message, which differs from the one for a text that is too long.
    EXPECT_FALSE(offline::readModuleText(first + page, "pin 3's name", text, fault));
    EXPECT_EQ(fault, "pin 3's name points at memory that cannot be read");
    munmap(mapped, 2 * page);
}
#endif

} // namespace
