// module-host response, called in-process: its gains against H(z) of the
// coefficients that the module writes when driven directly.
#include "app_test_support.h"
#include "command.h"
#include "support/built_module.h"

#include "host/host_driver.h"

#include <cmath>
#include <numbers>

namespace {

using app_tests::readCsv;
using app_tests::toDouble;

// Runs the response command in-process and holds the CSV it writes against gains worked out
// separately. moduleCoefficients drives the module directly through HostDriver and reads its
// section outputs, gainDb turns them into decibels at one frequency, and the Response fixture puts
// the module path ahead of the options and hands back the exit code. The tests cover curve values,
// column order, gain compensation, refused options, a section taken from another module's outputs
// and the plot file.
struct Coefficients {
    double a0, a1, a2, b1, b2;
};

// The module with steady inputs, 1 Volt/Octave, after a few recalculations.
Coefficients moduleCoefficients(float rate, float cutoff, float q, std::int32_t gainComp) {
    offline::HostDriver host(testing_support::builtModule().mainEntry());
    host.describe();
    host.setSampleRate(rate);
    host.setBlockSize(64);
    host.open();
    host.addPinEvent(0, 7, ST_STATIC, 0);
    host.addPinEvent(0, 8, ST_STATIC, gainComp);
    // Both input buffers are refilled before each block, so the inputs stay steady whatever a
    // block leaves in them; the coefficients are read at the last sample of the second block.
    for (int block = 0; block < 2; ++block) {
        std::fill_n(host.buffer(0), 64, cutoff);
        std::fill_n(host.buffer(1), 64, q);
        host.process(0, 64);
    }
    // A pin value of 0.1 is 1 V, and the section counts in volts, hence the factor of 10.
    auto out = [&](int pin) { return 10.0 * host.buffer(pin)[63]; };
    return {out(2), out(3), out(4), out(5), out(6)};
}

double gainDb(const Coefficients& c, double hz, double rate) {
    const double w = 2.0 * std::numbers::pi * hz / rate;
    // H(z) at z = e^(jw). The imaginary parts carry the opposite sign above and below the line,
    // which squaring removes, and 10 log10 of the power ratio equals 20 log10 of the magnitude.
    const double nr = c.a0 + c.a1 * std::cos(w) + c.a2 * std::cos(2 * w);
    const double ni = c.a1 * std::sin(w) + c.a2 * std::sin(2 * w);
    const double dr = 1.0 + c.b1 * std::cos(w) + c.b2 * std::cos(2 * w);
    const double di = c.b1 * std::sin(w) + c.b2 * std::sin(2 * w);
    return 10.0 * std::log10((nr * nr + ni * ni) / (dr * dr + di * di));
}

class Response : public app_tests::TempFolder {
protected:
    // args is a copy, so the caller's options stay unchanged and can still be printed when a check
    // fails.
    int response(std::vector<std::string> args) {
        args.insert(args.begin(), testing_support::builtModulePath());
        return app::runResponse(args);
    }
};

TEST_F(Response, GainsAreThoseOfTheModulesSection) {
    const auto csvPath = path("response.csv");
    ASSERT_EQ(response({"--rate", "48000", "--cutoff", "0.3,0.7", "--cutoff", "5V", "--q", "0.5",
                        "--gain-comp", "4P", "--points", "60", "--fmin", "20", "--fmax", "20000",
                        "--csv", csvPath}), 0);
    const auto csv = readCsv(csvPath);
    // Each 0.1 of cutoff is an octave, with 440 Hz at 0.5: 0.3 lies two octaves down, 440 / 4 =
    // 110 Hz. A repeated --cutoff adds to the list, and columns keep the order given.
    ASSERT_EQ(csv.header, (std::vector<std::string>{"frequency_hz", "Cutoff 0.3 (110 Hz)",
                                                    "Cutoff 0.7 (1760 Hz)", "Cutoff 0.5 (440 Hz)"}));
    ASSERT_EQ(csv.rows.size(), 60u);
    EXPECT_EQ(toDouble(csv.rows.front()[0]), 20.0);
    EXPECT_EQ(toDouble(csv.rows.back()[0]), 20000.0);
    const float cutoffs[] = {0.3f, 0.7f, 0.5f};
    for (int column = 0; column < 3; ++column) {
        const auto c = moduleCoefficients(48000, cutoffs[column], 0.5f, 2);
        for (std::size_t row = 0; row < csv.rows.size(); ++row) {
            const double hz = toDouble(csv.rows[row][0]);
            if (row > 0) { // a logarithmic grid
                // Sixty points make 59 equal ratios over a span of 20000 / 20 = 1000, about 1.124
                // each.
                EXPECT_NEAR(std::log(hz / toDouble(csv.rows[row - 1][0])), std::log(1000.0) / 59, 1e-6);
            }
            EXPECT_NEAR(toDouble(csv.rows[row][1 + column]), gainDb(c, hz, 48000), 1e-5)
                << "cutoff " << cutoffs[column] << " at " << hz << " Hz";
        }
    }
}

TEST_F(Response, GainCompensationLowersTheGainAtDC) {
    // gc = 2 / (q^2 + 2); "2P" scales the DC gain by gc, "4P" by gc^3.
    const struct {
        const char* gainComp;
        const char* q;
        double expectedDb;
    } cases[] = {
        {"Off", "1", 0.0},
        {"2P", "0.5", 20 * std::log10(2.0 / 2.25)},
        {"4P", "0.5", 60 * std::log10(2.0 / 2.25)},
        {"2P", "1", 20 * std::log10(2.0 / 3.0)},
        {"4P", "10V", 60 * std::log10(2.0 / 3.0)},
    };
    for (const auto& c : cases) {
        const auto csvPath = path("dc.csv");
        // A logarithmic grid cannot start at 0 Hz, so its first row, at 0.01 Hz, serves as DC. At
        // Q 0.5, gc = 2 / 2.25, which is -1.02 dB for 2P and three times that, -3.07 dB, for 4P.
        ASSERT_EQ(response({"--q", c.q, "--gain-comp", c.gainComp, "--fmin", "0.01", "--fmax", "1",
                            "--points", "2", "--csv", csvPath}), 0);
        const auto csv = readCsv(csvPath);
        ASSERT_EQ(csv.rows.size(), 2u);
        EXPECT_NEAR(toDouble(csv.rows[0][1]), c.expectedDb, 1e-3) << c.gainComp << " Q " << c.q;
    }
}

TEST_F(Response, OneCurvePerCutoffAndQ) {
    const auto csvPath = path("grid.csv");
    // Two cutoffs and two Qs give four curves; the cutoff varies fastest.
    ASSERT_EQ(response({"--cutoff", "0.4,0.6", "--q", "0,1", "--points", "5", "--csv", csvPath}), 0);
    EXPECT_EQ(readCsv(csvPath).header,
              (std::vector<std::string>{"frequency_hz", "Cutoff 0.4 (220 Hz); Q 0", "Cutoff 0.6 (880 Hz); Q 0",
                                        "Cutoff 0.4 (220 Hz); Q 1", "Cutoff 0.6 (880 Hz); Q 1"}));
}

TEST_F(Response, BadOptionsAnswerTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--points", "1"},
        {"--fmin", "30000"}, // above half the sample rate
        {"--fmin", "100", "--fmax", "50"},
        {"--cutoff", "0.5,x"},
        {"--q", ""},
        {"--rate", "-1"},
        {"--gain-comp", "8P"},
        {"--colour", "red"},
        {"--cutoff", "0.1:0.5"}, // no ramps: the inputs stay steady
        {"--plot", "out.svg"},
    };
    for (const auto& args : cases) EXPECT_EQ(response(args), 2) << args[0] << " " << args[1];
}

// Another module's outputs as the section: Out everywhere, at 1 V (0.1),
// makes H(z) = 1, 0 dB at every frequency.
TEST_F(Response, TakesTheSectionFromAnyOutputs) {
    const auto csvPath = path("gain.csv");
    // The +6 dB choice has to double exactly, 0.05 to 0.1: a factor of 1.995 would already be
    // about 0.007 dB off near DC.
    ASSERT_EQ(app::runResponse({GAIN_LIBRARY, "--set", "In=0.05", "--set", "Amount=+6 dB", "--section",
                                "Out,Out,Out,Out,Out", "--points", "7", "--csv", csvPath}),
              0);
    const auto csv = readCsv(csvPath);
    ASSERT_EQ(csv.rows.size(), 7u);
    EXPECT_EQ(csv.header[1], "In 0.05");
    for (const auto& row : csv.rows) EXPECT_NEAR(toDouble(row[1]), 0.0, 1e-6) << row[0];
    EXPECT_EQ(app::runResponse({GAIN_LIBRARY, "--csv", csvPath}), 2); // no section known for it
}

#if !defined(_WIN32)
TEST_F(Response, PlotWritesAPng) {
    const auto png = path("response.png");
    ASSERT_EQ(response({"--cutoff", "0.3,0.6", "--q", "0.5", "--plot", png}), 0);
    const std::string bytes = app_tests::readText(png);
    ASSERT_GT(bytes.size(), 8u);
    // A PNG file starts with an eight-byte signature whose first byte is not text; the letters
    // follow it.
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
}
#endif

} // namespace
