// Activity log lines, time stamps and the date text of Via lines.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

// "05 Mar 14:03:09 VESK" for when, in local time; id right-aligned in four characters.
// The text lives in storage of this function, replaced by the next call.
const char* log_stamp(time_t when, const char* id);
// "Sun Jan 01 1995 at 09:05" for when, in local time. Storage separate from log_stamp's.
const char* date_text(time_t when);
// Removes one trailing c from text if it is there. Null and empty texts are returned as they are.
char* strip_trailing_char(char* text, char c);
void strip_trailing_char(std::string& text, char c);

// The log of one run: opened for appending once, closed at the end.
// A log that cannot be written (a full disk, /dev/full) does not stop the run, but the sysop
// is told once, on notices (the console): "Error: Cannot write logfile `kaplo.log': No space
// left on device!". Lines are buffered, so a failed write shows when the buffer goes out: at
// the start line, which is flushed at once, when the buffer fills, or at the close.
struct LogFile {
  FILE* stream = nullptr;
  int level = 5;
  const char* id = "VESK";
  std::string name;           // as opened
  bool writeFailed = false;   // the failure was reported
  FILE* notices = stdout;     // where a failed write is reported; null: nowhere
};
// Opens name for appending; false when it cannot be opened (stream stays null).
bool log_open(LogFile& log, const std::string& name);
// Closes the log, and reports a write that failed, if not done already.
void log_close(LogFile& log);
// True when a line of the given mark's level is to be written ('!' always, when open).
bool log_wants(const LogFile& log, int markLevel);
// Writes "<mark> <stamp> <text>\n" when the log is open and its level is at least markLevel.
// mark '!' is written at any level.
void log_line(LogFile& log, char mark, int markLevel, time_t when, const std::string& text);
// Writes the "+" start line of a run, "\n+ <stamp> <text>\n", when the log is open and its
// level is at least 1. The leading line feed leaves an empty line between two runs in the file.
// The line is flushed, so that a log that cannot be written is reported at the start of the run.
void log_begin(LogFile& log, time_t when, const std::string& text);
