// The batched recalculation in four AVX2 lanes (x86-64). Built with -mavx2
// and nothing wider: no FMA, so each product is rounded as in SSE2. Only
// called where widestLaneWidth() answers four.
#include "lowpass_batch.h"

namespace lowpass_lanes {

constinit const Width kFourLanes = widthOf<Lanes4>();

} // namespace lowpass_lanes
