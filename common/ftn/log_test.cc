#include "log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform.h"

namespace {

// Fixes the time zone for the whole program, so that stamps of fixed times are fixed texts.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  static time_t at(int year, int mon, int day, int h, int m, int s) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return make_local_time(t);
  }
};

TEST_F(LogTest, Stamps) {
  const struct {
    time_t when;
    const char* id;
    const char* want;
  } cases[] = {
      {at(2026, 3, 5, 14, 3, 9), "KPLO", "05 Mar 14:03:09 KPLO"},
      {at(2026, 3, 5, 14, 3, 9), "VESK", "05 Mar 14:03:09 VESK"},
      {at(2026, 12, 31, 0, 0, 0), "VESK", "31 Dec 00:00:00 VESK"},
      {at(2026, 7, 1, 23, 59, 59), "AB", "01 Jul 23:59:59   AB"},  // summer time
      {at(2026, 1, 9, 8, 7, 6), "LONGER", "09 Jan 08:07:06 LONGER"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.want, log_stamp(c.when, c.id));
  EXPECT_EQ(20u, strlen(log_stamp(at(2026, 3, 5, 14, 3, 9), "VESK")));
  // 0 is 01:00:00 on 1 January 1970 in this zone.
  EXPECT_STREQ("01 Jan 01:00:00 VESK", log_stamp(0, "VESK"));
}

TEST_F(LogTest, DateTexts) {
  EXPECT_STREQ("Sun Jan 01 1995 at 09:05", date_text(at(1995, 1, 1, 9, 5, 59)));
  EXPECT_STREQ("Sat Oct 01 2005 at 23:00", date_text(at(2005, 10, 1, 23, 0, 0)));
  EXPECT_STREQ("Thu Feb 29 2024 at 00:01", date_text(at(2024, 2, 29, 0, 1, 0)));
  // The two texts live in separate storage.
  const char* stamp = log_stamp(at(2026, 3, 5, 14, 3, 9), "VESK");
  const char* date = date_text(at(1995, 1, 1, 9, 5, 0));
  EXPECT_STREQ("05 Mar 14:03:09 VESK", stamp);
  EXPECT_STREQ("Sun Jan 01 1995 at 09:05", date);
}

TEST(StripTrailingChar, Cases) {
  const struct {
    const char* text;
    char c;
    const char* want;
  } cases[] = {
      {"abc\n", '\n', "abc"},  {"abc\n\n", '\n', "abc\n"}, {"", '\n', ""}, {"abc", '\n', "abc"},
      {"\"a*\"", '"', "\"a*"}, {"out\\", '\\', "out"},     {"x", 'x', ""},
  };
  for (const auto& c : cases) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s", c.text);
    EXPECT_EQ(buf, strip_trailing_char(buf, c.c));
    EXPECT_STREQ(c.want, buf);
    std::string s = c.text;
    strip_trailing_char(s, c.c);
    EXPECT_EQ(c.want, s);
  }
  EXPECT_EQ(nullptr, strip_trailing_char(nullptr, '\n'));
}

std::string slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(LogTest, LevelsAndAppend) {
  char dir[] = "/tmp/logtest.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string name = std::string(dir) + "/vesk.log";
  time_t when = at(2026, 3, 5, 14, 3, 9);

  // Level 0: only error lines reach the file.
  LogFile log;
  log.level = 0;
  ASSERT_TRUE(log_open(log, name));
  EXPECT_FALSE(log_wants(log, 1));
  EXPECT_TRUE(log_wants(log, 0));
  log_begin(log, when, "Begin, VESK/32 0.98");
  log_line(log, '!', 0, when, "Error opening `AREAS.BBS'!");
  log_line(log, '!', 9, when, "still written");
  log_close(log);
  EXPECT_EQ(
      "! 05 Mar 14:03:09 VESK Error opening `AREAS.BBS'!\n"
      "! 05 Mar 14:03:09 VESK still written\n",
      slurp(name));

  // A second run appends; level 4 writes ':' lines of level 4 but not of level 5.
  LogFile second;
  second.level = 4;
  second.id = "KPLO";
  ASSERT_TRUE(log_open(second, name));
  log_line(second, ':', 4, when, "Kill");
  log_line(second, ':', 5, when, "   Sent/killed #1");
  // A line end inside a text from a message cannot start a forged line of its own.
  log_line(second, ':', 4, when, "Kill (A) Joe: hi\r\n! 01 Jan 00:00:00 VESK forged");
  log_close(second);
  EXPECT_NE(std::string::npos,
            slurp(name).find("still written\n: 05 Mar 14:03:09 KPLO Kill\n"
                             ": 05 Mar 14:03:09 KPLO Kill (A) Joe: hi  ! 01 Jan 00:00:00 VESK forged\n"));
  EXPECT_EQ(std::string::npos, slurp(name).find("Sent/killed"));

  // Two runs: the start line of the second follows an empty line.
  for (int run = 0; run < 2; ++run) {
    LogFile r;
    ASSERT_TRUE(log_open(r, name));
    log_begin(r, when, "Begin, VESK/32 0.98");
    log_line(r, '+', 1, when, "End. Sent=0");
    log_close(r);
  }
  const std::string runs =
      "\n+ 05 Mar 14:03:09 VESK Begin, VESK/32 0.98\n+ 05 Mar 14:03:09 VESK End. Sent=0\n";
  EXPECT_NE(std::string::npos, slurp(name).find("forged\n" + runs + runs));

  // Without an open stream nothing is written and nothing fails.
  LogFile closed;
  EXPECT_FALSE(log_wants(closed, 0));
  log_line(closed, '!', 0, when, "nowhere");
  EXPECT_FALSE(log_open(closed, std::string(dir) + "/no/such/dir/x.log"));
  EXPECT_FALSE(log_open(closed, ""));
  EXPECT_EQ(nullptr, closed.stream);

  remove(name.c_str());
  rmdir(dir);
}

// A log that cannot be written is reported once, at the start line where it shows, and the run
// goes on; a log whose start line is not written (level 0) is reported when it is closed.
TEST_F(LogTest, WriteFailureIsReportedOnce) {
  time_t when = at(2026, 3, 5, 14, 3, 9);
  for (int level : {5, 0}) {
    char* text = nullptr;
    size_t size = 0;
    FILE* notices = open_memstream(&text, &size);
    LogFile log;
    log.level = level;
    log.notices = notices;
    ASSERT_TRUE(log_open(log, "/dev/full"));
    log_begin(log, when, "Begin, Kaplo/32 0.95");
    fflush(notices);
    EXPECT_EQ(level > 0 ? 1 : 0, std::string(text).size() > 0 ? 1 : 0) << level;
    for (int i = 0; i < 2000; ++i) log_line(log, '!', 0, when, "a line to fill the buffer");
    log_close(log);
    fclose(notices);
    EXPECT_EQ("Error: Cannot write logfile `/dev/full': No space left on device!\n",
              std::string(text))
        << level;
    free(text);
  }
}

}  // namespace
