// module-host render, called in-process: its CSV against the module driven
// through the offline host directly, ramps, events at their sample, audio.
#include "app_test_support.h"
#include "command.h"
#include "support/built_module.h"

#include "host/host_driver.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if APP_TESTS_READ_AUDIO
#include <sndfile.h>
#endif

namespace {

using app_tests::Csv;
using app_tests::readCsv;
using app_tests::toFloat;

class Render : public app_tests::TempFolder {
protected:
    // Puts the built module's path in front, so tests list options only, and returns the exit
    // code: 0 for success, 2 for arguments refused, 1 for a run that failed.
    int render(std::vector<std::string> args) {
        args.insert(args.begin(), testing_support::builtModulePath());
        return app::runRender(args);
    }
    // Each call writes the same out.csv, so a second call in one test replaces the first table;
    // the returned Csv is a copy in memory and stays valid. A failed run is recorded and the
    // reading still goes on.
    Csv renderCsv(std::vector<std::string> args) {
        const auto csv = path("out.csv");
        args.insert(args.end(), {"--csv", csv});
        EXPECT_EQ(render(args), 0);
        return readCsv(csv);
    }
};

// Pin indices, not CSV columns. The sample number takes column 0, so pin k stands in column k + 1:
// Cutoff in 1, Q in 2 and the five outputs, pins 2 to 6, in 3 to 7.
constexpr int kCutoff = 0, kQ = 1, kFirstOutput = 2, kOutputs = 5;

// Checks the length in samples whichever way it is given: 50 samples in blocks of 7 are seven full
// blocks and one of a single sample, and 0.01 s at 48000 Hz is 480 rows.
TEST_F(Render, CsvHasAHeaderAndARowPerSample) {
    const struct {
        std::vector<std::string> args;
        std::size_t rows;
    } cases[] = {
        {{"--samples", "50"}, 50},
        {{"--samples", "50", "--block", "7"}, 50}, // a short last block
        {{"--duration", "0.01", "--rate", "48000"}, 480},
    };
    for (const auto& c : cases) {
        const Csv csv = renderCsv(c.args);
        EXPECT_EQ(csv.header, (std::vector<std::string>{"sample", "Cutoff", "Q", "a0", "a1", "a2", "b1", "b2"}));
        // Stops here on a wrong count, since the loop below indexes rows up to the expected one.
        ASSERT_EQ(csv.rows.size(), c.rows);
        for (std::size_t i = 0; i < c.rows; ++i) ASSERT_EQ(csv.rows[i][0], std::to_string(i));
    }
}

// The direct drive takes Cutoff and Q from the CSV's own input columns, so the ramp's arithmetic
// plays no part and only the outputs are compared. That also requires the CSV to print enough
// digits to give back the exact float.
TEST_F(Render, OutputsEqualWhatTheModuleWritesThroughTheHost) {
    const Csv csv = renderCsv({"--samples", "300", "--block", "64", "--rate", "48000", "--cutoff", "0.05:0.2",
                               "--q", "0.7", "--freq-scale", "1 Volt/kHz", "--gain-comp", "4P"});
    ASSERT_EQ(csv.rows.size(), 300u);

    offline::HostDriver host(testing_support::builtModule().mainEntry());
    host.describe();
    // Rate and block size must be those of the command line above, because the comparison is bit
    // for bit.
    host.setSampleRate(48000);
    host.setBlockSize(64);
    host.open();
    // The same statuses the options lead to: Cutoff is a ramp and streams, Q is one constant and
    // is static. They are queued for time 0, ahead of the first process call.
    host.addPinEvent(0, kCutoff, ST_STREAMING, 0);
    host.addPinEvent(0, kQ, ST_STATIC, 0);
    host.addPinEvent(0, 7, ST_STATIC, 1); // 1 Volt/kHz
    host.addPinEvent(0, 8, ST_STATIC, 2); // 4P
    // Four blocks of 64 cover 256 samples, and the last one takes the remaining 44.
    for (std::size_t start = 0; start < 300; start += 64) {
        const auto frames = std::min<std::size_t>(64, 300 - start);
        for (std::size_t i = 0; i < frames; ++i) {
            // Every block fills the buffers from index 0 again, so row start + i belongs to buffer
            // index i.
            host.buffer(kCutoff)[i] = toFloat(csv.rows[start + i][1]);
            host.buffer(kQ)[i] = toFloat(csv.rows[start + i][2]);
        }
        host.process(0, static_cast<std::int32_t>(frames));
        // Comparing bit patterns is stricter than comparing floats: 0 and -0 count as different,
        // and a NaN would equal only the same NaN.
        for (std::size_t i = 0; i < frames; ++i)
            for (int k = 0; k < kOutputs; ++k)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(toFloat(csv.rows[start + i][3 + k])),
                          std::bit_cast<std::uint32_t>(host.buffer(kFirstOutput + k)[i]))
                    << "sample " << start + i << " output " << csv.header[3 + k];
    }
}

TEST_F(Render, RampRunsFromStartToEnd) {
    const struct {
        const char* cutoff;
        float first, last;
    } cases[] = {
        {"0.1:0.9", 0.1f, 0.9f},
        {"1V:9V", 0.1f, 0.9f},
        {"0.9:-0.5", 0.9f, -0.5f},
        {"0.7", 0.7f, 0.7f},
    };
    for (const auto& c : cases) {
        const Csv csv = renderCsv({"--samples", "101", "--block", "16", "--cutoff", c.cutoff});
        ASSERT_EQ(csv.rows.size(), 101u);
        // Both ends must be the exact floats asked for; only the middle gets a tolerance for
        // rounding.
        EXPECT_EQ(toFloat(csv.rows.front()[1]), c.first) << c.cutoff;
        EXPECT_EQ(toFloat(csv.rows.back()[1]), c.last) << c.cutoff;
        EXPECT_NEAR(toFloat(csv.rows[50][1]), (c.first + c.last) / 2, 1e-6) << c.cutoff;
    }
}

// A pin's default text counts as volts although it has no V: "5" arrives as 0.5. On the command
// line a bare number is the level itself.
TEST_F(Render, InputsWithoutAnOptionCarryTheirDefaultInVolts) {
    const Csv csv = renderCsv({"--samples", "3"});
    EXPECT_EQ(toFloat(csv.rows[0][1]), 0.5f); // Cutoff default "5"
    EXPECT_EQ(toFloat(csv.rows[0][2]), 0.0f); // Q default "0"
}

// Q 1 (10 V): Gain Comp "2P" and "Off" give different a0 (worked values).
constexpr float kA0TwoPole = 4.83229e-05f, kA0Off = 7.24844e-05f;

// Follows one event through the trace and the CSV. Blocks start at 0, 64, 128 and 192, so sample
// 100 lies 36 samples into the second block, and the event must act there and not at the block's
// start.
TEST_F(Render, EventTakesEffectAtItsSample) {
    const auto trace = path("trace.txt");
    const Csv csv = renderCsv({"--samples", "200", "--block", "64", "--q", "1", "--gain-comp", "2P",
                               "--event", "100:Gain Comp:static:Off", "--trace-file", trace});
    const std::string log = app_tests::readText(trace);
    // Handed over before the block that holds sample 100, handled at 100.
    EXPECT_NE(log.find("@64 event time=100 kind=EV_PIN_STATUS pin=8 (Gain Comp) status=0 (ST_STATIC) value=0"),
              std::string::npos) << log;
    // Index 2 is the a0 pin. The module's answer carries position 100, the event's own sample,
    // although the block began at 64.
    EXPECT_NE(log.find("callback HOST_SET_PIN_STATUS index=2 value=0 position=100"), std::string::npos);
    // The next recalculation on the 17-sample grid, at 102, shows it.
    EXPECT_NEAR(toFloat(csv.rows[101][3]), kA0TwoPole, 1e-10);
    // 102 is 6 times 17, the first grid point at or after the event, so row 101 still has the old
    // value. The two constants differ by about 2.4e-5, far more than the tolerance.
    EXPECT_NEAR(toFloat(csv.rows[102][3]), kA0Off, 1e-10);
}

// Both forms name a pin by name or by index and a choice by label or by number: pin 8 is Gain Comp
// and value 2 is its choice 4P. The file separates fields by blanks, yet a pin name may itself
// contain one.
TEST_F(Render, ScheduleFileDeliversLikeEventOptions) {
    const auto schedule = path("schedule.txt");
    // The temporary stream is closed at the end of this statement, so the schedule is on disk
    // before the run reads it.
    std::ofstream(schedule) << "# time pin status value\n"
                               "100 Gain Comp static Off\n"
                               "150 8 static 2\n";
    const auto byOptions = path("options.csv"), byFile = path("file.csv"), none = path("none.csv");
    ASSERT_EQ(render({"--samples", "200", "--q", "1", "--event", "100:Gain Comp:static:Off",
                      "--event", "150:8:static:4P", "--csv", byOptions}), 0);
    ASSERT_EQ(render({"--samples", "200", "--q", "1", "--events", schedule, "--csv", byFile}), 0);
    ASSERT_EQ(render({"--samples", "200", "--q", "1", "--csv", none}), 0);
    EXPECT_EQ(app_tests::readText(byOptions), app_tests::readText(byFile));
    // Without this, two runs that both ignored their events would pass as equal.
    EXPECT_NE(app_tests::readText(byFile), app_tests::readText(none));
}

// Covers values out of range, text that is no number, options that exclude each other, unknown
// pins, a folder that does not exist and a second library. All must be told apart from a run that
// fails, which answers 1.
TEST_F(Render, BadOptionsAnswerTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--rate", "0"},
        {"--rate", "fast"},
        {"--block", "0"},
        {"--samples", "0"},
        {"--duration", "-1"},
        {"--samples", "10", "--duration", "1"},
        {"--cutoff", "0.1:0.2:0.3"},
        {"--q", "high"},
        {"--signal", "sine"},
        {"--event", "10:Nope:0:0"},
        {"--trace=yes"},
        {"--trace", "--trace-file", "t.txt"},
        {"--csv", "/no/such/folder/out.csv"},
        {"second-library"},
    };
    for (const auto& args : cases) EXPECT_EQ(render(args), 2) << args[0];
    // Called directly, since the fixture's render would add the library path and the list would
    // not be empty.
    EXPECT_EQ(app::runRender({}), 2);
}

// The earlier files are written once, before the loop, so each case also depends on the ones
// before it having left them alone.
TEST_F(Render, AFailedRunLeavesEarlierFilesIntact) {
    const auto csv = path("kept.csv"), trace = path("kept.txt");
    std::ofstream(csv, std::ios::binary) << "earlier\n";
    std::ofstream(trace, std::ios::binary) << "earlier trace\n";
    const struct {
        std::string library;
        std::vector<std::string> args;
        int code;
    } cases[] = {
        // A bad argument after the CSV's, checked before anything is written.
        {testing_support::builtModulePath(), {"--csv", csv, "--trace-file", path("no/such/folder/t.txt")}, 2},
        {testing_support::builtModulePath(), {"--csv", csv, "--trace-file", trace, "--set", "Nope=1"}, 2},
        {testing_support::builtModulePath(), {"--csv", csv, "--trace-file", csv}, 2},
        // The module writes past the stretch: the run fails, the files stay.
        {OVERRUN_LIBRARY, {"--csv", csv, "--trace-file", trace, "--samples", "10"}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), c.library);
        // With the library inserted at 0, args[2] is the CSV path and args[4] the trace path; a
        // new case must keep that order for the message to index correctly.
        EXPECT_EQ(app::runRender(args), c.code) << args[2] << " " << args[4];
        EXPECT_EQ(app_tests::readText(csv), "earlier\n");
        EXPECT_EQ(app_tests::readText(trace), "earlier trace\n");
        // Nothing beside them either.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
    }
}

// An output is refused by the file it leads to, not by the spelling of its path: the same path
// with "/./" in it, a hard link and a symbolic link all reach the library.
TEST_F(Render, NoOutputMayBeTheLibraryUnderAnyName) {
    const auto original = testing_support::builtModulePath();
    // The test works on a copy, so an output that did get through would overwrite this one and not
    // the module the other tests load.
    const auto copy = path(std::filesystem::path(original).filename().string());
    std::filesystem::copy_file(original, copy);
    const auto bytes = app_tests::readText(copy);
    std::vector<std::string> names = {copy, folder.string() + "/./" + std::filesystem::path(copy).filename().string()};
    // Not every file system has hard links; with the error code the call does not throw, and that
    // name is left out.
    std::error_code failed;
    std::filesystem::create_hard_link(copy, path("hard-link"), failed);
    if (!failed) names.push_back(path("hard-link"));
#if !defined(_WIN32)
    std::filesystem::create_symlink(copy, path("symbolic-link"));
    names.push_back(path("symbolic-link"));
#endif
    for (const auto& name : names)
        for (const char* option : {"--csv", "--trace-file"}) {
            EXPECT_EQ(app::runRender({copy, "--samples", "10", option, name}), 2) << option << " " << name;
            // Stops at the first change, because later runs would load a damaged library.
            ASSERT_EQ(app_tests::readText(copy), bytes) << option << " " << name;
        }
}

// A module of another shape: Out is In times the Amount chosen.
TEST_F(Render, DrivesAModuleOfAnotherShape) {
    const auto csv = path("gain.csv");
    ASSERT_EQ(app::runRender({GAIN_LIBRARY, "--samples", "5", "--block", "2", "--set", "In=0.1:0.5", "--set",
                              "Amount=-6 dB", "--set", "Amount=+6 dB", "--outputs", "Out", "--csv", csv}),
              0);
    const Csv table = readCsv(csv);
    // Amount is set but has no column, and --outputs limits the outputs to the one named.
    ASSERT_EQ(table.header, (std::vector<std::string>{"sample", "In", "Out"}));
    ASSERT_EQ(table.rows.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        // Computed in double and rounded to float once, which the exact comparison relies on. Five
        // samples make four steps: i = 2 gives 0.1 + 0.4 * 0.5 = 0.3.
        const float in = static_cast<float>(0.1 + 0.4 * (static_cast<double>(i) / 4));
        EXPECT_EQ(toFloat(table.rows[i][1]), in) << i;
        EXPECT_EQ(toFloat(table.rows[i][2]), in * 2.0f) << i; // the later --set wins
    }
    // By index where no pin has that name: pin 2 is Amount, choice 0 is -6 dB.
    ASSERT_EQ(app::runRender({GAIN_LIBRARY, "--samples", "1", "--set", "0=0.5", "--set", "2=0", "--csv", csv}), 0);
    // In is 0.5 and the -6 dB choice multiplies by 0.5, which gives 0.25.
    EXPECT_EQ(toFloat(readCsv(csv).rows[0][2]), 0.25f);
}

// Compares the whole text of both files, so header, number format and every row must agree. The
// second run also reaches Q by its index, 1.
TEST_F(Render, AliasesGiveWhatTheirSetGives) {
    const auto byAlias = path("alias.csv"), bySet = path("set.csv");
    ASSERT_EQ(render({"--samples", "100", "--cutoff", "0.2:0.7", "--q", "5V", "--freq-scale", "1 Volt/kHz",
                      "--gain-comp", "4p", "--csv", byAlias}), 0); // aliases read choices ignoring case, as before
    ASSERT_EQ(render({"--samples", "100", "--set", "Cutoff=0.2:0.7", "--set", "1=5V", "--set",
                      "Freq Scale=1 Volt/kHz", "--set", "Gain Comp=4P", "--csv", bySet}), 0);
    EXPECT_EQ(app_tests::readText(byAlias), app_tests::readText(bySet));
}

// --input: the file's values as sent, the last one held; streaming from
// sample 0, static from the sample after the file's last value.
TEST_F(Render, InputFileFeedsAStreamInputAndHoldsItsLastValue) {
    const auto values = path("in.txt"), trace = path("trace.txt");
    // Three line forms in one file: a plain newline, a carriage return before it, and blanks
    // around a value in volts. Binary mode keeps these bytes as they are on every platform.
    std::ofstream(values, std::ios::binary) << "0.1\n0.2\r\n 3V \n";
    const Csv csv = renderCsv({"--samples", "6", "--block", "4", "--input", "Cutoff=" + values, "--set", "Q=0.5",
                               "--trace-file", trace});
    ASSERT_EQ(csv.rows.size(), 6u);
    // Three values for six samples: 3V is 0.3, and it is held from sample 2 to the end.
    const float expected[] = {0.1f, 0.2f, 0.3f, 0.3f, 0.3f, 0.3f};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(toFloat(csv.rows[i][1]), expected[i]) << i;
        EXPECT_EQ(toFloat(csv.rows[i][2]), 0.5f) << i; // --set for another pin
    }
    const std::string log = app_tests::readText(trace);
    EXPECT_NE(log.find("@0 event time=0 kind=EV_PIN_STATUS pin=0 (Cutoff) status=2 (ST_STREAMING)"), std::string::npos)
        << log;
    // The file's last value is sample 2, so the pin turns static at 3, inside the first block of
    // 4; the event is therefore handed over at 0 as well.
    EXPECT_NE(log.find("@0 event time=3 kind=EV_PIN_STATUS pin=0 (Cutoff) status=0 (ST_STATIC)"), std::string::npos)
        << log;
    // A file as long as the run or longer: streaming to the end.
    std::ofstream(values, std::ios::binary) << "0.1\n0.2\n0.3\n0.4\n";
    ASSERT_EQ(render({"--samples", "3", "--input", "Cutoff=" + values, "--trace-file", trace}), 0);
    // This run replaced the earlier trace, which did hold such a line, so the search sees the new
    // run only.
    EXPECT_EQ(app_tests::readText(trace).find("pin=0 (Cutoff) status=0"), std::string::npos);
    // A last line without its newline is a line.
    std::ofstream(values, std::ios::binary) << "0.25";
    const Csv last = renderCsv({"--samples", "2", "--input", "Cutoff=" + values});
    ASSERT_EQ(last.rows.size(), 2u);
    EXPECT_EQ(toFloat(last.rows[0][1]), 0.25f);
}

// Every refusal answers 2 and names the file, with the line, counted from 1, where one is to
// blame. An empty line is an error and is not skipped. 1e39 fits a double but exceeds the largest
// float, about 3.4e38, so it is not finite as a level.
TEST_F(Render, InputFileIsCheckedLikeEveryInput) {
    using namespace std::string_literals;
    const auto values = path("in.txt");
    const struct {
        std::string content;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"0.1\nloud\n", {}, "in.txt:2: 'loud' is not a finite level (0.5 or 5V)"},
        {"0.1\n\n0.2\n", {}, "in.txt:2: '' is not a finite level"},
        {"0.1,0.2\n", {}, "in.txt:1: more than one column"},
        {"1\0\n"s, {}, "in.txt:1: a NUL byte in the line"},
        {"1e39\n", {}, "in.txt:1: '1e39' is not a finite level"},
        // Checked to its end, past what the run takes.
        {"0\n0\n0\n0\nx\n", {}, "in.txt:5: 'x' is not a finite level"},
        {"", {}, "in.txt: holds no value"},
        {"0.1\n", {"--set", "Cutoff=0.2"}, "--set Cutoff=0.2 sets that pin too"},
        {"0.1\n", {"--input", "0=" + values}, "another --input feeds that pin"},
    };
    for (const auto& c : cases) {
        // Opening truncates, so each case starts from its own content alone.
        std::ofstream(values, std::ios::binary) << c.content;
        std::vector<std::string> args = {"--samples", "2", "--input", "Cutoff=" + values};
        args.insert(args.end(), c.args.begin(), c.args.end());
        testing::internal::CaptureStderr();
        // EXPECT and not ASSERT: returning here would leave stderr captured, and the next capture
        // could not begin.
        EXPECT_EQ(render(args), 2) << c.message;
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // The file still holds "0.1" from the last case above, which is valid input, so these refusals
    // come from the pin, the path or the missing '='.
    const struct {
        std::string input;
        const char* message;
    } pins[] = {
        {"a0=" + values, "pin 'a0' is no stream input"},
        {"Nope=" + values, "the module has no pin 'Nope'"},
        {"Cutoff=" + path("missing.txt"), "cannot read input file"},
        {"Cutoff", "--input 'Cutoff' is not PIN=FILE"},
    };
    for (const auto& c : pins) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(render({"--samples", "2", "--input", c.input}), 2) << c.message;
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

#if defined(_WIN32)
// No libsndfile here: a WAV file is named as such, not read as text.
TEST_F(Render, InputFileRefusesAWavFileWithoutAudio) {
    const auto wav = path("in.wav");
    // The length is given because the header contains NUL bytes, at which a plain literal would
    // end.
    std::ofstream(wav, std::ios::binary) << std::string("RIFF\x24\0\0\0WAVEfmt ", 16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(render({"--samples", "2", "--input", "Cutoff=" + wav}), 2);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("this build reads no WAV files"), std::string::npos) << message;
}
#endif

#if APP_TESTS_READ_AUDIO
// Without --rate the file is expected at 44100 Hz, mono, in 32-bit float, with one frame per
// sample rendered.
TEST_F(Render, AudioIsTheSignalThroughTheSection) {
    const auto wav = path("out.wav");
    for (const char* signal : {"saw", "noise"}) {
        ASSERT_EQ(render({"--samples", "2000", "--cutoff", "0.6", "--q", "0.5", "--signal", signal, "--audio", wav}), 0);
        SF_INFO info{};
        SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(info.frames, 2000);
        EXPECT_EQ(info.samplerate, 44100);
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        std::vector<float> samples(2000);
        EXPECT_EQ(sf_read_float(file, samples.data(), 2000), 2000);
        sf_close(file);
        double energy = 0;
        for (float s : samples) {
            // One infinite or NaN sample would spoil the energy sum, so it is caught first.
            ASSERT_TRUE(std::isfinite(s));
            energy += double(s) * s;
        }
        // A mean square above 1e-4 means an RMS level above 0.01.
        EXPECT_GT(energy / 2000, 1e-4) << signal; // not silent
    }
}

TEST_F(Render, InputFileReadsAWavFilesFirstChannel) {
    const auto wav = path("in.wav");
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // Interleaved left and right. The right channel is -1 throughout, so a reader that mixed the
    // channels or took the wrong one would show at once.
    const float frames[] = {0.25f, -1.0f, 0.5f, -1.0f, 0.75f, -1.0f};
    // Counts frames, not single values: 3 frames of 2 channels.
    ASSERT_EQ(sf_writef_float(file, frames, 3), 3);
    // Closing completes the file, which must happen before the run opens it.
    sf_close(file);
    const Csv csv = renderCsv({"--samples", "5", "--input", "Cutoff=" + wav});
    const float expected[] = {0.25f, 0.5f, 0.75f, 0.75f, 0.75f};
    ASSERT_EQ(csv.rows.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(toFloat(csv.rows[i][1]), expected[i]) << i;
    // Cut short by one byte, its data chunk holds more than the file: refused.
    std::filesystem::resize_file(wav, std::filesystem::file_size(wav) - 1);
    testing::internal::CaptureStderr();
    // The header still declares 3 frames * 2 channels * 4 bytes = 24 bytes of data, one more than
    // are left.
    EXPECT_EQ(render({"--samples", "5", "--input", "Cutoff=" + wav}), 2);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("a WAV file cut short: its data chunk declares 24 bytes"), std::string::npos) << message;
}
#endif


#if !defined(_WIN32)
/// Writes text into a pipe's end, or a FIFO it opens, from another thread,
/// as a shell's <(...) or a pipe into /dev/stdin would; closes it then.
class Writer {
public:
    // A descriptor of 0 or more is written to and then belongs to the thread, which closes it;
    // with -1 the FIFO is opened by name. The thread owns its copies of both strings, so the
    // caller's may go away.
    Writer(int fd, std::string fifo, std::string text)
        : thread([fd, fifo = std::move(fifo), text = std::move(text)] {
              // Opening a FIFO for writing blocks until a reader has it open, which is why this
              // happens in the thread: the test goes on to start the run that reads.
              const int to = fd >= 0 ? fd : open(fifo.c_str(), O_WRONLY);
              // write may take only part of the text, so the loop goes on from what was accepted.
              for (std::size_t done = 0; to >= 0 && done < text.size();) {
                  const ssize_t n = write(to, text.data() + done, text.size() - done);
                  if (n <= 0) break;
                  done += static_cast<std::size_t>(n);
              }
              // The reader sees the end of its input only once the write end is closed; without
              // this the run would wait for more.
              if (to >= 0) close(to);
          }) {}
    // Destroying a std::thread that was not joined ends the program.
    ~Writer() { thread.join(); }

private:
    std::thread thread;
};

TEST_F(Render, InputFromAPipeOrFifoIsReadOnceWhole) {
    // More than a stdio buffer, the first values distinct: nothing read to
    // tell a WAV file may be lost.
    std::string text;
    // to_string prints six decimals, so each line has 9 bytes and the text 27000; value 1 is
    // "0.000100".
    for (int i = 0; i < 3000; ++i) text += std::to_string(i * 0.0001) + "\n";
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& source : {"/dev/fd/" + std::to_string(ends[0]), fifo}) {
        // An optional lets the writer be ended by reset in the middle of the loop body; the class
        // can be neither copied nor moved, so it is built in place.
        std::optional<Writer> writer;
        writer.emplace(source == fifo ? -1 : ends[1], fifo, text);
        const Csv csv = renderCsv({"--samples", "3000", "--input", "Cutoff=" + source});
        // Joined before the ASSERT, so the thread is finished whatever the checks find.
        writer.reset();
        ASSERT_EQ(csv.rows.size(), 3000u) << source;
        // Rows 0 and 1 would show bytes lost at the start, row 1000, 9000 bytes in, a gap further
        // on, and row 2999 a lost end. The expected value goes through the same six-decimal text
        // as the input.
        for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{2999}})
            EXPECT_EQ(toFloat(csv.rows[i][1]), static_cast<float>(std::stod(std::to_string(static_cast<double>(i) * 0.0001))))
                << source << " " << i;
    }
    // Only the read end is left to close; the writer closed the other.
    close(ends[0]);
}
#endif

} // namespace
