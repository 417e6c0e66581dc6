// One instance of the built module, opened in an offline host, with helpers
// to set the inputs, send the list choices and read the five outputs.
#pragma once

#include "support/built_module.h"

#include "host/host_driver.h"

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

namespace module_tests {

enum Pins : std::int32_t {
    kCutoff = 0,
    kQ = 1,
    kA0 = 2,
    kA1 = 3,
    kA2 = 4,
    kB1 = 5,
    kB2 = 6,
    kFreqScale = 7,
    kGainComp = 8,
};
inline constexpr std::int32_t kOutputPins[5] = {kA0, kA1, kA2, kB1, kB2};

/// The five outputs at one sample.
struct Outputs {
    float a0, a1, a2, b1, b2;
    std::array<float, 5> values() const { return {a0, a1, a2, b1, b2}; }
    std::array<std::uint32_t, 5> bits() const {
        return {std::bit_cast<std::uint32_t>(a0), std::bit_cast<std::uint32_t>(a1),
                std::bit_cast<std::uint32_t>(a2), std::bit_cast<std::uint32_t>(b1),
                std::bit_cast<std::uint32_t>(b2)};
    }
    bool operator==(const Outputs& other) const { return bits() == other.bits(); }
};

class Rig {
public:
    /// Created, sample rate and block size given, not opened.
    explicit Rig(float sampleRate = 44100.0f, std::int32_t blockSize = 1024,
                 offline::CallWatcher* watcher = nullptr)
        : log(std::make_unique_for_overwrite<offline::CallLog>()),
          host(testing_support::builtModule().mainEntry(), nullptr, log.get(), watcher) {
        host.describe();
        host.setSampleRate(sampleRate);
        host.setBlockSize(blockSize);
    }

    std::unique_ptr<offline::CallLog> log; ///< the callback calls from main on
    offline::HostDriver host;

    void open() { host.open(); }

    /// Both list choices as pin events due at time.
    void choose(std::uint32_t time, std::int32_t freqScale, std::int32_t gainComp) {
        host.addPinEvent(time, kFreqScale, ST_STATIC, freqScale);
        host.addPinEvent(time, kGainComp, ST_STATIC, gainComp);
    }

    void fill(std::int32_t pin, std::int32_t from, std::int32_t count, float value) {
        float* samples = host.buffer(pin);
        for (std::int32_t i = 0; i < count; ++i) samples[from + i] = value;
    }
    void fillInputs(std::int32_t from, std::int32_t count, float cutoff, float q) {
        fill(kCutoff, from, count, cutoff);
        fill(kQ, from, count, q);
    }

    Outputs at(std::int32_t sample) {
        return {host.buffer(kA0)[sample], host.buffer(kA1)[sample], host.buffer(kA2)[sample],
                host.buffer(kB1)[sample], host.buffer(kB2)[sample]};
    }
    std::vector<Outputs> range(std::int32_t from, std::int32_t count) {
        std::vector<Outputs> samples;
        for (std::int32_t i = 0; i < count; ++i) samples.push_back(at(from + i));
        return samples;
    }

    /// Opens, applies the choices at the first sample, and answers the
    /// outputs of one recalculation from constant inputs.
    Outputs compute(float cutoff, float q, std::int32_t freqScale, std::int32_t gainComp) {
        open();
        choose(host.clock(), freqScale, gainComp);
        fillInputs(0, 17, cutoff, q);
        host.process(0, 17);
        return at(0);
    }
};

/// A fresh instance's single recalculation.
inline Outputs computeOnce(float cutoff, float q, std::int32_t freqScale, std::int32_t gainComp,
                           float sampleRate = 44100.0f) {
    Rig rig(sampleRate);
    return rig.compute(cutoff, q, freqScale, gainComp);
}

/// The callback calls with the opcode, in order.
inline std::vector<offline::CallbackCall> callsOf(const offline::HostDriver& host,
                                                  std::int32_t opcode) {
    std::vector<offline::CallbackCall> found;
    for (const auto& call : host.calls())
        if (call.opcode == opcode) found.push_back(call);
    return found;
}

} // namespace module_tests
