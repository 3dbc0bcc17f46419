// The bundler's run: start-up, the one fatal-error routine and its log.
#pragma once

#include <initializer_list>
#include <string_view>

#include "log.h"

// The run's log (id "KPLO"); closed (stream null) until start-up opens it.
LogFile& bundler_log();

// Prints the parts on the console and as one "!" line in the log, the usage text when asked,
// writes the End line, closes the log and ends the process with exit code 100.
[[noreturn]] void fatal_exit(bool withUsage, std::initializer_list<std::string_view> parts);

// The whole run, from the banner to the exit code (0, 1 or 100 through fatal_exit).
int kaplop_main(int argc, char** argv);
