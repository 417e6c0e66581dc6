// The host's part in a patch of module instances, block by block, as a
// modular host plays it: instances in wiring order, a delay of one block
// across the wire that closes a cycle, statuses that an output reports
// forwarded to the inputs it feeds, and instances that asked to sleep left
// uncalled until an event is handed to them. render is its one-instance
// case. It knows no module: only the drivers, their pins and the wires.
//
// Heap: the constructor only. A block allocates nothing.
#pragma once

#include "host_driver.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace offline {

/// An output of one instance into an input of another (or the same).
struct PatchWire {
    std::size_t from = 0;
    std::int32_t output = 0;
    std::size_t to = 0;
    std::int32_t input = 0;
};

/// What the scheduler tells its user, each between calls into a module:
/// where a trace and the buffers' audit look in.
class SchedulerListener {
public:
    virtual void eventHanded(std::size_t /*instance*/, const HostEvent& /*event*/) {}
    virtual void beforeProcess(std::size_t /*instance*/, std::int32_t /*frames*/) {}
    virtual void afterCall(std::size_t /*instance*/) {}
    /// The instance asked to sleep in the call that just ended and is not
    /// called from the next block on.
    virtual void asleep(std::size_t /*instance*/) {}
    /// An event woke the instance; OPC_RESYNC_CLOCK follows.
    virtual void woken(std::size_t /*instance*/) {}

protected:
    ~SchedulerListener() = default;
};

class PatchScheduler {
public:
    /// Forwarded reports an instance takes per block; the excess is dropped
    /// and counted. A module that reports more often than every 64th sample
    /// of a 1024-sample block reports noise, not changes.
    static constexpr std::size_t kForwardedPerBlock = 64;
    /// Events of the host's own (start statuses, a user's events) one
    /// instance has room for per block before its queue grows: every one
    /// is handed over, however many a user gives.
    static constexpr std::size_t kQueuedPerBlock = 1024;

    struct Stats {
        std::uint64_t processed = 0;     ///< blocks the instance was called for
        std::uint64_t slept = 0;         ///< blocks it slept through
        std::uint64_t sleepRequests = 0; ///< HOST_SLEEP calls it made
        std::uint64_t dropped = 0;       ///< forwarded reports over the cap
    };

    /// count instances, not yet wired. keepCalling: a sleep request is
    /// counted, not followed.
    PatchScheduler(std::size_t count, bool keepCalling);

    /// Wires checked by the caller (stream pins, output to input, one wire
    /// into an input), before the first block. A wire that closes a cycle,
    /// taken in their order, carries the delay.
    void connect(std::vector<PatchWire> wires);

    /// The watcher that instance's driver must be made with: it takes the
    /// status reports and sleep requests from inside the module's calls.
    CallWatcher* watcher(std::size_t instance) noexcept;
    /// The instance's driver, opened with its buffers, from now on; borrowed.
    void attach(std::size_t instance, HostDriver* driver) noexcept { nodes[instance].driver = driver; }
    void setListener(SchedulerListener* l) noexcept { listener = l; }

    /// The order instances run in, each block.
    const std::vector<std::size_t>& order() const noexcept { return runOrder; }
    /// Whether wires[i] carries the delay.
    bool isDelay(std::size_t wire) const noexcept { return delay[wire]; }
    const std::vector<PatchWire>& patchWires() const noexcept { return wires; }
    bool isWired(std::size_t instance, std::int32_t input) const noexcept;

    /// An event of the host's own, handed over before the next block; the
    /// caller queues it for the block that holds its time. Wakes the
    /// instance. Allocates past kQueuedPerBlock events in one block.
    void queue(std::size_t instance, const HostEvent& event);

    /// One block of frames samples from the clock that the drivers hold:
    /// for each instance in order, its wired inputs copied in, its events
    /// handed over, then one process call or, asleep, its outputs held.
    void run(std::int32_t frames) noexcept;

    const Stats& stats(std::size_t instance) const noexcept { return nodes[instance].stats; }
    bool sleeping(std::size_t instance) const noexcept { return nodes[instance].sleeping; }

private:
    struct Report {
        std::int32_t pin, status;
        std::uint32_t position;
    };
    struct Node;
    struct Watcher final : CallWatcher {
        Node* node = nullptr;
        void hostCalled(const CallbackCall& call) noexcept override;
    };
    struct Node {
        HostDriver* driver = nullptr;
        Watcher watcher;
        Stats stats;
        bool sleeping = false, askedSleep = false;
        /// Outputs that a wire leaves: only their reports are kept.
        std::array<bool, HostDriver::kMaxPins> feeds{};
        std::int32_t lastFrames = 0;
        // The module's reports during its call, kept in a fixed area; room
        // for more than one input takes, so that the cap falls where it is
        // stated, at the input.
        std::array<Report, 4 * kForwardedPerBlock> reports{};
        std::size_t reportCount = 0;
        std::uint64_t reportsLost = 0;
        // Events to hand over before its next call: this block's and, from
        // a delay wire, the next block's.
        std::array<HostEvent, kForwardedPerBlock> forwarded{}, forwardedNext{};
        std::size_t forwardedCount = 0, forwardedNextCount = 0;
        std::vector<HostEvent> queued;
    };

    void handOver(Node& node, std::size_t index, const HostEvent& event) noexcept;
    void forward(std::size_t from, std::uint32_t blockStart, std::int32_t frames) noexcept;

    std::vector<PatchWire> wires;
    std::vector<bool> delay;
    /// Each instance's wires in and out, by index into wires: a block looks
    /// at its own only.
    std::vector<std::vector<std::size_t>> incoming, outgoing;
    std::vector<std::size_t> runOrder;
    std::unique_ptr<Node[]> nodes;
    std::size_t count;
    bool keepCalling;
    SchedulerListener* listener = nullptr;
};

} // namespace offline
