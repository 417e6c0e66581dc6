// Pin events as --event and --events spell them.
#include "app_test_support.h"
#include "schedule.h"

#include <fstream>

namespace {

using app::ScheduledEvent;
using namespace std::string_literals;

// Checks how pin events are read from text and which events a run starts with. One path takes a
// colon-separated spec through parseEventSpec; the other reads a file into lines with
// readEventFile and passes their fields to parseEventFields, as readAndParse does. Both resolve
// pin names and choices against a module description, here a shared one whose names contain the
// separators themselves. startEvents needs no text: it derives the events at sample 0 from the
// description, the streaming pins and the choices set.
offline::ModuleDescription twoPinModule() {
    offline::ModuleDescription module;
    module.pins.push_back({0, "Cutoff", DIR_IN, DT_FLOAT_STREAM, "5", std::nullopt, 0, nullptr});
    module.pins.push_back({1, "Gain Comp", DIR_IN, DT_ENUM, "1", "Off,2P,4P", 0, nullptr});
    // Names a module may give: ':' and '#' are no separators there.
    module.pins.push_back({2, "Lo:Hi", DIR_IN, DT_FLOAT_STREAM, "0", std::nullopt, 0, nullptr});
    module.pins.push_back({3, "A#1", DIR_IN, DT_ENUM, "0", "C#,D", 0, nullptr});
    return module;
}

// One accepted spec. With raw set, a pin or choice the module lacks passes through as a number
// instead of being refused.
struct SpecCase {
    const char* text;
    bool raw;
    ScheduledEvent expected;
};

// Expected values are time, pin, status and value. In 3:Lo:Hi:static:0 the time ends at the first
// colon and the status and value are the last two fields, so the pin name keeps its own colon. The
// time 4294967295 is the largest that 32 unsigned bits hold.
const SpecCase kGood[] = {
    {"100:Gain Comp:static:4P", false, {100, 1, ST_STATIC, 2}},
    {"0:Gain Comp:streaming:0", false, {0, 1, ST_STREAMING, 0}}, // a choice by its index
    {"7:0:one-off:-3", false, {7, 0, ST_ONE_OFF, -3}},
    {"4294967295:Cutoff:2:65537", false, {4294967295u, 0, ST_STREAMING, 65537}},
    // With --raw, what the framework must ignore can be sent.
    {"5:12:0:1", true, {5, 12, ST_STATIC, 1}},
    {"5:-1:0:1", true, {5, -1, ST_STATIC, 1}},
    {"5:Gain Comp:0:7", true, {5, 1, ST_STATIC, 7}},
    {"3:Lo:Hi:static:0", false, {3, 2, ST_STATIC, 0}},
    {"3:A#1:one-off:C#", false, {3, 3, ST_ONE_OFF, 0}},
};

TEST(EventSpec, ParsesEachField) {
    const auto module = twoPinModule();
    for (const auto& c : kGood) {
        ScheduledEvent event;
        std::string error;
        // An assertion rather than an expectation: after a failed parse the fields below would
        // mean nothing.
        ASSERT_TRUE(app::parseEventSpec(c.text, module, c.raw, event, error)) << c.text << ": " << error;
        EXPECT_EQ(event.time, c.expected.time) << c.text;
        EXPECT_EQ(event.pin, c.expected.pin) << c.text;
        EXPECT_EQ(event.status, c.expected.status) << c.text;
        EXPECT_EQ(event.value, c.expected.value) << c.text;
    }
}

TEST(EventSpec, RejectsBadFieldsNamingTheFault) {
    // Each message is only a part of the full error text, enough to show which field was blamed
    // and why.
    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"10:Cutoff:static", "TIME:PIN:STATUS:VALUE"},
        {"-1:Cutoff:static:0", "event time '-1' is not from 0 to 4294967295"},
        {"4294967296:Cutoff:static:0", "is not from 0 to 4294967295"},
        {"1.5:Cutoff:static:0", "event time '1.5' is not an integer"},
        {"12x:Cutoff:static:0", "event time '12x' has trailing junk 'x'"},
        {" 1:Cutoff:static:0", "starts with a blank"},
        {"1:Resonance:static:0", "no pin 'Resonance'"},
        {"1:Cutoff:sometimes:0", "event status 'sometimes'"},
        {"1:Cutoff:static:loud", "event value 'loud' is not an integer"},
        {"1:Cutoff:static:2.5", "event value '2.5' is not an integer"},
        {"1:Cutoff:static:3 dB", "event value '3 dB' has trailing junk ' dB'"},
        {"1:Gain Comp:static:8P", "the choices are \"Off\", \"2P\", \"4P\""},
        {"1:gain comp:static:4P", "no pin 'gain comp'"}, // names are exact
        {"1:Gain Comp:static:4p", "no choice of Gain Comp"},
        {"1:99:static:0", "no pin '99' (give --raw"},
        {"1:-1:static:0", "no pin '-1' (give --raw"},
        {"1:Gain Comp:static:3", "beyond its 3 choices (give --raw"},
    };
    const auto module = twoPinModule();
    for (const auto& c : bad) {
        ScheduledEvent event;
        std::string error;
        // raw is false throughout, so numbers outside the module's pins and choices are errors
        // too: Gain Comp has choices 0 to 2, and 3 is refused.
        EXPECT_FALSE(app::parseEventSpec(c.text, module, false, event, error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
    }
}

class EventFile : public app_tests::TempFolder {
protected:
    std::string write(const std::string& text) {
        const auto file = path("schedule.txt");
        // Binary mode keeps \r\n and NUL bytes exactly as the test spells them. The temporary
        // stream closes at the end of this statement, so the file is complete before its path is
        // returned.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
};

/// An event file as render takes it: read in the parent, its lines checked
/// against the module in the child.
bool readAndParse(const std::string& file, const offline::ModuleDescription& module, std::vector<ScheduledEvent>& events,
                  std::string& error) {
    std::vector<app::EventLine> lines;
    // Errors from reading already name the file and line; those from parsing a field do not, so
    // line.where is put in front of them below.
    if (!app::readEventFile(file, lines, error)) return false;
    for (const auto& line : lines) {
        ScheduledEvent event;
        if (!app::parseEventFields(line.time, line.pin, line.status, line.value, module, false, event, error))
            return error = line.where + error, false;
        // Events ahead of a faulty line stay in the vector even though the result is false.
        events.push_back(event);
    }
    return true;
}

TEST_F(EventFile, ReadsLinesSkippingCommentsAndBlanks) {
    // A # opens a comment only where a field would begin, so A#1 stays whole. An unquoted pin name
    // may hold blanks because the time is the first field and the status and value are the last
    // two.
    const auto file = write("# time pin status value\n"
                            "\n"
                            "64 Gain Comp static 4P   # a name with a blank, unquoted\r\n"
                            "128 \"Gain Comp\" one-off \"2P\"\n"
                            "\t200 0 streaming 0\n"
                            "300 A#1 static D #a comment after a '#' inside a field\n"
                            "400 Lo:Hi static 0\n");
    std::vector<ScheduledEvent> events;
    std::string error;
    ASSERT_TRUE(readAndParse(file, twoPinModule(), events, error)) << error;
    // Seven lines, of which the comment and the empty one give no event.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].time, 64u);
    EXPECT_EQ(events[0].pin, 1);
    EXPECT_EQ(events[0].value, 2);
    EXPECT_EQ(events[1].status, ST_ONE_OFF);
    // The quotes are dropped before the lookup, so "2P" is found as choice 1.
    EXPECT_EQ(events[1].value, 1);
    EXPECT_EQ(events[2].pin, 0);
    EXPECT_EQ(events[2].status, ST_STREAMING);
    EXPECT_EQ(events[3].pin, 3);
    EXPECT_EQ(events[3].value, 1);
    EXPECT_EQ(events[4].pin, 2);
}

TEST_F(EventFile, ErrorsNameFileAndLine) {
    const struct {
        // A std::string, since a const char* would end the text at its first NUL; the s suffix on
        // the literals keeps the bytes after it for the same reason.
        std::string text;
        const char* message;
    } bad[] = {
        {"1 0 0 0\n2 0 0\n", "schedule.txt:2: expected TIME PIN STATUS VALUE"},
        {"# ok\n1 \"Gain Comp 0 0\n", "schedule.txt:2: unclosed quote"},
        {"1 Nope 0 0\n", "schedule.txt:1: the module has no pin 'Nope'"},
        {"1 0 0 0\n" + std::string(app::kMaxScheduleLine + 1, '1'), "schedule.txt:2: line longer than 4096 bytes"},
        // A NUL byte anywhere, even where the field looks whole without it.
        {"1\0 Gain Comp static 0\n"s, "schedule.txt:1: a NUL byte in the line"},
        {"1 0 0 0\n2 0 0 0\0junk\n"s, "schedule.txt:2: a NUL byte in the line"},
        {"# \0\n"s, "schedule.txt:1: a NUL byte in the line"},
        {"1x 0 0 0\n", "schedule.txt:1: event time '1x' has trailing junk 'x'"},
    };
    for (const auto& c : bad) {
        std::vector<ScheduledEvent> events;
        std::string error;
        // Each case overwrites the same schedule.txt, which is why every message names that file.
        EXPECT_FALSE(readAndParse(write(c.text), twoPinModule(), events, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    std::vector<ScheduledEvent> events;
    std::string error;
    // A file that cannot be opened fails as well; the wording is left open here.
    EXPECT_FALSE(readAndParse(path("missing.txt"), twoPinModule(), events, error));
}

TEST(StartEvents, StatusOfEachStreamInputAndChoiceOfEachListPin) {
    offline::ModuleDescription module;
    module.pins.push_back({0, "Cutoff", DIR_IN, DT_FLOAT_STREAM, "5", std::nullopt, 0, nullptr});
    module.pins.push_back({1, "Gain Comp", DIR_IN, DT_ENUM, "1", "Off,2P,4P", 0, nullptr});
    module.pins.push_back({2, "a0", DIR_OUT, DT_FLOAT_STREAM, std::nullopt, std::nullopt, 0, nullptr});
    // List pins are not limited to DIR_IN: this one gets its start event too.
    module.pins.push_back({3, "Mode", DIR_3, DT_ENUM, "B", "A,B", 0, nullptr});
    // The second argument names the streaming inputs, the third maps a pin to its chosen index,
    // here pin 1 to choice 2.
    const auto events = app::startEvents(module, {0}, {{1, 2}});
    ASSERT_EQ(events.size(), 3u); // no event for the output
    EXPECT_EQ(events[0].pin, 0);
    EXPECT_EQ(events[0].status, ST_STREAMING);
    EXPECT_EQ(events[1].pin, 1);
    EXPECT_EQ(events[1].value, 2); // the choice given, not the default 1
    EXPECT_EQ(events[2].pin, 3);
    EXPECT_EQ(events[2].value, 1); // default given as a choice text
    for (const auto& event : events) EXPECT_EQ(event.time, 0u);
}

// Unless set, each list pin's default goes at sample 0, given as an index or
// as a choice.
TEST(StartEvents, EachListPinsDefaultUnlessSet) {
    offline::ModuleDescription module;
    module.pins.push_back({0, "Gain Comp", DIR_IN, DT_ENUM, "1", "Off,2P,4P", 0, nullptr});
    module.pins.push_back({1, "Mode", DIR_IN, DT_ENUM, "B", "A,B", 0, nullptr});
    // With no default at all, the first choice, index 0, is sent.
    module.pins.push_back({2, "Shape", DIR_IN, DT_ENUM, std::nullopt, "X,Y", 0, nullptr});
    const auto events = app::startEvents(module, {}, {});
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].value, 1);
    EXPECT_EQ(events[1].value, 1);
    EXPECT_EQ(events[2].value, 0);
    for (const auto& event : events) EXPECT_EQ(event.status, ST_STATIC);
}

} // namespace
