// F2's recalculation: the module's own as of commit 99fe4e1, from the frozen
// copy, under a name of its own beside the current one.
#define computeLowpassCoefficients computeLowpassCoefficients99fe4e1
#include "baseline/module/lowpass_coefficients.cpp"
