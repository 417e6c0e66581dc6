/*
 * Runs a command's work on a module, in a child process or in this one, and turns its messages
 * into stderr lines, output files and an exit code. In a child, commandJob finds the work by name
 * and ChildResults writes its messages to the report; in process, LocalResults hands them straight
 * over. Either way Ending::take handles the shared tags and passes the others to the command's
 * receiver. A run that reaches its end goes through finish, which commits the outputs or discards
 * them. The isolation switch and the memory limit are process-wide, so set them before runWork.
 */
#include "isolation.h"

#include "cli.h"

#include "host/crash_trace.h"
#include "host/printable_text.h"

#include <cstdio>
#include <string>
#include <vector>

namespace app {

namespace {

bool isolated = true;
std::uint64_t memoryLimit = offline::defaultMemoryLimitMiB();

// Every command job's own messages: "phase" (what the child is doing),
// "note" (a line for stderr), "error" (the work's failure) and "done" (the
// work's exit code, sent when it returns).
constexpr const char* kPhase = "phase";
// These four tags are taken by Ending and never reach a command's receiver, so a work must not use
// them for messages of its own.
constexpr const char* kNote = "note";
constexpr const char* kError = "error";
constexpr const char* kDone = "done";
constexpr const char* kWorkField = "work";

// The works a child can run, found by their command text. A work missing here still runs in
// process, but an isolated child cannot find it.
const std::vector<const CommandWork*>& works() {
    static const std::vector<const CommandWork*> table = {&kInfoWork, &kRenderWork, &kResponseWork, &kBenchWork, &kPatchWork};
    return table;
}

// Remembers a failed send instead of reporting it, as send answers nothing. Once broken is set,
// the short circuit skips every further send.
class ChildResults final : public Results {
public:
    void send(const std::string& tag, const offline::Fields& fields) override {
        broken = broken || !offline::childSend(tag, fields.encode());
    }
    bool broken = false;
};

/// The exit code of a child whose report could not be written.
constexpr int kReportBroken = 3;

int commandJob(const std::vector<std::string>& args) {
    ChildResults results;
    std::string error;
    const auto payload = offline::Fields::decode(args, error);
    const std::string* name = payload ? payload->getText(kWorkField) : nullptr;
    const CommandWork* work = nullptr;
    // A payload that does not decode leaves name null, so no work matches and the decoding error
    // joins the message below.
    for (const CommandWork* known : works())
        if (name && *name == known->command) work = known;
    if (!work) return results.usageError("the command's child got no work it knows" + (error.empty() ? "" : ": " + error));
    const int code = work->work(*payload, results);
    // The work's exit code travels in this message. The child's own exit code only says whether
    // the report could be written, so a work that answers 1 still ends its child with 0.
    results.send(kDone, offline::Fields().put("code", code));
    return results.broken ? kReportBroken : 0;
}

/// What the parent makes of the messages every work sends.
struct Ending {
    std::string command;
    bool done = false;
    int code = 1;
    std::string phase;

    // Applies one message to the run's state. False comes only from the command's receiver and
    // asks for the run to be stopped.
    bool take(const std::string& tag, const offline::Fields& fields, const Receive& receive) {
        if (tag == kPhase) {
            if (const auto* what = fields.getText("what")) phase = *what;
        } else if (tag == kNote) {
            if (const auto* line = fields.getText("line")) std::fputs(line->c_str(), stderr);
        } else if (tag == kError) {
            const auto* message = fields.getText("message");
            // optionError marks its message with "option"; usageError and workError send none, and
            // those are printed as plain lines.
            if (const bool* option = fields.getBool("option"); message && option && *option) app::optionError(command, *message);
            else if (message) std::fprintf(stderr, "module-host: %s\n", message->c_str());
        } else if (tag == kDone) {
            const auto* value = fields.getInt("code");
            // Without a code the message does not count as done, and the run is treated as
            // unfinished.
            done = value != nullptr;
            // Once the work has said done, further messages of its own are dropped, so nothing is
            // added to the outputs after that.
            code = value ? static_cast<int>(*value) : 1;
        } else if (!done) {
            return receive(tag, fields);
        }
        return true;
    }
};

// Holds references only: the Ending and the receiver must outlive it, as they do within runWork.
// The receiver's answer is dropped, so a failed write does not stop the work in process.
class LocalResults final : public Results {
public:
    LocalResults(Ending& ending, const Receive& receive) : ending(ending), receive(receive) {}
    void send(const std::string& tag, const offline::Fields& fields) override { ending.take(tag, fields, receive); }

private:
    Ending& ending;
    const Receive& receive;
};

// Picks the exit code. An unfinished run comes first, then the work's own nonzero code, then a
// failed close; only when none applies are the outputs committed. The work's code is returned
// without a message, because its error was printed when it arrived.
int finish(bool done, int code, const std::string& ending, const std::string& library, OutputSet& outputs,
           const std::function<bool(std::string&)>& close) {
    std::string error;
    // What the parent wrote is closed in every case, its failure said first.
    const bool closed = close(error);
    if (!done) {
        outputs.discard();
        return workError(offline::printablePath(library) + ": " + ending + "; the work was not done and nothing was written");
    }
    if (code != 0) {
        outputs.discard();
        return code;
    }
    if (!closed) {
        outputs.discard();
        return workError(error);
    }
    if (!outputs.commit(error)) return workError(error);
    return 0;
}

} // namespace

void Results::phase(const std::string& what) { send(kPhase, offline::Fields().put("what", what)); }

void childPhase(const std::string& what) { offline::childSend(kPhase, offline::Fields().put("what", what).encode()); }

void Results::note(const std::string& line) { send(kNote, offline::Fields().put("line", line)); }

// These three send the message and hand back the exit code, so a work can end with "return
// results.usageError(...)". Nothing is printed here; Ending::take does that in the parent.
int Results::usageError(const std::string& message) {
    send(kError, offline::Fields().put("message", message));
    return 2;
}

int Results::optionError(const std::string& message) {
    send(kError, offline::Fields().put("message", message).put("option", true));
    return 2;
}

int Results::workError(const std::string& message) {
    send(kError, offline::Fields().put("message", message));
    return 1;
}

const offline::ChildJob kCommandJob{"command", commandJob};

void setIsolationEnabled(bool enabled) { isolated = enabled; }
bool isolationEnabled() { return isolated; }

void setMemoryLimit(std::uint64_t mib) { memoryLimit = mib; }

// Reads the memory limit at the time of the call, so a later setMemoryLimit does not change limits
// already handed out.
offline::ChildLimits childLimits(int timeoutSeconds) {
    offline::ChildLimits limits;
    limits.timeoutSeconds = timeoutSeconds;
    limits.memoryMiB = memoryLimit;
    return limits;
}

void showPrinted(const offline::ChildEnd& end) {
    const std::string printed = offline::describePrinted(end);
    if (!printed.empty()) std::fputs(printed.c_str(), stderr);
}

int runWork(const std::string& library, const CommandWork& work, const offline::Fields& payload, int timeoutSeconds,
            OutputSet& outputs, const std::function<bool(std::string& error)>& open, const Receive& receive,
            const std::function<bool(std::string& error)>& close) {
    std::string error;
    if (!outputs.create(uniqueToken(), error)) return usageError(error);
    if (!open(error)) {
        // open may have opened some writers before it failed, so close must cope with a partial
        // set. Its own error goes to a separate string to keep the reason open gave.
        std::string ignored;
        close(ignored);
        outputs.discard();
        return workError(error);
    }
    offline::Fields sent = payload;
    // Names the work for commandJob: a function pointer would mean nothing in another process.
    sent.put(kWorkField, work.command);
    Ending ending;
    ending.command = work.command;
    // In process neither the timeout nor the memory limit applies, and a crash of the module ends
    // this program too.
    if (!isolated) {
        LocalResults results(ending, receive);
        const int code = work.work(sent, results);
        // A write that failed is told by close.
        return finish(true, code, "", library, outputs, close);
    }
    bool malformed = false;
    const offline::ChildEnd end =
        offline::runChild(kCommandJob, sent.encode(), childLimits(timeoutSeconds), [&](offline::ChildMessage&& message) {
            std::string ignored;
            const auto fields = offline::Fields::decode(message.fields, ignored);
            // Sets malformed and answers false in one step, which stops the run. The flag later
            // tells this stop from one that a failed write caused.
            if (!fields) return !(malformed = true);
            return ending.take(message.tag, *fields, receive);
        });
    if (end.how == offline::ChildEnd::How::NotStarted) {
        outputs.discard();
        return workError("cannot start the isolated run: " + end.error);
    }
    // A stop can also come from a malformed message, so both flags must be clear before the
    // parent's own writing is blamed. close supplies the error text.
    if (end.stopped && !malformed && !end.tampered) {
        // What the parent wrote failed: the file's fault, not the module's.
        close(error);
        outputs.discard();
        showPrinted(end);
        return workError(error);
    }
    // A phase is printable as the child sends it.
    std::string how = "the module " + offline::describeEnd(end);
    // The phase came through the report, so it is left out once the report was tampered with.
    if (!end.tampered && !ending.phase.empty()) how += " while " + ending.phase;
    // Done is done, even when the module then hangs or crashes on the way
    // out; a report that was written into is believed in nothing.
    const bool finished = ending.done && !end.tampered && !malformed && !end.cut;
    const int result = finish(finished, ending.code, how, library, outputs, close);
    // The stack is shown only for an unfinished run; a module that crashes after its work was done
    // does not turn success into an error.
    if (!finished && !end.stack.empty())
        std::fprintf(stderr, "module-host: %s\n", offline::printableLines(offline::describeStack(end)).c_str());
    showPrinted(end);
    return result;
}

} // namespace app
