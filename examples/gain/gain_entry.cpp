// The library's one export, in a file of its own: gain_test.cpp includes
// gain.h and makes its instances without a second "main".
#include "gain.h"

#include <module_framework/module_entry.h>

MODULE_ENTRY(Gain);
