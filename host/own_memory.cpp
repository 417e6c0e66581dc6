#include "own_memory.h"

#include <atomic>
#include <mutex>

namespace offline {
namespace {

std::atomic<std::uint64_t> held{0};
std::atomic<std::uint64_t> peak{0};
std::atomic<std::uint64_t> atBaseline{0};
std::atomic<void (*)(std::uint64_t)> sender{nullptr};
std::mutex sending;
std::uint64_t sent = 0; ///< under sending

} // namespace

void ownBytesTaken(std::size_t bytes) noexcept {
    const std::uint64_t now = held.fetch_add(bytes) + bytes;
    std::uint64_t most = peak.load();
    while (now > most && !peak.compare_exchange_weak(most, now)) {
    }
    const auto send = sender.load();
    if (!send || now < most) return;
    // Sent before the caller touches the memory: whenever the parent sees
    // it resident, the message is already on the report.
    try {
        const std::lock_guard lock(sending);
        // A step ahead: what is not yet told is never more than was.
        const std::uint64_t grown = ownBytesPeak();
        if (grown <= sent) return;
        sent = (grown / kOwnBytesStep + 1) * kOwnBytesStep;
        send(sent);
    } catch (...) {
        // No message: the parent counts the memory as the module's.
    }
}

void ownBytesGiven(std::size_t bytes) noexcept { held.fetch_sub(bytes); }

std::uint64_t ownBytesPeak() noexcept {
    const std::uint64_t most = peak.load(), base = atBaseline.load();
    return most > base ? most - base : 0;
}

void ownBytesBaseline(void (*send)(std::uint64_t peak)) noexcept {
    const std::uint64_t now = held.load();
    atBaseline.store(now);
    peak.store(now);
    sender.store(send);
}

} // namespace offline
