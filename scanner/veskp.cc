// VESKP, the mail scanner: start-up, configuration, scan, summary and exit code.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "areas.h"
#include "check.h"
#include "log.h"
#include "platform.h"
#include "rules.h"
#include "scan.h"
#include "settings.h"

namespace {

// True when an argument asks for -q or --quiet ("/Q" and "-qx" too: characters behind a letter
// that takes no value are ignored).
bool quiet_asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--quiet") == 0) return true;
    if ((a[0] == '-' || a[0] == '/') && (a[1] == 'q' || a[1] == 'Q')) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The version alone, before the banner, so that scripts can read it as it is.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("VESKP (fidosuite) %s\n", FIDO_VERSION);
      return 0;
    }
  }

  ScannerSettings settings;
  // SQUISH names the configuration file itself, not its directory.
  if (std::optional<std::string> squish = get_env("SQUISH"); squish && !squish->empty())
    settings.squishCfg = *squish;
  settings.startTime = local_now();

  console_unbuffered();
  // -q is looked for before the banner, which it silences; the switches are read after it.
  if (!quiet_asked(argc, argv))
    printf("\nVESK/32  Squish Mail Scanner (OS/2),  Version 0.98 [Mar 14 1993].\n");

  parse_switches(settings, argc, argv);
  if (settings.check) return check_configuration(settings);

  LogFile& log = scanner_log();
  log.id = "VESK";
  log.level = settings.logLevel;
  // A dry run writes no file, the log included.
  if (settings.logFile && !settings.dryRun) {
    if (!log_open(log, normalize_path(*settings.logFile))) {
      // No log: the run goes on without one, and the sysop learns that it does.
      printf("Error: Cannot open logfile `%s': %s!\n", settings.logFile->c_str(),
             strerror(errno));
      log.level = 0;
    } else {
      log_begin(log, local_now(), "Begin, VESK/32 0.98");
    }
  }

  AreaList areas;
  RuleList rules;
  read_squish_cfg(settings, areas);
  if (settings.areaDatFile) read_area_dat(settings, areas);
  read_rule_file(settings, areas, rules);
  select_areas(settings, areas);

  RunStatistics stats;
  scan_areas(settings, areas, rules, stats);
  close_scan();

  print_summary(stats);
  if (settings.dryRun && !settings.quiet) printf("Dry run: no file was changed.\n");
  // A dry run ends with the status the real run would end with, so that a script can try it.
  return exit_bits(stats);
}
