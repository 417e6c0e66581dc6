// Golden records: what a module did in a fixed, seeded set of scenarios
// (its description, every output sample, every host callback), written to a
// file once and compared bit for bit against any later build or release.
//
// The file: little-endian throughout. 8 bytes "MHGOLDEN", a u32 format
// version, then chunks, each a 4-byte tag, a u32 payload length and the
// payload: "RUN " (level, seed, scenario count), "DESC" (the description),
// one "SCEN" per scenario, and last "END " holding the CRC-32 of every byte
// before that chunk. The version changes with the format and with the
// scenarios: a record replays only under the scenarios it was made with.
// docs/validate.md gives every field.
#pragma once

#include "scenario.h"

#include <cstdint>
#include <string>
#include <vector>

namespace validator {

/// 2: list changes at random times and in a burst at consecutive samples,
/// where version 1 put half of them on a fixed grid.
inline constexpr std::uint32_t kGoldenVersion = 2;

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

/// One output's samples as runs, as the file holds them: memory follows the
/// file's size, however many samples a record claims.
struct GoldenOutput {
    std::int32_t pin = 0;
    std::vector<GoldenRun> runs;

    static GoldenOutput fromSamples(std::int32_t pin, const std::vector<float>& samples);
    /// The samples the runs hold.
    std::uint64_t length() const;
};

struct GoldenScenario {
    std::string name;
    float rate = 0.0f;
    std::uint32_t startClock = 0;
    std::int32_t blockSize = 0;
    std::vector<GoldenOutput> outputs;
    std::vector<GoldenCall> calls;
    std::uint32_t droppedCalls = 0;
};

struct GoldenRecord {
    std::uint32_t level = 0;
    std::uint64_t seed = 0;
    std::string name, identifier, credit;
    std::vector<offline::PinInfo> pins;
    std::vector<GoldenScenario> scenarios;
};

/// Runs the scenarios for this level and seed on new instances of the module.
/// An empty answer's error says why.
GoldenRecord recordModule(MainEntry entry, std::uint32_t level, std::uint64_t seed, std::string& error);

std::vector<std::uint8_t> encodeGolden(const GoldenRecord& record);
/// False with a one-line reason for a file that is truncated, corrupt,
/// of another format version or no golden record at all. The checksum is
/// checked before anything else is read; then every part must agree with
/// the others (chunk order, counts, pin numbers, the outputs' runs).
bool decodeGolden(const std::vector<std::uint8_t>& bytes, GoldenRecord& record, std::string& error);

/// Empty when identical; else the first difference: the description's, or
/// the scenario, pin, sample and both values as numbers and bits (samples
/// are equal only bit for bit: -0 is not +0), or the scenario and callback,
/// or the count of callbacks, those the log dropped included.
std::string compareGolden(const GoldenRecord& recorded, const GoldenRecord& replayed);

} // namespace validator
