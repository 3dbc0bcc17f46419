// Activity log lines, their time stamps, and the date text of Via lines.

#include "log.h"

#include <cerrno>
#include <cstring>

#include "platform.h"

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

const char* month_name(int mon) { return (mon >= 0 && mon < 12) ? kMonths[mon] : "???"; }

}  // namespace

const char* log_stamp(time_t when, const char* id) {
  static char stamp[64];
  struct tm t = local_time(when);
  snprintf(stamp, sizeof stamp, "%02d %s %02d:%02d:%02d %4s", t.tm_mday, month_name(t.tm_mon),
           t.tm_hour, t.tm_min, t.tm_sec, id != nullptr ? id : "");
  return stamp;
}

const char* date_text(time_t when) {
  static char text[64];
  struct tm t = local_time(when);
  // Years since 1900 below 70 are read as this century's.
  int year = t.tm_year < 70 ? t.tm_year + 2000 : t.tm_year + 1900;
  const char* weekday = (t.tm_wday >= 0 && t.tm_wday < 7) ? kWeekdays[t.tm_wday] : "???";
  snprintf(text, sizeof text, "%s %s %02d %04d at %02d:%02d", weekday, month_name(t.tm_mon),
           t.tm_mday, year, t.tm_hour, t.tm_min);
  return text;
}

char* strip_trailing_char(char* text, char c) {
  if (text == nullptr || text[0] == '\0') return text;
  size_t n = strlen(text);
  if (text[n - 1] == c) text[n - 1] = '\0';
  return text;
}

void strip_trailing_char(std::string& text, char c) {
  if (!text.empty() && text.back() == c) text.pop_back();
}

namespace {

// Reports once that the log cannot be written, when the stream shows an error.
void check_written(LogFile& log, bool failed) {
  if (log.writeFailed || !(failed || ferror(log.stream))) return;
  log.writeFailed = true;
  if (log.notices == nullptr) return;
  fprintf(log.notices, "Error: Cannot write logfile `%s': %s!\n", log.name.c_str(),
          errno != 0 ? strerror(errno) : "write error");
  fflush(log.notices);
}

}  // namespace

bool log_open(LogFile& log, const std::string& name) {
  log_close(log);
  if (name.empty()) return false;
  log.stream = fopen(name.c_str(), "a");
  log.name = name;
  log.writeFailed = false;
  return log.stream != nullptr;
}

void log_close(LogFile& log) {
  if (log.stream != nullptr) {
    errno = 0;
    const bool failed = ferror(log.stream) != 0 || fflush(log.stream) != 0;
    check_written(log, failed);
    fclose(log.stream);
    log.stream = nullptr;
  }
}

bool log_wants(const LogFile& log, int markLevel) {
  return log.stream != nullptr && log.level >= markLevel;
}

void log_line(LogFile& log, char mark, int markLevel, time_t when, const std::string& text) {
  if (log.stream == nullptr) return;
  if (mark != '!' && log.level < markLevel) return;
  errno = 0;
  fprintf(log.stream, "%c %s ", mark, log_stamp(when, log.id));
  // One record is one line: a line end inside the text (a sender's name or subject can carry
  // one) would let whoever wrote that message forge further log lines, so it becomes a blank.
  for (char c : text) fputc(c == '\r' || c == '\n' ? ' ' : c, log.stream);
  fputc('\n', log.stream);
  check_written(log, false);
}

void log_begin(LogFile& log, time_t when, const std::string& text) {
  if (!log_wants(log, 1)) return;
  fputc('\n', log.stream);
  log_line(log, '+', 1, when, text);
  errno = 0;
  check_written(log, fflush(log.stream) != 0);
}
