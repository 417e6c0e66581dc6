// "Gain": Out is In times the level chosen in the Amount list.
#include <module_framework/module_base.h>
#include <module_framework/module_entry.h>

#include <algorithm>
#include <cstdint>
#include <limits>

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
        case kIn: p->variable = &in; p->direction = DIR_IN; p->datatype = DT_FLOAT_STREAM; p->name = "In"; return true;
        case kOut: p->variable = &out; p->direction = DIR_OUT; p->datatype = DT_FLOAT_STREAM; p->name = "Out"; return true;
        case kAmount:
            p->variable = &amount; p->direction = DIR_IN; p->datatype = DT_ENUM; p->name = "Amount";
            p->defaultValue = "1"; // an index into the choices: "0 dB"
            p->choiceList = "-6 dB,0 dB,+6 dB";
            return true;
        }
        return false;
    }

    void open() noexcept override {
        ModuleBase::open(); // builds the pins: every replacement of open calls it
        setProcessRoutine(&Gain::process);
        windingDown = false;
    }

    // Out follows In; a new Amount on a steady In is one new value.
    void onPinStatusChange(Pin& pin) noexcept override {
        std::int32_t status = std::clamp<std::int32_t>(pinAt(kIn).status(), ST_STATIC, ST_STREAMING);
        if (pin.index() == kAmount) status = std::max<std::int32_t>(status, ST_ONE_OFF);
        if (builtPinCount() > kOut) pinAt(kOut).sendOutputStatus(getSampleClock(), status);
        windingDown = status != ST_STREAMING;
        quietLeft = static_cast<std::uint32_t>(std::max(getBlockSize(), 1));
    }

    void process(std::int32_t offset, std::uint32_t frames) noexcept {
        if (frames & 0x80000000u) return; // no count of samples
        static constexpr float kLevels[] = {0.5f, 1.0f, 2.0f};
        const float level = kLevels[std::clamp<std::int16_t>(amount, 0, 2)];
        const float* source = in + offset;
        float* target = out + offset;
        constexpr float kMax = std::numeric_limits<float>::max(); // a finite sample stays finite
        for (std::uint32_t i = 0; i < frames; ++i) target[i] = std::clamp(source[i] * level, -kMax, kMax);
        if (!windingDown) return;
        quietLeft -= std::min(quietLeft, frames); // sleeps one block after In stops streaming
        if (quietLeft == 0 && !hasPendingEvents()) callHost(HOST_SLEEP);
    }

private:
    enum : std::int32_t { kIn, kOut, kAmount };
    float* in = nullptr;  // buffer addresses, kept by the host
    float* out = nullptr;
    std::int16_t amount = 1;
    bool windingDown = false;
    std::uint32_t quietLeft = 0; // samples until the sleep request
};

MODULE_ENTRY(Gain);
