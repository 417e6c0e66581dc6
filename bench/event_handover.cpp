// The cost of handing a module many timed events, as a host would: N
// events through OPC_ADD_EVENT in time order (or all at one time), then one
// block that handles them all. Prints the seconds of each part and the
// process's peak resident memory.
//
//   event_handover [COUNT] [ordered|equal]    (default 2000000 ordered)
#include "framework/module_base.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace module_framework;

namespace {

// Leaves onKind2Event at its empty default and only counts frames, so the timings show the
// framework's own event work.
class Idle final : public ModuleBase {
public:
    explicit Idle(HostCallback callback) noexcept : ModuleBase(callback) { setProcessRoutine(&Idle::routine); }
    void routine(std::int32_t, std::uint32_t frames) noexcept { processed += frames; }
    std::uint64_t processed = 0;
};

// Answering 0 to the clock query in open starts the module at sample 0, which the event times and
// the block length in main rely on.
HostWord MODULE_CDECL silentHost(PluginRecord*, std::int32_t, std::int32_t, std::int32_t, void*, float) {
    return 0; // clock 0, no pins
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A high-water mark that does not fall when memory is freed, so main must take its base reading
// before the first event goes in.
long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // KiB on Linux
}

} // namespace

int main(int argc, char** argv) {
    long count = 2000000;
    bool equal = false;
    if (argc > 1) count = std::strtol(argv[1], nullptr, 10);
    if (argc > 2) equal = std::strcmp(argv[2], "equal") == 0;
    // Text that is not a number parses as 0 and is refused here. The upper limit also keeps count
    // + 2000 within the 32-bit frame count passed to process.
    if (count < 1 || count > 100000000 || (argc > 2 && !equal && std::strcmp(argv[2], "ordered") != 0)) {
        std::fprintf(stderr, "usage: event_handover [COUNT 1..100000000] [ordered|equal]\n");
        return 2;
    }

    auto* module = new (std::nothrow) Idle(&silentHost);
    if (!module) return 1;
    PluginRecord* record = module->record();
    record->dispatcher(record, OPC_OPEN, 0, 0, nullptr, 0.0f);
    const long baseKiB = peakResidentKiB();

    const auto insertStart = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        // In both modes a new event belongs at the end of the pending list: it is due later than
        // the others, or at the same time and so goes after them.
        HostEvent event{equal ? 1000u : 1000u + static_cast<std::uint32_t>(i), EV_KIND_2,
                        static_cast<std::int32_t>(i), 0, 0};
        record->dispatcher(record, OPC_ADD_EVENT, 0, 0, &event, 0.0f);
    }
    const double insertSeconds = secondsSince(insertStart);
    const long peakKiB = peakResidentKiB();

    const auto handleStart = std::chrono::steady_clock::now();
    // One block covers every event. The last ordered one is due at count + 999, so for 2000000
    // events at 2000999, inside a block of 2002000 samples.
    record->process(record, 0, static_cast<std::int32_t>(count) + 2000);
    const double handleSeconds = secondsSince(handleStart);
    const bool idle = record->dispatcher(record, OPC_IS_IDLE, 0, 0, nullptr, 0.0f) == 1;
    // Read before OPC_CLOSE, which destroys the module; this is also why main has no delete.
    const std::uint64_t processed = module->processed;
    record->dispatcher(record, OPC_CLOSE, 0, 0, nullptr, 0.0f);
    // However the events cut the block, its stretches must add up to the full length. Otherwise no
    // timings are printed.
    if (!idle || processed != static_cast<std::uint64_t>(count) + 2000) {
        std::fprintf(stderr, "event_handover: the block did not handle every event\n");
        return 1;
    }

    std::printf("%ld events %s: hand-over %.3f s (%.1f ns each), handling %.3f s, peak resident %.1f MiB "
                "(%.1f MiB above the start)\n",
                count, equal ? "at one time" : "in time order", insertSeconds, 1e9 * insertSeconds / count,
                handleSeconds, peakKiB / 1024.0, (peakKiB - baseKiB) / 1024.0);
    return 0;
}
