// Unit tests for a module's class, in a program of the module's project: the
// class constructed as the host's main would make it, opened at a rate and a
// block size, its inputs set and its events sent, N samples processed; then
// the outputs, the statuses it reported and its sleep requests. The one host
// driver of module-host runs it, so a test sees what validate and render see.
//
//   #include "Gain.h"                      // the class, without MODULE_ENTRY
//   #include <module_framework/testing.h>
//
//   module_framework::testing::ModuleHost<Gain> host(44100.0f, 64);
//   host.set("In", module_framework::testing::constant(0.25f));
//   host.set("Amount", 2);
//   host.process(256);
//   host.output("Out")[255];               // 0.5f
//
// Link the program with ModuleFramework::testing. Samples count from the
// first one processed after open; events and input changes take effect at
// the sample given, or at the next sample to process.
#pragma once

#include <module_framework/host_api.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace module_framework::testing {

/// What a stream input holds from the sample it is set at: a constant, a
/// ramp over a number of samples that then holds its end, or given samples
/// after which the last one holds (0 for none).
struct Input {
    enum class Kind { Constant, Ramp, Samples } kind = Kind::Constant;
    float from = 0.0f, to = 0.0f;
    std::uint64_t length = 0; ///< samples of the ramp
    std::vector<float> samples;
};
inline Input constant(float value) { return {Input::Kind::Constant, value, value, 0, {}}; }
/// from at the first sample, to at sample length - 1 and after.
inline Input ramp(float from, float to, std::uint64_t length) { return {Input::Kind::Ramp, from, to, length, {}}; }
inline Input buffer(std::vector<float> samples) { return {Input::Kind::Samples, 0.0f, 0.0f, 0, std::move(samples)}; }

/// A HOST_SET_PIN_STATUS call: the pin, the status and the sample the module
/// stamped it with.
struct StatusReport {
    std::int32_t pin;
    std::int32_t status;
    std::int64_t sample;
    bool operator==(const StatusReport&) const = default;
};

/// A HOST_SLEEP call, at the first sample of the block it came in.
struct SleepRequest {
    std::int64_t sample;
    bool operator==(const SleepRequest&) const = default;
};

class TestHost {
public:
    /// Creates the instance through entry and opens it: description, sample
    /// rate, block size, OPC_OPEN. Throws std::runtime_error when entry
    /// answers no instance or its description can't be read.
    TestHost(MainEntry entry, float sampleRate, std::int32_t blockSize);
    ~TestHost(); ///< closes the instance
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    /// The pin's index by its name; throws std::invalid_argument for a name
    /// the module does not declare.
    std::int32_t pin(std::string_view name) const;
    std::int32_t pinCount() const;

    /// A stream input from sample `at` on (default: the next to process),
    /// with the status a host gives it: static for a constant, streaming for
    /// a ramp or samples until they end, then static.
    void set(std::string_view pin, Input input, std::int64_t at = -1);
    /// A value for a pin of any other datatype (a list's choice index, a
    /// flag, an integer), sent as a static pin event.
    void set(std::string_view pin, std::int32_t value, std::int64_t at = -1);
    /// One pin event as a host sends it, due at sample `at`.
    void event(std::int64_t at, std::int32_t pin, std::int32_t status, std::int32_t value);

    /// Processes samples in blocks of at most the block size, each input
    /// written into its buffer before its block and each event sent before
    /// the block it falls in.
    void process(std::uint64_t samples);
    /// Samples processed since open.
    std::uint64_t processed() const;

    /// Every sample of the output processed since open.
    const std::vector<float>& output(std::string_view pin) const;
    /// Every sample the host wrote into the stream input since open.
    const std::vector<float>& input(std::string_view pin) const;
    /// The status reports and sleep requests since open, in the order made.
    const std::vector<StatusReport>& statuses() const;
    const std::vector<SleepRequest>& sleeps() const;
    /// Only the reports for one pin.
    std::vector<StatusReport> statuses(std::string_view pin) const;

    /// OPC_IS_IDLE: no event is pending.
    bool idle();

private:
    struct State;
    std::unique_ptr<State> state;
};

/// What MODULE_ENTRY would make for Module, without defining "main".
template <class Module>
PluginRecord* MODULE_CDECL createInstance(HostCallback callback) noexcept {
    Module* module = new (std::nothrow) Module(callback);
    return module ? module->record() : nullptr;
}

/// A TestHost of Module: `ModuleHost<Gain> host(44100.0f, 64);`.
template <class Module>
class ModuleHost : public TestHost {
public:
    ModuleHost(float sampleRate, std::int32_t blockSize) : TestHost(&createInstance<Module>, sampleRate, blockSize) {}
};

} // namespace module_framework::testing
