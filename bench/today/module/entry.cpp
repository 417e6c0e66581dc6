// The library's one export, "main", for the coefficient module.
#include "analogue_lowpass_coeff.h"

#include <module_framework/module_entry.h>

MODULE_ENTRY(AnalogueLowpassCoeff);
