// The files of a new module project: a stream input, a stream output and a
// list, with the output-activity helper, that builds and passes validate --strict
// as written. @NAME@ (the files and texts), @IDENT@ (the class, project and
// target: NAME with a suffix) and @FRAMEWORK@ are filled in.
#include "new_command.h"

namespace app {

namespace {

// The build script. For NAME Gain the target is GainModule, the library Gain.so or Gain.dll, and
// the test program GainModule_test is built from Gain_test.cpp, so the source names here must
// match those newProjectFiles gives. In this and the other raw strings the text starts right after
// the opening parenthesis, which leaves no blank first line, and it must not contain a closing
// parenthesis directly followed by a double quote, which would end the string.
constexpr const char* kCMakeLists = R"(# @NAME@: a module library for the host, on the module framework.
#   cmake -S . -B build -DCMAKE_PREFIX_PATH=SDK
#   for Windows also: --toolchain SDK/lib/cmake/ModuleFramework/toolchain-i686-w64-mingw32.cmake
#   cmake --build build && ctest --test-dir build
cmake_minimum_required(VERSION 3.25)
project(@IDENT@ VERSION 1.0 LANGUAGES CXX)

find_package(ModuleFramework @FRAMEWORK@ REQUIRED)

enable_testing()
# The target is @IDENT@, its library @NAME@.so or @NAME@.dll.
module_add_library(@IDENT@ OUTPUT_NAME @NAME@ SOURCES @NAME@_entry.cpp DESCRIPTION "@NAME@ module")
module_add_validate_test(@IDENT@ ARGS --strict)

# The class itself in a test host (module_framework/testing.h).
add_executable(@IDENT@_test @NAME@_test.cpp)
target_link_libraries(@IDENT@_test PRIVATE ModuleFramework::testing)
add_test(NAME @IDENT@.unit COMMAND @IDENT@_test)
)";

// The class. The rows of pins and the enum kIn, kOut, kPolarity must keep the same order, because
// activity picks its pins by those numbers. Polarity holds the index of the choice: 0 is Positive,
// 1 is Negative and turns the sign. With offset 64 and frames 64, process writes samples 64 to
// 127. The test and the README use the pin names and the choice Negative as text, so a change to
// them here must be made there too.
constexpr const char* kHeader = R"(// @NAME@: Out is In, or In inverted, as the Polarity list says. The class
// alone: the library's entry is in @NAME@_entry.cpp, so that @NAME@_test.cpp
// can include it.
#pragma once

#include <module_framework/module_base.h>
#include <module_framework/output_activity.h>
#include <module_framework/pin_table.h>

#include <cstdint>

using namespace module_framework;

class @IDENT@ final : public ModuleBase {
public:
    explicit @IDENT@(HostCallback callback) noexcept : ModuleBase(callback) {}

    bool getModuleProperties(ModuleProperties* p) noexcept override {
        p->name = "@NAME@";
        p->identifier = "@NAME@"; // make it yours: no other module may use the same
        p->credit = "@NAME@, a module on the module framework";
        return true;
    }

    // One line a pin: name, direction, datatype, default, choices, variable.
    // A default or choice list left out leaves the host's field as it was.
    bool getPinProperties(std::int32_t index, PinProperties* p) noexcept override {
        const PinRow pins[] = {
            {"In", DIR_IN, DT_FLOAT_STREAM, &in},
            {"Out", DIR_OUT, DT_FLOAT_STREAM, &out},
            {"Polarity", DIR_IN, DT_ENUM, "0", "Positive,Negative", &polarity}, // default: a choice's index
        };
        return describePin(pins, index, p);
    }

    void open() noexcept override {
        ModuleBase::open(); // reads the clock and builds the pins: always first
        activity.reset();
        setProcessRoutine(&@IDENT@::process);
    }

    // Out is reported streaming from a pin change until it settles; then
    // static, and the module asks the host to let it sleep.
    void onPinStatusChange(Pin&) noexcept override { activity.onPinStatusChange(*this); }

    // Samples offset .. offset + frames - 1 of every buffer, in the audio
    // path: no allocation, lock or wait here.
    void process(std::int32_t offset, std::uint32_t frames) noexcept {
        const float sign = polarity == 1 ? -1.0f : 1.0f;
        const auto first = static_cast<std::uint32_t>(offset);
        for (std::uint32_t i = first; i < first + frames; ++i) out[i] = sign * in[i];
        // Out follows In sample by sample: settled once In holds. A module
        // with a tail (a slew, an envelope) answers whether it has ended.
        activity.afterStretch(*this, frames, true);
    }

private:
    enum : std::int32_t { kIn, kOut, kPolarity };

    float* in = nullptr; // buffer addresses, kept by the host
    float* out = nullptr;
    std::int16_t polarity = 0; // the index of the chosen Polarity
    OutputActivity activity{PinSet::of({kIn}), PinSet::of({kOut})}; // In decides, Out reports
};
)";

// The build script compiles this into the library but not into the test program, which includes
// the header alone and so gets the class without the entry.
constexpr const char* kEntry = R"(// The library's one export, "main", in a file of its own.
#include "@NAME@.h"

#include <module_framework/module_entry.h>

MODULE_ENTRY(@IDENT@);
)";

// The unit test. It compares samples exactly, which works because multiplying by 1 or -1 does not
// round. The size is checked first, so a short output fails without being indexed past its end.
// The expected 64 and 127 follow from the ramp length and the block size: In holds from sample
// 100, which lies in the second block of 64. Change either number, or what process passes to
// afterStretch, and these must be worked out anew.
constexpr const char* kTest = R"(// @IDENT@ in a test host: ctest runs this program, which answers 0 when
// every check holds and names each one that does not.
#include "@NAME@.h"

#include <module_framework/testing.h>

#include <cstdio>

namespace {

using namespace module_framework::testing;

int failures = 0;

void check(bool holds, const char* what) {
    if (!holds) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

} // namespace

int main() {
    // Out follows a ramp on In, as it is or inverted.
    for (const std::int32_t polarity : {0, 1}) {
        ModuleHost<@IDENT@> host(44100.0f, 64); // sample rate, block size
        host.set("Polarity", polarity);
        host.set("In", ramp(-0.5f, 0.5f, 200));
        host.process(300);
        const auto &in = host.input("In"), &out = host.output("Out");
        bool follows = out.size() == 300;
        for (std::size_t i = 0; follows && i < out.size(); ++i) follows = out[i] == (polarity ? -in[i] : in[i]);
        check(follows, polarity ? "Out is In inverted" : "Out is In");
    }

    // Out streams while In does. In holds from sample 100; process answers
    // "settled" without saying where, so Out is static from the last sample
    // of that stretch: the block 64 .. 127. In that block the module asks
    // to sleep.
    {
        ModuleHost<@IDENT@> host(44100.0f, 64);
        host.set("In", ramp(0.0f, 1.0f, 100));
        host.process(300);
        const std::int32_t out = host.pin("Out");
        const std::vector<StatusReport> expected = {{out, ST_STREAMING, 0}, {out, ST_STATIC, 127}};
        check(host.statuses("Out") == expected, "Out streaming from sample 0, static from sample 127");
        check(!host.sleeps().empty() && host.sleeps().front().sample == 64, "a sleep request in the block where In holds");
    }

    if (failures == 0) std::printf("all checks passed\n");
    return failures == 0 ? 0 : 1;
}
)";

// The paths build/@NAME@.so rely on the OUTPUT_NAME in kCMakeLists, and the render line on the
// pins in kHeader. A raw string keeps the backslash at a line's end, so the long cmake command
// still continues when pasted into a shell.
constexpr const char* kReadme = R"(# @NAME@

A module for the host: Out is In, or In inverted, as the list Polarity says.
Made by `module-host new`; change it to do what yours should.

Build it against the SDK (SDK is the unpacked ModuleFramework folder, the
one that holds `bin/module-host`), natively and as a 32-bit Windows DLL:

```sh
cmake -S . -B build -DCMAKE_PREFIX_PATH=SDK
cmake --build build && ctest --test-dir build
cmake -S . -B build-win32 -DCMAKE_PREFIX_PATH=SDK-win32 \
    --toolchain SDK-win32/lib/cmake/ModuleFramework/toolchain-i686-w64-mingw32.cmake
cmake --build build-win32 && ctest --test-dir build-win32     # under Wine
```

`ctest` checks that the library exports only `main`, runs
`module-host validate --strict` on it, and runs `@NAME@_test.cpp`: the
class itself in the test host of `<module_framework/testing.h>`, with its
inputs, events, outputs, status reports and sleep requests. Add your own
checks there. To look at it:

```sh
SDK/bin/module-host info build/@NAME@.so
SDK/bin/module-host render build/@NAME@.so --set In=-0.5:0.5 --set Polarity=Negative --samples 64 --csv -
```

The SDK's `docs/writing-modules.md` tells what each operation may do and
when it runs.
)";

std::string filled(const char* text, const std::string& name, const std::string& framework) {
    std::string out(text);
    const auto replaceAll = [&out](const std::string& key, const std::string& value) {
        // The search resumes behind the inserted value, so a value that held its own key could not
        // loop forever. With Gain put in at position 2, the next search starts at 6.
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
            out.replace(at, key.size(), value);
    };
    // A checked name holds only letters, digits and '_', so it cannot bring in an '@' that a later
    // pass would take for a placeholder.
    replaceAll("@NAME@", name);
    replaceAll("@IDENT@", moduleIdentifier(name));
    // Only kCMakeLists holds this key; in the other texts the search finds nothing and leaves them
    // as they are.
    replaceAll("@FRAMEWORK@", framework);
    return out;
}

} // namespace

// Only builds the texts in memory; writeProject puts them on disk in this order. The name must
// have passed checkModuleName, as it goes unquoted into file names, C++ and CMake.
std::vector<ProjectFile> newProjectFiles(const std::string& name, const std::string& frameworkVersion) {
    // File names must be distinct, since writeNew refuses a file that exists, and must not hold a
    // subfolder, since writeProject makes none but the project folder itself.
    return {{"CMakeLists.txt", filled(kCMakeLists, name, frameworkVersion)},
            {name + ".h", filled(kHeader, name, frameworkVersion)},
            {name + "_entry.cpp", filled(kEntry, name, frameworkVersion)},
            {name + "_test.cpp", filled(kTest, name, frameworkVersion)},
            {"README.md", filled(kReadme, name, frameworkVersion)}};
}

} // namespace app
