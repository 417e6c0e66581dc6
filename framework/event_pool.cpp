/*
 * Frees a pool's kept nodes, reading each link before its deletion.
 */
#include "event_pool.h"

namespace module_framework {

EventPool::~EventPool() {
    while (Event* event = free) {
        free = event->next;
        delete event;
    }
}

} // namespace module_framework
