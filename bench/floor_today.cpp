// F3's recalculation: the module's batched one as of commit 793d5f9 (exp2,
// two grid points at a time), from that commit's sources as bench/run.sh
// unpacks them, in a namespace of its own.
#include <cmath>
#include <cstdint>

namespace today_793d5f9 {
#include BENCH_F3_SOURCE
}
