// Work on a module in a child process, and how the child ended: a module
// that crashes, hangs, fills memory, prints or starts processes there cannot
// take the caller along, corrupt its output or make it report success.
//
// The child does a named job and reports to the parent in messages of one
// framing; what each job's messages mean stays with the job. Natively the
// child is forked (or, for a job that needs a process that has loaded
// nothing, this program executed again); on Windows, which has no fork,
// this program is always started again and told only the job's name.
//
// The module runs in the child and is not trusted there. The job's
// arguments and a per-run nonce reach the child through a set-up channel
// that it reads to the end and closes before the job runs (stdin of a
// program started again); no argument, variable or file holds them. The
// report goes back on a descriptor near the top of the descriptor table
// (close-on-exec) or an inherited pipe handle, each message carrying the
// nonce and a checksum: whatever else arrives there marks the run as
// tampered with. The child keeps nothing of this program's stdin, stdout or
// stderr: what anything in it prints is caught.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace offline {

/// A kind of work a child does. The name is what a program started again
/// is told; main hands the table of jobs to serveChildJob.
struct ChildJob {
    const char* name;
    /// Runs in the child with the arguments runChild was given; answers the
    /// child's exit code.
    int (*run)(const std::vector<std::string>& args);
    /// Natively too in this program executed afresh, never in a fork.
    bool fresh = false;
};

/// The memory limit a run gets unless told otherwise, in MiB of the
/// child's resident size; none in the sanitizer builds, whose shadow and
/// quarantine memory would count against it.
std::uint64_t defaultMemoryLimitMiB();

struct ChildLimits {
    int timeoutSeconds = 60;
    std::uint64_t memoryMiB = defaultMemoryLimitMiB(); ///< 0: no limit
};

/// One message of a child's report: a tag naming what it is, and fields.
struct ChildMessage {
    std::string tag;
    std::vector<std::string> fields;
};

struct ChildEnd {
    enum class How { NotStarted, Exited, Crashed, TimedOut, OutOfMemory };
    How how = How::NotStarted;
    int exitCode = 0;             ///< Exited: its exit code
    unsigned long fault = 0;      ///< Crashed: the signal, or on Windows the exception code
    int timeoutSeconds = 0;       ///< TimedOut: the limit it passed
    std::uint64_t memoryMiB = 0;  ///< OutOfMemory: the limit it passed
    std::string error;            ///< NotStarted: why
    std::vector<ChildMessage> messages; ///< every whole message, in order
    bool cut = false;             ///< the report ended inside a message, or was not one
    /// Something that module-host's child did not send arrived on the report
    /// channel (a wrong nonce or checksum, stray bytes): the module wrote
    /// there, and no message of the run can be believed.
    bool tampered = false;
    /// The caller's onMessage asked for the child to be stopped.
    bool stopped = false;
    /// Windows: the child's process was still there after its job was ended
    /// and waited for.
    bool outlivedStop = false;
    std::string printed;          ///< the first of what the child's own stdout and stderr got
    std::uint64_t printedBytes = 0; ///< all it printed, kept or not
    std::string crashedAt;          ///< Crashed: where, as library+offset, when the child told
    std::vector<std::string> stack; ///< Crashed: its frames, innermost first (host/crash_trace.h)

    /// Never true of a run that was tampered with.
    bool exitedWith(int code) const { return !tampered && !outlivedStop && how == How::Exited && exitCode == code; }
    /// The last message with this tag, or null.
    const ChildMessage* last(const std::string& tag) const;
};

/// How the child ended, worded to follow "the module": "wrote into
/// module-host's report channel" first of all, "crashed (SIGSEGV,
/// invalid memory access, at m.so+0x1139)", "crashed (access violation,
/// 0xC0000005)", "did not finish within 5 s; stopped it", "used more than
/// 64 MiB; stopped it", "ended the process (exit code 0)". The place of a
/// crash names the module's library: escaped unless raw, for a report that
/// escapes its texts where it prints them.
std::string describeEnd(const ChildEnd& end, bool raw = false);

/// What the module printed during the run, for stderr after it: its first
/// lines, each marked as the module's; "" when it printed nothing. during
/// follows "the module printed N bytes" (" in group buffers").
std::string describePrinted(const ChildEnd& end, const std::string& during = {});

/// Runs job in a child with args and waits at most limits.timeoutSeconds.
/// The child's report is drained as it comes, so a chatty child never
/// blocks; its own stdout and stderr are caught, never passed on. When the
/// child ends, or is stopped at the time or memory limit or by an
/// interrupt, every process it started is ended too, also those that left
/// its process group (natively this program is their subreaper; on Windows
/// they share a job object that kills on close). The child ends when this
/// process does.
ChildEnd runChild(const ChildJob& job, const std::vector<std::string>& args, const ChildLimits& limits);
/// The same, each authenticated message handed to onMessage as it arrives
/// instead of kept in messages, for a report that grows with the work;
/// onMessage answers false to stop the child at once. What was handed over
/// counts only if the end is not tampered with.
ChildEnd runChild(const ChildJob& job, const std::vector<std::string>& args, const ChildLimits& limits,
                  const std::function<bool(ChildMessage&&)>& onMessage);

/// main's first step: when this program was started again as a child,
/// reads its set-up from stdin, runs the job named in argv from jobs and
/// answers true with code set (2 for an unknown job or unusable channels).
/// False when argv is no child's.
bool serveChildJob(int argc, char** argv, const std::vector<const ChildJob*>& jobs, int& code);

/// In a child: one message to the parent; false when there is no channel
/// or it is broken.
bool childSend(const std::string& tag, const std::vector<std::string>& fields = {});

/// Makes SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and a closed
/// console on Windows) end the running child and its processes, remove the
/// registered temporary files and exit with 128 + the signal.
void stopOnInterrupts();

/// In a child, just before it loads the library: tells the parent the
/// process's resident size now, above which the memory limit counts. A
/// no-op outside a child.
void childMemoryBaseline();

/// This program's own path, or empty where it cannot be found.
std::string selfProgramPath();

/// One argument in double quotes as the Windows C runtime's parser reads it
/// back: backslashes before a quote doubled, the quote escaped.
std::string windowsQuoted(const std::string& arg);

namespace child_framing {
/// One message as it crosses: a header line "TAG LENGTH...\n", then each
/// field's bytes. On the report channel the first field is the run's nonce
/// and the last the checksum of the rest (sealed).
std::string encode(const std::string& tag, const std::vector<std::string>& fields);
/// Takes every whole message at the front of stream; what remains is an
/// unfinished one. False when the stream holds something no message is.
bool decode(std::string& stream, std::vector<ChildMessage>& into);
/// The message as the report channel carries it for nonce.
std::string seal(const std::string& nonce, const std::string& tag, const std::vector<std::string>& fields);
/// Takes the nonce and checksum off a decoded message; false when either is
/// not the run's.
bool unseal(const std::string& nonce, ChildMessage& message);
} // namespace child_framing

} // namespace offline
