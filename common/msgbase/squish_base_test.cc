// Squish bases through the message base operations: the exact bytes of a fresh base, round
// trips, kills and renumbering, UID lookups, free-frame reuse, in-place rewrites, both NUL
// conventions, and damaged bases.
#include "squish_base.h"

#include <gtest/gtest.h>

#include "squish_test_util.h"

using namespace sqtest;

namespace {

std::string hex_of(const std::string& bytes) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(b, sizeof b, "%02X", uint8_t(bytes[i]));
    out += (i % 16 == 0 && i) ? "\n" : (i ? " " : "");
    out += b;
  }
  return out;
}

void put(std::string& s, size_t at, const std::string& bytes) {
  s.replace(at, bytes.size(), bytes);
}
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  put_u32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

struct SquishTest : ::testing::Test {
  ScratchDir dir;
  std::string base = dir / "area";
  void SetUp() override { ApiOpen(0, 2, 0); }
  void TearDown() override { ApiClose(); }
  Area* open(int mode = kOpenCreate) { return AreaOpen(base.c_str(), mode, kAreaSquish); }
};

// A fresh base and one netmail message, then its kill and the reuse of its frame, byte for
// byte as Squish software lays them out.
TEST_F(SquishTest, FreshBaseAndOneMessageByteForByte) {
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(dir.path.c_str()));
  Area* a = AreaOpen("NETMAIL", kOpenCreate, kAreaSquish);
  ASSERT_EQ(0, chdir(cwd));
  ASSERT_NE(nullptr, a);

  std::string empty(256, '\0');
  put(empty, 0, std::string("\x00\x01", 2));
  put(empty, 20, le32(1));
  put(empty, 24, "NETMAIL");
  put(empty, 120, le32(256));
  put(empty, 130, "\x1C");
  EXPECT_EQ(hex_of(empty), hex_of(slurp(dir / "NETMAIL.sqd")));
  EXPECT_EQ("", slurp(dir / "NETMAIL.sqi"));

  MessageHeader h = make_header("Jane Roe", "Hello", kAttrPrivate | kAttrLocal);
  set_field(h.ftsDate, "01 Jan 95  09:05:00");
  std::string control("\x01MSGID: 2:200/1 2f0b4a1c", 25);  // NUL counted
  std::string text("Hi Jane.\r", 10);
  ASSERT_EQ(0, post(a, h, control, text));

  std::string want = empty;
  put(want, 4, le32(1) + le32(1));
  put(want, 20, le32(2));
  put(want, 104, le32(256) + le32(256));
  put(want, 120, le32(557));
  want.resize(557, '\0');
  put(want, 0x100, "\x53\x44\xAE\xAF" + le32(0) + le32(0) + le32(273) + le32(273) + le32(25));
  put(want, 0x11C, le32(0x00020101));
  put(want, 0x120, "John Doe");
  put(want, 0x144, "Jane Roe");
  put(want, 0x168, "Hello");
  put(want, 0x1B0,
      std::string("\x02\x00\xC8\x00\x01\x00\x00\x00\x02\x00\xC8\x00\x2C\x01\x00\x00", 16));
  put(want, 0x1C0, "\x21\x1E\xA0\x48\x21\x1E\xA0\x48");
  put(want, 0x1F2, le32(1));
  put(want, 0x1F6, "01 Jan 95  09:05:00");
  put(want, 0x20A, control);
  put(want, 0x223, text);
  EXPECT_EQ(hex_of(want), hex_of(slurp(dir / "NETMAIL.sqd")));
  EXPECT_EQ(hex_of(le32(256) + le32(1) + le32(0x08478055)), hex_of(slurp(dir / "NETMAIL.sqi")));

  ASSERT_EQ(0, MessageKill(a, 1));
  EXPECT_EQ(0u, a->numMsg);
  std::string killed = want;
  put(killed, 4, le32(0) + le32(0));
  put(killed, 104, le32(0) + le32(0) + le32(256) + le32(256));
  put(killed, 0x100,
      "\x53\x44\xAE\xAF" + le32(0) + le32(0) + le32(273) + le32(0) + le32(0) +
          std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(hex_of(killed), hex_of(slurp(dir / "NETMAIL.sqd")));
  // The old place of the record is blank; the kill's note beside the base is gone.
  std::string blank = le32(0) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF);
  EXPECT_EQ(hex_of(blank), hex_of(slurp(dir / "NETMAIL.sqi")));
  EXPECT_FALSE(path_exists(dir / "NETMAIL.sqk"));

  // The next message that fits takes the frame at 256 and the next UID.
  ASSERT_EQ(0, post(a, make_header("All", "Again"), "", std::string("Short.\r", 8)));
  std::string after = slurp(dir / "NETMAIL.sqd");
  EXPECT_EQ(557u, after.size());
  EXPECT_EQ(hex_of(le32(256) + le32(2) + le32(0x682C)),
            hex_of(slurp(dir / "NETMAIL.sqi")));
  EXPECT_EQ(hex_of(le32(273) + le32(238 + 8) + le32(0)), hex_of(after.substr(0x10C, 12)));
  EXPECT_EQ("", walk_base(dir / "NETMAIL"));
}

TEST_F(SquishTest, RoundTrips) {
  Area* a = open();
  ASSERT_NE(nullptr, a);
  struct Case {
    std::string control, text;
    std::string wantControl, wantText;  // as delivered
  } cases[] = {
      {std::string("\x01PID: X 1.0", 12), std::string("Hello\r", 7),
       std::string("\x01PID: X 1.0", 12), std::string("Hello\r", 7)},
      // Without NULs: one is added to each block.
      {"\x01MSGID: 2:200/1 1", "No NUL\r", std::string("\x01MSGID: 2:200/1 1", 18),
       std::string("No NUL\r", 8)},
      // Stale bytes after the control string's NUL are not stored.
      {std::string("\x01"
                   "A\0junk",
                   7),
       std::string("x", 2),
       std::string("\x01"
                   "A",
                   3),
       std::string("x", 2)},
      {"", std::string("Only text\r", 11), "", std::string("Only text\r", 11)},
      {"\x01"
       "FLAGS DIR",
       "",
       std::string("\x01"
                   "FLAGS DIR",
                   11),
       ""},
  };
  for (const auto& c : cases) ASSERT_EQ(0, post(a, make_header("Sysop", "t"), c.control, c.text));
  EXPECT_EQ(5u, a->numMsg);
  EXPECT_EQ(5u, a->highMsg);
  EXPECT_EQ("", walk_base(base));
  for (uint32_t n = 1; n <= 5; ++n) {
    const Case& c = cases[n - 1];
    ReadBack r;
    ASSERT_TRUE(fetch(a, n, r)) << n;
    EXPECT_EQ(c.wantControl, r.control) << n;
    EXPECT_EQ(c.wantText, r.text) << n;
    EXPECT_EQ(c.wantText.size(), r.textLength) << n;
    EXPECT_EQ(c.wantControl.size(), r.controlLength) << n;
    // The UID slot and its attribute bit are the layer's business, never the caller's.
    EXPECT_EQ(0u, r.header.attr & kAttrUidValid);
    EXPECT_EQ(0u, r.header.replyLinks[9]);
    EXPECT_EQ(kAttrLocal, r.header.attr);
    // An empty FTS date is filled from the date written.
    EXPECT_EQ("01 Jan 95  09:05:00", field_text(r.header.ftsDate));
  }
  // The UID slot is on disk all the same.
  AreaClose(a);
  a = open();
  EXPECT_EQ(5u, a->numMsg);
  EXPECT_EQ(3u, NumberToUid(a, 3));
}

// The writes callers make: a first write with header, control and a first piece whose total
// counts text still to come, then appended pieces.
TEST_F(SquishTest, PiecesAppendsAndZeroFill) {
  Area* a = open();
  MessageHeader h = make_header("Sysop", "pieces");
  std::string ctrl("\x01PID: T", 8);
  struct Case {
    std::vector<std::string> pieces;  // first, then appended
    uint32_t total;
    std::string want;  // text as delivered
  } cases[] = {
      {{"Note\r", std::string("body\r", 6)}, 11, std::string("Note\rbody\r", 11)},
      // The total counted text that never came: the rest reads as NULs.
      {{"Note\r"}, 9, std::string("Note\r\0\0\0\0", 9)},
      // An appended piece beyond the total is cut at the total.
      {{"ab", "cdef"}, 4, std::string("abcd", 5)},
      // A first piece longer than the total widens the text rather than losing it.
      {{std::string("longer\r", 8)}, 3, std::string("longer\r", 8)},
      // Appended text without NUL still reads NUL-terminated.
      {{"ab", "cd"}, 4, std::string("abcd", 5)},
  };
  for (const auto& c : cases) {
    Message* m = MessageOpen(a, kMsgCreate, 0);
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(0, MessageWrite(m, 0, &h, c.pieces[0].data(), uint32_t(c.pieces[0].size()), c.total,
                              uint32_t(ctrl.size()), ctrl.data()));
    for (size_t i = 1; i < c.pieces.size(); ++i)
      ASSERT_EQ(0, MessageWrite(m, 1, nullptr, c.pieces[i].data(), uint32_t(c.pieces[i].size()), 0,
                                uint32_t(ctrl.size()), "\x01IGNORED"));
    ASSERT_EQ(0, MessageClose(m));
  }
  for (uint32_t n = 1; n <= std::size(cases); ++n) {
    ReadBack r;
    ASSERT_TRUE(fetch(a, n, r));
    EXPECT_EQ(cases[n - 1].want, r.text) << n;
    EXPECT_EQ(ctrl, r.control) << n;
  }
  // Reading from an offset, in parts.
  Message* m = MessageOpen(a, kMsgRead, 1);
  char part[4];
  EXPECT_EQ(4, MessageRead(m, nullptr, 5, 4, part, 0, nullptr));
  EXPECT_EQ("body", std::string(part, 4));
  EXPECT_EQ(2, MessageRead(m, nullptr, 9, 4, part, 0, nullptr));
  EXPECT_EQ(0, MessageRead(m, nullptr, 20, 4, part, 0, nullptr));
  EXPECT_EQ(-1, MessageWrite(m, 0, &h, "x", 1, 1, 0, nullptr));  // opened for reading
  MessageClose(m);
  EXPECT_EQ("", walk_base(base));
}

// The UID slot: whatever the caller had in the tenth reply link is replaced by the UID on disk
// and handed back as 0; a header stored without the UID bit is handed out as stored. An empty
// FTS date is filled from the date written when that names a real day.
TEST_F(SquishTest, UidSlotAndFtsDate) {
  Area* a = open();
  struct {
    PackedDate written;
    const char* given;
    const char* want;
  } cases[] = {
      {{0x1E21, 0x48A0}, "", "01 Jan 95  09:05:00"},
      {{0x1E21, 0x48A0}, "02 Feb 96  10:00:00", "02 Feb 96  10:00:00"},
      {{0, 0}, "", ""},            // no date at all: nothing to fill from
      {{0x1E20, 0x48A0}, "", ""},  // day 0
  };
  for (const auto& c : cases) {
    MessageHeader h = make_header("X", "d");
    h.dateWritten = c.written;
    set_field(h.ftsDate, c.given);
    h.replyLinks[9] = 77;
    h.replyLinks[8] = 66;
    ASSERT_EQ(0, post(a, h, "", "x"));
  }
  for (uint32_t n = 1; n <= std::size(cases); ++n) {
    ReadBack r;
    ASSERT_TRUE(fetch(a, n, r));
    EXPECT_EQ(cases[n - 1].want, field_text(r.header.ftsDate)) << n;
    EXPECT_EQ(0u, r.header.replyLinks[9]);
    EXPECT_EQ(66u, r.header.replyLinks[8]);
  }
  std::vector<uint32_t> frames;
  ASSERT_EQ("", walk_base(base, &frames));  // checks slot = index UID on disk
  AreaClose(a);

  std::string sqd, sqi;
  build_base({{make_header("All", "foreign"), "", "x"}}, sqd, sqi);
  uint8_t* hdr = reinterpret_cast<uint8_t*>(sqd.data()) + 256 + 28;
  put_u32(hdr, kAttrLocal);  // bit 0x00020000 not set: the slot is an ordinary reply link
  put_u32(hdr + 214, 1234);
  spill(base + ".sqd", sqd);
  spill(base + ".sqi", sqi);
  a = open(kOpenExisting);
  ReadBack r;
  ASSERT_TRUE(fetch(a, 1, r));
  EXPECT_EQ(1234u, r.header.replyLinks[9]);
  EXPECT_EQ(kAttrLocal, r.header.attr);
}

// The index hash of the to-name: A-Z folded, other bytes taken unsigned as they are, the high
// nibble ORed back; bit 31 for received.
TEST_F(SquishTest, IndexHash) {
  Area* a = open();
  struct {
    const char* to;
    uint32_t attr, want;
  } cases[] = {
      {"All", 0, 0x0000682C},
      {"Sysop", 0, 0x007B0A60},
      {"SYSOP", 0, 0x007B0A60},
      {"Jane Roe", kAttrReceived, 0x88478055},
      {"J\xFCrgen M\xDCller", 0, to_hash("J\xFCrgen M\xDCller")},
      {"", 0, 0},
  };
  for (const auto& c : cases) ASSERT_EQ(0, post(a, make_header(c.to, "h", c.attr), "", "x"));
  std::string sqi = slurp(base + ".sqi");
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].want, get_u32(reinterpret_cast<const uint8_t*>(sqi.data()) + 12 * i + 8))
        << cases[i].to;
}

// Numbers relative to the message opened last: current, previous, next.
TEST_F(SquishTest, RelativeNumbers) {
  Area* a = open();
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(0, post(a, make_header("X", std::to_string(i)), "", "x"));
  struct {
    uint32_t number;
    const char* want;
  } steps[] = {
      {2, "2"},          {0xFFFFFFFF, "2"}, {0xFFFFFFFD, "3"},
      {0xFFFFFFFE, "2"}, {0xFFFFFFFE, "1"}, {0xFFFFFFFE, nullptr},
  };
  for (const auto& s : steps) {
    Message* m = MessageOpen(a, kMsgRead, s.number);
    if (!s.want) {
      EXPECT_EQ(nullptr, m);
      continue;
    }
    ASSERT_NE(nullptr, m) << s.number;
    MessageHeader h;
    MessageRead(m, &h, 0, 0, nullptr, 0, nullptr);
    EXPECT_EQ(s.want, field_text(h.subject)) << s.number;
    MessageClose(m);
  }
}

TEST_F(SquishTest, CreateWithoutWriteLeavesNothing) {
  Area* a = open();
  ASSERT_EQ(0, post(a, make_header("A", "1"), "", "x"));
  Message* m = MessageOpen(a, kMsgCreate, 0);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(-1, MessageWrite(m, 0, nullptr, "x", 1, 1, 0, nullptr));  // first write needs a header
  MessageClose(m);
  EXPECT_EQ(1u, a->numMsg);
  ASSERT_EQ(0, post(a, make_header("A", "2"), "", "y"));
  EXPECT_EQ(2u, a->numMsg);
  EXPECT_EQ("", walk_base(base));
}

TEST_F(SquishTest, KillRenumbersAndUidsStay) {
  Area* a = open();
  for (int i = 1; i <= 6; ++i)
    ASSERT_EQ(0,
              post(a, make_header("Sysop", "m" + std::to_string(i)), "", "t" + std::to_string(i)));
  ASSERT_EQ(0, MessageKill(a, 2));  // UID 2
  ASSERT_EQ(0, MessageKill(a, 5));  // UID 6, the last
  ASSERT_EQ(0, MessageKill(a, 1));  // UID 1, the first
  EXPECT_EQ(-1, MessageKill(a, 4));
  EXPECT_EQ(-1, MessageKill(a, 0));
  EXPECT_EQ(3u, a->numMsg);
  EXPECT_EQ("", walk_base(base));
  const char* subjects[] = {"m3", "m4", "m5"};
  for (uint32_t n = 1; n <= 3; ++n) {
    ReadBack r;
    ASSERT_TRUE(fetch(a, n, r));
    EXPECT_EQ(subjects[n - 1], field_text(r.header.subject));
    EXPECT_EQ(n + 2, NumberToUid(a, n));
  }
  EXPECT_EQ(0u, NumberToUid(a, 4));
  EXPECT_EQ(0u, NumberToUid(a, 0));
  EXPECT_EQ(nullptr, MessageOpen(a, kMsgRead, 4));
  EXPECT_EQ(nullptr, MessageOpen(a, kMsgRead, 0));

  // Remaining UIDs 3, 4, 5; the next UID is 7.
  struct {
    uint32_t uid;
    int mode;
    uint32_t want;
  } cases[] = {
      {0, kUidExact, 0},    {0, kUidPrevious, 0},  {3, kUidExact, 1},    {5, kUidExact, 3},
      {2, kUidExact, 0},    {2, kUidNext, 1},      {2, kUidPrevious, 0}, {1, kUidPrevious, 0},
      {4, kUidNext, 2},     {4, kUidPrevious, 2},  {6, kUidExact, 0},    {6, kUidNext, 0},
      {6, kUidPrevious, 3}, {99, kUidPrevious, 3}, {99, kUidNext, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, UidToNumber(a, c.uid, c.mode)) << c.uid << " mode " << c.mode;

  // An empty base has no message for any UID and mode.
  for (uint32_t n = 3; n >= 1; --n) ASSERT_EQ(0, MessageKill(a, n));
  for (int mode : {kUidExact, kUidNext, kUidPrevious}) EXPECT_EQ(0u, UidToNumber(a, 4, mode));
  EXPECT_EQ("", walk_base(base));
  ASSERT_EQ(0, post(a, make_header("Sysop", "new"), "", "x"));
  EXPECT_EQ(7u, NumberToUid(a, 1));
}

// Killed frames go to the tail of the free chain; a new message that fits the tail takes it,
// a larger one goes to the end of the file.
TEST_F(SquishTest, FreeFramesAreReused) {
  Area* a = open();
  std::string big(400, 'b'), small(40, 's');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0, post(a, make_header("X", "m"), "", i % 2 ? small : big));
  size_t size = slurp(base + ".sqd").size();
  ASSERT_EQ(0, MessageKill(a, 1));  // big
  ASSERT_EQ(0, MessageKill(a, 1));  // small: now the tail
  EXPECT_EQ("", walk_base(base));
  ASSERT_EQ(0, post(a, make_header("X", "fits"), "", std::string(30, 'n')));
  EXPECT_EQ(size, slurp(base + ".sqd").size());
  EXPECT_EQ("", walk_base(base));
  // The big frame is the tail now: it takes a message that would not fit the small one.
  ASSERT_EQ(0, post(a, make_header("X", "medium"), "", std::string(300, 'm')));
  EXPECT_EQ(size, slurp(base + ".sqd").size());
  ASSERT_EQ(0, post(a, make_header("X", "larger than any"), "", std::string(500, 'l')));
  EXPECT_GT(slurp(base + ".sqd").size(), size);
  EXPECT_EQ("", walk_base(base));
  // Kill everything, then refill: every message still reads back.
  while (a->numMsg) ASSERT_EQ(0, MessageKill(a, 1));
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(0,
              post(a, make_header("X", std::to_string(i)), "", std::string(20 + i * 30, 'a' + i)));
  EXPECT_EQ("", walk_base(base));
  for (uint32_t n = 1; n <= 8; ++n) {
    ReadBack r;
    ASSERT_TRUE(fetch(a, n, r));
    EXPECT_EQ(std::string(20 + (n - 1) * 30, 'a' + (n - 1)) + '\0', r.text);
  }
}

// A header-only write replaces the header and keeps text and control; the index follows the
// received bit. A rewrite of the text in place cannot grow the message.
TEST_F(SquishTest, RewriteInPlace) {
  Area* a = open();
  ASSERT_EQ(0, post(a, make_header("Jane Roe", "one"), std::string("\x01PID: A", 8),
                    std::string("Text one\r", 10)));
  ASSERT_EQ(0, post(a, make_header("All", "two"), "", std::string("Text two\r", 10)));
  Message* m = MessageOpen(a, kMsgReadWrite, 1);
  ASSERT_NE(nullptr, m);
  MessageHeader h;
  ASSERT_EQ(0, MessageRead(m, &h, 0, 0, nullptr, 0, nullptr));
  h.attr |= kAttrReceived;
  ASSERT_EQ(0, MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr));
  MessageClose(m);
  ReadBack r;
  ASSERT_TRUE(fetch(a, 1, r));
  EXPECT_EQ(kAttrLocal | kAttrReceived, r.header.attr);
  EXPECT_EQ(std::string("Text one\r", 10), r.text);
  EXPECT_EQ(std::string("\x01PID: A", 8), r.control);
  std::string sqi = slurp(base + ".sqi");
  EXPECT_EQ(0x88478055u, get_u32(reinterpret_cast<const uint8_t*>(sqi.data()) + 8));
  EXPECT_EQ("", walk_base(base));

  m = MessageOpen(a, kMsgReadWrite, 2);
  std::string longer(20, 'x');
  EXPECT_EQ(-1, MessageWrite(m, 0, &h, longer.data(), 20, 20, 0, nullptr));
  std::string shorter("New\r", 5);
  EXPECT_EQ(0, MessageWrite(m, 0, &h, shorter.data(), 5, 5, 0, nullptr));
  MessageClose(m);
  ASSERT_TRUE(fetch(a, 2, r));
  EXPECT_EQ(10u, r.textLength);  // the stored length stays
  EXPECT_EQ("New\r", std::string(r.text.c_str()));
  EXPECT_EQ("", walk_base(base));
}

// A handle whose message was killed and whose frame went to a new message since writes
// nothing into that frame: the new message stays as it was written.
TEST_F(SquishTest, StaleHandleWritesNothingIntoAReusedFrame) {
  Area* a = open();
  ASSERT_EQ(0, post(a, make_header("Jane Roe", "one"), std::string("\x01" "FLAGS DIR", 10),
                    std::string("Old text\r", 10)));
  ASSERT_EQ(0, post(a, make_header("All", "two"), "", std::string("Text two\r", 10)));
  Message* stale = MessageOpen(a, kMsgReadWrite, 1);
  ASSERT_NE(nullptr, stale);
  MessageHeader h;
  ASSERT_EQ(0, MessageRead(stale, &h, 0, 0, nullptr, 0, nullptr));
  ASSERT_EQ(0, MessageKill(a, 1));
  std::string control("\x01MSGID: 1:2/3 abc", 18), text("NEW TEXT\r", 10);
  ASSERT_EQ(0, post(a, make_header("Three", "three"), control, text));
  std::vector<uint32_t> frames;
  ASSERT_EQ("", walk_base(base, &frames));
  ASSERT_EQ(2u, frames.size());

  EXPECT_EQ(-1, MessageWrite(stale, 0, &h, "XY", 3, 3, 4, "\x01XY"));
  EXPECT_EQ(-1, MessageWrite(stale, 1, nullptr, "more", 5, 5, 0, nullptr));
  MessageClose(stale);
  ReadBack r;
  ASSERT_TRUE(fetch(a, 2, r));
  EXPECT_EQ("three", field_text(r.header.subject));
  EXPECT_EQ(control, r.control);
  EXPECT_EQ(text, r.text);
  EXPECT_EQ("", walk_base(base));
}

// Create with the number of an existing message replaces it under the same UID.
TEST_F(SquishTest, CreateWithExistingNumberReplaces) {
  Area* a = open();
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(0, post(a, make_header("X", std::to_string(i)), "", "old"));
  Message* m = MessageOpen(a, kMsgCreate, 2);
  ASSERT_NE(nullptr, m);
  MessageHeader h = make_header("X", "replaced");
  std::string text(300, 'r');
  ASSERT_EQ(0, MessageWrite(m, 0, &h, text.data(), 300, 300, 0, nullptr));
  ASSERT_EQ(0, MessageClose(m));
  EXPECT_EQ(3u, a->numMsg);
  ReadBack r;
  ASSERT_TRUE(fetch(a, 2, r));
  EXPECT_EQ("replaced", field_text(r.header.subject));
  EXPECT_EQ(2u, NumberToUid(a, 2));
  EXPECT_EQ("", walk_base(base));
  // A number above the count creates a new message.
  m = MessageOpen(a, kMsgCreate, 10);
  ASSERT_EQ(0, MessageWrite(m, 0, &h, "n", 2, 2, 0, nullptr));
  ASSERT_EQ(0, MessageClose(m));
  EXPECT_EQ(4u, a->numMsg);
  EXPECT_EQ("", walk_base(base));
}

// Bases written by other software: Husky stores neither NUL, API-based writers store both.
TEST_F(SquishTest, ReadsBothNulConventions) {
  std::string sqd, sqi;
  build_base(
      {{make_header("All", "husky"), "\x01MSGID: 1:2/3 4\x01PID: H", "Line one\rLine two\r"},
       {make_header("All", "api"), std::string("\x01MSGID: 1:2/3 5", 16), std::string("Text\r", 6)},
       // A NUL inside the text: reported as stored.
       {make_header("All", "inner"), "", std::string("ab\0cd", 5)}},
      sqd, sqi);
  spill(base + ".sqd", sqd);
  spill(base + ".sqi", sqi);
  Area* a = open(kOpenExisting);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(3u, a->numMsg);
  struct {
    std::string control, text;
  } want[] = {
      {std::string("\x01MSGID: 1:2/3 4\x01PID: H", 23), std::string("Line one\rLine two\r", 19)},
      {std::string("\x01MSGID: 1:2/3 5", 16), std::string("Text\r", 6)},
      {"", std::string("ab\0cd", 5)},
  };
  for (uint32_t n = 1; n <= 3; ++n) {
    ReadBack r;
    ASSERT_TRUE(fetch(a, n, r));
    EXPECT_EQ(want[n - 1].control, r.control) << n;
    EXPECT_EQ(want[n - 1].text, r.text) << n;
    EXPECT_EQ(n, NumberToUid(a, n));
  }
  // Asking for fewer bytes than the block never cuts the last character of a kludge.
  Message* m = MessageOpen(a, kMsgRead, 1);
  char ctrl[23];
  MessageRead(m, nullptr, 0, 0, nullptr, 22, ctrl);
  EXPECT_EQ("\x01MSGID: 1:2/3 4\x01PID: H", std::string(ctrl, 22));
  MessageClose(m);
  // Our own message added to their base follows our convention and keeps the chain.
  ASSERT_EQ(0, post(a, make_header("All", "ours"), "", std::string("x", 2)));
  EXPECT_EQ("", walk_base(base));
}

TEST_F(SquishTest, OpenAndValidate) {
  EXPECT_EQ(nullptr, open(kOpenExisting));
  EXPECT_EQ(0, AreaValidate(kAreaSquish, base.c_str()));
  Area* a = open();
  ASSERT_NE(nullptr, a);
  EXPECT_NE(0, AreaValidate(kAreaSquish, base.c_str()));
  ASSERT_EQ(0, post(a, make_header("X", "1"), "", "x"));
  // A second handle in the same process shares the files and sees the message.
  Area* b = open(kOpenExisting);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(1u, b->numMsg);
  ASSERT_EQ(0, post(b, make_header("X", "2"), "", "y"));
  AreaClose(b);
  EXPECT_EQ(2u, a->numMsg);
  ASSERT_EQ(0, post(a, make_header("X", "3"), "", "z"));
  AreaClose(a);
  EXPECT_EQ("", walk_base(base));
  // Names that differ in case are found when opening.
  rename((base + ".sqd").c_str(), (base + ".SQD").c_str());
  a = open(kOpenExisting);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(3u, a->numMsg);
  AreaClose(a);
  // A base whose creator stopped before the header is made anew by a create, refused by an open.
  spill(dir / "half.sqd", "");
  spill(dir / "half.sqi", "");
  EXPECT_EQ(nullptr, AreaOpen((dir / "half").c_str(), kOpenExisting, kAreaSquish));
  a = AreaOpen((dir / "half").c_str(), kOpenCreate, kAreaSquish);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(0, post(a, make_header("X", "1"), "", "x"));
  AreaClose(a);
  EXPECT_EQ("", walk_base(dir / "half"));
  // A data file whose index is gone is not emptied by a create.
  unlink((base + ".sqi").c_str());
  EXPECT_EQ(nullptr, open(kOpenCreate));
  EXPECT_GT(slurp(base + ".SQD").size(), 256u);
}

// An empty .sqd: a creation that never finished when the index is missing or empty (made anew
// by a create, refused by an open of an existing base, never read as an empty area); a damaged
// base when the index holds records (refused by both, the index left as it is).
TEST_F(SquishTest, EmptyDataFile) {
  const std::string record = le32(256) + le32(1) + le32(0x682C);
  struct {
    bool haveSqi;
    std::string sqi;
    int mode;
    bool opens;
    const char* error;  // part of ApiLastError() when refused
  } cases[] = {
      {false, "", kOpenCreate, true, ""},
      {true, "", kOpenCreate, true, ""},
      {true, "", kOpenExisting, false, "never finished"},
      {false, "", kOpenExisting, false, "index missing"},
      {true, record, kOpenCreate, false, "non-empty index"},
      {true, record, kOpenExisting, false, "non-empty index"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir / ("e" + std::to_string(i++));
    spill(path + ".sqd", "");
    if (c.haveSqi) spill(path + ".sqi", c.sqi);
    Area* a = AreaOpen(path.c_str(), c.mode, kAreaSquish);
    EXPECT_EQ(c.opens, a != nullptr) << path;
    if (a) {
      EXPECT_EQ(0u, a->numMsg);
      ASSERT_EQ(0, post(a, make_header("X", "1"), "", "x"));
      AreaClose(a);
      EXPECT_EQ("", walk_base(path)) << path;
    } else {
      EXPECT_NE(std::string::npos, std::string(ApiLastError()).find(c.error))
          << path << ": " << ApiLastError();
      EXPECT_EQ(ApiErrorKind::kDamaged, ApiLastErrorKind()) << path;
      EXPECT_EQ("", slurp(path + ".sqd"));
      EXPECT_EQ(c.sqi, slurp(path + ".sqi"));
    }
  }
}

// A message that is there but cannot be read fails MessageOpen with the reason in ApiLastError,
// as damaged; a number beyond the count fails with none, as not found, also right after such a
// failure.
TEST_F(SquishTest, UnreadableMessageSaysWhy) {
  std::string sqd, sqi;
  build_base({{make_header("All", "one"), "", "Text one\r"},
              {make_header("All", "two"), "", "Text two\r"}},
             sqd, sqi);
  uint32_t second = get_u32(reinterpret_cast<const uint8_t*>(sqi.data()) + 12);
  sqd[second] = 'X';  // frame id of message 2
  spill(base + ".sqd", sqd);
  spill(base + ".sqi", sqi);
  Area* a = open(kOpenExisting);
  ASSERT_NE(nullptr, a);
  ReadBack r;
  EXPECT_TRUE(fetch(a, 1, r));
  EXPECT_STREQ("", ApiLastError());
  EXPECT_EQ(nullptr, MessageOpen(a, kMsgRead, 2));
  EXPECT_EQ(".sqd at " + std::to_string(second) + ": bad frame id",
            std::string(ApiLastError()).substr(base.size()));
  EXPECT_EQ(ApiErrorKind::kDamaged, ApiLastErrorKind());
  EXPECT_EQ(nullptr, MessageOpen(a, kMsgRead, 3));
  EXPECT_STREQ("", ApiLastError());
  EXPECT_EQ(ApiErrorKind::kNotFound, ApiLastErrorKind());
  AreaClose(a);
}

// A change made by other software right after a read is seen by the next open, however soon:
// here the base is rewritten under the reader as a packer would leave it after killing message
// 1, within microseconds of the reader's last look.
TEST_F(SquishTest, ReaderSeesAChangeMadeAtOnce) {
  std::string sqd, sqi;
  build_base({{make_header("All", "one"), "", "Text one\r"},
              {make_header("All", "two"), "", "Text two\r"},
              {make_header("All", "three"), "", "Text three\r"}},
             sqd, sqi);
  spill(base + ".sqd", sqd);
  spill(base + ".sqi", sqi);
  Area* a = open(kOpenExisting);
  ASSERT_NE(nullptr, a);
  ReadBack r;
  ASSERT_TRUE(fetch(a, 1, r));
  EXPECT_EQ("one", field_text(r.header.subject));
  build_base({{make_header("All", "two"), "", "Text two\r"},
              {make_header("All", "three"), "", "Text three\r"}},
             sqd, sqi);
  spill(base + ".sqd", sqd);
  spill(base + ".sqi", sqi);
  ASSERT_TRUE(fetch(a, 1, r));
  EXPECT_EQ("two", field_text(r.header.subject));
  EXPECT_EQ(2u, a->numMsg);
  EXPECT_EQ(0u, NumberToUid(a, 3));
  AreaClose(a);
}

// Every byte of a small base flipped, and the files cut at every length: opening, reading,
// walking, writing and killing either work or fail cleanly; the sanitizers catch the rest.
TEST_F(SquishTest, CorruptionSweep) {
  std::string sqd, sqi;
  build_base(
      {{make_header("All", "one"), "\x01MSGID: 1:2/3 4", "Text one\r"},
       {make_header("Bob", "two"), std::string("\x01PID: X", 8), std::string("Text two\r", 10)},
       {make_header("Cy", "three"), "", std::string(100, 't')}},
      sqd, sqi);
  auto exercise = [&](const std::string& d, const std::string& i) {
    spill(base + ".sqd", d);
    spill(base + ".sqi", i);
    Area* a = open(kOpenExisting);
    if (!a) return;
    for (uint32_t n = 0; n <= a->numMsg + 1 && n < 10; ++n) {
      ReadBack r;
      fetch(a, n, r);
      UidToNumber(a, n, kUidPrevious);
      NumberToUid(a, n);
    }
    Message* m = MessageOpen(a, kMsgReadWrite, 1);
    if (m) {
      MessageHeader h;
      MessageRead(m, &h, 0, 0, nullptr, 0, nullptr);
      MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr);
      MessageClose(m);
    }
    post(a, make_header("New", "n"), "\x01X", "new text");
    MessageKill(a, 1);
    post(a, make_header("New", "n2"), "", "again");
    AreaClose(a);
  };
  for (size_t at = 0; at < sqd.size(); ++at) {
    for (uint8_t x : {uint8_t(0xFF), uint8_t(0x01), uint8_t(0x80)}) {
      std::string d = sqd;
      d[at] = char(d[at] ^ x);
      exercise(d, sqi);
    }
  }
  for (size_t at = 0; at < sqi.size(); ++at) {
    std::string i = sqi;
    i[at] = char(i[at] ^ 0xFF);
    exercise(sqd, i);
  }
  for (size_t n = 0; n < sqd.size(); ++n) exercise(sqd.substr(0, n), sqi);
  for (size_t n = 0; n < sqi.size(); ++n) exercise(sqd, sqi.substr(0, n));
  // The untouched base still works after all that.
  exercise(sqd, sqi);
  EXPECT_EQ("", walk_base(base));
}

// Links that run in a circle or point outside the frames are never followed into a hang or
// a write over the base header.
TEST_F(SquishTest, LoopingAndWildLinks) {
  std::string sqd, sqi;
  build_base({{make_header("A", "1"), "", "one"}, {make_header("A", "2"), "", "two"}}, sqd, sqi);
  uint32_t first = 256, second = get_u32(reinterpret_cast<const uint8_t*>(sqd.data()) + 256 + 4);
  struct {
    size_t at;
    uint32_t value;
  } cases[] = {
      {first + 4, first},    // next of message 1 is itself
      {second + 8, second},  // prev of message 2 is itself
      {second + 8, 4},       // prev points into the base header
      {112, second},         // free chain starts at a message frame
      {116, first},          // free tail is a message frame
      {112, 8},
      {116, 8},  // free chain inside the base header
  };
  for (const auto& c : cases) {
    std::string d = sqd;
    put(d, c.at, le32(c.value));
    spill(base + ".sqd", d);
    spill(base + ".sqi", sqi);
    Area* a = open(kOpenExisting);
    ASSERT_NE(nullptr, a);
    MessageKill(a, 2);
    MessageKill(a, 1);
    post(a, make_header("N", "n"), "", "new");
    post(a, make_header("N", "m"), "", "new2");
    AreaClose(a);
    std::string after = slurp(base + ".sqd");
    // The base header's fixed fields are never overwritten by a link.
    EXPECT_EQ(256u, get_u16(reinterpret_cast<const uint8_t*>(after.data()))) << c.at;
    EXPECT_EQ(28u, get_u16(reinterpret_cast<const uint8_t*>(after.data()) + 130)) << c.at;
    a = open(kOpenExisting);
    ASSERT_NE(nullptr, a) << c.at;
    for (uint32_t n = 1; n <= a->numMsg; ++n) {
      ReadBack r;
      EXPECT_TRUE(fetch(a, n, r)) << c.at << " message " << n;
    }
    AreaClose(a);
  }
}

}  // namespace
