#include "pack.h"

// Not written yet: no area is processed, so the summary shows zeros.
void pack_all_areas(BundlerSettings& /*s*/, BundlerCounters& /*counters*/) {}
