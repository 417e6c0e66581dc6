#include "isolation.h"

#include "cli.h"

#include "host/child_run.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace app {

namespace {

std::string childToken;
bool isolationEnabled = true;

struct ChildReport {
    bool done = false;
    int code = 0;
    std::string phase;
};

ChildReport parseReport(const std::string& stream) {
    ChildReport result;
    std::size_t start = 0;
    while (start < stream.size()) {
        const std::size_t end = stream.find('\n', start);
        if (end == std::string::npos) break;
        const std::string line = stream.substr(start, end - start);
        start = end + 1;
        if (line.size() > 1 && line[0] == 'P') result.phase = line.substr(1);
        if (line.size() > 1 && line[0] == 'D') {
            result.done = true;
            result.code = std::atoi(line.c_str() + 1);
        }
    }
    return result;
}

int finish(const ChildReport& report, const std::string& ending, const std::string& library, OutputSet& outputs) {
    if (!report.done) {
        outputs.discard();
        const std::string during = report.phase.empty() ? std::string() : " while " + report.phase;
        return workError(library + ": " + ending + during + "; the work was not done and nothing was written");
    }
    if (report.code != 0) {
        outputs.discard();
        return report.code;
    }
    std::string error;
    if (!outputs.commit(error)) return workError(error);
    return 0;
}

/// The work, then the line that says it is done with its code.
int workReporting(const std::function<int()>& work) {
    const int code = checkStandardOutput(work());
    std::fflush(nullptr);
    std::string line = "D";
    offline::childReport(line.append(std::to_string(code)).append("\n"));
    return code;
}

} // namespace

void setChildToken(const std::string& token) { childToken = token; }

void setIsolationEnabled(bool enabled) { isolationEnabled = enabled; }

void childPhase(const char* what) {
    std::string line = "P";
    offline::childReport(line.append(what).append("\n"));
}

int runIsolated(const std::string& library, const std::string& command, const std::vector<std::string>& args,
                int timeoutSeconds, OutputSet& outputs, const std::function<int()>& work) {
    if (!childToken.empty()) {
        // This program started again by runIsolated below.
        outputs.attach(childToken);
        return workReporting(work);
    }
    const std::string token = uniqueToken();
    std::string error;
    if (!outputs.create(token, error)) return usageError(error);
    if (!isolationEnabled) {
        ChildReport done;
        done.done = true;
        done.code = work();
        return finish(done, "", library, outputs);
    }
    std::vector<std::string> selfArgs{command};
    selfArgs.insert(selfArgs.end(), args.begin(), args.end());
    selfArgs.push_back(kChildOption);
    selfArgs.push_back(token);
    const offline::ChildEnd end = offline::runChild(selfArgs, timeoutSeconds, [&] { return workReporting(work); });
    if (end.how == offline::ChildEnd::How::NotStarted) {
        outputs.discard();
        return workError("cannot start the isolated run: " + end.error);
    }
    return finish(parseReport(end.report), "the module " + offline::describeEnd(end), library, outputs);
}

} // namespace app
