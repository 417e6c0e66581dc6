/*
 * Runs wired module instances one block at a time. connect picks the wires that carry a delay and
 * sorts the instances so that the other wires run from earlier to later; run walks that order,
 * copies samples along the wires, hands over events and calls each instance that is awake. During
 * a call the instance's Watcher only notes reports and sleep requests in its Node; after the call,
 * forward turns the reports into events for the nodes they feed. Each instance needs its driver
 * attached before the first run, which uses it unchecked.
 */
#include "patch_scheduler.h"

#include <algorithm>

namespace offline {

PatchScheduler::PatchScheduler(std::size_t count, bool keepCalling)
    : incoming(count), outgoing(count), nodes(std::make_unique<Node[]>(count)), count(count),
      keepCalling(keepCalling) {
    // The node array never grows, so a watcher can keep the address of its node. Until connect is
    // called the instances run in module order.
    for (std::size_t i = 0; i < count; ++i) {
        nodes[i].watcher.node = &nodes[i];
        nodes[i].queued.reserve(kQueuedPerBlock);
        runOrder.push_back(i);
    }
}

void PatchScheduler::connect(std::vector<PatchWire> wiresIn) {
    wires = std::move(wiresIn);
    delay.assign(wires.size(), false);
    runOrder.clear();
    incoming.assign(count, {});
    outgoing.assign(count, {});
    // from and to index the lists directly, so both must be below count.
    for (std::size_t w = 0; w < wires.size(); ++w) {
        incoming[wires[w].to].push_back(w);
        outgoing[wires[w].from].push_back(w);
    }
    // Wires in line order; one that closes a cycle of those before it (a
    // wire into its own instance among them) carries the delay.
    std::vector<std::vector<std::size_t>> next(count);
    // Depth-first search over the undelayed wires accepted so far. An instance reaches itself at
    // once, which is why a wire into its own instance is delayed; seen stops shared paths from
    // being walked again.
    auto reaches = [&](std::size_t from, std::size_t to) {
        std::vector<bool> seen(count, false);
        std::vector<std::size_t> stack{from};
        while (!stack.empty()) {
            const std::size_t at = stack.back();
            stack.pop_back();
            if (at == to) return true;
            if (seen[at]) continue;
            seen[at] = true;
            for (const std::size_t n : next[at]) stack.push_back(n);
        }
        return false;
    };
    for (std::size_t w = 0; w < wires.size(); ++w) {
        const PatchWire& wire = wires[w];
        if (wire.output >= 0 && wire.output < HostDriver::kMaxPins)
            nodes[wire.from].feeds[static_cast<std::size_t>(wire.output)] = true;
        // With wires 0 to 1, 1 to 2 and 2 to 0, the first two enter next. For the third, 0 already
        // reaches 2, so it gets the delay and stays out: next never holds a cycle.
        if (reaches(wire.to, wire.from)) delay[w] = true;
        else next[wire.from].push_back(wire.to);
    }
    // Upstream first; of the instances that are free to run, the first in
    // module order.
    std::vector<std::size_t> waiting(count, 0);
    // Counts wires, not sources: two wires between the same pair count twice, and next lists the
    // target twice, so the count still comes down to zero.
    for (std::size_t w = 0; w < wires.size(); ++w)
        if (!delay[w]) ++waiting[wires[w].to];
    std::vector<bool> placed(count, false);
    // The scan for pick has no end check; it relies on next being free of cycles, so that some
    // unplaced instance always waits for nothing. With three instances and one wire from 2 to 0,
    // waiting is 1, 0, 0 and the order becomes 1, 2, 0.
    while (runOrder.size() < count) {
        std::size_t pick = 0;
        while (placed[pick] || waiting[pick] > 0) ++pick;
        placed[pick] = true;
        runOrder.push_back(pick);
        for (const std::size_t n : next[pick]) --waiting[n];
    }
}

CallWatcher* PatchScheduler::watcher(std::size_t instance) noexcept { return &nodes[instance].watcher; }

bool PatchScheduler::isWired(std::size_t instance, std::int32_t input) const noexcept {
    return std::any_of(wires.begin(), wires.end(),
                       [&](const PatchWire& w) { return w.to == instance && w.input == input; });
}

// Runs inside a module's call, so it writes only to the node's fixed fields and allocates nothing.
// The notes are acted on once the call is over.
void PatchScheduler::Watcher::hostCalled(const CallbackCall& call) noexcept {
    if (call.opcode == HOST_SLEEP) {
        node->askedSleep = true;
        ++node->stats.sleepRequests;
    } else if (call.opcode == HOST_SET_PIN_STATUS) {
        // The range test must come before feeds is indexed, as the pin number is the module's.
        // Reports of outputs without a wire are passed over and not counted as lost.
        if (call.index < 0 || call.index >= HostDriver::kMaxPins || !node->feeds[static_cast<std::size_t>(call.index)])
            return;
        // The call's pointer argument carries the sample position as a number. When the area is
        // full the report is only counted, and forward adds that to the source's dropped.
        if (node->reportCount < node->reports.size())
            node->reports[node->reportCount++] = {call.index, call.value,
                                                  static_cast<std::uint32_t>(static_cast<std::uintptr_t>(call.pointer))};
        else
            ++node->reportsLost;
    }
}

void PatchScheduler::queue(std::size_t instance, const HostEvent& event) { nodes[instance].queued.push_back(event); }

void PatchScheduler::handOver(Node& node, std::size_t index, const HostEvent& event) noexcept {
    if (listener) listener->eventHanded(index, event);
    node.driver->addEvent(event);
    if (listener) listener->afterCall(index);
}

// Each report of from's call reaches every input its output feeds, at its
// position clamped into the block that input runs next.
void PatchScheduler::forward(std::size_t from, std::uint32_t blockStart, std::int32_t frames) noexcept {
    Node& source = nodes[from];
    source.stats.dropped += source.reportsLost;
    source.reportsLost = 0;
    for (std::size_t r = 0; r < source.reportCount; ++r) {
        const Report& report = source.reports[r];
        for (const std::size_t w : outgoing[from]) {
            const PatchWire& wire = wires[w];
            if (wire.output != report.pin) continue;
            Node& target = nodes[wire.to];
            const bool late = delay[w];
            // With blockStart 1000 and 64 frames, a plain wire has start 1000 and span 64:
            // position 1010 gives offset 10, position 1100 is cut to 63. Over a delay wire start
            // is 1064, so position 1010 wraps below zero and the event lands at 1064.
            const std::uint32_t start = late ? blockStart + static_cast<std::uint32_t>(frames) : blockStart;
            // A delayed report lies before the next block: its first sample.
            const auto span = late ? 1u : static_cast<std::uint32_t>(frames);
            std::uint32_t offset = report.position - start;
            // Before the block's start (a wrap of the unsigned offset): at once.
            if (offset >= 0x80000000u) offset = 0;
            else if (offset >= span) offset = span - 1;
            const HostEvent event{start + offset, EV_PIN_STATUS, report.status, 0, wire.input};
            // A plain wire's target runs later in this block and takes the event then. A delay
            // wire's target has already had its turn, or is the source itself, so its event waits
            // in the second list for the next block.
            auto& list = late ? target.forwardedNext : target.forwarded;
            auto& listCount = late ? target.forwardedNextCount : target.forwardedCount;
            if (listCount < list.size()) list[listCount++] = event;
            else ++target.stats.dropped;
        }
    }
    source.reportCount = 0;
}

void PatchScheduler::run(std::int32_t frames) noexcept {
    for (const std::size_t index : runOrder) {
        Node& node = nodes[index];
        HostDriver& host = *node.driver;
        const std::uint32_t blockStart = host.clock();
        // True only in the instance's first block: from then on one of the two counters has moved.
        if (node.stats.processed == 0 && node.stats.slept == 0) {
            // Wired inputs stream from the start: a module upstream that
            // never reports keeps its downstream awake.
            for (const std::size_t w : incoming[index])
                handOver(node, index, {blockStart, EV_PIN_STATUS, ST_STREAMING, 0, wires[w].input});
        }
        for (const std::size_t w : incoming[index]) {
            const PatchWire& wire = wires[w];
            // Across a delay wire the source has not run yet this block:
            // its buffer still holds the last one.
            const float* from = nodes[wire.from].driver->buffer(wire.output);
            float* to = host.buffer(wire.input);
            // A plain wire's source has already run in this block, so its samples are current.
            // Copying before the process call also lets an instance wired to itself read its
            // previous output.
            if (from && to) std::copy(from, from + frames, to);
        }
        // What a delay wire brought in the last block comes first.
        for (std::size_t e = 0; e < node.forwardedNextCount; ++e) {
            if (node.forwardedCount < node.forwarded.size()) node.forwarded[node.forwardedCount++] = node.forwardedNext[e];
            else ++node.stats.dropped;
        }
        // Emptied before the process call, because forward may fill it again for the next block,
        // even from this same instance.
        node.forwardedNextCount = 0;
        // Only events wake a sleeper; samples arriving on its inputs do not.
        const bool events = !node.queued.empty() || node.forwardedCount > 0;
        if (node.sleeping && !events) {
            // Outputs hold the last sample written; the clock runs on.
            for (const auto& pin : host.describe().pins) {
                float* out = host.buffer(pin.index);
                if (pin.direction != DIR_OUT || !out || node.lastFrames <= 0) continue;
                // lastFrames stays that of the last processed block while the instance sleeps.
                // After 64 frames the sample is out[63], and filling with that same value leaves
                // it right for the next sleeping block, whatever its length.
                const float held = out[node.lastFrames - 1];
                std::fill(out, out + frames, held);
            }
            // An uncalled instance would otherwise fall behind, and its blockStart would be wrong
            // on waking.
            host.setClock(blockStart + static_cast<std::uint32_t>(frames));
            ++node.stats.slept;
            continue;
        }
        if (node.sleeping) {
            node.sleeping = false;
            if (listener) listener->woken(index);
            // The resync goes out before the events that caused the waking are handed over.
            host.dispatch(OPC_RESYNC_CLOCK);
            if (listener) listener->afterCall(index);
        }
        for (const HostEvent& event : node.queued) handOver(node, index, event);
        for (std::size_t e = 0; e < node.forwardedCount; ++e) handOver(node, index, node.forwarded[e]);
        // clear keeps the reserved room, so the next block's events need no allocation up to that
        // size.
        node.queued.clear();
        node.forwardedCount = 0;
        // Reset right before the process call: a sleep request made while events were handed over
        // is counted but not followed.
        node.askedSleep = false;
        if (listener) listener->beforeProcess(index, frames);
        host.process(0, frames);
        ++node.stats.processed;
        node.lastFrames = frames;
        if (listener) listener->afterCall(index);
        // Has to come before the next instance's turn, so that plain wires deliver the reports
        // within this block.
        forward(index, blockStart, frames);
        if (node.askedSleep && !keepCalling) {
            node.sleeping = true;
            if (listener) listener->asleep(index);
        }
    }
}

} // namespace offline
