// Golden records as compare reads them: the checksum before anything else,
// parts that must agree, samples equal only bit for bit, and every callback
// counted. Records made here, small, with the file's own encoder.
#include "host/validator/golden_compare.h"
#include "host/validator/golden_record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using validator::GoldenCall;
using validator::GoldenOutput;
using validator::GoldenRecord;
using validator::GoldenRun;
using validator::GoldenScenario;

// Sets only the four fields that these records use in common and leaves the rest of the PinInfo at
// its defaults; smallRecord fills in the list pin's choices and default afterwards. The index
// given must be the pin's position in the description, since the decoder refuses any other
// numbering.
offline::PinInfo pin(std::int32_t index, const char* name, std::int32_t direction, std::int32_t datatype) {
    offline::PinInfo made;
    made.index = index;
    made.name = name;
    made.direction = direction;
    made.datatype = datatype;
    return made;
}

/// Two stream inputs, two stream outputs, a list; two scenarios.
GoldenRecord smallRecord() {
    GoldenRecord record;
    record.level = 3;
    record.seed = 7;
    record.name = "Probe";
    record.identifier = "probe";
    record.credit = "tests";
    // Pins 1 and 3 are the stream outputs, so each scenario must hold outputs for exactly these
    // two. The tables below rely on the positions: outputs[0] is pin 1 and outputs[1] is pin 3.
    record.pins = {pin(0, "In", DIR_IN, DT_FLOAT_STREAM), pin(1, "Out", DIR_OUT, DT_FLOAT_STREAM),
                   pin(2, "Mode", DIR_IN, DT_ENUM), pin(3, "Side", DIR_OUT, DT_FLOAT_STREAM)};
    record.pins[2].choiceList = "A,B";
    record.pins[2].defaultValue = "0";
    for (int s = 0; s < 2; ++s) {
        GoldenScenario scenario;
        // The names count from 0 while the reports and errors count scenarios from 1, so the
        // expected texts read: scenario 1 "scenario 0".
        scenario.name = "scenario " + std::to_string(s);
        scenario.rate = 48000.0f;
        scenario.startClock = 100;
        scenario.blockSize = 16;
        // Six samples per output make 2 scenarios x 2 outputs x 6 = 24 samples in all and 12 per
        // pin, the totals that the expected reports quote. The pair 0.5, 0.5 gives a run longer
        // than one, and -0 beside +0 gives neighbours that are equal as numbers but not in their
        // bits.
        scenario.outputs.push_back(GoldenOutput::fromSamples(1, std::vector<float>{0.5f, 0.5f, 0.25f, -0.0f, 0.0f, 1.0f}));
        // Encoded as the runs 1 x 1.0, 1 x 2.0 and 4 x 3.0. The cases that shorten, extend or
        // split runs work on this last run of four.
        scenario.outputs.push_back(GoldenOutput::fromSamples(3, std::vector<float>{1.0f, 2.0f, 3.0f, 3.0f, 3.0f, 3.0f}));
        GoldenCall status;
        status.opcode = HOST_SET_PIN_STATUS;
        status.index = 1;
        status.pointerKind = 2;
        status.number = 4;
        GoldenCall sleep;
        sleep.opcode = HOST_SLEEP;
        // Status first, then sleep: the cases pick them as calls[0] and calls[1]. Two calls in
        // each of two scenarios make the 4 host callbacks that the reports count.
        scenario.calls = {status, sleep};
        scenario.droppedCalls = 0;
        record.scenarios.push_back(scenario);
    }
    // Each call builds a new record, so a test may edit its own without touching what another
    // compares against.
    return record;
}

// The common reflected CRC-32, worked out bit by bit: the register starts as all ones and is
// inverted at the end. It has to agree with the checksum the decoder computes, or each resealed
// record would be refused for its checksum before the rule under test is reached.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 when it is not, so the
        // polynomial is applied only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

/// After an edit: the checksum made right again, so only the edit is wrong.
void sealAgain(validator::RecordBytes& bytes) {
    // The last 12 bytes are the end chunk: tag, length and checksum, 4 bytes each. The checksum
    // covers what stands before that chunk, so the end chunk is left out. The record must hold at
    // least 12 bytes, or the unsigned subtraction wraps round.
    const std::uint32_t crc = crc32(bytes.data(), bytes.size() - 12);
    // Writes the checksum over the file's last four bytes, lowest byte first.
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
}

// A chunk cut out whole, so that a test can drop, repeat or move it without knowing its payload.
// Only bytes goes back into a file; a change to tag alone has no effect there.
struct Chunk {
    std::string tag;
    validator::RecordBytes bytes; ///< header and payload
};

/// The chunks between the 12-byte header and the end chunk.
std::vector<Chunk> chunksOf(const validator::RecordBytes& bytes) {
    std::vector<Chunk> chunks;
    // Begins after the file header and stops where the end chunk begins. It follows the stored
    // lengths without checking them, so it is meant for records straight from the encoder, not for
    // edited ones.
    for (std::size_t at = 12; at < bytes.size() - 12;) {
        std::uint32_t length = 0;
        // The length stands 4 bytes into the chunk, after the tag. It is copied out because a
        // chunk may begin at any offset, where reading through an integer pointer would not be
        // allowed.
        std::memcpy(&length, bytes.data() + at + 4, 4);
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        chunks.push_back({std::string(reinterpret_cast<const char*>(bytes.data() + at), 4),
                          validator::RecordBytes(begin, begin + 8 + length)});
        // 8 bytes of tag and length, then the payload, with no padding. The first chunk of a small
        // record starts at 12 and has 16 bytes of payload, so the description starts at 12 + 8 +
        // 16 = 36, the offset seen in the expected errors.
        at += 8 + length;
    }
    return chunks;
}

// Puts a file together from the original's header, the given chunks in their order and the
// original's end chunk. That end chunk still carries the old checksum, so the sealing must come
// last.
validator::RecordBytes joined(const validator::RecordBytes& original, const std::vector<Chunk>& chunks) {
    validator::RecordBytes bytes(original.begin(), original.begin() + 12);
    for (const Chunk& chunk : chunks) bytes.insert(bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
    bytes.insert(bytes.end(), original.end() - 12, original.end());
    sealAgain(bytes);
    return bytes;
}

// Gives the decoder's message, or "(decoded)" when the bytes were accepted. No expected error
// matches that text, so a record wrongly accepted fails its test and the output says why.
std::string decodeError(const validator::RecordBytes& bytes) {
    GoldenRecord record;
    std::string error;
    if (validator::decodeGolden(bytes, record, error)) return "(decoded)";
    return error;
}

TEST(GoldenFile, RoundTrips) {
    const GoldenRecord record = smallRecord();
    GoldenRecord decoded;
    std::string error;
    ASSERT_TRUE(validator::decodeGolden(validator::encodeGolden(record), decoded, error)) << error;
    // compareGolden looks at description, samples and callbacks together, so this one verdict
    // covers the whole record. The cast to int lets a failure print plain numbers.
    EXPECT_EQ(static_cast<int>(validator::compareGolden(record, decoded).verdict), static_cast<int>(validator::GoldenComparison::Verdict::Identical));
    // Checks the runs themselves, which the comparison does not: the two 0.5 samples share one
    // run, while -0 (0x80000000) and +0 (0) stay apart because runs are formed by bits. The counts
    // 2 + 1 + 1 + 1 + 1 give the 6 samples back.
    EXPECT_EQ(decoded.scenarios[0].outputs[0].runs,
              (validator::GoldenRuns{{2, 0x3F000000u}, {1, 0x3E800000u}, {1, 0x80000000u}, {1, 0}, {1, 0x3F800000u}}));
}

// Outputs other than streams have no samples in a scenario.
TEST(GoldenFile, ANonStreamOutputIsNoScenarioOutput) {
    GoldenRecord record = smallRecord();
    // Index 4 follows on from pin 3, so the numbering stays right. The scenarios still hold two
    // outputs; a decoder that counted this pin among the stream outputs would refuse them as
    // incomplete.
    record.pins.push_back(pin(4, "Count", DIR_OUT, DT_INT));
    GoldenRecord decoded;
    std::string error;
    EXPECT_TRUE(validator::decodeGolden(validator::encodeGolden(record), decoded, error)) << error;
}

// A chunk of a later minor addition is skipped, wherever it stands.
TEST(GoldenFile, AnUnknownChunkIsSkipped) {
    const GoldenRecord record = smallRecord();
    const validator::RecordBytes bytes = validator::encodeGolden(record);
    // A payload of 3 bytes puts the next chunk at an odd offset, so a decoder that rounded lengths
    // up would lose its place.
    const Chunk unknown{"NOTE", {'N', 'O', 'T', 'E', 3, 0, 0, 0, 'a', 'b', 'c'}};
    // With no payload the decoder still has to move on by the 8 bytes of tag and length.
    const Chunk empty{"ZERO", {'Z', 'E', 'R', 'O', 0, 0, 0, 0}};
    // A small record has four chunks: the run, the description and two scenarios. The positions
    // are therefore before the run chunk, between description and first scenario, and after the
    // last scenario.
    for (const std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
        std::vector<Chunk> chunks = chunksOf(bytes);
        chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(at), unknown);
        // Inserted at the same place, so it lands in front of the other one and the decoder meets
        // two unknown chunks in a row.
        chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(at), empty);
        GoldenRecord decoded;
        std::string error;
        ASSERT_TRUE(validator::decodeGolden(joined(bytes, chunks), decoded, error)) << at << ": " << error;
        EXPECT_EQ(static_cast<int>(validator::compareGolden(record, decoded).verdict), static_cast<int>(validator::GoldenComparison::Verdict::Identical)) << at;
    }
}

// The checksum is checked first: whichever byte is damaged, that is what
// compare says, never a difference or a decoding error of the damaged part.
TEST(GoldenFile, EveryDamagedByteFailsTheChecksum) {
    const validator::RecordBytes bytes = validator::encodeGolden(smallRecord());
    // The 12 header bytes are included: a damaged version byte must be reported as damage, not as
    // a record of another version. The stored checksum and its end chunk are included too.
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // The lowest and the highest bit of the byte, one at a time. A CRC-32 changes with every
        // single flipped bit, so neither can go unnoticed.
        for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            validator::RecordBytes damaged = bytes;
            damaged[at] ^= flip;
            const std::string error = decodeError(damaged);
            // Looks for the word alone, because damage to the end chunk may be told in other words
            // than a checksum that does not match.
            EXPECT_NE(error.find("checksum"), std::string::npos) << "byte " << at << " of " << bytes.size() << ": " << error;
        }
    }
}

TEST(GoldenFile, ACutFileLacksItsChecksum) {
    const validator::RecordBytes bytes = validator::encodeGolden(smallRecord());
    // Nothing at all, one byte short of the header, the header alone, a cut in the middle, and a
    // file that lacks only its last byte. Under 12 bytes there is no whole header to recognise,
    // hence the other message for the first two.
    for (const std::size_t keep : {std::size_t{0}, std::size_t{11}, std::size_t{12}, bytes.size() / 2, bytes.size() - 1}) {
        const validator::RecordBytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
        const std::string error = decodeError(cut);
        if (keep < 12)
            EXPECT_NE(error.find("not a golden record"), std::string::npos) << keep << ": " << error;
        else
            EXPECT_EQ(error, "truncated or corrupt: the file does not end with its checksum chunk") << keep;
    }
}

TEST(GoldenFile, AnEarlierVersionIsRecordedAgain) {
    validator::RecordBytes bytes = validator::encodeGolden(smallRecord());
    // Byte 8 is the low byte of the format version in the header, 2 in a record made here.
    bytes[8] = 1;
    // Without this the decoder would stop at the checksum and never get to the version.
    sealAgain(bytes);
    EXPECT_EQ(decodeError(bytes), "a golden record of format version 1, this program reads version 2 (its scenarios are "
                                  "an earlier program's: record it again)");
}

// --- Parts that disagree: each edit breaks one rule, with the checksum right.

struct Disagreement {
    // Also becomes part of the test's name, so it must be unique in its table and hold only
    // letters, digits and underscores.
    const char* name;
    std::function<validator::RecordBytes()> make;
    // The start of the message, not the whole of it: entries that end in "at byte" leave the
    // offset open, so it may move with the size of the record.
    const char* error;
};

// googletest finds this through the type's namespace and uses it to print a parameter; without it
// a failure would show the struct's raw bytes.
void PrintTo(const Disagreement& c, std::ostream* out) { *out << c.name; }

// For faults that a GoldenRecord can express. The encoder writes the edited record as it stands,
// with lengths and checksum to match, so the decoder has only the edit to object to.
validator::RecordBytes encodedWith(const std::function<void(GoldenRecord&)>& edit) {
    GoldenRecord record = smallRecord();
    edit(record);
    return validator::encodeGolden(record);
}

// For faults that lie in the file's layout and that no GoldenRecord can express: chunks missing,
// repeated, out of order or badly formed.
validator::RecordBytes chunksEdited(const std::function<void(std::vector<Chunk>&)>& edit) {
    const validator::RecordBytes bytes = validator::encodeGolden(smallRecord());
    std::vector<Chunk> chunks = chunksOf(bytes);
    edit(chunks);
    return joined(bytes, chunks);
}

// In the messages scenarios count from 1 and pins from 0. For example, the first entry takes one
// sample from the last run of scenarios[1].outputs[1], leaving 1 + 1 + 3 = 5 of 6, and is reported
// for scenario 2, pin 3.
const Disagreement kDisagreements[] = {
    {"RunsShortOfTheScenario",
     [] { return encodedWith([](GoldenRecord& r) { r.scenarios[1].outputs[1].runs.back().count -= 1; }); },
     "corrupt: scenario 2's output pin 3: its runs hold 5 samples, the scenario 6"},
    {"RunsBeyondTheScenario",
     [] { return encodedWith([](GoldenRecord& r) { r.scenarios[0].outputs[1].runs.push_back({2, 0}); }); },
     "corrupt: scenario 1's output pin 3: its runs hold 8 samples, the scenario 6"},
    {"ScenarioCountOfTheRunChunk",
     [] {
         // Drops the second scenario; the run chunk, left as it was, still counts 2.
         return chunksEdited([](std::vector<Chunk>& c) { c.pop_back(); });
     },
     "corrupt: the run chunk counts 2 scenarios, the file holds 1"},
    {"ASecondRunChunk", [] { return chunksEdited([](std::vector<Chunk>& c) { c.insert(c.begin() + 1, c[0]); }); },
     "corrupt: a second run chunk, at byte"},
    {"AScenarioBeforeTheDescription",
     [] { return chunksEdited([](std::vector<Chunk>& c) { std::swap(c[1], c[2]); }); },
     "corrupt: chunk \"SCEN\" at byte 36: a scenario before the description"},
    {"ASecondDescription", [] { return chunksEdited([](std::vector<Chunk>& c) { c.push_back(c[1]); }); },
     "corrupt: chunk \"DESC\" at byte"},
    {"NoDescription", [] { return chunksEdited([](std::vector<Chunk>& c) { c.resize(1); }); },
     "corrupt: the run or description chunk is missing"},
    {"AnEndChunkInside",
     [] {
         return chunksEdited([](std::vector<Chunk>& c) {
             // Well formed in itself, with a 4-byte payload, so only its place before the real end
             // chunk is wrong.
             c.push_back({"END ", {'E', 'N', 'D', ' ', 4, 0, 0, 0, 0, 0, 0, 0}});
         });
     },
     "corrupt: an end chunk before the last one, at byte"},
    // A tag's bytes are shown escaped: a corrupt record drives no terminal.
    {"AControlTagRunningPastTheEnd",
     [] {
         return chunksEdited([](std::vector<Chunk>& c) {
             // The length bytes read 0xFFFF, or 65535, far more than what is left of the file. The
             // tag starts with an escape character, which the message must show as \x1B.
             c.push_back({"\x1b[2J", {0x1b, '[', '2', 'J', 0xff, 0xff, 0, 0}});
         });
     },
     "corrupt: chunk \"\\x1B[2J\" at byte"},
    {"ATextPastItsBound", [] { return encodedWith([](GoldenRecord& r) { r.name = std::string(70000, 'n'); }); },
     "corrupt: chunk \"DESC\" at byte 36 does not hold what its tag says"},
    {"PinsOutOfNumber", [] { return encodedWith([](GoldenRecord& r) { r.pins[2].index = 5; }); },
     "corrupt: pin 2 of the description is numbered 5"},
    {"AnInputRecordedAsOutput", [] { return encodedWith([](GoldenRecord& r) { r.scenarios[0].outputs[0].pin = 0; }); },
     "corrupt: scenario 1's outputs are not the description's 2 stream outputs"},
    {"AnOutputMissing", [] { return encodedWith([](GoldenRecord& r) { r.scenarios[1].outputs.pop_back(); }); },
     "corrupt: scenario 2's outputs are not the description's 2 stream outputs"},
    {"AnOutputTwice",
     [] { return encodedWith([](GoldenRecord& r) { r.scenarios[0].outputs[1].pin = 1; }); },
     "corrupt: scenario 1's outputs are not the description's 2 stream outputs"},
    // 32 outputs of 2^24 samples each in a few hundred bytes: refused, and
    // held as runs until then, never as 2 GiB of samples.
    {"ThirtyTwoOutputsOfTwoTo24Samples",
     [] {
         return encodedWith([](GoldenRecord& r) {
             r.scenarios.resize(1);
             r.scenarios[0].outputs.clear();
             // One run each, so the file stays tiny whatever the count says. Pin 0 is an input and
             // most of the other numbers are not in the description, so the refusal comes from the
             // list of pins and needs no sample expanded.
             for (std::int32_t o = 0; o < 32; ++o) r.scenarios[0].outputs.push_back({o, {{1u << 24, 0}}});
         });
     },
     "corrupt: scenario 1's outputs are not the description's 2 stream outputs"},
};

class GoldenParts : public testing::TestWithParam<Disagreement> {};

TEST_P(GoldenParts, ThatDisagreeAreCorrupt) {
    const std::string error = decodeError(GetParam().make());
    // rfind with position 0 tries only the start of the string, so the result is 0 exactly when
    // the message begins with the expected text.
    EXPECT_EQ(error.rfind(GetParam().error, 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenParts, testing::ValuesIn(kDisagreements),
                         [](const testing::TestParamInfo<Disagreement>& info) { return std::string(info.param.name); });

// --- What compare calls a difference ---------------------------------------------

using validator::GoldenCompareOptions;
using Verdict = validator::GoldenComparison::Verdict;

// One edit to a replay and what compare must make of it. The recorded side is always the plain
// smallRecord, so whatever the report lists comes from the edit.
struct Difference {
    const char* name;
    // Works in place on a fresh copy of the small record, the side the reports call "got".
    std::function<void(GoldenRecord&)> replay;
    // Left as {} it asks for samples equal bit for bit and compares callbacks and description too.
    GoldenCompareOptions options;
    Verdict verdict;
    std::vector<const char*> lines; ///< each somewhere in the report, in this order
};

void PrintTo(const Difference& c, std::ostream* out) { *out << c.name; }

// Pin 1's samples as smallRecord has them, with one replaced. The list must stay the same as the
// one there, or each case would show more differences than the one it means to make. The position
// must be below 6.
std::vector<float> samplesWith(std::size_t at, float value) {
    std::vector<float> samples = {0.5f, 0.5f, 0.25f, -0.0f, 0.0f, 1.0f};
    samples[at] = value;
    return samples;
}

// A tolerance of 0 is not the same as none: with none, -0 against +0 is a difference, while
// within(0) takes it as within tolerance because the values are equal.
GoldenCompareOptions within(double tolerance) {
    GoldenCompareOptions options;
    options.tolerance = tolerance;
    return options;
}

GoldenCompareOptions outputsOnly() {
    GoldenCompareOptions options;
    options.outputsOnly = true;
    return options;
}

// One float step above 0.5, which is 2^-24 or about 6e-8. It lies between the tolerances 1e-8 and
// 1e-6 used below, so the same step is beyond the one and within the other.
const float kNextAfterHalf = std::nextafter(0.5f, 1.0f);

// Samples count from 0, scenarios and callbacks from 1. A difference is shown with two samples on
// either side, marked > when it counts as different and ~ when it is within the tolerance: a
// change at sample 3 of 6 shows samples 1 to 5.
const Difference kDifferences[] = {
    {"PlusZeroForMinusZero", [](GoldenRecord& r) { r.scenarios[0].outputs[0] = GoldenOutput::fromSamples(1, samplesWith(3, 0.0f)); },
     {}, Verdict::Different,
     {"DIFFERENT: 1 of 24 output samples\n",
      "  output pin 1 \"Out\": 1 of 12 samples differ, in 1 of 2 scenarios; the first 1:\n"
      "    scenario 1 \"scenario 0\":\n",
      "      1          0.5 (0x3F000000)             0.5 (0x3F000000)\n"
      "      2          0.25 (0x3E800000)            0.25 (0x3E800000)\n"
      "    > 3          -0 (0x80000000)              0 (0x00000000)\n"
      "      4          0 (0x00000000)               0 (0x00000000)\n"
      "      5          1 (0x3F800000)               1 (0x3F800000)\n",
      "  largest |a - b|: 0, output pin 1 \"Out\", scenario 1 \"scenario 0\", sample 3"}},
    {"MinusZeroForPlusZero",
     [](GoldenRecord& r) { r.scenarios[1].outputs[0] = GoldenOutput::fromSamples(1, samplesWith(4, -0.0f)); }, {},
     Verdict::Different, {"    scenario 2 \"scenario 1\":\n", "    > 4          0 (0x00000000)               -0 (0x80000000)\n"}},
    // Within any tolerance, as equal values.
    {"MinusZeroWithinATolerance",
     [](GoldenRecord& r) { r.scenarios[1].outputs[0] = GoldenOutput::fromSamples(1, samplesWith(4, -0.0f)); }, within(0),
     Verdict::WithinTolerance,
     {"WITHIN TOLERANCE: 1 of 24 output samples differ by at most 0; 4 host callbacks identical\n",
      "1 of 12 samples differ within the tolerance, in 1 of 2 scenarios", "    ~ 4 "}},
    {"AnotherNaN", [](GoldenRecord& r) { r.scenarios[1].outputs[1].runs[0].bits = 0x7FC00001u; }, {}, Verdict::Different,
     {"output pin 3 \"Side\": 1 of 12 samples differ", "    > 0          1 (0x3F800000)               nan (0x7FC00001)\n",
      "largest |a - b|: inf"}},
    {"ANaNBeyondAnyTolerance", [](GoldenRecord& r) { r.scenarios[1].outputs[1].runs[0].bits = 0x7FC00001u; }, within(1e30),
     Verdict::Different, {"DIFFERENT: 1 of 24 output samples (beyond the tolerance)\n", "samples differ beyond the tolerance"}},
    {"EveryOutputCounted",
     [](GoldenRecord& r) {
         r.scenarios[0].outputs[0] = GoldenOutput::fromSamples(1, samplesWith(5, 2.0f));
         r.scenarios[1].outputs[0] = GoldenOutput::fromSamples(1, samplesWith(0, 0.25f));
         // Sample 4 goes from 3 to 4, a difference of 1, the same as pin 1's step from 1 to 2
         // above. On such a tie the report names the one met first, pin 1's.
         r.scenarios[0].outputs[1] = GoldenOutput::fromSamples(3, std::vector<float>{1.0f, 2.0f, 3.0f, 3.0f, 4.0f, 3.0f});
     },
     {}, Verdict::Different,
     {"DIFFERENT: 3 of 24 output samples\n",
      "  output pin 1 \"Out\": 2 of 12 samples differ, in 2 of 2 scenarios; the first 2:\n",
      "    > 5          1 (0x3F800000)               2 (0x40000000)\n", "    scenario 2 \"scenario 1\":\n",
      "    > 0          0.5 (0x3F000000)             0.25 (0x3E800000)\n",
      "  output pin 3 \"Side\": 1 of 12 samples differ, in 1 of 2 scenarios; the first 1:\n",
      "largest |a - b|: 1, output pin 1 \"Out\", scenario 1 \"scenario 0\", sample 5"}},
    {"RunsSplitOtherwise",
     [](GoldenRecord& r) { r.scenarios[0].outputs[1].runs = {{1, 0x3F800000u}, {1, 0x40000000u}, {2, 0x40400000u}, {2, 0x40400001u}}; },
     {}, Verdict::Different, {"output pin 3 \"Side\": 2 of 12 samples differ", "    > 4 ", "    > 5 "}},
    // Within it when every sample that differs does so by at most the tolerance.
    {"AStepWithinTheTolerance",
     [](GoldenRecord& r) { r.scenarios[0].outputs[0] = GoldenOutput::fromSamples(1, samplesWith(0, kNextAfterHalf)); },
     within(1e-6), Verdict::WithinTolerance, {"WITHIN TOLERANCE: 1 of 24 output samples differ by at most 1e-06;"}},
    {"AStepBeyondTheTolerance",
     [](GoldenRecord& r) { r.scenarios[0].outputs[0] = GoldenOutput::fromSamples(1, samplesWith(0, kNextAfterHalf)); },
     within(1e-8), Verdict::Different, {"DIFFERENT: 1 of 24 output samples (beyond the tolerance)\n"}},
    // The samples beyond it are the ones shown, and counted apart.
    {"BeyondShownBeforeWithin",
     [](GoldenRecord& r) {
         // Comes first in the record but is within the tolerance, so the report must pass over it
         // and show the sample of scenario 2, which is off by 0.5.
         r.scenarios[0].outputs[0] = GoldenOutput::fromSamples(1, samplesWith(0, kNextAfterHalf));
         r.scenarios[1].outputs[0] = GoldenOutput::fromSamples(1, samplesWith(2, 0.75f));
     },
     within(1e-6), Verdict::Different,
     {"1 of 12 samples differ beyond the tolerance, 1 of 12 within it, in 2 of 2 scenarios; the first 1:\n"
      "    scenario 2 \"scenario 1\":\n",
      "    > 2          0.25 (0x3E800000)            0.75 (0x3F400000)\n"}},
    // Callbacks compare exactly, whatever the tolerance.
    {"ACallbackMore", [](GoldenRecord& r) { r.scenarios[1].calls.push_back(r.scenarios[1].calls[1]); }, within(1),
     Verdict::Different,
     {"DIFFERENT: 1 of 4 host callbacks\n",
      "    HOST_SLEEP (opcode 10): 1 differ, recorded 2, got 3; the first, scenario 2 \"scenario 1\" callback 3: recorded "
      "none; got opcode 10, index 0"}},
    {"CallbacksBeyondTheLog", [](GoldenRecord& r) { r.scenarios[0].droppedCalls = 5; }, {}, Verdict::Different,
     {"DIFFERENT: the count of host callbacks beyond the log\n", "  host callbacks beyond the log: recorded 0, got 5\n"}},
    {"AnotherCallback", [](GoldenRecord& r) { r.scenarios[0].calls[0].value = 1; }, {}, Verdict::Different,
     {"HOST_SET_PIN_STATUS (opcode ", "): 1 differ, recorded 2, got 2; the first, scenario 1 \"scenario 0\" callback 1: "
                                      "recorded opcode "}},
    // One inserted status call is one difference, not one for every call after it.
    {"AStatusInsertedBeforeTheSleep",
     [](GoldenRecord& r) { r.scenarios[0].calls.insert(r.scenarios[0].calls.begin() + 1, r.scenarios[0].calls[0]); }, {},
     Verdict::Different, {"DIFFERENT: 1 of 4 host callbacks\n", "1 differ, recorded 2, got 3"}},
    {"TheDescription", [](GoldenRecord& r) { r.name = "Other"; r.pins[2].choiceList = "A,C"; }, {}, Verdict::Different,
     {"DIFFERENT: the description\n", "  the description differs: the display name recorded \"Probe\", got \"Other\"\n"
                                             "  the description differs: pin 2's choices recorded \"A,B\", got \"A,C\"\n"}},
    // A text of the module's cannot drive the terminal or forge a line.
    {"TheModulesTextsPrintable",
     [](GoldenRecord& r) {
         // An escape sequence that would clear a terminal, then a line break followed by what
         // looks like a verdict. Both must come out as visible escapes on a single line.
         r.name = "Probe\x1b[2J\nDIFFERENT: forged";
         r.pins[1].name = "Out\r";
         // A differing sample as well, so that the report has output lines to write beside those
         // on the description.
         r.scenarios[0].outputs[0] = GoldenOutput::fromSamples(1, samplesWith(3, 0.0f));
     },
     {}, Verdict::Different,
     {"got \"Probe\\x1B[2J\\nDIFFERENT: forged\"\n", "pin 1's name recorded \"Out\", got \"Out\\r\"\n"}},
    {"AScenarioSetUpOtherwise", [](GoldenRecord& r) { r.scenarios[1].blockSize = 32; }, outputsOnly(), Verdict::Different,
     {"  scenario 2 \"scenario 1\" is set up differently on replay"}},
    // The samples alone.
    {"CallbacksAndDescriptionOutputsOnly",
     [](GoldenRecord& r) {
         r.name = "Other";
         r.scenarios[0].calls[0].value = 1;
         // With the name and the callback above, this touches each kind of thing that outputsOnly
         // leaves out; the verdict must still be Identical.
         r.scenarios[0].droppedCalls = 5;
     },
     outputsOnly(), Verdict::Identical, {"IDENTICAL: 2 scenarios, 24 output samples, host callbacks not compared\n"}},
    {"SamplesOutputsOnly",
     [](GoldenRecord& r) {
         r.scenarios[0].outputs[0] = GoldenOutput::fromSamples(1, samplesWith(3, 0.0f));
         // Must leave no trace: the expected first line ends right after the samples, with no
         // callbacks named.
         r.scenarios[0].calls[0].value = 1;
     },
     outputsOnly(), Verdict::Different, {"DIFFERENT: 1 of 24 output samples\n"}},
};

// The parameterised tests run under the name Golden/GoldenCompare, so the plain tests further down
// can use GoldenCompare as their suite without a clash.
class GoldenCompare : public testing::TestWithParam<Difference> {};

TEST_P(GoldenCompare, CountsAndShowsTheDifferences) {
    const GoldenRecord recorded = smallRecord();
    GoldenRecord replayed = smallRecord();
    GetParam().replay(replayed);
    const auto comparison = validator::compareGolden(recorded, replayed, GetParam().options);
    const std::string report = validator::reportComparison(comparison, recorded, replayed);
    // The report goes with the failure, since a verdict alone does not show what was found.
    EXPECT_EQ(static_cast<int>(comparison.verdict), static_cast<int>(GetParam().verdict)) << report;
    std::size_t at = 0;
    for (const char* line : GetParam().lines) {
        const std::size_t found = report.find(line, at);
        ASSERT_NE(found, std::string::npos) << "no \"" << line << "\" after offset " << at << " in\n" << report;
        // The next search starts behind this match, so the texts must come in the listed order and
        // cannot overlap. A missing text ends the test before this line, as there would be no
        // offset to go on from.
        at = found + std::string(line).size();
    }
}

TEST(GoldenCompare, TheSameNaNIsIdentical) {
    GoldenRecord recorded = smallRecord();
    // A NaN is unequal to itself as a float, so this holds only because samples are compared by
    // their bits. The run edited has a count of 1, so just one sample is a NaN.
    recorded.scenarios[1].outputs[1].runs[0].bits = 0x7FC00001u;
    const GoldenRecord replayed = recorded;
    const auto comparison = validator::compareGolden(recorded, replayed);
    EXPECT_EQ(validator::reportComparison(comparison, recorded, replayed),
              "IDENTICAL: 2 scenarios, 24 output samples, 4 host callbacks\n");
}

TEST(GoldenCompare, SameSamplesInOtherRunsAreIdentical) {
    const GoldenRecord recorded = smallRecord();
    GoldenRecord replayed = smallRecord();
    // The last run of four is split into two of two. Nothing merges them beforehand, so compare
    // has to line up samples and not run boundaries.
    replayed.scenarios[0].outputs[1].runs = {{1, 0x3F800000u}, {1, 0x40000000u}, {2, 0x40400000u}, {2, 0x40400000u}};
    EXPECT_EQ(static_cast<int>(validator::compareGolden(recorded, replayed).verdict), static_cast<int>(Verdict::Identical));
}

// Every difference counted, the first five shown with the samples around
// them, and a gap where the windows part.
TEST(GoldenCompare, ShowsTheFirstFiveInContext) {
    GoldenRecord recorded = smallRecord();
    std::vector<float> samples(40, 0.0f);
    recorded.scenarios[0].outputs[0] = GoldenOutput::fromSamples(1, samples);
    // Both outputs of the scenario get 40 samples, so that their lengths still agree; this one is
    // never changed and must show no difference.
    recorded.scenarios[0].outputs[1] = GoldenOutput::fromSamples(3, samples);
    // Copied while the samples are still all zero; the edits below then go into the replay alone.
    GoldenRecord replayed = recorded;
    // Seven differences, two more than are shown. The values grow with the position, so the
    // largest, 1 + 39 = 40, is at sample 39, outside the five shown.
    for (const std::size_t at : {3u, 4u, 10u, 20u, 21u, 30u, 39u}) samples[at] = 1.0f + static_cast<float>(at);
    replayed.scenarios[0].outputs[0] = GoldenOutput::fromSamples(1, samples);
    const auto comparison = validator::compareGolden(recorded, replayed);
    ASSERT_EQ(comparison.outputs.size(), 2u);
    EXPECT_EQ(comparison.outputs[0].beyond, 7u);
    ASSERT_EQ(comparison.outputs[0].first.size(), validator::kShownDifferences);
    EXPECT_EQ(comparison.outputs[0].first.back().sample, 21u);
    EXPECT_EQ(comparison.outputs[1].beyond, 0u);
    const std::string report = validator::reportComparison(comparison, recorded, replayed);
    std::vector<std::string> shown;
    // If the heading is missing, find gives npos, which is not below the size: the loop is skipped
    // and the comparison with the expected lines fails.
    for (std::size_t at = report.find("    scenario 1"); at < report.size();) {
        const std::size_t end = report.find('\n', at);
        const std::string line = report.substr(at, end - at);
        if (line.rfind("  largest", 0) == 0) break;
        // 16 characters hold the marker and the sample number but not the values, so the check is
        // on which samples appear.
        shown.push_back(line.substr(0, 16));
        at = end + 1;
    }
    // Samples 3 and 4 share one window, 1 to 6. The window of 10 is 8 to 12, so only sample 7 is
    // left out, and even that gets its gap line. Samples 20 and 21 share 18 to 23; 30 and 39 are
    // counted but not shown.
    const std::vector<std::string> expected = {
        "    scenario 1 \"", "      sample    ", "      1         ", "      2         ", "    > 3         ",
        "    > 4         ", "      5         ", "      6         ", "      ...",       "      8         ",
        "      9         ", "    > 10        ", "      11        ", "      12        ", "      ...",
        "      18        ", "      19        ", "    > 20        ", "    > 21        ", "      22        ",
        "      23        "};
    EXPECT_EQ(shown, expected) << report;
    // The largest difference is taken over all seven, not over the five on show.
    EXPECT_NE(report.find("largest |a - b|: 40, output pin 1 \"Out\", scenario 1 \"scenario 0\", sample 39"),
              std::string::npos)
        << report;
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenCompare, testing::ValuesIn(kDifferences),
                         [](const testing::TestParamInfo<Difference>& info) { return std::string(info.param.name); });

} // namespace

// --- A patch's record: every instance's run -------------------------------------

using validator::GoldenPatch;

/// Two instances of the small module, each with one run of 6 samples.
GoldenPatch smallPatch() {
    GoldenPatch patch;
    patch.rate = 44100.0;
    patch.block = 64;
    // Must equal the length of each instance's run; smallRecord's outputs have 6 samples.
    patch.samples = 6;
    patch.setup = {"module lp", "module f", "wire lp.Out f.In"};
    for (const char* name : {"lp", "f"}) {
        validator::GoldenInstance instance;
        instance.name = name;
        instance.library = std::string(name) + ".so";
        instance.record = smallRecord();
        instance.record.level = instance.record.seed = 0;
        // A patch has one run per instance, so the second scenario goes, which leaves 12 samples
        // for each instance.
        instance.record.scenarios.resize(1);
        patch.instances.push_back(instance);
    }
    return patch;
}

// As decodeError, for a patch's record.
std::string decodePatchError(const validator::RecordBytes& bytes) {
    GoldenPatch patch;
    std::string error;
    if (validator::decodeGoldenPatch(bytes, patch, error)) return "(decoded)";
    return error;
}

TEST(GoldenPatchFile, RoundTrips) {
    const GoldenPatch made = smallPatch();
    const validator::RecordBytes bytes = validator::encodeGoldenPatch(made);
    GoldenPatch read;
    std::string error;
    ASSERT_TRUE(validator::decodeGoldenPatch(bytes, read, error)) << error;
    EXPECT_EQ(read.rate, made.rate);
    EXPECT_EQ(read.block, made.block);
    EXPECT_EQ(read.samples, made.samples);
    EXPECT_EQ(read.setup, made.setup);
    ASSERT_EQ(read.instances.size(), 2u);
    // The second instance is the one examined: it comes out right only if the first was read to
    // its exact end.
    EXPECT_EQ(read.instances[1].name, "f");
    EXPECT_EQ(read.instances[1].library, "f.so");
    EXPECT_EQ(read.instances[1].record.scenarios[0].outputs[1].runs, made.instances[1].record.scenarios[0].outputs[1].runs);
    EXPECT_EQ(read.instances[1].record.scenarios[0].calls, made.instances[1].record.scenarios[0].calls);
    // Each kind of record refuses the other, by what to do.
    EXPECT_EQ(decodeError(bytes), "a golden record of a patch (format version 3): compare it with --patch FILE");
    // The refusal works in both directions, by the format version: 2 for one module, 3 for a
    // patch.
    EXPECT_EQ(decodePatchError(validator::encodeGolden(smallRecord())),
              "a golden record of one module (format version 2): compare it without --patch");
}

// Edits the patch before encoding, so lengths and checksum fit the edit.
validator::RecordBytes patchEditedWith(const std::function<void(GoldenPatch&)>& edit) {
    GoldenPatch patch = smallPatch();
    edit(patch);
    return validator::encodeGoldenPatch(patch);
}

// Edits the file's chunks. A small patch has five: the patch chunk, then an instance and its run,
// twice over.
validator::RecordBytes patchChunksEdited(const std::function<void(std::vector<Chunk>&)>& edit) {
    const validator::RecordBytes bytes = validator::encodeGoldenPatch(smallPatch());
    std::vector<Chunk> chunks = chunksOf(bytes);
    edit(chunks);
    return joined(bytes, chunks);
}

// The edits count on that order. Cutting to three chunks, for example, leaves the patch chunk and
// one whole instance, so only the count of 2 is wrong, whereas dropping just the last chunk leaves
// an instance without its run.
const Disagreement kPatchDisagreements[] = {
    {"NoPatchChunk", [] { return patchChunksEdited([](std::vector<Chunk>& c) { c.erase(c.begin()); }); },
     "corrupt: chunk \"INST\" at byte 12: an instance before the patch chunk or without its run"},
    {"AnInstanceWithoutItsRun", [] { return patchChunksEdited([](std::vector<Chunk>& c) { c.pop_back(); }); },
     "corrupt: the patch chunk or the last instance's run is missing"},
    {"ARunOfNoInstance",
     [] { return patchChunksEdited([](std::vector<Chunk>& c) { c.push_back(c.back()); }); },
     "corrupt: chunk \"SCEN\" at byte"},
    {"AnInstanceMissing",
     [] { return patchChunksEdited([](std::vector<Chunk>& c) { c.resize(3); }); },
     "corrupt: the patch chunk counts 2 instances, the file holds 1"},
    {"ARunOfAnotherLength", [] { return patchEditedWith([](GoldenPatch& p) { p.samples = 7; }); },
     "corrupt: instance lp: its run is not the patch chunk's length"},
    {"AnInstanceMissingAnOutput",
     [] { return patchEditedWith([](GoldenPatch& p) { p.instances[1].record.scenarios[0].outputs.pop_back(); }); },
     "corrupt: instance f: scenario 1's outputs are not the description's 2 stream outputs"},
    {"ASecondPatchChunk",
     [] { return patchChunksEdited([](std::vector<Chunk>& c) { c.push_back(c.front()); }); },
     "corrupt: chunk \"PTCH\" at byte"},
};

class GoldenPatchParts : public testing::TestWithParam<Disagreement> {};

TEST_P(GoldenPatchParts, ThatDisagreeAreCorrupt) {
    const std::string error = decodePatchError(GetParam().make());
    EXPECT_EQ(error.rfind(GetParam().error, 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenPatchParts, testing::ValuesIn(kPatchDisagreements),
                         [](const testing::TestParamInfo<Disagreement>& info) { return std::string(info.param.name); });

TEST(GoldenPatchCompare, NamesTheInstancesThatDiffer) {
    const GoldenPatch recorded = smallPatch();
    GoldenPatch replayed = smallPatch();
    auto& samples = replayed.instances[1].record.scenarios[0].outputs[0];
    // Sample 2 goes from 0.25 to 0.375 and the output keeps its pin number, so exactly 1 of the
    // instance's 12 samples differs.
    samples = GoldenOutput::fromSamples(samples.pin, samplesWith(2, 0.375f));
    const auto comparison = validator::comparePatches(recorded, replayed);
    EXPECT_EQ(comparison.verdict, Verdict::Different);
    ASSERT_EQ(comparison.instances.size(), 2u);
    EXPECT_EQ(comparison.instances[0].verdict, Verdict::Identical);
    const std::string report = validator::reportPatchComparison(comparison, recorded, replayed);
    EXPECT_EQ(report.rfind("DIFFERENT: instance f of 2 instances", 0), 0u) << report;
    // The instance's own report is nested under its name, indented by two more spaces than in a
    // single module's report.
    EXPECT_NE(report.find("\n  instance f (f.so): DIFFERENT: 1 of 12 output samples\n    output pin 1 \"Out\""),
              std::string::npos)
        << report;
    // An instance that is identical must not be listed at all.
    EXPECT_EQ(report.find("instance lp"), std::string::npos) << report;
}

TEST(GoldenPatchCompare, AnotherPatchIsNotCompared) {
    const GoldenPatch recorded = smallPatch();
    GoldenPatch replayed = smallPatch();
    // The third statement, as the report counts from 1.
    replayed.setup[2] = "wire lp.Side f.In";
    // Its samples differ too: not counted, as the patches are not alike.
    replayed.instances[1].record.scenarios[0].outputs[0].runs[0].bits ^= 1;
    const auto comparison = validator::comparePatches(recorded, replayed);
    EXPECT_EQ(comparison.verdict, Verdict::Different);
    // The comparison ends at the set-up, so there is not even an Identical entry for the first
    // instance. Code that reads the list has to allow for it being empty on a Different verdict.
    EXPECT_TRUE(comparison.instances.empty());
    EXPECT_EQ(validator::reportPatchComparison(comparison, recorded, replayed),
              "DIFFERENT: the patch's set-up\n  the patch differs from the recorded one: statement 3 recorded "
              "\"wire lp.Out f.In\", got \"wire lp.Side f.In\"\n");
}
