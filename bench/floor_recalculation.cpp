// F2's recalculation: the module's own as of commit 99fe4e1, from that
// commit's sources as bench/run.sh unpacks them, under a name of its own
// beside the current one.
#define computeLowpassCoefficients computeLowpassCoefficients99fe4e1
#include BENCH_F2_SOURCE
