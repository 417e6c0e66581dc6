// The module computes under its own x87 control word whatever the host's:
// rounding and precision both, not precision alone (the C runtime's pow,
// sin and cos run on the x87 in the 32-bit build).
#include "framework/float_environment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#if defined(__i386__)

namespace {


std::uint16_t readX87() noexcept {
    std::uint16_t word = 0;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    return word;
}

void writeX87(std::uint16_t word) noexcept { __asm__ volatile("fnclex\n\tfldcw %0" ::"m"(word) : "memory"); }

struct HostX87 {
    const char* name;
    std::uint16_t word;
};

void PrintTo(const HostX87& c, std::ostream* out) { *out << c.name; }

class ModuleX87Word : public testing::TestWithParam<HostX87> {};

TEST_P(ModuleX87Word, IsTheModulesInsideAndTheHostsAfter) {
    constexpr std::uint16_t kControl = 0x0F3F; // the status bits aside
    const std::uint16_t host = GetParam().word;
    writeX87(host);
    std::uint16_t inside = 0;
    {
        module_framework::FloatEnvironment environment(true);
        inside = readX87();
    }
    const std::uint16_t after = readX87();
    writeX87(0x037F);
    EXPECT_EQ(inside & kControl, module_framework::FloatEnvironment::kModuleX87 & kControl);
    EXPECT_EQ(after & kControl, host & kControl);
}

// Bits 8-9 precision (0 24 bits, 2 53, 3 64), bits 10-11 rounding (1 down,
// 2 up, 3 toward zero).
INSTANTIATE_TEST_SUITE_P(
    HostWords, ModuleX87Word,
    testing::Values(HostX87{"TheModulesOwn", 0x037F}, HostX87{"RoundDown", 0x077F}, HostX87{"RoundUp", 0x0B7F},
                    HostX87{"RoundTowardZero", 0x0F7F}, HostX87{"Precision24", 0x007F},
                    HostX87{"Precision53", 0x027F}, HostX87{"Precision24TowardZero", 0x0C7F}),
    [](const testing::TestParamInfo<HostX87>& info) { return std::string(info.param.name); });

} // namespace

#endif
