/*
 * Maps each listed subcommand's name to its usage summary and the function that runs it; callers
 * share one table they cannot change.
 */
#include "command.h"

namespace app {

const std::vector<CommandEntry>& commandTable() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. A summary that runs over one line carries its own line break and indent.
    static const std::vector<CommandEntry> table = {
        {"info", "the module's description and pin table", runInfo},
        {"render", "runs the module; its streams to CSV, a test signal\n"
                   "                 through its section to WAV, the host's trace",
         runRender},
        {"patch", "runs module instances wired together (FILE); their out pins to\n"
                  "                 CSV and WAV, the host's trace",
         runPatch},
        {"response", "the gain of the section it outputs, to CSV and PNG", runResponse},
        {"validate", "the conformance battery; PASSED or FAILED", runValidate},
        {"record", "a golden record of what the module does (FILE [--level N] [--seed N] [--timeout S])", runRecord},
        {"compare", "the module against a golden record, bit for bit (FILE [--timeout S])", runCompare},
        {"bench", "what its process calls cost, alone or against another library", runBench},
    };
    return table;
}

} // namespace app
