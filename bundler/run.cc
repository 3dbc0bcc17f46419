/*
 * Runs the bundler from the command line. --help and --version are answered first, then a quiet
 * switch is looked for, the banner is printed and the switches are read. The configuration and
 * passwords are read next; --check stops there with its report. Otherwise the log and MSGAPI are
 * opened, the outbound is confirmed, every netmail area is packed and a summary is printed.
 * fatal_exit ends the run with code 100 at any step; say is the quiet-aware console output that
 * the other parts share.
 */
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "kaplop.h"
#include "msgapi.h"
#include "outbound.h"
#include "pack.h"
#include "platform.h"
#include "settings.h"

namespace {

// Given to the shared log when bundler_log first builds it.
constexpr const char* kLogId = "KPLO";

// Read only by say, so errors printed with printf or fwrite still show in a quiet run.
bool gQuiet = false;

// Printed by fatal_exit after a bad argument, and by --help before kMoreUsage.
const char kUsage[] =
    "Syntax: KAPLOP [switches]\n\nValid switches are:\n\n"
    "  -c<config_file>\t- Use <config_file> instead of KAPLO.CFG\n"
    "  -f\t\t\t- Toggle 'NoForward'\n"
    "  -l<log_file>\t\t- Use <log_file> instead of `StatusLog'\n"
    "  -p<passwd_file>\t- Use <passwd_file> instead of `Passwords'\n"
    "  -d\t\t\t- Toggle 'SameDirectory'\n"
    "  -t\t\t\t- Toggle 'KillIntransit'\n";

// --help: the usage text, the switches it leaves out, and the exit codes.
const char kMoreUsage[] =
    "  -x\t\t\t- Refuse file requests\n"
    "  -q, --quiet\t\t- Print only errors and warnings\n"
    "  --check\t\t- Check the configuration and show it as understood; change nothing\n"
    "  --dry-run\t\t- Show what a run would pack and where; change nothing\n"
    "  --lock-wait=N\t\t- Wait up to N seconds (default 60) for a netmail area that\n"
    "\t\t\t  another KAPLOP run holds, then pass it over\n"
    "  --help\t\t- Show this text\n"
    "  --version\t\t- Show the version\n"
    "\nExit codes: 0 done, 1 done and a message asked for an immediate call (IMM),\n"
    "100 fatal error (also --check finding an error).\n";

// Writes the text as-is, with no format parsing and no quiet check.
void console(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

// Reads the switches left to right; the first bad one ends the run with the usage text.
void read_switches(BundlerSettings& s, int argc, char** argv) {
  // An argument must start with '-' or '/'. The long forms are compared exactly before the
  // one-letter switch, so an unknown "--verbose" falls to the switch on '-' and ends as an invalid
  // switch.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) {
      fatal_exit(true, {"Invalid argument `", arg, "'!"});
    }
    if (arg == "--check") {
      s.checkOnly = true;
      continue;
    }
    if (arg == "--dry-run") {
      s.dryRun = true;
      continue;
    }
    if (arg == "--quiet") {
      set_quiet_console(true);
      continue;
    }
    if (arg.starts_with("--lock-wait=")) {
      // Whole seconds, at most a day: a bigger value is a typing error.
      const std::string value = arg.substr(12);
      int seconds = -1;
      const char* end = value.data() + value.size();
      // from_chars must consume the whole value: "60s" stops at 's' and is refused. "-5" parses
      // and is caught by the range check.
      if (value.empty() || std::from_chars(value.data(), end, seconds).ptr != end || seconds < 0 ||
          seconds > 86400)
        fatal_exit(true, {"Invalid argument `", arg, "'!"});
      s.lockWaitSeconds = seconds;
      continue;
    }
    // The value is everything after the first two characters: "-cmy.cfg" gives "my.cfg". "-c"
    // alone gives an empty name. Text after -f, -d, -t or -x is ignored, while -q refuses it.
    const std::string value = arg.size() > 2 ? arg.substr(2) : "";
    // A lone "-" or "/" has no switch letter and takes the default branch.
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
      case 'q':
      case 'Q':
        if (!value.empty()) fatal_exit(true, {"Invalid switch `", arg, "'!"});
        set_quiet_console(true);
        break;
      default:
        fatal_exit(true, {"Invalid switch `", arg, "'!"});
    }
  }
}

// Shows an absent setting as "-".
std::string or_none(const std::optional<std::string>& text) { return text ? *text : "-"; }

// An area name as messages show it: without the '$' of a Squish base.
std::string area_path(const std::string& name) {
  return !name.empty() && name[0] == '$' ? name.substr(1) : name;
}

// A leading '$' selects a Squish base; the path is passed without it.
bool area_exists(const std::string& name) {
  const bool squish = !name.empty() && name[0] == '$';
  return AreaValidate(squish ? kAreaSquish : kAreaMsgDir, area_path(name).c_str()) != 0;
}

// Whether a run could create the area when it first moves a message there: a *.MSG directory
// is made one level deep, a Squish base in a directory that exists.
bool area_can_be_made(const std::string& name) {
  // A *.MSG area must be a directory that can be made; a Squish base needs its containing
  // directory writable, "." when the name has no directory part.
  const std::string path = resolve_existing(area_path(name));
  if (name.empty() || name[0] != '$') return can_make_directory(path);
  const std::string dir = dir_name(path);
  return is_writable_directory(dir.empty() ? "." : dir);
}

// The areas a run opens, walked as a run walks the domains: each netmail area it packs must
// exist, as the run ends on one that does not; the received, sent and archive areas of those
// domains are created when a message first goes there, and the run ends when that fails.
void check_areas(const BundlerSettings& s, ConfigNotes& notes) {
  // The first pass pairs the global netmail area with the first domain; each later pass takes the
  // next domain's netmail area. An empty area name or one starting with '*' is not opened, so it
  // is not checked.
  notes.file = notes.configFile;
  std::optional<std::string> area = s.netmailArea;
  for (int d = 0; area; ++d) {
    const DomainEntry* domain = d < s.domainCount ? s.domains[d] : nullptr;
    if (!area->empty() && (*area)[0] != '*') {
      if (!area_exists(*area)) {
        notes.add(true,
                  "netmail area `" + area_path(*area) +
                      "' does not exist: a run ends on it (\"Can't open netmail area\")",
                  0);
      }
      const std::pair<const char*, const std::optional<std::string>*> others[] = {
          {"received", domain ? &domain->receivedArea : nullptr},
          {"sent", domain ? &domain->sentArea : nullptr},
          {"archive", domain ? &domain->archiveArea : nullptr},
      };
      for (const auto& [what, other] : others) {
        if (other == nullptr || !*other || area_exists(**other) || area_can_be_made(**other))
          continue;
        notes.add(true,
                  std::string(what) + " area `" + area_path(**other) + "' of domain `" +
                      domain->name + "' cannot be created: its directory is missing or " +
                      "refuses new files, and a run ends when a message goes there",
                  0);
      }
    }
    // Ends after the last domain or at a null entry; a domain without a netmail area also ends the
    // walk at the loop test.
    if (d + 1 >= s.domainCount || s.domains[d + 1] == nullptr) break;
    area = s.domains[d + 1]->netmailArea;
  }
}

std::string on_off(const char* name, bool on) { return std::string(name) + (on ? " on" : " off"); }

// --check: the configuration files read as a run reads them, the settings as understood and
// every problem with its file and line. Opens no area and writes no file. 100 when an error
// was found (a run would end on it, or pack mail as nobody), else 0.
int check_configuration(BundlerSettings& s, ConfigNotes& notes, bool configured) {
  // When the configuration could not be read, only the problems recorded while reading are listed.
  puts("\nChecking the configuration; nothing is changed.\n");
  if (configured) {
    complete_settings(s);
    std::string fatal;
    // The fatal text is not used here; read_passwords also gets the notes, where the problems are
    // shown.
    read_passwords(s, &fatal, &notes);
    check_settings(s, notes);
    // resolve_existing lets an outbound in another letter case still count as present.
    const std::string outbound = resolve_existing(without_separator(s.outboundPath));
    if (!is_directory(outbound)) {
      notes.file = notes.configFile;
      notes.add(true, "Hold area `" + s.outboundPath + "' does not exist", 0);
    }
    check_areas(s, notes);
    std::string logProblem;
    // Only a probe: a log that cannot be opened is a warning, as a run goes on without it.
    if (s.logName) {
      logProblem = append_problem(*s.logName);
      if (!logProblem.empty()) {
        notes.add(false,
                  "log file `" + *s.logName + "' cannot be opened (" + logProblem +
                      "): a run goes on without a log",
                  0);
      }
    }

    printf("Configuration file: %s\n", notes.configFile.c_str());
    for (int i = 0; i < s.ownCount; ++i) {
      printf("%s %s%s\n", i == 0 ? "Own addresses:     " : "                   ",
             address_text(s, s.ownAddresses[i]).c_str(), i == 0 ? " (primary)" : "");
    }
    if (s.ownCount == 0) puts("Own addresses:      none");
    printf("Main address:       %s\n", address_text(s, s.mainAddress).c_str());
    printf("Boss:               %s\n", address_text(s, s.boss).c_str());
    printf("Default zone:       %d\n", s.defaultZone);
    printf("Outbound:           %s\n", s.outboundPath.c_str());
    if (s.normalToOutbound) {
      puts("Normal mail:        into the node's .out packet in the outbound (NormalMail Outbound)");
    } else {
      printf("Normal mail:        new packets in %s, the staging directory; a mailer alone\n"
             "                    never sends them (NormalMail Outbound puts them where it does)\n",
             staging_dir(s).c_str());
    }
    printf("Busy flags:         %s\n",
           s.flagsDir ? s.flagsDir->c_str() : "in the outbound directories");
    // The temporary string from the concatenation lives until the end of the full expression, so
    // its c_str stays valid while printf runs.
    printf("Log:                %s, level %d%s\n", or_none(s.logName).c_str(), s.logLevel,
           !s.logName             ? ""
           : logProblem.empty() ? " (can be opened)"
                                : (" (cannot be opened: " + logProblem + ")").c_str());
    if (s.passwordsName.empty()) {
      puts("Passwords file:     none");
    } else if (notes.passwordsFile.empty()) {
      printf("Passwords file:     %s not found, no passwords\n", s.passwordsName.c_str());
    } else {
      printf("Passwords file:     %s, %zu passwords\n", notes.passwordsFile.c_str(),
             s.passwords.size());
    }
    printf("Direct points:      %d\n", s.directPointCount);
    printf("Flags:              %s, %s, %s, %s, %s\n", on_off("NoForward", s.noForward).c_str(),
           on_off("SameDirectory", s.sameDirectory).c_str(),
           on_off("KillIntransit", s.killInTransit).c_str(), on_off("NoZones", s.noZones).c_str(),
           s.noFileRequests ? "file requests refused" : "file requests allowed");
    printf("Netmail area:       %s\n", or_none(s.netmailArea).c_str());
    for (int d = 0; d < s.domainCount; ++d) {
      const DomainEntry& e = *s.domains[d];
      const std::string netmail = e.netmailArea
                                      ? (*e.netmailArea == "*" ? std::string("-") : *e.netmailArea)
                                      : std::string("- (no Domain line)");
      printf("%s %s: outbound %s, netmail %s, received %s, sent %s, archive %s\n",
             d == 0 ? "Domains:           " : "                   ", e.name.c_str(),
             or_none(e.outboundName).c_str(), netmail.c_str(), or_none(e.receivedArea).c_str(),
             or_none(e.sentArea).c_str(), or_none(e.archiveArea).c_str());
    }
    if (s.domainCount == 0) puts("Domains:            none");
  }

  // Notes are counted as they are printed; one error is enough for exit code 100.
  int errors = 0, warnings = 0;
  if (!notes.notes.empty()) puts("\nProblems:");
  for (const ConfigNote& n : notes.notes) {
    ConfigNote shown = n;
    shown.text = std::string(n.error ? "error: " : "warning: ");
    // Continuation lines of a note are indented under its first line.
    for (char c : n.text) shown.text += c == '\n' ? std::string("\n    ") : std::string(1, c);
    printf("  %s\n", note_text(shown).c_str());
    ++(n.error ? errors : warnings);
  }
  printf("\n%d error(s), %d warning(s).\n", errors, warnings);
  fflush(stdout);
  return errors > 0 ? 100 : 0;
}

}  // namespace

// Set before the banner by kaplop_main, and again by read_switches.
void set_quiet_console(bool quiet) { gQuiet = quiet; }

bool quiet_console() { return gQuiet; }

void say(const char* format, ...) {
  if (gQuiet) return;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

// Built once on first use with the log id; every caller shares this object and its open stream.
LogFile& bundler_log() {
  static LogFile log = [] {
    LogFile l;
    l.id = kLogId;
    return l;
  }();
  return log;
}

// The message goes to stdout whether or not the console is quiet. It is logged only when the log
// stream is open, followed by the end line and the close. The process then exits with 100.
void fatal_exit(bool withUsage, std::initializer_list<std::string_view> parts) {
  LogFile& log = bundler_log();
  std::string text;
  for (std::string_view part : parts) {
    fwrite(part.data(), 1, part.size(), stdout);
    text += part;
  }
  fputs("\n\n", stdout);
  if (withUsage) fputs(kUsage, stdout);
  if (log.stream != nullptr) {
    log_line(log, '!', 0, local_now(), text);
    log_line(log, '+', 1, local_now(), "End. Error level=100");
    log_close(log);
  }
  fflush(stdout);
  exit(100);
}

// --help and --version are found anywhere in the arguments, even after switches that would be
// refused.
int kaplop_main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      fputs(kMoreUsage, stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      puts("KAPLOP (fidosuite) " FIDO_VERSION);
      return 0;
    }
  }
  // The banner comes before the switches are read, as a bad switch ends the run; -q is looked
  // for first, so that a quiet run prints none.
  for (int i = 1; i < argc; ++i) {
    // Only the exact quiet forms count here; a "-q" with trailing text is left for read_switches
    // to refuse.
    if (strcmp(argv[i], "-q") == 0 || strcmp(argv[i], "-Q") == 0 || strcmp(argv[i], "/q") == 0 ||
        strcmp(argv[i], "/Q") == 0 || strcmp(argv[i], "--quiet") == 0)
      set_quiet_console(true);
  }
  say("\nKAPLO/32  Squish Mail Bundler (OS/2),  Version 0.95 [Mar 14 1993].\n");
  // Configuration lives until the process ends, fatal exits included.
  static BundlerSettings s;
  BundlerCounters counters;
  s.startTime = local_now();
  read_switches(s, argc, argv);

  std::string warnings, fatal;
  ConfigNotes notes;
  // In check mode the reader records problems and goes on instead of stopping at the first one.
  notes.keepGoing = s.checkOnly;
  const bool configured = read_configuration(s, &warnings, &fatal, &notes);
  // --check returns before the reader's warnings are printed and before a failed read ends the
  // run; its report shows them instead.
  if (s.checkOnly) return check_configuration(s, notes, configured);
  console(warnings);
  // The reader's warnings are printed first, so they still show when the run ends here.
  if (!configured) fatal_exit(false, {fatal});
  complete_settings(s);
  if (!read_passwords(s, &fatal, &notes)) fatal_exit(false, {fatal});
  check_settings(s, notes);
  // The warnings that the reader did not print itself: unknown keywords, and configurations
  // that would leave mail unpacked or pack it for this system. They go to the log as well.
  for (const ConfigNote& n : notes.notes) {
    if (!n.error && !n.inConsole) printf("Warning: %s\n", note_text(n).c_str());
  }
  if (s.dryRun) say("\nDry run: messages, packets, flow files and the log stay as they are.\n");

  LogFile& log = bundler_log();
  log.level = s.logLevel;
  // A dry run never opens the log file. A log that cannot be opened is reported, but the run goes
  // on, and log_begin is called either way.
  if (s.logName && !s.dryRun && !log_open(log, *s.logName)) {
    fputs("Error: Cannot open logfile!\n", stdout);
  }
  log_begin(log, local_now(), "Begin, Kaplo/32 0.95");
  // Warnings are logged before the errors end the run, so the first error is logged by fatal_exit
  // after them.
  for (const ConfigNote& n : notes.notes) {
    if (!n.error && !n.inConsole) log_line(log, '!', 0, local_now(), "Warning: " + note_text(n));
  }
  for (const ConfigNote& n : notes.notes) {
    if (n.error) fatal_exit(false, {note_text(n), "!"});
  }

  // MSGAPI is opened with the default zone.
  if (ApiOpen(0, static_cast<uint16_t>(s.defaultZone), 0) != 0) {
    fatal_exit(false, {"MSGAPI open failed!"});
  }
  const std::string outbound = resolve_existing(without_separator(s.outboundPath));
  if (!is_directory(outbound)) {
    fatal_exit(false, {"Hold area `", s.outboundPath, "' does not exist!"});
  }
  // Later paths are built from outboundPath, so it is replaced by the spelling found on disk, and
  // the parent directory with it.
  if (outbound != without_separator(s.outboundPath)) {
    // The outbound exists in another case ("OUT" for "out"): work in it, not beside it.
    s.outboundPath = outbound + "/";
    s.parentDir = parent_directory(s.outboundPath);
  }
  // With no netmail area configured, nothing is packed, and the summary shows zero.
  if (s.netmailArea) pack_all_areas(s, counters);
  ApiClose();

  say(s.dryRun ? "\n%ld of %ld messages would be packed, %ld moved (dry run)\n"
               : "\n%ld of %ld messages packed, %ld moved\n",
      static_cast<long>(counters.packed), static_cast<long>(counters.opened),
      static_cast<long>(counters.moved));
  if (log_wants(log, 5)) {
    std::string line = "  Packed=" + std::to_string(counters.packed) +
                       ", Moved=" + std::to_string(counters.moved);
    if (counters.notSent > 0) line += " NotSent=" + std::to_string(counters.notSent);
    log_line(log, ':', 5, local_now(), line);
  }
  say("\nKaplo: Done!\n");
  if (log.stream != nullptr) {
    log_line(log, '+', 1, local_now(), "End. Sent=" + std::to_string(counters.packed));
    log_close(log);
  }
  // Exit code 1 tells the caller that a packed message carried IMM.
  return counters.immediate ? 1 : 0;
}
