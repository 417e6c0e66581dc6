#include "isolation.h"

#include "cli.h"
#include "command.h"

#include "host/crash_trace.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace app {

namespace {

std::string childToken;
bool isolationEnabled = true;
std::uint64_t memoryLimit = offline::defaultMemoryLimitMiB();

// The command job's messages: "phase" (what the child is doing) and
// "done" (the work's exit code), each with one field.
constexpr const char* kPhase = "phase";
constexpr const char* kDone = "done";

int commandJob(const std::vector<std::string>& args) {
    if (args.size() < 2) return usageError("the command's child needs a command and a token");
    for (const auto& entry : commandTable()) {
        if (args[0] != entry.name) continue;
        childToken = args[1];
        return entry.run(std::vector<std::string>(args.begin() + 2, args.end()));
    }
    return usageError("no command '" + args[0] + "' for the child");
}

int finish(bool done, int code, const std::string& ending, const std::string& library, OutputSet& outputs) {
    if (!done) {
        outputs.discard();
        return workError(library + ": " + ending + "; the work was not done and nothing was written");
    }
    if (code != 0) {
        outputs.discard();
        return code;
    }
    std::string error;
    if (!outputs.commit(error)) return workError(error);
    return 0;
}

} // namespace

const offline::ChildJob kCommandJob{"command", commandJob};

void setIsolationEnabled(bool enabled) { isolationEnabled = enabled; }

void setMemoryLimit(std::uint64_t mib) { memoryLimit = mib; }

offline::ChildLimits childLimits(int timeoutSeconds) {
    offline::ChildLimits limits;
    limits.timeoutSeconds = timeoutSeconds;
    limits.memoryMiB = memoryLimit;
    return limits;
}

void childPhase(const char* what) { offline::childSend(kPhase, {what}); }

void showPrinted(const offline::ChildEnd& end) {
    const std::string printed = offline::describePrinted(end);
    if (!printed.empty()) std::fputs(printed.c_str(), stderr);
}

int runIsolated(const std::string& library, const std::string& command, const std::vector<std::string>& args,
                int timeoutSeconds, OutputSet& outputs, const std::function<int()>& work) {
    if (offline::inChild()) {
        // This program again, as the child of the run below.
        outputs.attach(childToken);
        const int code = checkStandardOutput(work());
        std::fflush(nullptr);
        offline::childSend(kDone, {std::to_string(code)});
        return code;
    }
    const std::string token = uniqueToken();
    std::string error;
    if (!outputs.create(token, error)) return usageError(error);
    if (!isolationEnabled) return finish(true, work(), "", library, outputs);
    std::vector<std::string> jobArgs{command, token};
    jobArgs.insert(jobArgs.end(), args.begin(), args.end());
    const offline::ChildEnd end = offline::runChild(kCommandJob, jobArgs, childLimits(timeoutSeconds));
    if (end.how == offline::ChildEnd::How::NotStarted) {
        outputs.discard();
        return workError("cannot start the isolated run: " + end.error);
    }
    const offline::ChildMessage* done = end.last(kDone);
    const offline::ChildMessage* phase = end.last(kPhase);
    std::string ending = "the module " + offline::describeEnd(end);
    if (phase && !phase->fields.empty()) ending += " while " + phase->fields[0];
    // Done is done, even when the module then hangs or crashes on the way out.
    const bool finished = done && done->fields.size() == 1;
    const int code = finished ? std::atoi(done->fields[0].c_str()) : 1;
    const int result = finish(finished, code, ending, library, outputs);
    if (!finished && !end.stack.empty()) std::fprintf(stderr, "module-host: %s\n", offline::describeStack(end).c_str());
    showPrinted(end);
    return result;
}

} // namespace app
