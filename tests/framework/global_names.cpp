// The framework's C++ names stay out of the global namespace, so a module's
// own Event, Pin or EventList can't collide with them. Compiling this file
// is the check; host_api.h's C names are global by design.
#include "framework/activity.h"
#include "framework/event.h"
#include "framework/event_list.h"
#include "framework/float_environment.h"
#include "framework/module_base.h"
#include "framework/module_entry.h"
#include "framework/pin.h"

struct ActivityRule {};
struct DeferredCall {};
struct Event {};
struct EventList {};
struct FloatEnvironment {};
struct ModuleBase {};
struct ModuleBaseTestAccess {};
struct Pin {};
struct PinRange {};
int eventDistance = 0;
