/*
 * Runs one module instance through the host driver on a timeline of samples that starts at 0.
 * Setting a stream input records a Stream for its sample values and schedules the statuses that go
 * with it; other values and single events enter the same pending list, ordered by sample.
 * process() cuts the requested samples into blocks, and for each block hands over the events due,
 * fills the input buffers, runs the driver and appends inputs and outputs to histories kept by
 * pin. Calls from the module arrive in hostCalled(), which turns their clocks into samples of that
 * timeline.
 */
#include "testing.h"

#include "host/host_driver.h"
#include "host/thread_start_wait.h"

#include <algorithm>
#include <stdexcept>

namespace module_framework::testing {

namespace {

// Programs that link this library wait at exit for their threads to start,
// as module-host does under Wine (host/thread_start_wait.h): the reference
// brings the waiting object into the program.
[[maybe_unused]] __attribute__((used)) bool (*const keepExitWait)(unsigned) = &offline::waitForThreadStarts;

struct Pending {
    // The sample on the timeline, in 64 bits. The list is ordered by this and not by the event's
    // clock, which has 32 bits and can wrap.
    std::uint64_t at;
    HostEvent event;
    bool fromInput; ///< a status that set() gave a stream input
};

struct Stream {
    std::int32_t pin = -1;
    std::uint64_t from = 0; ///< the sample the input was set at
    Input input;

    float at(std::uint64_t n) const {
        if (n < from) return 0.0f;
        const std::uint64_t i = n - from;
        switch (input.kind) {
        case Input::Kind::Constant: return input.from;
        case Input::Kind::Ramp:
            // A ramp of length 0 or 1 gives its end value at once, which also keeps the division
            // below from dividing by zero.
            if (input.length <= 1 || i + 1 >= input.length) return input.to;
            // Worked out in double and narrowed at the end. A ramp from 0 to 1 over 5 samples
            // gives 2/4 = 0.5 at i = 2 and reaches 1 at i = 4.
            return static_cast<float>(input.from + (static_cast<double>(input.to) - input.from) *
                                                       (static_cast<double>(i) / static_cast<double>(input.length - 1)));
        case Input::Kind::Samples:
            if (input.samples.empty()) return 0.0f;
            // Past the end the last sample repeats: with 3 samples, i = 7 reads samples[2].
            return input.samples[std::min<std::uint64_t>(i, input.samples.size() - 1)];
        }
        return 0.0f;
    }
};

} // namespace

struct TestHost::State final : offline::CallWatcher {
    explicit State(MainEntry entry) : driver(entry, nullptr, nullptr, this) {}
    // Closed while the lists that its calls land in still stand.
    ~State() { driver.close(); }

    offline::HostDriver driver;
    const offline::ModuleDescription* module = nullptr; ///< the driver's, read once
    // The driver's clock at sample 0: added to outgoing events, subtracted from the clocks the
    // module reports.
    std::uint32_t startClock = 0;
    std::int32_t blockSize = 0;
    std::uint64_t position = 0; ///< samples processed
    std::vector<Pending> pending;
    // In the order set, which process() relies on: where several inputs of a pin have started, the
    // later entry wins. Entries stay for the life of the host.
    std::vector<Stream> streams;
    std::vector<std::vector<float>> samples; ///< by pin, of every stream pin
    std::vector<StatusReport> statuses;
    std::vector<SleepRequest> sleeps;

    void hostCalled(const offline::CallbackCall& call) noexcept override {
        if (call.opcode == HOST_SET_PIN_STATUS) {
            // The report's pointer is the module's clock for the change.
            const auto stamp = static_cast<std::uint32_t>(call.pointer) - startClock;
            // The difference is taken in 32 unsigned bits, so it holds across a clock wrap, and is
            // then read as signed: a stamp 10 before the start clock becomes sample -10, not a
            // huge number.
            statuses.push_back({call.index, call.value, static_cast<std::int64_t>(static_cast<std::int32_t>(stamp))});
        } else if (call.opcode == HOST_SLEEP) {
            sleeps.push_back({static_cast<std::int64_t>(call.hostClock - startClock)});
        }
    }

    // If two pins share a name, the first declared is found. Needs module, so it works only once
    // the constructor has read the description.
    const offline::PinInfo& pin(std::string_view name) const {
        for (const auto& pin : module->pins)
            if (pin.name == name) return pin;
        throw std::invalid_argument("the module declares no pin \"" + std::string(name) + "\"");
    }
    // Any negative position means the next sample to process.
    std::uint64_t when(std::int64_t at) const { return at < 0 ? position : static_cast<std::uint64_t>(at); }
    // Does not check that the sample is still ahead; set() and event() do so before they call
    // this.
    void schedule(std::uint64_t at, std::int32_t pin, std::int32_t status, std::int32_t value, bool fromInput = false) {
        const HostEvent event{startClock + static_cast<std::uint32_t>(at), EV_PIN_STATUS, status, value, pin};
        // Stable: events due at the same sample go in the order given.
        const auto place = std::upper_bound(pending.begin(), pending.end(), at,
                                            [](std::uint64_t t, const Pending& p) { return t < p.at; });
        pending.insert(place, {at, event, fromInput});
    }
};

TestHost::TestHost(MainEntry entry, float sampleRate, std::int32_t blockSize)
    : state(std::make_unique<State>(entry)) {
    auto& driver = state->driver;
    // From here on a throw still destroys state, whose destructor closes the driver.
    if (!driver.created()) throw std::runtime_error("main answered no instance");
    const auto& module = driver.describe();
    state->module = &module;
    if (!module.fault.empty()) throw std::runtime_error("the module's description: " + module.fault);
    // Checked before the size is converted for prepareBuffers(), where a negative number would
    // become a huge one.
    if (blockSize < 1) throw std::invalid_argument("the block size must be 1 or more");
    state->blockSize = blockSize;
    // One history for every pin, streams or not, so a pin's index can be used directly. Those of
    // other pins stay empty.
    state->samples.resize(module.pins.size());
    state->startClock = driver.clock();
    driver.prepareBuffers(static_cast<std::size_t>(blockSize));
    driver.setSampleRate(sampleRate);
    driver.setBlockSize(blockSize);
    driver.open();
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
TestHost::~TestHost() = default;

std::int32_t TestHost::pin(std::string_view name) const { return state->pin(name).index; }
std::int32_t TestHost::pinCount() const { return static_cast<std::int32_t>(state->module->pins.size()); }

void TestHost::set(std::string_view name, Input input, std::int64_t at) {
    const auto& pin = state->pin(name);
    if (pin.direction != DIR_IN || pin.datatype != DT_FLOAT_STREAM)
        throw std::invalid_argument("\"" + pin.name + "\" is no stream input");
    const std::uint64_t from = state->when(at);
    if (from < state->position) throw std::invalid_argument("an input set at a sample already processed");
    // The statuses of an input this one replaces, from where it starts.
    std::erase_if(state->pending, [&](const Pending& p) { return p.fromInput && p.event.param3 == pin.index && p.at >= from; });
    const bool streaming = input.kind != Input::Kind::Constant;
    // For a constant this is 0 and goes unused.
    const std::uint64_t length = input.kind == Input::Kind::Ramp ? input.length : input.samples.size();
    state->schedule(from, pin.index, streaming ? ST_STREAMING : ST_STATIC, 0, true);
    // Due at the first sample after the data: a ramp of 100 samples set at 50 reports streaming at
    // 50, reaches its end value at 149 and turns static at 150. If a constant is then set at 120,
    // the static status at 150 is dropped and one at 120 takes its place.
    if (streaming && length > 0) state->schedule(from + length, pin.index, ST_STATIC, 0, true);
    // An earlier input holds until this one starts.
    state->streams.push_back({pin.index, from, std::move(input)});
}

void TestHost::set(std::string_view name, std::int32_t value, std::int64_t at) {
    const auto& pin = state->pin(name);
    if (pin.datatype == DT_FLOAT_STREAM) throw std::invalid_argument("\"" + pin.name + "\" is a stream: give it an Input");
    // when() has replaced a negative position by now, so event() refuses only a sample that was
    // given explicitly and is already processed.
    event(static_cast<std::int64_t>(state->when(at)), pin.index, ST_STATIC, value);
}

// Takes the pin index unchecked. Unlike in set(), a negative position is an error here. The event
// is not marked as coming from an input, so a later set() on the pin leaves it pending.
void TestHost::event(std::int64_t at, std::int32_t pin, std::int32_t status, std::int32_t value) {
    if (at < 0 || static_cast<std::uint64_t>(at) < state->position)
        throw std::invalid_argument("an event at a sample already processed");
    state->schedule(static_cast<std::uint64_t>(at), pin, status, value);
}

void TestHost::process(std::uint64_t samples) {
    auto& s = *state;
    auto& driver = s.driver;
    const std::uint64_t end = s.position + samples;
    while (s.position < end) {
        // The last block takes what is left: with block size 64, process(100) runs 64 and then 36
        // samples. The next call starts a new block at sample 100 and does not fill up the short
        // one.
        const auto frames = static_cast<std::int32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(s.blockSize), end - s.position));
        const std::uint64_t blockEnd = s.position + static_cast<std::uint64_t>(frames);
        std::size_t due = 0;
        // The list is sorted, so the events due form its front part. In a block of samples 0 to
        // 63, an event at 63 goes now and one at 64 waits for the next block.
        for (; due < s.pending.size() && s.pending[due].at < blockEnd; ++due) driver.addEvent(s.pending[due].event);
        s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(due));
        for (const auto& pin : s.module->pins) {
            if (pin.direction != DIR_IN || !driver.buffer(pin.index)) continue;
            // The input set last that has started by a sample gives it.
            float* samples = driver.buffer(pin.index);
            for (std::int32_t i = 0; i < frames; ++i) {
                const std::uint64_t n = s.position + static_cast<std::uint64_t>(i);
                const Stream* giver = nullptr;
                for (const auto& stream : s.streams)
                    if (stream.pin == pin.index && stream.from <= n) giver = &stream;
                // An input that was never set, or has not started yet, is silent. The buffer is
                // written anew for every block, so nothing from the previous block remains.
                samples[i] = giver ? giver->at(n) : 0.0f;
            }
            auto& given = s.samples[static_cast<std::size_t>(pin.index)];
            // Recorded before the driver runs, so input() shows what the module was given even if
            // it writes into the buffer.
            given.insert(given.end(), samples, samples + frames);
        }
        driver.process(0, frames);
        for (const auto& pin : s.module->pins) {
            if (pin.direction != DIR_OUT || !driver.buffer(pin.index)) continue;
            const float* samples = driver.buffer(pin.index);
            auto& output = s.samples[static_cast<std::size_t>(pin.index)];
            output.insert(output.end(), samples, samples + frames);
        }
        // Advanced after the driver has run: a set() without a position then starts at the first
        // sample of the following block.
        s.position = blockEnd;
    }
}

std::uint64_t TestHost::processed() const { return state->position; }

// The reference stays valid as long as the host, but process() appends to the vector, so iterators
// and data pointers taken earlier may dangle.
const std::vector<float>& TestHost::output(std::string_view name) const {
    const auto& pin = state->pin(name);
    if (pin.direction != DIR_OUT || pin.datatype != DT_FLOAT_STREAM)
        throw std::invalid_argument("\"" + pin.name + "\" is no stream output");
    return state->samples[static_cast<std::size_t>(pin.index)];
}

const std::vector<float>& TestHost::input(std::string_view name) const {
    const auto& pin = state->pin(name);
    if (pin.direction != DIR_IN || pin.datatype != DT_FLOAT_STREAM)
        throw std::invalid_argument("\"" + pin.name + "\" is no stream input");
    return state->samples[static_cast<std::size_t>(pin.index)];
}

const std::vector<StatusReport>& TestHost::statuses() const { return state->statuses; }
const std::vector<SleepRequest>& TestHost::sleeps() const { return state->sleeps; }

// Returns a copy that later processing does not extend, unlike the overload without a name. An
// unknown name throws in pin() rather than giving an empty list.
std::vector<StatusReport> TestHost::statuses(std::string_view name) const {
    const std::int32_t index = pin(name);
    std::vector<StatusReport> reports;
    for (const auto& report : state->statuses)
        if (report.pin == index) reports.push_back(report);
    return reports;
}

bool TestHost::idle() { return state->driver.isIdle(); }

} // namespace module_framework::testing
