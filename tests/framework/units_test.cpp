// module_framework/units.h: each conversion against values worked out with
// bc, the same bits from the native and the Windows build, and the two
// helpers.
#include <module_framework/units.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using namespace module_framework;

// Linear conversions are usable where a constant is needed.
static_assert(voltsFromSample(0.5f) == 5.0f && sampleFromVolts(5.0) == 0.5);
static_assert(samplesFromSeconds(0.5, 44100.0) == 22050.0 && secondsFromSamples(22050.0, 44100.0) == 0.5);
static_assert(hzFromVoltsPerKhz(2.5) == 2500.0 && voltsPerKhzFromHz(440.0) == 0.44);

// Within 2e-15 of the exact value (relative, or absolute below 1): some
// 9 ulp, where a float has 6e-8.
void expectNear(double got, double exact, const char* what, double input) {
    const double bound = 2e-15 * std::fmax(std::fabs(exact), 1.0);
    EXPECT_LE(std::fabs(got - exact), bound) << what << "(" << input << ") = " << got << ", exactly " << exact;
}

struct Row {
    double input;
    double exact;
};

// hz = 440 * 2^v: bc -l, scale=40: 440*e(v*l(2))
constexpr Row kHzFromVolts[] = {
    {-10.0, 0.4296875},
    {-4.75, 16.351597831287414667365624595206543835276},
    {-0.0625, 421.345443507372404651974479465082795327044},
    {0.0, 440.0},
    {0.25, 523.251130601197269355699987046609402728832},
    {0.5, 622.253967444161821472743038652267154570624},
    {1.3125, 1092.834874624665962762436172479404132849592},
    {2.6953125, 2849.853837942960198767580650876816077977744},
    {7.96875, 110226.35707355854315111190921162540238382894},
};
// v = log2(hz / 440): bc -l, scale=40: l(hz/440)/l(2)
constexpr Row kVoltsFromHz[] = {
    {27.5, -4.0},
    {100.0, -2.1375035237499349083290436172364027828388},
    {261.625, -0.7500031172689504639367522605639887477998},
    {440.0, 0.0},
    {1000.0, 1.1844245711374274395412758122529873930262},
    {12345.5, 4.8103379336851320850997525267238161534777},
    {20000.0, 5.5063526660247897874115952417423775688911},
};
// gain = 10^(dB/20): bc -l, scale=40: e(db/20*l(10))
constexpr Row kGainFromDb[] = {
    {-120.0, 0.000001},
    {-60.0, 0.001},
    {-6.0, 0.5011872336272722850015541868849457680604},
    {-0.5, 0.9440608762859233803643804966022671812659},
    {0.0, 1.0},
    {0.125, 1.0144952080687361087354662828245683521865},
    {3.0, 1.4125375446227543021556078639302409297896},
    {6.0, 1.9952623149688796013524553967395355579862},
    {20.0, 10.0},
    {40.25, 102.9200527194428169862119619786288440157428},
};
// dB = 20 log10(gain): bc -l, scale=40: 20*l(g)/l(10)
constexpr Row kDbFromGain[] = {
    {0.000001, -120.0},
    {0.001, -60.0},
    {0.5, -6.0205999132796239042747778944898605353638},
    {0.75, -2.4987747321659990626489977238774148867249},
    {1.0, 0.0},
    {2.0, 6.0205999132796239042747778944898605353638},
    {10.0, 20.0},
    {1000.0, 60.0},
};

TEST(Units, ExponentialConversionsMatchValuesWorkedOutElsewhere) {
    for (const Row& r : kHzFromVolts) expectNear(hzFromVoltsPerOctave(r.input, 440.0), r.exact, "hzFromVoltsPerOctave", r.input);
    for (const Row& r : kVoltsFromHz) expectNear(voltsPerOctaveFromHz(r.input, 440.0), r.exact, "voltsPerOctaveFromHz", r.input);
    for (const Row& r : kGainFromDb) expectNear(gainFromDb(r.input), r.exact, "gainFromDb", r.input);
    for (const Row& r : kDbFromGain) expectNear(dbFromGain(r.input), r.exact, "dbFromGain", r.input);
}

TEST(Units, ExactWhereTheAnswerIsExact) {
    for (int octave = -20; octave <= 20; ++octave) {
        EXPECT_EQ(hzFromVoltsPerOctave(octave, 440.0), std::ldexp(440.0, octave)) << octave;
        EXPECT_EQ(voltsPerOctaveFromHz(std::ldexp(440.0, octave), 440.0), octave) << octave;
    }
    EXPECT_EQ(gainFromDb(0.0), 1.0);
    EXPECT_EQ(dbFromGain(1.0), 0.0);
    // 1.0 is 10 V, and a tenth of a volt is the float nearest 0.01.
    EXPECT_EQ(voltsFromSample(1.0f), 10.0f);
    EXPECT_EQ(sampleFromVolts(0.1f), 0.01f);
}

TEST(Units, EndsOfTheRange) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(gainFromDb(-inf), 0.0);
    EXPECT_EQ(gainFromDb(inf), inf);
    EXPECT_EQ(dbFromGain(0.0), -inf);
    EXPECT_EQ(dbFromGain(inf), inf);
    EXPECT_TRUE(std::isnan(dbFromGain(-1.0)));
    EXPECT_TRUE(std::isnan(gainFromDb(std::nan(""))));
    EXPECT_TRUE(std::isnan(hzFromVoltsPerOctave(std::nan(""), 440.0)));
    // Past the largest double, and down into the subnormals.
    EXPECT_EQ(hzFromVoltsPerOctave(1024.0, 1.0), inf);
    expectNear(std::ldexp(hzFromVoltsPerOctave(1023.5, 1.0), -1023), 1.4142135623730950488016887242096980785696,
               "hzFromVoltsPerOctave", 1023.5); // bc: sqrt(2)
    EXPECT_EQ(hzFromVoltsPerOctave(-1074.0, 1.0), std::ldexp(1.0, -1074));
    EXPECT_EQ(voltsPerOctaveFromHz(std::ldexp(1.0, -1074), 1.0), -1074.0);
    EXPECT_EQ(hzFromVoltsPerOctave(-1100.0, 1.0), 0.0);
}

// FNV-1a over the bits of every result.
struct BitsHash {
    std::uint64_t value = 14695981039346656037u;
    void add(double x) {
        const auto bits = std::bit_cast<std::uint64_t>(x);
        for (int byte = 0; byte < 8; ++byte) value = (value ^ (bits >> (8 * byte) & 0xFF)) * 1099511628211u;
    }
};

// Dense grids over each kernel's working range. The hashes are the native
// build's; the Windows build's test checks the same ones, so the two builds
// agree bit for bit on every point.
TEST(Units, TheSameBitsOnEveryBuild) {
    BitsHash hz, volts, gain, db, share;
    for (int i = -65536; i <= 65536; ++i) hz.add(hzFromVoltsPerOctave(i / 4096.0 + 1e-7 * i, 261.6255653005986));
    for (int i = 1; i <= 131072; ++i) volts.add(voltsPerOctaveFromHz(i * 0.18310546875 + 1e-9 * i, 440.0));
    for (int i = -131072; i <= 131072; ++i) gain.add(gainFromDb(i / 512.0 + 3e-8 * i));
    for (int i = 1; i <= 131072; ++i) db.add(dbFromGain(std::ldexp(1.0 + i * 0.0078125 + 1e-10 * i, i % 64 - 40)));
    OnePoleSmoother smoother;
    for (int i = 1; i <= 4096; ++i) {
        smoother.setTime(i * 0.0001, 48000.0);
        smoother.reset(0.0);
        share.add(smoother.next(1.0));
    }
    EXPECT_EQ(hz.value, 0xe3397c6e0a6bdc6eu) << std::hex << "hzFromVoltsPerOctave 0x" << hz.value;
    EXPECT_EQ(volts.value, 0xdbeeb07721be723fu) << std::hex << "voltsPerOctaveFromHz 0x" << volts.value;
    EXPECT_EQ(gain.value, 0x1d30d1c70f6997c7u) << std::hex << "gainFromDb 0x" << gain.value;
    EXPECT_EQ(db.value, 0x49215ed259f8ba6eu) << std::hex << "dbFromGain 0x" << db.value;
    EXPECT_EQ(share.value, 0x4b596d2b2adcf788u) << std::hex << "OnePoleSmoother 0x" << share.value;
}

TEST(OnePoleSmoother, CoversOneMinusOneOverEOfTheDistanceInItsTime) {
    OnePoleSmoother smoother;
    smoother.setTime(0.01, 48000.0); // 480 samples
    smoother.reset(0.0);
    double level = 0.0;
    for (int i = 0; i < 480; ++i) level = smoother.next(1.0);
    // 1 - (1 - share)^480 with share = 1 - e^(-1/480): exactly 1 - 1/e.
    EXPECT_NEAR(level, 1.0 - std::exp(-1.0), 1e-12);
}

TEST(OnePoleSmoother, ArrivesSoThatItsTailEnds) {
    OnePoleSmoother smoother(1e-6);
    smoother.setTime(0.001, 48000.0);
    smoother.reset(0.0);
    int samples = 0;
    while (smoother.value() != 0.5 && samples < 100000) smoother.next(0.5), ++samples;
    EXPECT_EQ(smoother.value(), 0.5);
    // ln(0.5 / 1e-6) time constants of 48 samples, the first that lands.
    EXPECT_EQ(samples, static_cast<int>(std::ceil(std::log(0.5 / 1e-6) * 48.0)));
}

TEST(OnePoleSmoother, JumpsWithoutATimeAndHoldsOnInputThatIsNotANumber) {
    OnePoleSmoother smoother;
    for (const double seconds : {0.0, -1.0, std::nan(""), 1e-6}) {
        smoother.setTime(seconds, 44100.0);
        smoother.reset(0.0);
        EXPECT_EQ(smoother.next(0.75), 0.75) << seconds;
    }
    smoother.setTime(0.01, 44100.0);
    smoother.reset(0.25);
    EXPECT_EQ(smoother.next(std::nan("")), 0.25);
    EXPECT_EQ(smoother.next(std::numeric_limits<double>::infinity()), 0.25);
}

TEST(EdgeDetector, EdgesOnlyAcrossBothThresholds) {
    EdgeDetector clock(0.05f, 0.1f); // 0.5 V and 1 V
    const struct {
        float input;
        EdgeDetector::Edge edge;
    } steps[] = {
        {0.0f, EdgeDetector::kNone},    {0.09f, EdgeDetector::kNone},   {0.1f, EdgeDetector::kRising},
        {0.06f, EdgeDetector::kNone},   {0.11f, EdgeDetector::kNone},   {std::nanf(""), EdgeDetector::kNone},
        {0.05f, EdgeDetector::kFalling}, {0.09f, EdgeDetector::kNone},  {std::nanf(""), EdgeDetector::kNone},
        {0.5f, EdgeDetector::kRising},  {-1.0f, EdgeDetector::kFalling},
    };
    int at = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(clock.next(step.input), step.edge) << "step " << at;
        ++at;
    }
    clock.reset(true);
    EXPECT_TRUE(clock.isHigh());
    EXPECT_EQ(clock.next(0.2f), EdgeDetector::kNone);
}

} // namespace
