// The text work of the actions: cuts behind the Origin line, Via lines, reply kludges and
// dates, twit lines and report lines. Copies into real areas are tested end to end.
#include "actions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "reply.h"
#include "twit_report.h"

namespace {

// Holds a ScannedMessage whose text is a malloc'd, NUL-terminated copy. textLength is the text
// size plus extraLength, so the default of 1 counts the NUL. stored() returns exactly textLength
// bytes, which is why the expected strings end in '\0'. The destructor frees whatever buffer the
// message holds last, including one that add_via allocated or grew.
struct TextMessage {
  ScannedMessage m;
  explicit TextMessage(const std::string& text, uint32_t extraLength = 1) {
    m.text = static_cast<char*>(malloc(text.size() + 1));
    memcpy(m.text, text.data(), text.size() + 1);
    m.textLength = uint32_t(text.size() + extraLength);
  }
  TextMessage() = default;
  ~TextMessage() { free(m.text); }
  std::string stored() const { return std::string(m.text, m.textLength); }
};

// Turns local calendar fields into a time_t. tm_isdst -1 lets the library decide daylight saving;
// the tests set TZ to UTC first, so the results are fixed.
time_t local(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return make_local_time(t);
}

TEST(Actions, CutBehindOrigin) {
  const std::string origin = "Hi\r * Origin: BBS (2:240/3)\r";
  struct {
    std::string text;
    std::string want;  // stored text, NUL included
  } cases[] = {
      {origin + "SEEN-BY: 240/3\r\x01PATH: 240/3\r", origin + std::string(1, '\0')},
      {origin + "\x01PATH: 240/3\r", origin + std::string(1, '\0')},
      {"Hi\r\n * Origin: BBS (2:240/3)\r\nSEEN-BY: 240/3\r\n",
       "Hi\r\n * Origin: BBS (2:240/3)\r" + std::string(1, '\0')},
      {origin, origin + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    TextMessage t(c.text);
    // Points originLine at the CR before " * Origin". For "Hi\r * Origin..." that is index 2. The
    // searches then start 10 characters past it, inside the Origin line.
    t.m.originLine = c.text.find('\r', 1);
    cut_behind_origin(t.m);
    EXPECT_EQ(c.want, t.stored()) << c.text;
  }
  // Without an Origin line SEEN-BY stays.
  TextMessage t("Hi\rSEEN-BY: 240/3\r");
  // originLine is not set here, so cut_behind_origin returns before searching.
  cut_behind_origin(t.m);
  EXPECT_EQ(std::string("Hi\rSEEN-BY: 240/3\r") + '\0', t.stored());
}

TEST(Actions, AddVia) {
  // A fixed zone makes date_text print 09:05 for the time built below.
  setenv("TZ", "UTC", 1);
  tzset();
  time_t when = local(1995, 1, 1, 9, 5, 0);
  const Address a{2, 240, 3, 0};
  // This form is used when the text is empty or already ends in CR or LF. Only "Hello" without a
  // break gets a leading CR and the "-move" suffix.
  const std::string plain = "\x01Via VESK/32 0.98 2:240/3.0, Sun Jan 01 1995 at 09:05\r";
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"Hello\r", "Hello\r" + plain},
      {"Hello\n", "Hello\n" + plain},
      {"Hello", "Hello\r\x01Via VESK/32 0.98-move 2:240/3.0, Sun Jan 01 1995 at 09:05\r"},
      {"", plain},
  };
  for (const auto& c : cases) {
    TextMessage t(c.text);
    add_via("move", t.m, a, when);
    // The new length is strlen plus the line plus 1, so the stored text ends in the NUL.
    EXPECT_EQ(c.want + '\0', t.stored()) << c.text;
  }
  // text is null, so add_via takes its malloc branch and the action name is not used.
  TextMessage none;  // a message without any text buffer
  add_via("readdr", none.m, a, when);
  EXPECT_EQ(plain + '\0', none.stored());
  // A length that counted no NUL: the line still goes behind the string.
  TextMessage bare("Hi\r", 0);
  add_via("move", bare.m, a, when);
  EXPECT_EQ("Hi\r" + plain + '\0', bare.stored());
}

TEST(Reply, PackDateSerialAndKludges) {
  setenv("TZ", "UTC", 1);
  tzset();
  // For 1995-01-01 09:05:07, the date packs 15<<9 | 1<<5 | 1 = 0x1E21 and the time packs 9<<11 |
  // 5<<5 | 7/2 = 0x48A3. The seconds are halved.
  PackedDate d = pack_date(local(1995, 1, 1, 9, 5, 7));
  EXPECT_EQ(0x1E21, d.date);
  EXPECT_EQ(0x48A3, d.time);
  EXPECT_EQ(0x3b9aca00u, msgid_serial(1000000000, 0));
  EXPECT_EQ(0x3b9aca03u, msgid_serial(1000000000, 3));
  // 0xFFFFFFFF plus 1 wraps to 0 in 32 bits.
  EXPECT_EQ(0u, msgid_serial(0xFFFFFFFF, 1));  // 32 bits wrap
  EXPECT_EQ("\x01MSGID: 2:240/3.0 3b9aca00\x01REPLY: 2:240/3 1234abcd\x01PID: VESK/32 0.98",
            generated_kludges({2, 240, 3, 0}, 0x3b9aca00, "2:240/3 1234abcd"));
  EXPECT_EQ("\x01MSGID: 1:2/3.4 0000000f\x01PID: VESK/32 0.98",
            generated_kludges({1, 2, 3, 4}, 15, nullptr));
}

TEST(TwitList, Lines) {
  AreaEntry area{nullptr, "FIDO.TEST", "x", AreaKind::kSquish, true, false};
  struct {
    std::string text, subj, from, subject;
    std::string want;
  } cases[] = {
      {"*spam*", "", "Joe Doe", "Buy now",
       "\"FIDO.TEST\",\"Joe Doe\",\"2:240/3.1\",\"0007\",\"*spam*\",\"Buy now\"\n"},
      {"*a*\x01!\"*b*", "x*", "Joe", "Say \"hi\", ok",
       "\"FIDO.TEST\",\"Joe\",\"2:240/3.1\",\"0007\",\"*a*\x01!\"*b*\",\"Say \"hi\", ok\"\n"},
      {"", "*sub*", "Joe", "s", "\"FIDO.TEST\",\"Joe\",\"2:240/3.1\",\"0007\",\"*sub*\",\"s\"\n"},
      {"", "", "Joe", "s", "\"FIDO.TEST\",\"Joe\",\"2:240/3.1\",\"0007\",\"\",\"s\"\n"},
      // a remote sender cannot start a line of its own in the list
      {"", "", "Joe\r\nX", "a\rb\nc",
       "\"FIDO.TEST\",\"Joe  X\",\"2:240/3.1\",\"0007\",\"\",\"a b c\"\n"},
  };
  // When text patterns are present they fill the fifth field and subject patterns are ignored
  // (case 2). The number is zero-padded to four digits. CR and LF in names and subjects each
  // become a space, and quotes are copied as they are.
  for (const auto& c : cases) {
    Rule r;
    r.textPatterns = c.text;
    r.subjPatterns = c.subj;
    ScannedMessage m;
    m.number = 7;
    m.header.orig = {2, 240, 3, 1};
    set_field(m.header.from, c.from);
    set_field(m.header.subject, c.subject);
    EXPECT_EQ(c.want, twit_line(r, m, area));
  }
  // Full-width fields without NUL stop at their width.
  Rule r;
  ScannedMessage m;
  m.number = 12345;
  memset(m.header.from, 'F', 36);
  memset(m.header.subject, 'S', 72);
  EXPECT_EQ("\"FIDO.TEST\",\"" + std::string(36, 'F') + "\",\"0:0/0.0\",\"12345\",\"\",\"" +
                std::string(72, 'S') + "\"\n",
            twit_line(r, m, area));
}

TEST(Report, Lines) {
  std::string line = report_area_line("FIDO.TEST");
  // Up to 30 characters, the dashes pad the line to 78: 7 + 9 + 1 + 60 + 1 for FIDO.TEST, and 7 +
  // 30 + 1 + 39 + 1 for a 30-character tag. A 31-character tag gets a fixed 70 dashes.
  EXPECT_EQ("\r----- FIDO.TEST " + std::string(60, '-') + "\r", line);
  EXPECT_EQ(78u, line.size());  // 76 characters between the two CRs
  std::string tag30(30, 'T');
  EXPECT_EQ("\r----- " + tag30 + " " + std::string(39, '-') + "\r", report_area_line(tag30));
  std::string tag31(31, 'T');
  EXPECT_EQ("\r----- " + tag31 + " " + std::string(70, '-') + "\r", report_area_line(tag31));

  ScannedMessage m;
  m.number = 12;
  set_field(m.header.ftsDate, "01 Jan 95  09:05:07");
  set_field(m.header.from, "Joe Doe");
  set_field(m.header.subject, "Hello");
  // Only the day, month and year part of the date is shown.
  EXPECT_EQ("  01 Jan 95 (0012) Joe Doe: Hello\r", report_entry_line(m));
  memset(m.header.ftsDate, 0, sizeof m.header.ftsDate);
  EXPECT_EQ("   (0012) Joe Doe: Hello\r", report_entry_line(m));
}

// report_entry writes an area line only when the area differs from the previous entry's area. Two
// entries for A and one for B therefore give two area lines. The text stays NUL-terminated, and
// reports counts the entries.
TEST(Report, EntriesGroupedByArea) {
  RunStatistics stats;
  ScanState state;
  state.stats = &stats;
  AreaEntry a{nullptr, "A", "a", AreaKind::kSquish, true, false},
      b{nullptr, "B", "b", AreaKind::kSquish, true, false};
  ScannedMessage m;
  m.number = 1;
  set_field(m.header.from, "X");
  set_field(m.header.subject, "Y");
  report_entry(m, a, state);
  report_entry(m, a, state);
  report_entry(m, b, state);
  std::string want = report_area_line("A") + report_entry_line(m) + report_entry_line(m) +
                     report_area_line("B") + report_entry_line(m);
  EXPECT_EQ(want, std::string(state.reportText, state.reportLength));
  EXPECT_EQ(strlen(state.reportText), state.reportLength);
  EXPECT_EQ(3, stats.reports);
  free(state.reportText);
}

}  // namespace
