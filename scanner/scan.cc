#include "scan.h"

// Not written yet: a run goes from the configuration straight to the summary.
void scan_areas(ScannerSettings&, AreaList&, RuleList&, RunStatistics&) {}

void close_scan() {}
