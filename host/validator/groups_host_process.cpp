// The groups about the host's process: the heap, the ABI, the
// floating-point state.
#include "alloc_watch.h"
#include "check_support.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace validator {

// --- real-time safety --------------------------------------------------------

void realtimeGroup(Group& group, MainEntry entry, const Scale& scale) {
    // The description is taken once here, outside the watched calls, and both checks build their
    // scenarios from it.
    const Description module = describeOnce(entry);
    auto measure = [&](Rng& rng, bool withEvents) -> Verdict {
        // Without a working watch the counts would stay at zero and prove nothing, so the check is
        // skipped with the reason instead of passing.
        if (!allocWatchAvailable()) return skip(allocWatchUnavailableReason());
        if (std::string why; !allocWatchLibrary(reinterpret_cast<const void*>(entry), why)) return skip(why);
        const Scenario scenario = makeScenario(module, rng, scale.length(), 44100.0f, Signal::Nominal, withEvents);
        const auto calls = randomSchedule(scenario.length, 512, 2048, rng);
        // Only the process call is watched; the buffers are not audited.
        bool eventsPending = false;
        // The two hooks hand eventsPending from one to the other by reference, so it is declared
        // outside both and must outlive the run.
        RunHooks hooks;
        hooks.beforeProcess = [&](HostDriver& host, std::size_t, const Call&) {
            // The idle query comes before arming, so heap use inside that dispatch is not charged
            // to the process call. Any answer other than 1 is taken as events still pending.
            eventsPending = host.dispatch(OPC_IS_IDLE) != 1;
            // Counts start from zero for each process call, so a report names the call that caused
            // it and not a running total.
            allocWatchReset();
            allocWatchArm();
        };
        hooks.afterProcess = [&](HostDriver&, std::size_t index, const Call& call) {
            // Disarm before anything else: the strings built below may allocate on the host's side
            // and would otherwise be counted. An empty string means no complaint. One free and no
            // allocation gives an empty string with events pending, and a report without them.
            allocWatchDisarm();
            const AllocCounts counts = allocWatchCounts();
            // A handled event's node is freed by design: with events pending
            // only allocations count.
            if (counts.allocations == 0 && (eventsPending || counts.frees == 0)) return std::string();
            return format("process call %zu (offset %d, %d samples) made %zu allocations and %zu frees; first: ",
                          index, call.offset, call.frames, counts.allocations, counts.frees) +
                   allocWatchFirstCall();
        };
        // The 2048 here repeats the limit given to randomSchedule above; change them together, or
        // a call may exceed the block the host declared.
        const RunResult run =
            runScenario(entry, scenario, calls, {.declaredBlock = 2048, .capacity = 2048, .audit = false}, hooks);
        if (!run.fault.empty()) return fail(run.fault);
        return pass(format("%zu process calls watched; not seen: %s", calls.size(), allocWatchUnseen()));
    };
    group.check("no-heap", [&](Rng& rng) { return measure(rng, false); });
    group.check("no-heap-with-events", [&](Rng& rng) { return measure(rng, true); });
}

// --- ABI hygiene -------------------------------------------------------------

void abiGroup(Group& group, MainEntry entry, const Scale& scale) {
    // Without the thunk the description stays empty, which is harmless because each check below
    // skips before exercise can use it.
    const Description module = abiThunkAvailable() ? describeOnce(entry) : Description{};
    const char* reason = "only the 32-bit Windows build calls the module through the checking thunk";
    // Clears the shared fault record, then drives the module through many kinds of call. Each
    // check runs it afresh, so none depends on faults or call counts left by an earlier one.
    auto exercise = [&](Rng& rng) {
        abiFaults() = {};
        const Scenario scenario = makeScenario(module, rng, 4000 * scale.level, 44100.0f, Signal::Nominal, true);
        // The run's result is dropped on purpose: these checks read abiFaults() and do not judge
        // the samples.
        runScenario(entry, scenario, randomSchedule(scenario.length, 1024, 1024, rng), RunOptions{.declaredBlock = 1024, .capacity = 1024});
        HostDriver host(entry, checkedCalls());
        host.start(48000.0f, 64, 64);
        PinProperties pin{};
        ModuleProperties properties{};
        host.dispatch(OPC_GET_PIN_PROPERTIES, 0, 0, &pin);
        host.dispatch(OPC_GET_MODULE_PROPERTIES, 0, 0, &properties);
        // 12 and -1 go in as bare numbers beside the named opcodes. The answers are ignored, since
        // what counts is the state the module leaves behind on return.
        for (std::int32_t opcode : {std::int32_t{OPC_IS_IDLE}, std::int32_t{OPC_GET_VERSION}, std::int32_t{OPC_RESYNC_CLOCK}, 12, -1}) host.dispatch(opcode);
        host.process(0, 64);
    };
    auto describe = [](const AbiFault& fault, const char* what) {
        const AbiSnapshot& s = fault.snapshot;
        // The stack difference is taken unsigned and then read as signed: 0x1000 before and 0x0FFC
        // after gives 0xFFFFFFFC, printed as -4. The mask 0xFFC0 drops the six low MXCSR bits, the
        // sticky exception flags that ordinary arithmetic may raise, and leaves the control bits.
        return format("%s: in a call of %s, esp 0x%08X before and 0x%08X after (%+d bytes); MXCSR control bits 0x%04X -> 0x%04X; "
                      "x87 control word 0x%04X -> 0x%04X; ebx/esi/edi/ebp %08X/%08X/%08X/%08X -> %08X/%08X/%08X/%08X",
                      what, fault.where.c_str(), s.espBefore, s.espAfter,
                      static_cast<int>(s.espAfter - s.espBefore), s.mxcsrBefore & 0xFFC0u, s.mxcsrAfter & 0xFFC0u,
                      s.fpuControlBefore, s.fpuControlAfter, s.savedBefore[0], s.savedBefore[1],
                      s.savedBefore[2], s.savedBefore[3], s.savedAfter[0], s.savedAfter[1], s.savedAfter[2],
                      s.savedAfter[3]);
    };
    group.check("stack-pointer", [&](Rng& rng) {
        if (!abiThunkAvailable()) return skip(reason);
        exercise(rng);
        // One exercise can record several kinds of fault; each check reports its own kind, so a
        // moved stack pointer does not hide a changed register.
        if (abiFaults().stack.seen) return fail(describe(abiFaults().stack, "the stack pointer moved"));
        return pass(format("%zu calls", abiFaults().calls));
    });
    group.check("saved-registers", [&](Rng& rng) {
        if (!abiThunkAvailable()) return skip(reason);
        exercise(rng);
        if (abiFaults().registers.seen) return fail(describe(abiFaults().registers, "a callee-saved register changed"));
        return pass(format("%zu calls", abiFaults().calls));
    });
    group.check("control-state", [&](Rng& rng) {
        if (!abiThunkAvailable()) return skip(reason);
        exercise(rng);
        if (abiFaults().control.seen) return fail(describe(abiFaults().control, "the floating-point control state changed"));
        return pass(format("%zu calls", abiFaults().calls));
    });
}

} // namespace validator

// --- the host's floating-point state ------------------------------------------

namespace validator {

namespace {

/// A floating-point state a host may leave set on the thread that calls the
/// module: bits of MXCSR and, on 32-bit x86, fields of the x87 control word.
struct FpMode {
    const char* name;
    // The clear mask is applied before the set mask, so a bit named in both ends up set.
    std::uint32_t mxcsrSet = 0;
    std::uint32_t mxcsrClear = 0;
    // -1 leaves the field as it was found, as it does for the rounding field below.
    int x87Precision = -1; ///< precision control field: 0 24 bits, 2 53 bits, 3 64 bits
    int x87Rounding = -1;  ///< rounding control field, as in MXCSR
};

// In MXCSR, bit 15 turns denormal results into zero, bit 6 reads denormal operands as zero, and
// bits 13 and 14 hold the rounding mode.
constexpr std::uint32_t kFlushToZero = 0x8000u;
constexpr std::uint32_t kDenormalsAreZero = 0x0040u;
constexpr std::uint32_t kRoundingBits = 0x6000u;

FpMode rounding(const char* name, int mode) {
    FpMode m{name};
    m.mxcsrSet = static_cast<std::uint32_t>(mode) << 13;
    // Both rounding bits must be cleared first: setting mode 1 over mode 2 with an OR alone would
    // give 3, rounding toward zero.
    m.mxcsrClear = kRoundingBits;
    m.x87Rounding = mode;
    return m;
}

std::vector<FpMode> fpModes() {
    // The position in this list is the case index of fpStateGroup and of the texts from
    // fpStateCases, so both must take their modes from here, in this order.
    std::vector<FpMode> modes;
#if defined(__i386__)
    // Field value 1 is reserved on the x87, which is why the list goes from 0 to 2.
    for (const auto& [name, field] : {std::pair{"x87 precision 24 bits", 0}, std::pair{"x87 precision 53 bits", 2},
                                      std::pair{"x87 precision 64 bits", 3}}) {
        FpMode m{name};
        m.x87Precision = field;
        modes.push_back(m);
    }
#endif
    modes.push_back(rounding("rounding down", 1));
    modes.push_back(rounding("rounding up", 2));
    modes.push_back(rounding("rounding toward zero", 3));
    modes.push_back({"flush-to-zero", kFlushToZero, 0});
    modes.push_back({"denormals-are-zero", kDenormalsAreZero, 0});
#if defined(__i386__)
    // The last 0 is the x87 precision, 24 bits; the rounding field keeps its default of -1 and
    // stays untouched.
    FpMode low{"x87 precision 24 bits with flush-to-zero and denormals-are-zero", kFlushToZero | kDenormalsAreZero, 0, 0};
    modes.push_back(low);
    FpMode lowZero = rounding("x87 precision 24 bits with rounding toward zero", 3);
    lowZero.x87Precision = 0;
    modes.push_back(lowZero);
#else
    modes.push_back({"flush-to-zero and denormals-are-zero", kFlushToZero | kDenormalsAreZero, 0});
#endif
    return modes;
}

#if defined(__i386__) || defined(__x86_64__)
std::uint32_t readMxcsr() {
    std::uint32_t value;
    __asm__ volatile("stmxcsr %0" : "=m"(value));
    return value;
}
void writeMxcsr(std::uint32_t value) { __asm__ volatile("ldmxcsr %0" : : "m"(value)); }
#endif

/// Sets the mode for its lifetime, then puts the state back.
class FpModeScope {
public:
    explicit FpModeScope(const FpMode& mode) {
#if defined(__i386__) || defined(__x86_64__)
        savedMxcsr = readMxcsr();
        // With 0x1F80 saved, rounding up clears 0x6000 and sets 0x4000, giving 0x5F80.
        writeMxcsr((savedMxcsr & ~mode.mxcsrClear) | mode.mxcsrSet);
#endif
#if defined(__i386__)
        __asm__ volatile("fnstcw %0" : "=m"(savedX87));
        std::uint16_t control = savedX87;
        // The precision field is bits 8 and 9, the rounding field bits 10 and 11. From 0x037F,
        // precision 2 gives 0x027F; rounding 3 alone gives 0x0F7F. Rounding is set here as well as
        // in MXCSR because x87 and SSE arithmetic each obey their own register.
        if (mode.x87Precision >= 0) control = static_cast<std::uint16_t>((control & ~0x0300u) | (static_cast<unsigned>(mode.x87Precision) << 8));
        if (mode.x87Rounding >= 0) control = static_cast<std::uint16_t>((control & ~0x0C00u) | (static_cast<unsigned>(mode.x87Rounding) << 10));
        __asm__ volatile("fldcw %0" : : "m"(control));
#else
        (void)mode;
#endif
    }
    // Whole saved words go back, not just the changed fields, so anything the module altered in
    // them meanwhile is undone too.
    ~FpModeScope() {
#if defined(__i386__)
        __asm__ volatile("fldcw %0" : : "m"(savedX87));
#endif
#if defined(__i386__) || defined(__x86_64__)
        writeMxcsr(savedMxcsr);
#endif
    }
    // A copy would write the saved words back a second time, over whatever state was set since.
    FpModeScope(const FpModeScope&) = delete;
    FpModeScope& operator=(const FpModeScope&) = delete;

private:
    std::uint32_t savedMxcsr = 0;
#if defined(__i386__)
    std::uint16_t savedX87 = 0;
#endif
};

} // namespace

std::vector<std::string> fpStateCases(int, std::uint64_t) {
    std::vector<std::string> texts;
    for (const FpMode& mode : fpModes()) texts.push_back(format("the same samples with the host's %s", mode.name));
    return texts;
}

void fpStateGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    const std::string noOutputs = needsOutputs(module);
    // One generator seeded from the group's seed, not the one each check receives, so that every
    // mode plays the same scenario and can be held against one reference.
    Rng scenarioRng(checkSeed(group.options.seed, "fpstate"));
    const Scenario scenario =
        makeScenario(module, scenarioRng, 20000 + 20000 * scale.level, 44100.0f, Signal::Nominal, true);
    const auto calls = fixedSchedule(scenario.length, 256);
    // Filled by the first check that gets past the skip and reused by the rest. It has to be made
    // outside any FpModeScope, since it stands for the default state. The checks capture it by
    // reference.
    std::optional<RunResult> reference;
    const Severity severity = group.severity("same-samples");
    const std::vector<FpMode> modes = fpModes();
    for (std::size_t index = 0; index < modes.size(); ++index) {
        const FpMode& mode = modes[index];
        group.check("same-samples", index, [&, mode](Rng&) {
            if (!noOutputs.empty()) return skip(noOutputs);
            if (!reference) reference = runScenario(entry, scenario, calls);
            RunResult run;
            {
                // The inner block ends the mode before the comparison, so compareOutputs and the
                // message formatting work under the host's usual state.
                FpModeScope scope(mode);
                run = runScenario(entry, scenario, calls);
            }
            const std::string difference = compareOutputs(module, *reference, run);
            if (difference.empty()) return pass();
            return fail(format("with the host's %s set during its calls, against the default state: ", mode.name) + difference +
                        (severity == Severity::Note ? format(" (a failure from level %d)", kFpStateFailureLevel) : std::string()));
        });
    }
}

} // namespace validator
