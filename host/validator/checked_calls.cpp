/*
 * Makes each call into the module through a thunk that records stack pointer, saved registers and
 * floating-point control state before and after. Arguments are packed into 32-bit words, and the
 * snapshot is then compared and any difference noted. The findings gather in one process-wide
 * record, which keeps the first fault of each kind and a count of calls.
 */
#include "checked_calls.h"

#include <algorithm>
#include <bit>

namespace validator {

namespace {

// Keeps bits 6 to 15: 0x1F80 before and 0x1FA1 after both mask to 0x1F80, so raised flags alone
// are no fault.
constexpr std::uint32_t kMxcsrControl = 0xFFC0u;

// Lossless only where pointers are 32 bits wide, the size of the thunk's argument words.
std::uint32_t word(const void* pointer) noexcept {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// A later fault of the same kind is dropped, so where and snapshot keep describing the first one.
void note(AbiFault& fault, bool bad, const AbiSnapshot& snapshot, const char* where) {
    if (!bad || fault.seen) return;
    fault.seen = true;
    fault.where = where;
    fault.snapshot = snapshot;
}

// The three kinds are judged independently, so a single call can set them all.
void checkSnapshot(const AbiSnapshot& snapshot, const char* where) {
    AbiFaults& faults = abiFaults();
    ++faults.calls;
    note(faults.stack, snapshot.espBefore != snapshot.espAfter, snapshot, where);
    note(faults.registers,
         !std::equal(std::begin(snapshot.savedBefore), std::end(snapshot.savedBefore),
                     std::begin(snapshot.savedAfter)),
         snapshot, where);
    // MXCSR's low six bits are sticky exception flags that any arithmetic sets.
    note(faults.control,
         (snapshot.mxcsrBefore & kMxcsrControl) != (snapshot.mxcsrAfter & kMxcsrControl) ||
             snapshot.fpuControlBefore != snapshot.fpuControlAfter,
         snapshot, where);
}

// Every call into the module through the thunk, which restores the
// caller's state whatever the module did, noting the first fault of each kind.
class CheckedCalls final : public offline::EntryCaller {
public:
    PluginRecord* callMain(MainEntry entry, HostCallback callback) noexcept override {
        const std::uint32_t args[] = {word(reinterpret_cast<const void*>(callback))};
        AbiSnapshot snapshot;
        const std::uint32_t answer = abiCall(reinterpret_cast<const void*>(entry), args, 1, snapshot);
        checkSnapshot(snapshot, "main");
        return reinterpret_cast<PluginRecord*>(static_cast<std::uintptr_t>(answer));
    }
    std::int32_t callDispatcher(PluginRecord* record, std::int32_t opcode, std::int32_t index,
                                std::int32_t value, void* pointer, float opt) noexcept override {
        // Words stand in parameter order, and their number must match the count given to abiCall.
        // The float travels as its bits: 1.0f goes as 0x3F800000, where a numeric cast would pass
        // 1.
        const std::uint32_t args[] = {word(record), static_cast<std::uint32_t>(opcode),
                                      static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(value),
                                      word(pointer), std::bit_cast<std::uint32_t>(opt)};
        AbiSnapshot snapshot;
        const auto answer =
            static_cast<std::int32_t>(abiCall(reinterpret_cast<const void*>(record->dispatcher), args, 6, snapshot));
        checkSnapshot(snapshot, "the dispatcher entry");
        return answer;
    }
    void callProcess(PluginRecord* record, std::int32_t bufferOffset, std::int32_t sampleFrames) noexcept override {
        const std::uint32_t args[] = {word(record), static_cast<std::uint32_t>(bufferOffset),
                                      static_cast<std::uint32_t>(sampleFrames)};
        AbiSnapshot snapshot;
        // The entry returns nothing, so the thunk's answer is dropped.
        abiCall(reinterpret_cast<const void*>(record->process), args, 3, snapshot);
        checkSnapshot(snapshot, "the process entry");
    }
};
// Holds no state of its own, so one object can serve every host.
CheckedCalls checked;

} // namespace

AbiFaults& abiFaults() {
    static AbiFaults faults;
    return faults;
}

// Null when the thunk is unavailable; no call is then checked or counted here, so an empty fault
// record proves nothing by itself.
offline::EntryCaller* checkedCalls() noexcept { return abiThunkAvailable() ? &checked : nullptr; }

} // namespace validator
