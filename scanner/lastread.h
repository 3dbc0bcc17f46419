// Files the scan keeps beside an area between runs. The lastread files themselves (.sql, .jlr,
// vesk.tim) and the run lock are named and kept by the message base library's area kinds
// (area_kind.h).
#pragma once

#include <cstdint>
#include <string>

#include "area_kind.h"
#include "platform.h"
