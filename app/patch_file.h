// A patch file: module instances, the wires between them and what the host
// sends their unwired inputs, one statement a line in the events file's
// rules (blanks separate, quotes group, '#' where a field starts begins a
// comment). Read and checked here, in the parent, before anything runs; the
// pins are checked against the modules in the child, by statement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

/// NAME.PIN split at the first dot.
struct PinRef {
    std::size_t instance = 0;
    std::string pin;
};

struct PatchStatement {
    enum class Kind { Wire, Set, Input, Signal, Event, Out };
    Kind kind = Kind::Set;
    std::string where; ///< "PATH:LINE: "
    PinRef target;     ///< wire: its input; the others: their pin
    PinRef source;     ///< wire: its output
    std::string value; ///< set: the value; input: the file as resolved; event: TIME
    std::string status, eventValue; ///< event
    bool noise = false;             ///< signal: noise SEED, else saw HZ
    double signalArgument = 0;
    double signalLow = -0.5, signalHigh = 0.5; ///< signal: its range, in sample values
    std::vector<float> samples; ///< input: no more than the run takes
    std::uint64_t count = 0;    ///< input: all the file holds
};

struct PatchModule {
    std::string name, library, where;
};

struct PatchFile {
    std::vector<PatchModule> modules;
    std::vector<PatchStatement> statements; ///< in file order
};

/// Reads and checks path: statements, names, libraries (missing, not of
/// this build, or mixing .so and .dll) and input files, each read here
/// with at most total samples kept. error names the file and line.
bool readPatchFile(const std::string& path, std::uint64_t total, PatchFile& patch, std::string& error);

/// The patch as a golden record compares it, a line a statement: the
/// libraries left out (a replay may run other builds of them), an input
/// file as the count and CRC-32 of the samples read.
std::vector<std::string> patchSetup(const PatchFile& patch);

/// Whether text is an instance name: [A-Za-z_][A-Za-z0-9_]*.
bool isInstanceName(const std::string& text);

} // namespace app
