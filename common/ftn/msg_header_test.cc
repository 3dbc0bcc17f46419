/*
 * Checks that the header record is laid out byte for byte at the expected offsets, that encoding
 * and decoding round-trip, that fixed-width text fields are cut and read within their widths, and
 * that packed dates convert both ways. Header tests build a MessageHeader, encode it into a buffer
 * prefilled with 0xEE, and compare the result with byte strings written in hex and read by
 * from_hex.
 */
#include "msg_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

MessageHeader sample_header() {
  MessageHeader h;
  // 0x00400000 has no named constant; it checks that all 32 bits of attr are stored, showing up as
  // 40 in the third byte.
  h.attr = kAttrPrivate | kAttrLocal | kAttrKillSent | 0x00400000;
  set_field(h.from, "Sysop");
  set_field(h.to, "All");
  set_field(h.subject, "Hello");
  h.orig = {2, 200, 300, 0};
  h.dest = {2, 200, 301, 4};
  // These are the packed forms of 5 March 2021 14:03:06 and, for arrival, 6 March with time 0.
  h.dateWritten = {0x5265, 0x7063};
  h.dateArrived = {0x5266, 0x0000};
  h.utcOffset = -60;
  h.replyTo = 0x11223344;
  for (int i = 0; i < 10; ++i) h.replyLinks[i] = uint32_t(i + 1);
  memcpy(h.ftsDate, "05 Mar 21  14:03:06", 19);
  return h;
}

// Pairs of hex digits are read with spaces skipped; the pointer moves two characters per byte, so
// each pair must be complete.
std::vector<uint8_t> from_hex(const char* hex) {
  std::vector<uint8_t> out;
  for (const char* p = hex; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    unsigned v = 0;
    sscanf(p, "%2x", &v);
    out.push_back(uint8_t(v));
    p += 2;
  }
  return out;
}

// The exact bytes of the sample at the offsets where each field lies.
TEST(MessageHeader, EncodesFieldByField) {
  uint8_t b[kMessageHeaderSize];
  memset(b, 0xEE, sizeof b);
  encode_header(sample_header(), b);
  // Offset 147 is the last subject byte, so that entry also shows the subject's NUL padding
  // running up to orig at 148. Offset 214 is replyLinks[9] (178 + 9 × 4), just before ftsDate at
  // 218, and 237 is the 20th ftsDate byte, NUL because only 19 characters were copied.
  const struct {
    int offset;
    const char* hex;
  } fields[] = {
      {0, "81 01 40 00"},                      // attr
      {4, "53 79 73 6f 70 00"},                // from "Sysop"
      {40, "41 6c 6c 00"},                     // to "All"
      {76, "48 65 6c 6c 6f 00"},               // subject
      {147, "00 02 00 c8 00 2c 01 00 00"},     // end of subject, orig 2:200/300.0
      {156, "02 00 c8 00 2d 01 04 00"},        // dest 2:200/301.4
      {164, "65 52 63 70 66 52 00 00"},        // dateWritten, dateArrived
      {172, "c4 ff 44 33 22 11 01 00 00 00"},  // utcOffset -60, replyTo, replyLinks[0]
      {214, "0a 00 00 00 30 35 20 4d 61 72"},  // replyLinks[9], ftsDate "05 Mar"
      {237, "00"},                             // ftsDate's NUL
  };
  for (const auto& f : fields) {
    std::vector<uint8_t> want = from_hex(f.hex);
    EXPECT_EQ(want, std::vector<uint8_t>(b + f.offset, b + f.offset + want.size()))
        << "at offset " << f.offset;
  }
}

// The worked example of docs/message-header.md, byte for byte.
TEST(MessageHeader, DocumentedExample) {
  MessageHeader h;
  h.attr = kAttrPrivate | kAttrLocal | kAttrKillSent;
  set_field(h.from, "Sysop");
  set_field(h.to, "All");
  set_field(h.subject, "Hello");
  h.orig = {2, 200, 300, 0};
  h.dest = {2, 200, 301, 4};
  struct tm written = {};
  written.tm_year = 121;
  written.tm_mon = 2;
  written.tm_mday = 5;
  written.tm_hour = 14;
  written.tm_min = 3;
  written.tm_sec = 6;
  h.dateWritten = pack_date(written);
  // Second 32 packs to 16, so the arrival time word is 0x7070, stored as 70 70 after the written
  // 65 52 63 70.
  written.tm_sec = 32;
  h.dateArrived = pack_date(written);
  // The written date goes through unpack_date and fts_date_text into the 19-character text, and
  // set_field puts the NUL at offset 237.
  set_field(h.ftsDate, fts_date_text(unpack_date(h.dateWritten)));
  // Every byte not listed below must be zero; got starts as 0xEE, so any byte the encoder leaves
  // unwritten fails the comparison.
  std::vector<uint8_t> want(kMessageHeaderSize, 0);
  const struct {
    int offset;
    const char* hex;
  } nonzero[] = {
      {0x00, "81 01 00 00 53 79 73 6f 70"},
      {0x28, "41 6c 6c"},
      {0x4c, "48 65 6c 6c 6f"},
      {0x94, "02 00 c8 00 2c 01 00 00 02 00 c8 00 2d 01 04 00 65 52 63 70 65 52 70 70"},
      {0xda, "30 35 20 4d 61 72 20 32 31 20 20 31 34 3a 30 33 3a 30 36 00"},
  };
  for (const auto& n : nonzero) {
    std::vector<uint8_t> bytes = from_hex(n.hex);
    std::copy(bytes.begin(), bytes.end(), want.begin() + n.offset);
  }
  std::vector<uint8_t> got(kMessageHeaderSize, 0xEE);
  encode_header(h, got.data());
  EXPECT_EQ(want, got);
}

TEST(MessageHeader, RoundTrip) {
  MessageHeader h = sample_header();
  // A subject, a name and a date that fill their fields without a NUL.
  memset(h.subject, 'S', sizeof h.subject);
  memset(h.from, 'F', sizeof h.from);
  memset(h.ftsDate, 'D', sizeof h.ftsDate);
  uint8_t b[kMessageHeaderSize];
  encode_header(h, b);
  MessageHeader back;
  decode_header(b, back);
  uint8_t again[kMessageHeaderSize];
  // Encoding the decoded header again must give the first bytes exactly, which covers every field,
  // including those not compared one by one below.
  encode_header(back, again);
  EXPECT_EQ(0, memcmp(b, again, sizeof b));
  EXPECT_EQ(h.attr, back.attr);
  EXPECT_EQ(h.orig, back.orig);
  EXPECT_EQ(h.dest, back.dest);
  EXPECT_EQ(h.dateWritten, back.dateWritten);
  EXPECT_EQ(h.utcOffset, back.utcOffset);
  EXPECT_EQ(h.replyLinks[9], back.replyLinks[9]);
  EXPECT_EQ(std::string(72, 'S'), field_text(back.subject));
  EXPECT_EQ(std::string(36, 'F'), field_text(back.from));
  EXPECT_EQ(std::string(20, 'D'), field_text(back.ftsDate));
}

TEST(MessageHeader, FieldsStopAtTheirWidth) {
  // The subject is the last field before orig: a full subject must not run into it.
  struct {
    // after sits right behind subject and holds no NUL, so a read past 72 bytes would return a
    // longer string.
    char subject[72];
    char after[8];
  } s;
  memset(s.subject, 'x', sizeof s.subject);
  memset(s.after, 'y', sizeof s.after);
  EXPECT_EQ(std::string(72, 'x'), field_text(s.subject));
  EXPECT_EQ("ab", field_text("ab\0cd", 5));
  EXPECT_EQ("", field_text("\0\0", 2));

  // The 'z' fill shows that set_field writes the whole width, and the shorter "Bob" that follows
  // leaves zeros behind it, not the earlier 'a's.
  char to[36];
  memset(to, 'z', sizeof to);
  set_field(to, std::string(100, 'a'));  // cut to 35 and a NUL
  EXPECT_EQ(std::string(35, 'a'), field_text(to));
  EXPECT_EQ('\0', to[35]);
  set_field(to, "Bob");
  EXPECT_EQ(0, memcmp(to, "Bob\0\0\0", 6));
  EXPECT_EQ('\0', to[35]);
}

TEST(PackedDate, PackAndUnpack) {
  // The 2107 row is the largest date that packs: year 127, month 12 and day 31 give 0xff9f; the
  // 1980 row is the smallest, 0x0021.
  const struct {
    int year, mon, day, hour, min, sec;
    uint16_t date, time;
  } cases[] = {
      {2021, 3, 5, 14, 3, 6, 0x5265, 0x7063},
      {1980, 1, 1, 0, 0, 0, 0x0021, 0x0000},
      {2107, 12, 31, 23, 59, 58, 0xff9f, 0xbf7d},
      {1995, 1, 1, 9, 5, 59, 0x1e21, 0x48bd},  // odd seconds go down to the even second
  };
  for (const auto& c : cases) {
    struct tm t = {};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.mon - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    PackedDate d = pack_date(t);
    EXPECT_EQ(c.date, d.date) << c.year;
    EXPECT_EQ(c.time, d.time) << c.year;
    struct tm u = unpack_date(d);
    EXPECT_EQ(t.tm_year, u.tm_year);
    EXPECT_EQ(t.tm_mon, u.tm_mon);
    EXPECT_EQ(t.tm_mday, u.tm_mday);
    EXPECT_EQ(t.tm_hour, u.tm_hour);
    EXPECT_EQ(t.tm_min, u.tm_min);
    // Packing halves the seconds, so only the even second comes back.
    EXPECT_EQ(t.tm_sec & ~1, u.tm_sec);
    EXPECT_EQ(-1, u.tm_isdst);
  }
  // Years outside 1980..2107 are pinned to the ends instead of wrapping.
  struct tm old = {};
  old.tm_year = 70;
  old.tm_mon = 0;
  old.tm_mday = 1;
  EXPECT_EQ(0, pack_date(old).date >> 9);
  // tm_year 300 is 2200, above the 127-year range; 70 is 1970, below it.
  old.tm_year = 300;
  EXPECT_EQ(127, pack_date(old).date >> 9);
}

TEST(PackedDate, FtsDateText) {
  struct tm t = {};
  t.tm_year = 95;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ("01 Jan 95  09:05:07", fts_date_text(t));
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 31;
  EXPECT_EQ("31 Dec 26  09:05:07", fts_date_text(t));
  // Two spaces between year and time make the text 19 characters, one less than the 20-byte
  // ftsDate field.
  EXPECT_EQ(19u, fts_date_text(t).size());
}

}  // namespace
