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

// -q, --quiet: the ordinary console lines (banner, progress, the line of each message, summary)
// are left out, so that a run from cron or a timer says nothing unless something went wrong.
// Errors and warnings, every line that comes with a "!" log line or a fatal exit, always print.
void set_quiet_console(bool quiet);
bool quiet_console();
// printf for an ordinary console line: nothing when the console is quiet.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The whole run, from the banner to the exit code (0, 1 or 100 through fatal_exit).
int kaplop_main(int argc, char** argv);
