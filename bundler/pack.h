// Packing of the netmail areas of all domains.
#pragma once

#include "settings.h"

// Processes the netmail area of every domain in table order, packing each message that is
// to be sent. Called once a netmail area is set and the message base library is open.
void pack_all_areas(BundlerSettings& s, BundlerCounters& counters);
