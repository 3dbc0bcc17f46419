#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.h"
#include "kaplop.h"
#include "msgapi.h"
#include "outbound.h"
#include "pack.h"
#include "platform.h"
#include "settings.h"

namespace {

constexpr const char* kLogId = "KPLO";

const char kUsage[] =
    "Syntax: KAPLOP [switches]\n\nValid switches are:\n\n"
    "  -c<config_file>\t- Use <config_file> instead of KAPLO.CFG\n"
    "  -f\t\t\t- Toggle 'NoForward'\n"
    "  -l<log_file>\t\t- Use <log_file> instead of `StatusLog'\n"
    "  -p<passwd_file>\t- Use <passwd_file> instead of `Passwords'\n"
    "  -d\t\t\t- Toggle 'SameDirectory'\n"
    "  -t\t\t\t- Toggle 'KillIntransit'\n";

void console(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

// Reads the switches left to right; the first bad one ends the run with the usage text.
void read_switches(BundlerSettings& s, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) {
      fatal_exit(true, {"Invalid argument `", arg, "'!"});
    }
    const std::string value = arg.size() > 2 ? arg.substr(2) : "";
    switch (arg.size() > 1 ? arg[1] : '\0') {
      case 'c':
      case 'C':
        s.configName = value;
        break;
      case 'l':
      case 'L':
        s.logName = normalize_path(value);
        break;
      case 'p':
      case 'P':
        s.passwordsName = normalize_path(value);
        break;
      case 'f':
      case 'F':
        s.noForward = true;
        break;
      case 'd':
      case 'D':
        s.sameDirectory = true;
        break;
      case 't':
      case 'T':
        s.killInTransit = true;
        break;
      case 'x':
      case 'X':
        s.noFileRequests = true;
        break;
      default:
        fatal_exit(true, {"Invalid switch `", arg, "'!"});
    }
  }
}

}  // namespace

LogFile& bundler_log() {
  static LogFile log{nullptr, 5, kLogId};
  return log;
}

void fatal_exit(bool withUsage, std::initializer_list<std::string_view> parts) {
  LogFile& log = bundler_log();
  if (log.stream != nullptr) fprintf(log.stream, "! %s ", log_stamp(local_now(), kLogId));
  for (std::string_view part : parts) {
    fwrite(part.data(), 1, part.size(), stdout);
    if (log.stream != nullptr) fwrite(part.data(), 1, part.size(), log.stream);
  }
  fputs("\n\n", stdout);
  if (log.stream != nullptr) fputc('\n', log.stream);
  if (withUsage) fputs(kUsage, stdout);
  if (log.stream != nullptr) {
    if (log_wants(log, 1)) {
      fprintf(log.stream, "+ %s End. Error level=100\n", log_stamp(local_now(), kLogId));
    }
    log_close(log);
  }
  fflush(stdout);
  exit(100);
}

int kaplop_main(int argc, char** argv) {
  fputs("\nKAPLO/32  Squish Mail Bundler (OS/2),  Version 0.95 [Mar 14 1993].\n", stdout);
  // Configuration lives until the process ends, fatal exits included.
  static BundlerSettings s;
  BundlerCounters counters;
  s.startTime = local_now();
  read_switches(s, argc, argv);

  std::string warnings, fatal;
  const bool configured = read_configuration(s, &warnings, &fatal);
  console(warnings);
  if (!configured) fatal_exit(false, {fatal});
  complete_settings(s);
  if (!read_passwords(s, &fatal)) fatal_exit(false, {fatal});

  LogFile& log = bundler_log();
  log.level = s.logLevel;
  if (s.logName && !log_open(log, *s.logName)) fputs("Error: Cannot open logfile!\n", stdout);
  if (log_wants(log, 1)) {
    fputc('\n', log.stream);
    log_line(log, '+', 1, local_now(), "Begin, Kaplo/32 0.95");
  }

  if (ApiOpen(0, static_cast<uint16_t>(s.defaultZone), 0) != 0) {
    fatal_exit(false, {"MSGAPI open failed!"});
  }
  const std::string outbound = resolve_existing(without_separator(s.outboundPath));
  if (!is_directory(outbound)) {
    fatal_exit(false, {"Hold area `", s.outboundPath, "' does not exist!"});
  }
  if (outbound != without_separator(s.outboundPath)) {
    // The outbound exists in another case ("OUT" for "out"): work in it, not beside it.
    s.outboundPath = outbound + "/";
    s.parentDir = parent_directory(s.outboundPath);
  }
  if (s.netmailArea) pack_all_areas(s, counters);
  ApiClose();

  printf("\n%ld of %ld messages packed, %ld moved\n", static_cast<long>(counters.packed),
         static_cast<long>(counters.opened), static_cast<long>(counters.moved));
  if (log_wants(log, 5)) {
    std::string line = "  Packed=" + std::to_string(counters.packed) +
                       ", Moved=" + std::to_string(counters.moved);
    if (counters.notSent > 0) line += " NotSent=" + std::to_string(counters.notSent);
    log_line(log, ':', 5, local_now(), line);
  }
  fputs("\nKaplo: Done!\n", stdout);
  if (log.stream != nullptr) {
    log_line(log, '+', 1, local_now(), "End. Sent=" + std::to_string(counters.packed));
    log_close(log);
  }
  return counters.immediate ? 1 : 0;
}
