// "Gain": Out is In times the level chosen in the Amount list.
#include <module_framework/activity.h>
#include <module_framework/module_base.h>
#include <module_framework/module_entry.h>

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

    // Writes only the fields the pin uses: the host's record keeps the rest.
    bool getPinProperties(std::int32_t index, PinProperties* p) noexcept override {
        switch (index) {
        case 0:
            p->name = "In"; p->variable = &in; p->direction = DIR_IN; p->datatype = DT_FLOAT_STREAM;
            return true;
        case 1:
            p->name = "Out"; p->variable = &out; p->direction = DIR_OUT; p->datatype = DT_FLOAT_STREAM;
            return true;
        case 2:
            p->name = "Amount"; p->variable = &amount; p->direction = DIR_IN; p->datatype = DT_ENUM;
            p->defaultValue = "1"; // an index into the choices: "0 dB"
            p->choiceList = "-6 dB,0 dB,+6 dB";
            return true;
        }
        return false;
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

MODULE_ENTRY(Gain);
