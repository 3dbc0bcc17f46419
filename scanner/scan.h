// The scan: every area of the list, each new message tested against the rules, the actions,
// and the report message after the last area.
#pragma once

#include "areas.h"
#include "rules.h"
#include "settings.h"

// Opens the message base library (200 when it fails) and the primary netmail area (201), scans
// the areas in list order, and writes the report message if there is one. The library and the
// primary netmail area stay open for close_scan.
void scan_areas(ScannerSettings& settings, AreaList& areas, RuleList& rules, RunStatistics& stats);

// Closes the primary netmail area ("Could not close netmail area!"), the forward destination
// area ("Could not close forward destination area!") and the library ("Cannot close MSGAPI!"),
// each failure reported with code 0. Does nothing for what was never opened.
void close_scan();
