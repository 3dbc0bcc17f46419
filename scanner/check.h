// --check: every configuration file of a run read as the run would read it, the settings shown
// as they were understood, and every problem named with its file and, where it can be found,
// its line. Nothing is written: no log, no lastread file, no message area.
#pragma once

#include "settings.h"

// Runs the check and returns the exit code: 0 when no error was found (warnings are shown but
// do not count), else the fatal code that the first error would give a real run (203 a file
// that does not open, 202 a rule file error, 206 a bad area.dat, 210 a bad -f tag).
int check_configuration(ScannerSettings& settings);
