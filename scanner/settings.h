// The scanner's run-wide state: the settings gathered at start-up, the counters of the run,
// the activity log, and error_exit, the one error path of the whole scanner.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"
#include "msg_header.h"

// The scanner's own addresses. Slot 0 is the main address: default zone and origin address.
constexpr int kAkaSlots = 30;
struct AkaTable {
  Address slots[kAkaSlots] = {};
  int count = 0;  // slots filled by Address statements
};

// The first NetArea met while the configuration is read; new netmail is written there.
struct PrimaryNetmail {
  std::string path;  // empty until a NetArea statement is met
  bool isSquish = false;
};

struct ScannerSettings {
  std::optional<std::string> areasBbsFile;  // -a
  std::string ruleFile = "VESK.cfg";        // -c, as the user wrote it
  std::optional<std::string> echotoss;      // -f: list file or tag pattern
  bool heat = false;                        // -h
  std::optional<std::string> logFile;       // -l
  std::optional<std::string> areaDatFile;   // -m
  bool passthrough = false;                 // -p
  bool rescan = false;                      // -r
  std::string squishCfg = "squish.cfg";     // -s, else $SQUISH, as the user wrote it
  uint16_t userNumber = 1;                  // -u
  int32_t logLevel = 5;                     // -v
  time_t startTime = 0;                     // taken once, before the switches are read
  // Switches of our own, written as words so that they cannot clash with the letters.
  bool check = false;        // --check: read and show the configuration, touch nothing
  bool dryRun = false;       // --dry-run: show what the rules would do, change no file
  int lockWaitSeconds = 60;  // --lock-wait=N: how long an area held by another run is awaited
  bool quiet = false;        // -q, --quiet: nothing on the console but errors and warnings

  // Filled while SQUISH.CFG and VESK.CFG are read.
  AkaTable akaTable;
  std::string sysopName = "Sysop";
  Address sysopAddress;  // 0:0/0.0: the report goes to the main address
  PrimaryNetmail primaryNetmail;
};

// Counters of the run; they become the summary and the exit code.
struct RunStatistics {
  int32_t messages = 0;
  int32_t netmailMessages = 0;
  int32_t echomailMessages = 0;
  uint16_t forwards = 0;
  uint16_t moves = 0;
  uint16_t kills = 0;
  uint16_t readdresses = 0;
  uint16_t replies = 0;
  uint16_t twits = 0;
  uint16_t reports = 0;
  bool reportWritten = false;  // a "New mail" message went to the primary netmail area
};

// The activity log of the run, shared by every part of the scanner. Its level is the log
// level in force (0 when no log file could be opened). Action lines are written with
// log_line(scanner_log(), ':', 4, local_now(), text).
LogFile& scanner_log();

// True once -q or --quiet was read: the console gets error and warning lines only.
bool console_quiet();

// The one error path. Prints the message (its parts joined) on the console and as a "!" line
// in the log; with withUsage the usage text follows. code 0 returns to the caller and the run
// goes on; any other code writes the End line, closes the log and ends the process with code.
//   error_exit(203, false, {"Error opening `", name, "'!"});
void error_exit(int code, bool withUsage, std::initializer_list<std::string_view> parts);

// Thrown instead of ending the process once error_exit_throws(true) was called: lets tests
// and fuzz targets drive the readers in-process. Never set by VESKP itself.
struct ScannerExit {
  int code = 0;
  std::string message;  // the parts joined
};
void error_exit_throws(bool on);
// In that mode, the messages of code 0 are collected here instead of being printed.
std::vector<std::string>& error_exit_warnings();

// The usage text printed after command line errors.
extern const char* const kUsageText;
// The lines on the word switches that --help prints after the usage text.
extern const char* const kLongUsageText;

// Reads the switches into settings (defaults and $SQUISH set by the caller). Command line
// errors end through error_exit with code 210 and the usage text. --help prints the usage
// and ends the process with 0.
void parse_switches(ScannerSettings& settings, int argc, const char* const* argv);

// The exit bit set of a normal end: 1 forwards, 2 kills, 4 readdresses, 8 replies,
// 16 report written, 32 twits, 64 moves.
int exit_bits(const RunStatistics& stats);

// The console summary and the statistics and End lines of the log (the log is then closed).
void print_summary(const RunStatistics& stats);
