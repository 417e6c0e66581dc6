/*
 * Makes the scenarios of a golden record, runs a module through them, and writes and reads the
 * resulting file. recordModule describes the module, derives the plans from level and seed, and
 * stores each run's outputs as runs of equal bits along with its host callbacks. The encoders lay
 * a record out as tagged chunks after a 12-byte header and close it with a checksum chunk. The
 * decoders go the opposite way: openRecord checks the ends, walkChunks hands out the chunks, the
 * read functions fill the record, and checkAgreement compares its parts. Writers and readers share
 * no description of the layout, so a field changed in one must be changed in the other.
 */
#include "golden_record.h"

#include "scenario.h"
#include "host/printable_text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace validator {

namespace {

// --- The scenarios ------------------------------------------------------------

struct GoldenPlan {
    // The name goes into the record and is compared on replay, so rewording one makes older
    // records count as set up differently.
    std::string name;
    Scenario scenario;
    Calls calls;
    // Goes both to the run's options and, as blockSize, into the record.
    std::int32_t declaredBlock = 0;
    std::size_t capacity = 0;
};

// In samples. A sleep plan with large blocks can be longer.
constexpr std::int32_t kGoldenLength = 6000;
/// List changes at random times (now and then two at one time), and a burst
/// at consecutive samples: whatever period a module computes at, changes land
/// on every residue of it up to the burst's length. For every list pin.
constexpr std::uint32_t kListBurst = 32;

// Adds 41 changes per list pin: 8 random times, one of them doubled, and the burst of 32. They are
// appended unsorted, so sortEvents has to follow. The scenario must be longer than kListBurst, or
// the unsigned subtraction for the burst's start has no valid range.
void addListChanges(const Description& module, Scenario& scenario, Rng& rng) {
    const auto length = static_cast<std::uint32_t>(scenario.length);
    for (const auto& pin : module.pins) {
        if (pin.datatype != DT_ENUM || !pin.choiceList) continue;
        // An empty choice list counts as one choice, so the draw has a range of at least 1 and the
        // value is 0.
        const auto choices = static_cast<std::uint32_t>(std::max<std::size_t>(1, pin.choices().size()));
        const auto change = [&](std::uint32_t at) {
            scenario.events.push_back(
                {at, HostEvent{0, EV_PIN_STATUS, ST_STATIC, static_cast<std::int32_t>(rng.below(choices)), pin.index}});
        };
        for (int n = 0; n < 8; ++n) {
            const std::uint32_t at = rng.below(length);
            // The sixth time gets two changes at the same sample, each with a choice drawn for
            // itself.
            if (n == 5) change(at);
            change(at);
        }
        // Drawing the start below length - 32 keeps the whole burst inside: with 6000 samples it
        // starts at 5967 at the latest and ends at 5998.
        const std::uint32_t burst = rng.below(length - kListBurst);
        for (std::uint32_t k = 0; k < kListBurst; ++k) change(burst + k);
    }
}

/// Every stream input streams from the start, and every list gets a choice
/// then: what a module holds before any choice is its own affair.
void streamFromStart(const Description& module, Scenario& scenario, Rng& rng) {
    for (const std::int32_t pin : module.inputs)
        scenario.events.push_back({0, HostEvent{0, EV_PIN_STATUS, ST_STREAMING, 0, pin}});
    for (const auto& pin : module.pins) {
        if (pin.datatype != DT_ENUM || !pin.choiceList) continue;
        const auto choices = static_cast<std::uint32_t>(std::max<std::size_t>(1, pin.choices().size()));
        scenario.events.push_back({0, HostEvent{0, EV_PIN_STATUS, ST_STATIC, static_cast<std::int32_t>(rng.below(choices)), pin.index}});
    }
}

// The sort has to be stable: events at the same sample keep the order in which they were added.
// Otherwise the doubled list change could end on either of its two choices, and the same seed
// would not fix the outcome.
void sortEvents(Scenario& scenario) {
    std::stable_sort(scenario.events.begin(), scenario.events.end(),
                     [](const TimedEvent& a, const TimedEvent& b) { return a.at < b.at; });
}

// One generator feeds the plans in turn, so a draw added, removed or moved anywhere shifts what
// the later plans get. A replay must arrive at the same plans from the same level and seed;
// otherwise its outputs differ from the record for reasons that have nothing to do with the
// module.
std::vector<GoldenPlan> goldenPlans(const Description& module, std::uint32_t level, std::uint64_t seed) {
    Rng rng(checkSeed(seed, "golden"));
    const float rates[] = {44100.0f, 48000.0f, 96000.0f, 22050.0f, 8000.0f, 192000.0f};
    const std::int32_t fixedBlocks[] = {1, 7, 16, 64, 1000};
    std::vector<GoldenPlan> plans;
    // Level 0 gives 4 streaming plans and, with the 7 sleep plans below, 11 scenarios; each
    // further level adds one streaming plan.
    const std::uint32_t streaming = 4 + level;
    for (std::uint32_t i = 0; i < streaming; ++i) {
        GoldenPlan plan;
        const float rate = rates[i % std::size(rates)];
        // The second plan alone uses the extreme signal, so it is part of the set even at level 0.
        const Signal signal = i == 1 ? Signal::Extreme : Signal::Nominal;
        plan.scenario = makeScenario(module, rng, kGoldenLength, rate, signal, false);
        streamFromStart(module, plan.scenario, rng);
        addListChanges(module, plan.scenario, rng);
        // Comes after both functions that add events, since each appends at the end whatever the
        // time.
        sortEvents(plan.scenario);
        char name[96];
        switch (i % 3) {
        case 0: // block sizes and buffer offsets
            plan.capacity = 1024;
            plan.declaredBlock = 1024;
            plan.calls = randomSchedule(kGoldenLength, 700, plan.capacity, rng);
            std::snprintf(name, sizeof name, "streaming %u, random blocks and offsets", i + 1);
            break;
        case 1: {
            // This case is reached with i = 1, 4, 7, 10, 13, which picks the blocks 7, 1000, 16, 1
            // and 64. As 3 and 5 have no common factor, every size gets its turn, the last of them
            // with the 14th streaming plan.
            const std::int32_t block = fixedBlocks[i % std::size(fixedBlocks)];
            plan.calls = fixedSchedule(kGoldenLength, block);
            plan.declaredBlock = block;
            plan.capacity = static_cast<std::size_t>(block);
            std::snprintf(name, sizeof name, "streaming %u, blocks of %d", i + 1, block);
            break;
        }
        default: // short stretches, so events split many blocks
            plan.capacity = 64;
            plan.declaredBlock = 64;
            plan.calls = randomSchedule(kGoldenLength, 40, plan.capacity, rng);
            std::snprintf(name, sizeof name, "streaming %u, short random blocks", i + 1);
        }
        plan.name = name;
        plans.push_back(std::move(plan));
    }
    // Sleep: the inputs go static, a list changes while they are, a one-off
    // change follows; the host goes on calling after every request. Blocks
    // shorter than the grid too: the wait before a request lasts at least
    // a grid period there.
    for (const std::int32_t block : {8, 16, 17, 32, 64, 256, 1024}) {
        GoldenPlan plan;
        // Of these sizes only 17 is odd, so it alone runs at 48000.
        const float rate = block % 2 ? 48000.0f : 44100.0f;
        // The three times follow from the block size plus a random part below one block, so that
        // they need not fall on a block's edge. For blocks of 8, settle lies in 24 to 31, relist
        // in 40 to 54 and oneOff in 64 to 85.
        const std::int32_t settle = 3 * block + static_cast<std::int32_t>(rng.below(static_cast<std::uint32_t>(block)));
        const std::int32_t relist = settle + 2 * block + static_cast<std::int32_t>(rng.below(static_cast<std::uint32_t>(block)));
        const std::int32_t oneOff = relist + 3 * block + static_cast<std::int32_t>(rng.below(static_cast<std::uint32_t>(block)));
        // Leaves at least 6 blocks after the one-off change. Blocks of 1024 put that change at
        // 8192 or later, so the scenario grows to 14336 samples or more; for the smaller sizes
        // 6000 is enough.
        const std::int32_t length = std::max(kGoldenLength, oneOff + 6 * block);
        plan.scenario = makeScenario(module, rng, length, rate, Signal::Nominal, false);
        Scenario& scenario = plan.scenario;
        for (auto& samples : scenario.inputs) {
            // The samples must bear out the events: constant from settle on, where the inputs are
            // announced as static, then one step at oneOff and constant again up to the end.
            const float held = samples[static_cast<std::size_t>(settle)];
            const float after = samples[static_cast<std::size_t>(oneOff)];
            std::fill(samples.begin() + settle, samples.begin() + oneOff, held);
            std::fill(samples.begin() + oneOff, samples.end(), after);
        }
        streamFromStart(module, scenario, rng);
        for (const std::int32_t pin : module.inputs)
            scenario.events.push_back({static_cast<std::uint32_t>(settle), HostEvent{0, EV_PIN_STATUS, ST_STATIC, 0, pin}});
        for (const auto& pin : module.pins) {
            if (pin.datatype != DT_ENUM || !pin.choiceList) continue;
            const auto choices = static_cast<std::uint32_t>(std::max<std::size_t>(1, pin.choices().size()));
            // Falls between settle and oneOff, while the inputs are held.
            scenario.events.push_back({static_cast<std::uint32_t>(relist),
                                       HostEvent{0, EV_PIN_STATUS, ST_STATIC, static_cast<std::int32_t>(rng.below(choices)), pin.index}});
        }
        // The event goes to the first stream input, so a module without any gets none and
        // inputs[0] is not touched.
        if (!module.inputs.empty())
            scenario.events.push_back(
                {static_cast<std::uint32_t>(oneOff), HostEvent{0, EV_PIN_STATUS, ST_ONE_OFF, 0, module.inputs[0]}});
        sortEvents(scenario);
        plan.calls = fixedSchedule(length, block);
        plan.declaredBlock = block;
        plan.capacity = static_cast<std::size_t>(block);
        char name[96];
        std::snprintf(name, sizeof name, "sleep, blocks of %d", block);
        plan.name = name;
        plans.push_back(std::move(plan));
    }
    return plans;
}

// --- The file ---------------------------------------------------------------------

constexpr char kMagic[8] = {'M', 'H', 'G', 'O', 'L', 'D', 'E', 'N'};
// These limits bound what a decoder accepts from a file's counts. The readers test a count before
// they loop over it.
constexpr std::uint32_t kMaxSamples = kMaxGoldenSamples;
constexpr std::uint32_t kMaxCalls = 1u << 20;   // per scenario
constexpr std::uint32_t kMaxPins = 4096;
constexpr std::uint32_t kMaxText = 1u << 16;
// The fewest bytes one entry takes in the file: a run (count, bits); a host
// callback (opcode, index, value, pointer kind, float bits; a number more
// for HOST_SET_PIN_STATUS); a scenario output (pin, run count).
constexpr std::size_t kRunBytes = 8;
// The minimum is 17 bytes; a call with pointer kind 2 takes 8 more. readScenario divides by it to
// bound the number of calls by the bytes left, so it must not exceed what writeScenario writes for
// the shortest call.
constexpr std::size_t kCallBytes = 4 + 4 + 4 + 1 + 4;
constexpr std::size_t kOutputBytes = 8;
// The end chunk: tag, length 4, the CRC-32.
constexpr std::size_t kEndBytes = 12;

// The CRC-32 with reflected polynomial, bit by bit and without a table. It starts from all ones
// and inverts the result, so empty input gives 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0 - (crc & 1) is a mask, all ones when the low bit is set and 0 otherwise, so the
        // polynomial is applied only for a set bit.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends values in little-endian order by shifting, whatever the machine's own byte order. Floats
// go out as their bits, so NaNs and -0 survive. Chunks are written between begin and end, which
// must come in pairs.
class Writer {
public:
    RecordBytes bytes;
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    // The length in bytes comes first and no terminator follows, so a text may contain zero bytes.
    void text(const std::string& v) {
        u32(static_cast<std::uint32_t>(v.size()));
        bytes.insert(bytes.end(), v.begin(), v.end());
    }
    void optionalText(const std::optional<std::string>& v) {
        u8(v ? 1 : 0);
        if (v) text(*v);
    }
    /// Starts a chunk; end() fills in its length.
    std::size_t begin(const char (&tag)[5]) {
        // The parameter's type admits only arrays of 5 characters, which makes the compiler check
        // that a tag has four and its terminator. The terminator is not written.
        bytes.insert(bytes.end(), tag, tag + 4);
        u32(0);
        // The position just after the length field, which end() needs both to measure the contents
        // and to find the field.
        return bytes.size();
    }
    void end(std::size_t start) {
        const auto length = static_cast<std::uint32_t>(bytes.size() - start);
        // Overwrites the four zero bytes before start. The length excludes the 8 bytes of tag and
        // length: contents of 300 bytes give 2C 01 00 00.
        for (int i = 0; i < 4; ++i) bytes[start - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    }
};

// Reads what Writer wrote, from memory it does not own and that must outlive it. The first failure
// clears ok for good: from then on reads return 0 or an empty text and do not advance. Callers can
// thus read a row of fields and check ok once, but must look at it before they let a value steer a
// loop.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool ok = true;
    bool atEnd() const { return at == size; }
    std::size_t left() const { return size - at; }
    std::uint8_t u8() { return need(1) ? data[at++] : 0; }
    std::uint32_t u32() {
        if (!need(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{data[at++]} << (8 * i);
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64() {
        // The low half is read in a statement of its own because the order in which the operands
        // of | are evaluated is not fixed; two reads in one expression could swap the halves.
        const std::uint64_t low = u32();
        return low | (std::uint64_t{u32()} << 32);
    }
    float f32() { return std::bit_cast<float>(u32()); }
    std::string text() {
        const std::uint32_t length = u32();
        // Clearing ok first makes the following need() fail, so an overlong text is refused even
        // if the bytes are there.
        if (length > kMaxText) ok = false;
        if (!need(length)) return {};
        std::string v(reinterpret_cast<const char*>(data + at), length);
        at += length;
        return v;
    }
    std::optional<std::string> optionalText() {
        const std::uint8_t present = u8();
        // The flag must be 0 or 1, as Writer puts it; another value fails the chunk instead of
        // passing for "absent".
        if (present > 1) ok = false;
        if (present != 1) return std::nullopt;
        return text();
    }

private:
    bool need(std::size_t n) {
        // Since at does not go beyond size, left() cannot wrap, and comparing against it involves
        // no sum that could overflow.
        if (!ok || left() < n) ok = false;
        return ok;
    }
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

} // namespace

GoldenCall goldenCall(const offline::CallbackCall& call) {
    GoldenCall made;
    made.opcode = call.opcode;
    made.index = call.index;
    made.value = call.value;
    // For this opcode the pointer argument carries a number, which is kept and compared. For the
    // others only null or not null is kept, since an address may change from one run to the next
    // and would make equal runs look different.
    if (call.opcode == HOST_SET_PIN_STATUS) {
        made.pointerKind = 2;
        made.number = call.pointer;
    } else {
        made.pointerKind = call.pointer != 0 ? 1 : 0;
    }
    // Kept as bits, so that NaNs and the sign of zero are not lost.
    made.optBits = std::bit_cast<std::uint32_t>(call.opt);
    return made;
}

// Runs the module once per plan and collects the record. On a failure it returns an empty record
// and sets error; on success error is left as it was, so a caller that judges by it has to pass it
// in empty.
GoldenRecord recordModule(MainEntry entry, std::uint32_t level, std::uint64_t seed, std::string& error) {
    GoldenRecord record;
    record.level = level;
    record.seed = seed;
    Description module;
    {
        // This host serves only to ask for the description. The inner scope destroys it before the
        // first scenario runs.
        HostDriver host(entry, checkedCalls());
        if (!host.created()) {
            error = "main answered a null record";
            return {};
        }
        module = host.describe();
    }
    record.name = module.name;
    record.identifier = module.identifier;
    record.credit = module.credit;
    record.pins = module.pins;
    // A pointer taken from the running module means nothing in a record, and writeDescription
    // leaves it out of the file. The copy in module, which the plans are made from, is not
    // changed.
    for (auto& pin : record.pins) pin.variable = nullptr;
    // One log serves the scenarios in turn. It is created without zeroing its memory, so clear()
    // has to come before each run.
    auto log = std::make_unique_for_overwrite<CallLog>();
    for (const GoldenPlan& plan : goldenPlans(module, level, seed)) {
        log->clear();
        RunOptions options;
        options.declaredBlock = plan.declaredBlock;
        options.capacity = plan.capacity;
        options.callLog = log.get();
        const RunResult run = runScenario(entry, plan.scenario, plan.calls, options);
        if (!run.fault.empty()) {
            // The first scenario with a fault ends the recording; what was gathered before it is
            // given up.
            error = "scenario \"" + plan.name + "\": " + run.fault;
            return {};
        }
        GoldenScenario scenario;
        scenario.name = plan.name;
        scenario.rate = plan.scenario.rate;
        scenario.startClock = plan.scenario.startClock;
        scenario.blockSize = plan.declaredBlock;
        // The run's outputs are matched to the module's stream outputs by position, which ties the
        // samples to their pin numbers.
        for (std::size_t o = 0; o < module.outputs.size(); ++o)
            scenario.outputs.push_back(GoldenOutput::fromSamples(module.outputs[o], run.outputs[o]));
        for (const auto& call : log->calls()) scenario.calls.push_back(goldenCall(call));
        scenario.droppedCalls = static_cast<std::uint32_t>(log->lost);
        record.scenarios.push_back(std::move(scenario));
    }
    return record;
}


namespace {

// Shared by the records of modules and of patches. The order of the fields is that of
// readDescription.
void writeDescription(Writer& w, const GoldenRecord& record) {
    w.text(record.name);
    w.text(record.identifier);
    w.text(record.credit);
    w.u32(static_cast<std::uint32_t>(record.pins.size()));
    for (const auto& pin : record.pins) {
        w.i32(pin.index);
        w.text(pin.name);
        w.i32(pin.direction);
        w.i32(pin.datatype);
        w.i32(pin.flags);
        w.optionalText(pin.defaultValue);
        w.optionalText(pin.choiceList);
    }
}

void writeScenario(Writer& w, const GoldenScenario& scenario) {
    w.text(scenario.name);
    w.f32(scenario.rate);
    w.u32(scenario.startClock);
    w.i32(scenario.blockSize);
    // One length is written for the scenario, taken from its first output, or 0 without outputs.
    // readScenario holds every output's runs to it, so outputs of differing lengths would make a
    // file that cannot be read back.
    const std::uint64_t length = scenario.outputs.empty() ? 0 : scenario.outputs[0].length();
    w.u32(static_cast<std::uint32_t>(length));
    w.u32(static_cast<std::uint32_t>(scenario.outputs.size()));
    for (const auto& output : scenario.outputs) {
        w.i32(output.pin);
        w.u32(static_cast<std::uint32_t>(output.runs.size()));
        for (const GoldenRun& run : output.runs) {
            w.u32(run.count);
            w.u32(run.bits);
        }
    }
    w.u32(static_cast<std::uint32_t>(scenario.calls.size()));
    for (const auto& call : scenario.calls) {
        w.i32(call.opcode);
        w.i32(call.index);
        w.i32(call.value);
        w.u8(call.pointerKind);
        // The number is present for kind 2 only; the reader decides by the same byte whether to
        // expect it.
        if (call.pointerKind == 2) w.u64(call.number);
        w.u32(call.optBits);
    }
    w.u32(scenario.droppedCalls);
}

void writeHeader(Writer& w, std::uint32_t version) {
    // Together with the version this makes 12 bytes: openRecord reads the version at byte 8 and
    // walkChunks starts at byte 12.
    w.bytes.insert(w.bytes.end(), kMagic, kMagic + 8);
    w.u32(version);
}

RecordBytes sealed(Writer& w) {
    // Taken before the end chunk is begun, so it covers the header and the chunks so far but not
    // itself; openRecord leaves out the same last 12 bytes.
    const std::uint32_t crc = crc32(w.bytes.data(), w.bytes.size());
    const std::size_t chunk = w.begin("END ");
    w.u32(crc);
    w.end(chunk);
    // w is a reference, so its member would be copied without the move. The writer is left without
    // its bytes and must not be used further.
    return std::move(w.bytes);
}

} // namespace

RecordBytes encodeGolden(const GoldenRecord& record) {
    Writer w;
    writeHeader(w, kGoldenVersion);
    // The order run, description, scenarios is the one decodeGolden insists on.
    std::size_t chunk = w.begin("RUN ");
    w.u32(record.level);
    w.u64(record.seed);
    w.u32(static_cast<std::uint32_t>(record.scenarios.size()));
    w.end(chunk);

    chunk = w.begin("DESC");
    writeDescription(w, record);
    w.end(chunk);

    for (const auto& scenario : record.scenarios) {
        chunk = w.begin("SCEN");
        writeScenario(w, scenario);
        w.end(chunk);
    }
    return sealed(w);
}

RecordBytes encodeGoldenPatch(const GoldenPatch& patch) {
    Writer w;
    writeHeader(w, kGoldenPatchVersion);
    std::size_t chunk = w.begin("PTCH");
    w.u64(std::bit_cast<std::uint64_t>(patch.rate));
    w.i32(patch.block);
    w.u32(patch.samples);
    w.u8(patch.keepCalling ? 1 : 0);
    w.u32(static_cast<std::uint32_t>(patch.instances.size()));
    w.u32(static_cast<std::uint32_t>(patch.setup.size()));
    for (const auto& line : patch.setup) w.text(line);
    w.end(chunk);
    for (const auto& instance : patch.instances) {
        // An instance and its run are two chunks in a row, and the decoder accepts them only in
        // this alternation.
        chunk = w.begin("INST");
        w.text(instance.name);
        w.text(instance.library);
        writeDescription(w, instance.record);
        w.end(chunk);
        chunk = w.begin("SCEN");
        // An instance without a run gets an empty one, so that the pairing of chunks holds.
        writeScenario(w, instance.record.scenarios.empty() ? GoldenScenario{} : instance.record.scenarios[0]);
        w.end(chunk);
    }
    return sealed(w);
}

GoldenOutput GoldenOutput::fromSamples(std::int32_t pin, std::span<const float> samples) {
    GoldenOutput output;
    output.pin = pin;
    output.append(samples.data(), samples.size());
    return output;
}

// Extends the run at the end when the bits agree, so neighbouring runs differ and cutting the
// samples into blocks does not change the result. Appending 1, 1, 2 and then 2, 3 gives the runs 2
// of 1, 2 of 2 and 1 of 3. Comparing bits starts a new run between 0 and -0, and joins NaNs with
// equal bits.
void GoldenOutput::append(const float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count;) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(samples[i]);
        std::size_t j = i + 1;
        while (j < count && std::bit_cast<std::uint32_t>(samples[j]) == bits) ++j;
        const auto length = static_cast<std::uint32_t>(j - i);
        if (!runs.empty() && runs.back().bits == bits) runs.back().count += length;
        else runs.push_back({length, bits});
        i = j;
    }
}

std::uint64_t GoldenOutput::length() const {
    std::uint64_t total = 0;
    for (const GoldenRun& run : runs) total += run.count;
    return total;
}

namespace {

constexpr std::uint32_t kMaxInstances = 4096;
constexpr std::uint32_t kMaxSetupLines = 1u << 16;

// Always returns false, so a check can set the message and fail in one statement.
// decodeGoldenPatch cuts the prefix off again by its 9 characters; the two must change together.
bool corrupt(std::string& error, const std::string& why) {
    error = "corrupt: " + why;
    return false;
}

std::string scenarioName(std::size_t index) { return "scenario " + std::to_string(index + 1); }

/// The parts of a record whose chunks decoded: they must agree.
bool checkAgreement(const GoldenRecord& record, std::uint32_t expectedScenarios, std::string& error) {
    if (record.scenarios.size() != expectedScenarios)
        return corrupt(error, "the run chunk counts " + std::to_string(expectedScenarios) + " scenarios, the file holds " +
                                  std::to_string(record.scenarios.size()));
    // The pins must be numbered 0, 1, 2 and so on, and a scenario's outputs must be exactly the
    // stream outputs in that order, with none missing, extra or repeated. pinName relies on the
    // numbering when it uses a pin as an index.
    std::vector<std::int32_t> streamOutputs;
    for (std::size_t i = 0; i < record.pins.size(); ++i) {
        const auto& pin = record.pins[i];
        if (pin.index != static_cast<std::int32_t>(i))
            return corrupt(error, "pin " + std::to_string(i) + " of the description is numbered " + std::to_string(pin.index));
        if (pin.isStream() && pin.direction == DIR_OUT) streamOutputs.push_back(pin.index);
    }
    for (std::size_t s = 0; s < record.scenarios.size(); ++s) {
        const GoldenScenario& scenario = record.scenarios[s];
        std::vector<std::int32_t> pins;
        for (const auto& output : scenario.outputs) pins.push_back(output.pin);
        if (pins != streamOutputs)
            return corrupt(error, scenarioName(s) + "'s outputs are not the description's " +
                                      std::to_string(streamOutputs.size()) + " stream outputs");
    }
    return true;
}

/// The checks before anything a file says is believed: the checksum chunk
/// last and right, then the header. version: the header's.
bool openRecord(const RecordBytes& bytes, std::uint32_t& version, std::string& error) {
    // Only serves to choose the message at first: a file with the right start but a wrong end was
    // probably cut off, while one that lacks both is something else.
    const bool header = bytes.size() >= 12 && std::memcmp(bytes.data(), kMagic, 8) == 0;
    const std::size_t size = bytes.size();
    // The size test comes first, so the pointer arithmetic after it stays within the bytes. The
    // smallest file accepted has 24: the header and the end chunk, whose length field must read 4.
    const bool endLast = size >= 12 + kEndBytes &&
                         std::memcmp(bytes.data() + size - kEndBytes, "END \x04\x00\x00\x00", 8) == 0;
    if (!endLast) {
        error = header ? "truncated or corrupt: the file does not end with its checksum chunk"
                       : "not a golden record of module-host (no MHGOLDEN header)";
        return false;
    }
    Reader end(bytes.data() + size - 4, 4);
    if (end.u32() != crc32(bytes.data(), size - kEndBytes)) {
        error = "corrupt: the checksum does not match the contents";
        return false;
    }
    if (!header) {
        error = "not a golden record of module-host (no MHGOLDEN header)";
        return false;
    }
    Reader versionReader(bytes.data() + 8, 4);
    // Handed back unjudged; which versions are accepted is up to the caller.
    version = versionReader.u32();
    return true;
}

enum class Taken { Read, Skipped, Failed };

/// Each chunk between the header and the checksum chunk, to visit(tag,
/// reader, where, offset); a chunk read must hold exactly what it read.
template <typename Visit> bool walkChunks(const RecordBytes& bytes, std::string& error, Visit visit) {
    // openRecord must have passed before: it guarantees at least 24 bytes, so this subtraction
    // cannot wrap and the header is there to be skipped.
    const std::size_t contents = bytes.size() - kEndBytes;
    std::size_t at = 12;
    while (at < contents) {
        if (contents - at < 8) return corrupt(error, "a chunk header is cut short at byte " + std::to_string(at));
        const std::string tag(reinterpret_cast<const char*>(bytes.data() + at), 4);
        Reader lengthReader(bytes.data() + at + 4, 4);
        const std::uint32_t length = lengthReader.u32();
        const std::size_t start = at + 8;
        const std::string where = "chunk \"" + offline::printableText(tag) + "\" at byte " + std::to_string(at);
        // Compared with what is left instead of adding length to start, so a huge length cannot
        // overflow. A valid chunk moves on by at least its 8-byte header, so the walk ends.
        if (length > contents - start) return corrupt(error, where + " runs past the checksum chunk");
        if (tag == "END ") return corrupt(error, "an end chunk before the last one, at byte " + std::to_string(at));
        // The reader sees this chunk alone, so a wrong count inside it cannot run on into the next
        // one.
        Reader r(bytes.data() + start, length);
        const Taken taken = visit(tag, r, where, at);
        if (taken == Taken::Failed) return false;
        // Catches both a chunk that ended too early and one with bytes left over. The read
        // functions rely on this check and do not report a short field themselves. A skipped chunk
        // is exempt, and for a failed one the visitor has already set the error.
        if (taken == Taken::Read && (!r.ok || !r.atEnd())) return corrupt(error, where + " does not hold what its tag says");
        at = start + length;
    }
    return true;
}

void readDescription(Reader& r, GoldenRecord& record) {
    record.name = r.text();
    record.identifier = r.text();
    record.credit = r.text();
    const std::uint32_t pins = r.u32();
    // Too many pins clear ok, so the loop does not start. A field that fails midway leaves a
    // partial pin in the record, which walkChunks then turns down.
    if (pins > kMaxPins) r.ok = false;
    for (std::uint32_t i = 0; i < pins && r.ok; ++i) {
        offline::PinInfo pin;
        pin.index = r.i32();
        pin.name = r.text();
        pin.direction = r.i32();
        pin.datatype = r.i32();
        pin.flags = r.i32();
        pin.defaultValue = r.optionalText();
        pin.choiceList = r.optionalText();
        record.pins.push_back(std::move(pin));
    }
}

/// False with error set when the outputs' runs disagree with the length;
/// a short or bad field leaves r not ok.
bool readScenario(Reader& r, GoldenScenario& scenario, const std::string& name, std::string& error) {
    scenario.name = r.text();
    scenario.rate = r.f32();
    scenario.startClock = r.u32();
    scenario.blockSize = r.i32();
    const std::uint32_t length = r.u32();
    const std::uint32_t outputs = r.u32();
    // An output takes at least 8 bytes, so with 100 bytes left a count above 12 cannot be true and
    // is refused before anything is built from it.
    if (length > kMaxSamples || outputs > kMaxPins || outputs > r.left() / kOutputBytes) r.ok = false;
    for (std::uint32_t o = 0; o < outputs && r.ok; ++o) {
        GoldenOutput output;
        output.pin = r.i32();
        const std::uint32_t runs = r.u32();
        // Each run holds at least one sample, so there cannot be more runs than samples.
        if (runs > length || runs > r.left() / kRunBytes) r.ok = false;
        std::uint64_t held = 0;
        for (std::uint32_t n = 0; n < runs && r.ok; ++n) {
            GoldenRun run;
            run.count = r.u32();
            run.bits = r.u32();
            // A run of no samples is refused; GoldenOutput::append makes none.
            if (run.count == 0) r.ok = false;
            // Summed in 64 bits, so large counts cannot wrap around to the expected length.
            held += run.count;
            output.runs.push_back(run);
        }
        if (r.ok && held != length)
            return corrupt(error, name + "'s output pin " + std::to_string(output.pin) + ": its runs hold " +
                                      std::to_string(held) + " samples, the scenario " + std::to_string(length));
        scenario.outputs.push_back(std::move(output));
    }
    const std::uint32_t calls = r.u32();
    if (calls > kMaxCalls || calls > r.left() / kCallBytes) r.ok = false;
    for (std::uint32_t n = 0; n < calls && r.ok; ++n) {
        GoldenCall call;
        call.opcode = r.i32();
        call.index = r.i32();
        call.value = r.i32();
        call.pointerKind = r.u8();
        // The kinds end at 2, which describeCall also takes for granted.
        if (call.pointerKind > 2) r.ok = false;
        if (call.pointerKind == 2) call.number = r.u64();
        call.optBits = r.u32();
        scenario.calls.push_back(call);
    }
    scenario.droppedCalls = r.u32();
    // True even if a field was short: that is left to r.ok and walkChunks, while false means that
    // error is already set.
    return true;
}

std::string otherVersion(std::uint32_t version, std::uint32_t reads) {
    return "a golden record of format version " + std::to_string(version) + ", this program reads version " +
           std::to_string(reads);
}

} // namespace

bool decodeGolden(const RecordBytes& bytes, GoldenRecord& record, std::string& error) {
    // Starts from an empty record. After a failure it may be partly filled, so it is of use only
    // when the function returned true.
    record = {};
    std::uint32_t version = 0;
    if (!openRecord(bytes, version, error)) return false;
    if (version == kGoldenPatchVersion) {
        error = "a golden record of a patch (format version 3): compare it with --patch FILE";
        return false;
    }
    if (version != kGoldenVersion) {
        error = otherVersion(version, kGoldenVersion);
        if (version < kGoldenVersion) error += " (its scenarios are an earlier program's: record it again)";
        return false;
    }
    // The next chunk expected. Run leads to Description and that to Scenarios, which then repeats;
    // a known chunk out of turn is an error. Chunks with other tags are skipped at any point and
    // do not change the state.
    enum class Next { Run, Description, Scenarios } next = Next::Run;
    std::uint32_t expectedScenarios = 0;
    const bool walked = walkChunks(bytes, error, [&](const std::string& tag, Reader& r, const std::string& where,
                                                     std::size_t at) {
        if (tag == "RUN ") {
            // corrupt returns a bool but the visitor a Taken, hence the comma: the message is set,
            // then Failed is returned.
            if (next != Next::Run) return corrupt(error, "a second run chunk, at byte " + std::to_string(at)), Taken::Failed;
            record.level = r.u32();
            record.seed = r.u64();
            // Only kept for checkAgreement, which compares it with the number of scenarios found;
            // nothing is sized by it.
            expectedScenarios = r.u32();
            next = Next::Description;
        } else if (tag == "DESC") {
            if (next != Next::Description)
                return corrupt(error, where + ": the description comes once, after the run chunk"), Taken::Failed;
            readDescription(r, record);
            next = Next::Scenarios;
        } else if (tag == "SCEN") {
            if (next != Next::Scenarios) return corrupt(error, where + ": a scenario before the description"), Taken::Failed;
            GoldenScenario scenario;
            if (!readScenario(r, scenario, scenarioName(record.scenarios.size()), error)) return Taken::Failed;
            record.scenarios.push_back(std::move(scenario));
        } else { // a later minor addition
            return Taken::Skipped;
        }
        return Taken::Read;
    });
    if (!walked) return false;
    // Needed because the walk also succeeds on a file without these chunks. One with no scenario
    // at all gets past this point and is judged by its count.
    if (next != Next::Scenarios) return corrupt(error, "the run or description chunk is missing");
    return checkAgreement(record, expectedScenarios, error);
}

bool decodeGoldenPatch(const RecordBytes& bytes, GoldenPatch& patch, std::string& error) {
    patch = {};
    std::uint32_t version = 0;
    if (!openRecord(bytes, version, error)) return false;
    if (version == kGoldenVersion) {
        error = "a golden record of one module (format version 2): compare it without --patch";
        return false;
    }
    if (version != kGoldenPatchVersion) {
        error = otherVersion(version, kGoldenPatchVersion) + " for a patch";
        return false;
    }
    // Patch leads to Instance, which alternates with Run: an instance chunk calls for its run, and
    // the run for another instance or the end.
    enum class Next { Patch, Instance, Run } next = Next::Patch;
    std::uint32_t expected = 0;
    const bool walked = walkChunks(bytes, error, [&](const std::string& tag, Reader& r, const std::string& where,
                                                     std::size_t) {
        if (tag == "PTCH") {
            if (next != Next::Patch) return corrupt(error, where + ": the patch chunk comes once, first"), Taken::Failed;
            patch.rate = std::bit_cast<double>(r.u64());
            patch.block = r.i32();
            patch.samples = r.u32();
            const std::uint8_t keep = r.u8();
            if (keep > 1) r.ok = false;
            patch.keepCalling = keep == 1;
            expected = r.u32();
            const std::uint32_t lines = r.u32();
            // A text takes at least the 4 bytes of its length, which bounds the number of lines by
            // the bytes left.
            if (expected > kMaxInstances || lines > kMaxSetupLines || lines > r.left() / 4) r.ok = false;
            for (std::uint32_t n = 0; n < lines && r.ok; ++n) patch.setup.push_back(r.text());
            next = Next::Instance;
        } else if (tag == "INST") {
            if (next != Next::Instance)
                return corrupt(error, where + ": an instance before the patch chunk or without its run"), Taken::Failed;
            GoldenInstance instance;
            instance.name = r.text();
            instance.library = r.text();
            readDescription(r, instance.record);
            patch.instances.push_back(std::move(instance));
            next = Next::Run;
        } else if (tag == "SCEN") {
            if (next != Next::Run) return corrupt(error, where + ": a run that follows no instance"), Taken::Failed;
            // There is a last instance, since the state Run is reached only by adding one.
            GoldenInstance& instance = patch.instances.back();
            GoldenScenario scenario;
            if (!readScenario(r, scenario, "instance " + offline::printableText(instance.name), error))
                return Taken::Failed;
            instance.record.scenarios.push_back(std::move(scenario));
            next = Next::Instance;
        } else {
            return Taken::Skipped;
        }
        return Taken::Read;
    });
    if (!walked) return false;
    // Instance is the resting state, after the patch chunk and after each run. Ending in Run means
    // that the last instance lacks its run; ending in Patch, that the patch chunk never came.
    if (next != Next::Instance) return corrupt(error, "the patch chunk or the last instance's run is missing");
    if (patch.instances.size() != expected)
        return corrupt(error, "the patch chunk counts " + std::to_string(expected) + " instances, the file holds " +
                                  std::to_string(patch.instances.size()));
    for (const auto& instance : patch.instances) {
        // Present in each instance, as the alternation of chunks has made sure.
        const GoldenScenario& run = instance.record.scenarios[0];
        // Looking at the first output is enough, because readScenario held all of them to one
        // length. A module without stream outputs has nothing to measure and passes.
        const bool agrees = run.outputs.empty() || run.outputs[0].length() == patch.samples;
        if (!checkAgreement(instance.record, 1, error) || !agrees) {
            // checkAgreement's message already begins with "corrupt: ", which is 9 characters;
            // they are dropped so that the prefix does not appear twice.
            const std::string why = agrees ? error.substr(9) : "its run is not the patch chunk's length";
            return corrupt(error, "instance " + offline::printableText(instance.name) + ": " + why);
        }
    }
    return true;
}

} // namespace validator
