// Switches, error_exit, the run summary and the exit code of the scanner.

#include "settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform.h"

namespace {

LogFile gLog;               // the one activity log of the process
bool gThrowOnExit = false;  // tests and fuzz targets: throw instead of exiting
bool gQuiet = false;        // -q: the console shows problems only
// Warnings that error_exit collects with code 0 while gThrowOnExit is set; error_exit_warnings
// hands out this vector by reference, so callers can read or clear it.
std::vector<std::string> gWarnings;

void console(std::string_view text) { fwrite(text.data(), 1, text.size(), stdout); }

// Reads "%u" at the start of text: digits after an optional '+'. False when there are none.
// Values beyond 32 bits saturate, so that the caller's range check refuses them.
bool read_unsigned(std::string_view text, uint64_t& value) {
  size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  size_t first = i;
  value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + uint64_t(text[i] - '0');
    // Once past 32 bits the value is pinned at 0x100000000, and each further digit is pinned
    // again, so the uint64 never wraps. For example, "99999999999" yields 0x100000000, which every
    // range check of a caller refuses.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
    ++i;
  }
  // False for "" or a lone "+". Reading stops at the first non-digit, so "+12x" gives 12 and true;
  // rejecting the rest is up to the caller.
  return i > first;
}

// The switches written as words: "--check", "--dry-run", "--lock-wait=30", "--help". Anything
// else beginning with "--" is an invalid switch, as an unknown letter is.
void parse_word_switch(ScannerSettings& settings, std::string_view arg) {
  uint64_t number = 0;
  constexpr std::string_view kLockWait = "--lock-wait=";
  if (arg == "--check") {
    settings.check = true;
  } else if (arg == "--quiet") {
    settings.quiet = true;
    gQuiet = true;
  } else if (arg == "--dry-run") {
    settings.dryRun = true;
  } else if (arg.substr(0, kLockWait.size()) == kLockWait) {
    std::string_view value = arg.substr(kLockWait.size());
    // A day is far more than any run takes; a bigger value is a typing error.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos ||
        !read_unsigned(value, number) || number > 86400)
      error_exit(210, true, {"Invalid switch `", arg, "'!"});
    settings.lockWaitSeconds = int(number);
  } else if (arg == "--help") {
    fputs(kUsageText, stdout);
    fputs(kLongUsageText, stdout);
    fflush(stdout);
    // --help ends the process at once, so switches after it are never parsed or checked.
    exit(0);
  } else {
    error_exit(210, true, {"Invalid switch `", arg, "'!"});
  }
}

}  // namespace

const char* const kUsageText =
    "\nSyntax: VESKP [switches]\n\n"
    "  -a<areas_bbs>\t- Use <areas_bbs> instead of <AreasBBS> listed in SQUISH.CFG\n"
    "  -c<config>\t- Use <config> instead of VESK.CFG\n"
    "  -f<echotoss>\t- Scan only areas listed in <echotoss> (file or tag)\n"
    "  -h\t\t- Heat areas (set lastread to last msg)\n"
    "  -l<log_file>\t- Use <log_file> to log activity\n"
    "  -m<area_dat>\t- Use Maximus style <area_dat>\n"
    "  -p\t\t- Scan passthrough areas also\n"
    "  -r\t\t- Rescan areas (set lastread to first msg)\n"
    "  -s<config>\t- Use <config> instead of SQUISH.CFG\n"
    "  -u<number>\t- Use <number> as user number for lastread (default:1)\n"
    "  -v<number>\t- Change loglevel to <number> (default:5)\n";

const char* const kLongUsageText =
    "  --check\t- Read every configuration file, show the settings and the problems, and\n"
    "\t\t  stop (exit code 0, or the code of the first error); no file is written\n"
    "  --dry-run\t- Show what the first matching rule would do with each new message;\n"
    "\t\t  no message, lastread, log, twit list or report is written\n"
    "  --lock-wait=<seconds>\t- Wait at most <seconds> for an area that another VESKP run\n"
    "\t\t  is working on (default:60), then pass it over\n"
    "  -q, --quiet\t- Print nothing but errors and warnings: no banner, progress or\n"
    "\t\t  summary (for cron and systemd); the log and the exit code are unchanged\n"
    "  --help\t- Show this text\n"
    "  --version\t- Show the version of the suite\n\n"
    "Note: -h heats, it does not ask for help: every area is marked as read.\n";

LogFile& scanner_log() { return gLog; }

bool console_quiet() { return gQuiet; }

void error_exit_throws(bool on) { gThrowOnExit = on; }
std::vector<std::string>& error_exit_warnings() { return gWarnings; }

void error_exit(int code, bool withUsage, std::initializer_list<std::string_view> parts) {
  // Test mode writes neither the log nor the console. Code 0 is only recorded and returns; any
  // other code throws ScannerExit with the joined message instead of exiting, so the log stays
  // open.
  if (gThrowOnExit) {
    std::string message;
    for (std::string_view p : parts) message += p;
    if (code == 0) {
      gWarnings.push_back(message);
      return;
    }
    throw ScannerExit{code, message};
  }
  std::string message;
  for (std::string_view p : parts) message += p;
  log_line(gLog, '!', 0, local_now(), message);
  // The blank line ends a progress line that the message would otherwise continue.
  if (code != 0 && !gQuiet) console("\n");
  console(message);
  console("\n");
  if (withUsage) console(kUsageText);
  // Code 0 is a warning: it is logged and shown, and the run continues.
  if (code == 0) return;
  // The closing "End. Error level" line and the close happen only when a log was opened, so the
  // log records the exit code before the process ends.
  if (gLog.stream != nullptr) {
    log_line(gLog, '+', 1, local_now(), "End. Error level=" + std::to_string(code));
    fputc('\n', gLog.stream);
    log_close(gLog);
  }
  fflush(stdout);
  exit(code);
}

void parse_switches(ScannerSettings& settings, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A switch may start with '-' or '/', so "/h" and "-h" are the same. An empty argument or a
    // bare word is refused with code 210.
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/'))
      error_exit(210, true, {"Invalid argument `", arg, "'!"});
    // Word switches are sorted out before the letter is read, so "--x" never reaches the letter
    // switch; parse_word_switch refuses it.
    if (arg.substr(0, 2) == "--") {
      parse_word_switch(settings, arg);
      continue;
    }
    // The letter is case-insensitive. A lone "-" gives '\0' and falls to the default case. The
    // value is the rest of the argument: "-cfoo.cfg" gives "foo.cfg", and a bare "-c" sets an
    // empty name.
    char letter = arg.size() > 1 ? char(toupper(static_cast<unsigned char>(arg[1]))) : '\0';
    std::string_view value = arg.size() > 2 ? arg.substr(2) : std::string_view();
    uint64_t number = 0;
    switch (letter) {
      case 'A':
        settings.areasBbsFile = std::string(value);
        break;
      case 'C':
        settings.ruleFile = std::string(value);
        break;
      case 'F':
        settings.echotoss = std::string(value);
        break;
      case 'H':
        // Heat and rescan refuse each other in either order; repeating the same one is accepted.
        if (settings.rescan) error_exit(210, true, {"Cannot heat and rescan at the same time!"});
        settings.heat = true;
        break;
      case 'L':
        settings.logFile = std::string(value);
        break;
      case 'M':
        settings.areaDatFile = std::string(value);
        break;
      case 'P':
        settings.passthrough = true;
        break;
      case 'Q':
        settings.quiet = true;
        gQuiet = true;
        break;
      case 'R':
        if (settings.heat) error_exit(210, true, {"Cannot heat and rescan at the same time!"});
        settings.rescan = true;
        break;
      case 'S':
        settings.squishCfg = std::string(value);
        break;
      case 'U':
        // A number beyond 16 bits would silently pick another user's lastread slot.
        if (!read_unsigned(value, number) || number > 0xFFFF)
          error_exit(210, true, {"Invalid user number `", value, "'!"});
        settings.userNumber = uint16_t(number);
        break;
      case 'V': {
        // A negative level keeps only the error lines, like level 0.
        bool negative = !value.empty() && value[0] == '-';
        if (!read_unsigned(negative ? value.substr(1) : value, number))
          error_exit(210, true, {"Invalid switch `", arg, "'!"});
        // The clamp keeps the negation inside int32_t. "-v-99999999999" saturates to 0x100000000,
        // is clamped to 2147483647 and gives -2147483647.
        if (number > 0x7FFFFFFF) number = 0x7FFFFFFF;
        settings.logLevel = negative ? -int32_t(number) : int32_t(number);
        break;
      }
      default:
        error_exit(210, true, {"Invalid switch `", arg, "'!"});
    }
  }
}

// Each kind of action that happened at least once sets its own bit. For example, 2 forwards and 1
// kill give 1|2 = 3, and a written report adds 16, making 19.
int exit_bits(const RunStatistics& stats) {
  int bits = 0;
  if (stats.forwards != 0) bits |= 1;
  if (stats.kills != 0) bits |= 2;
  if (stats.readdresses != 0) bits |= 4;
  if (stats.replies != 0) bits |= 8;
  if (stats.reportWritten) bits |= 16;
  if (stats.twits != 0) bits |= 32;
  if (stats.moves != 0) bits |= 64;
  return bits;
}

void print_summary(const RunStatistics& s) {
  // Quiet mode drops only the console summary; the log lines below are still written.
  if (!gQuiet) {
    printf("\n%ld msgs (%ld net, %ld echo).\n", long(s.messages), long(s.netmailMessages),
           long(s.echomailMessages));
    printf("Forwd: %d  Move: %d  Kill: %d  Readdr: %d  Reply: %d  Twit: %d  Report: %d\n\n",
           s.forwards, s.moves, s.kills, s.readdresses, s.replies, s.twits, s.reports);
    printf("VESK/32 0.98: Done!\n");
  }
  // Without an open log there is nothing more to do. Otherwise this is the last log write of a
  // normal run, because the log is closed at the end.
  if (gLog.stream == nullptr) return;
  char text[160];
  // The log puts Kill before Move, while the console line puts Move before Kill.
  snprintf(text, sizeof text,
           "Forwd: %d  Kill: %d  Move: %d  Readdr: %d  Reply: %d  Twit: %d  Report: %d", s.forwards,
           s.kills, s.moves, s.readdresses, s.replies, s.twits, s.reports);
  log_line(gLog, '-', 2, local_now(), text);
  snprintf(text, sizeof text, "End. %ld msgs (%ld net, %ld echo).", long(s.messages),
           long(s.netmailMessages), long(s.echomailMessages));
  log_line(gLog, '+', 1, local_now(), text);
  log_close(gLog);
}
