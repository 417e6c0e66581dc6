// "Gain": Out is In times the level chosen in the Amount list. The class
// alone, without the library's entry (gain_entry.cpp), so that a test
// program can include it.
#pragma once

#include <module_framework/activity.h>
#include <module_framework/module_base.h>
#include <module_framework/pin_table.h>

#include <algorithm>
#include <cstdint>
#include <limits>

using namespace module_framework;

class Gain final : public ModuleBase {
public:
    explicit Gain(HostCallback callback) noexcept : ModuleBase(callback) {}

    bool getModuleProperties(ModuleProperties* p) noexcept override {
        p->name = "Gain";
        p->identifier = "Quillfen_Example_Gain";
        p->credit = "Example gain module on the module framework";
        return true;
    }

    // A default or choice list left out leaves the host's field as it was.
    bool getPinProperties(std::int32_t index, PinProperties* p) noexcept override {
        const PinRow pins[] = {
            {"In", DIR_IN, DT_FLOAT_STREAM, &in},
            {"Out", DIR_OUT, DT_FLOAT_STREAM, &out},
            {"Amount", DIR_IN, DT_ENUM, "1", "-6 dB,0 dB,+6 dB", &amount}, // default: an index, "0 dB"
        };
        return describePin(pins, index, p);
    }

    void open() noexcept override {
        ModuleBase::open(); // builds the pins: every replacement of open calls it first
        setProcessRoutine(&Gain::process);
    }

    // Out reports In's status; one block after In stops streaming, the module sleeps.
    void onPinStatusChange(Pin&) noexcept override { activity.onPinStatusChange(*this); }

    void process(std::int32_t offset, std::uint32_t frames) noexcept {
        static constexpr float kLevels[] = {0.5f, 1.0f, 2.0f};
        const float level = kLevels[std::clamp<std::int16_t>(amount, 0, 2)];
        constexpr float kMax = std::numeric_limits<float>::max(); // finite samples stay finite
        for (std::uint32_t i = offset; i < offset + frames; ++i)
            out[i] = std::clamp(level * in[i], -kMax, kMax);
        activity.afterStretch(*this, frames);
    }

private:
    float* in = nullptr; // buffer addresses, kept by the host
    float* out = nullptr;
    std::int16_t amount = 1;
    ActivityRule activity{PinSet::of({0}), PinSet::of({1})}; // In (pin 0) decides, Out (pin 1) reports
};
