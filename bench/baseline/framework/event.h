// Timed events: the pending-list node and the deferred call record.
#pragma once

#include "host_api.h"

class ModuleBase;

/// A node of ModuleBase's pending list: the host's five words, copied, and the
/// link. Owned by the list until processWithEvents handles and frees it.
struct Event : HostEvent {
    Event* next; ///< the following pending event, or null
};

/// What an EV_DEFERRED_CALL event runs: routine on target, once. Module code
/// allocates it with plain new; the framework deletes it after the run.
struct DeferredCall {
    ModuleBase* target;
    void (ModuleBase::*routine)();
};
