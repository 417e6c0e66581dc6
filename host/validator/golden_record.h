// Golden records: what a module did in a fixed, seeded set of scenarios
// (its description, every output sample, every host callback), written to a
// file once and compared against any later build or release (golden_compare.h).
//
// The file: little-endian throughout. 8 bytes "MHGOLDEN", a u32 format
// version, then chunks, each a 4-byte tag, a u32 payload length and the
// payload: "RUN " (level, seed, scenario count), "DESC" (the description),
// one "SCEN" per scenario, and last "END " holding the CRC-32 of every byte
// before that chunk. The version changes with the format and with the
// scenarios: a record replays only under the scenarios it was made with.
// A patch's record (version 3) holds "PTCH" (the run and the patch's
// statements), then per instance "INST" (its name, library and
// description) and "SCEN" (its run), then "END ".
// docs/validate.md gives every field.
#pragma once

#include "host/own_memory.h"
#include "scenario.h"

#include <cstdint>
#include <string>
#include <span>
#include <vector>

namespace validator {

/// A record's bytes: module-host's own memory in a child.
using RecordBytes = std::vector<std::uint8_t, offline::OwnAllocator<std::uint8_t>>;

/// 2: list changes at random times and in a burst at consecutive samples,
/// where version 1 put half of them on a fixed grid.
inline constexpr std::uint32_t kGoldenVersion = 2;
/// A patch's record: every instance's run. A module's record stays at
/// kGoldenVersion, byte for byte what it was.
inline constexpr std::uint32_t kGoldenPatchVersion = 3;
/// Samples of one output a record holds at most, per scenario.
inline constexpr std::uint32_t kMaxGoldenSamples = 1u << 24;

/// One callback call; a pointer argument only as null or not, except the
/// sample position HOST_SET_PIN_STATUS carries in it, kept as a number.
struct GoldenCall {
    std::int32_t opcode = 0, index = 0, value = 0;
    std::uint8_t pointerKind = 0; ///< 0 null, 1 an address, 2 a number
    std::uint64_t number = 0;     ///< pointerKind 2 only
    std::uint32_t optBits = 0;
    bool operator==(const GoldenCall&) const = default;
};

/// count samples of equal bits.
struct GoldenRun {
    std::uint32_t count = 0;
    std::uint32_t bits = 0;
    bool operator==(const GoldenRun&) const = default;
};

using GoldenRuns = std::vector<GoldenRun, offline::OwnAllocator<GoldenRun>>;
using GoldenCalls = std::vector<GoldenCall, offline::OwnAllocator<GoldenCall>>;

/// One output's samples as runs, as the file holds them: memory follows the
/// file's size, however many samples a record claims.
struct GoldenOutput {
    std::int32_t pin = 0;
    GoldenRuns runs;

    static GoldenOutput fromSamples(std::int32_t pin, std::span<const float> samples);
    /// More samples after those held.
    void append(const float* samples, std::size_t count);
    /// The samples the runs hold.
    std::uint64_t length() const;
};

struct GoldenScenario {
    std::string name;
    float rate = 0.0f;
    std::uint32_t startClock = 0;
    std::int32_t blockSize = 0;
    std::vector<GoldenOutput> outputs;
    GoldenCalls calls;
    std::uint32_t droppedCalls = 0;
};

struct GoldenRecord {
    std::uint32_t level = 0;
    std::uint64_t seed = 0;
    std::string name, identifier, credit;
    std::vector<offline::PinInfo> pins;
    std::vector<GoldenScenario> scenarios;
};

/// One instance of a patch: record holds its description and one scenario,
/// the patch's run as the instance saw it (level and seed 0).
struct GoldenInstance {
    std::string name, library; ///< as the patch names them; library is shown, not compared
    GoldenRecord record;
};

struct GoldenPatch {
    double rate = 0.0;
    std::int32_t block = 0;
    std::uint32_t samples = 0;
    bool keepCalling = false;
    /// The patch's statements as compared, a line each, the libraries left
    /// out: a replay under another patch is set up differently.
    std::vector<std::string> setup;
    std::vector<GoldenInstance> instances; ///< in module order
};

/// A callback call as a record keeps it.
GoldenCall goldenCall(const offline::CallbackCall& call);

/// Runs the scenarios for this level and seed on new instances of the module.
/// An empty answer's error says why.
GoldenRecord recordModule(MainEntry entry, std::uint32_t level, std::uint64_t seed, std::string& error);

RecordBytes encodeGolden(const GoldenRecord& record);
/// False with a one-line reason for a file that is truncated, corrupt,
/// of another format version or no golden record at all. The checksum is
/// checked before anything else is read; then every part must agree with
/// the others (chunk order, counts, pin numbers, the outputs' runs).
bool decodeGolden(const RecordBytes& bytes, GoldenRecord& record, std::string& error);

RecordBytes encodeGoldenPatch(const GoldenPatch& patch);
/// As decodeGolden, for a patch's record; a module's record is refused.
bool decodeGoldenPatch(const RecordBytes& bytes, GoldenPatch& patch, std::string& error);

} // namespace validator
