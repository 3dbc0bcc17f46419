// *.MSG areas through the message base operations: the stored bytes, zones and points in
// kludges, foreign files, numbering, rewrites, damaged files and crash safety.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "bytes.h"
#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {


// A fresh directory, removed at the end of the test.
using Scratch = TempDir;

class MsgDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, ApiOpen(0, 2, 0)); }
  void TearDown() override { ApiClose(); }
  Scratch dir;
};

MessageHeader netmail_header() {
  MessageHeader h;
  h.attr = kAttrPrivate | kAttrLocal;
  set_field(h.from, "John Doe");
  set_field(h.to, "Jane Roe");
  set_field(h.subject, "Hello");
  h.orig = {2, 200, 1, 0};
  h.dest = {2, 200, 300, 0};
  h.dateWritten = {0x1E21, 0x48A0};  // 1995-01-01 09:05:00
  h.dateArrived = {0x1E21, 0x48A0};
  return h;
}

// Writes a message in one piece; returns its number or 0.
uint32_t post(Area* area, const MessageHeader& h, const std::string& control,
              const std::string& text) {
  Message* m = MessageOpen(area, kMsgCreate, 0);
  if (!m) return 0;
  uint32_t n = m->number;
  int rc = MessageWrite(m, 0, &h, text.c_str(), uint32_t(text.size() + 1),
                        uint32_t(text.size() + 1), control.empty() ? 0 : uint32_t(control.size() + 1),
                        control.empty() ? nullptr : control.c_str());
  if (MessageClose(m) != 0 || rc != 0) return 0;
  return n;
}

struct Read {
  bool ok = false;
  MessageHeader header;
  std::string control, text;
  uint32_t textLength = 0, controlLength = 0;
};

Read read_message(Area* area, uint32_t number) {
  Read r;
  Message* m = MessageOpen(area, kMsgRead, number);
  if (!m) return r;
  r.textLength = TextLength(m);
  r.controlLength = ControlLength(m);
  std::string text(r.textLength, '?'), control(r.controlLength, '?');
  int32_t got = MessageRead(m, &r.header, 0, r.textLength, text.data(), r.controlLength,
                            control.data());
  MessageClose(m);
  r.ok = got == int32_t(r.textLength);
  r.text = text;
  r.control = r.controlLength ? std::string(control.c_str()) : "";
  return r;
}

// A stored message made by hand: the 190-byte header and the text bytes.
std::string stored_message(const std::string& from, const std::string& date, uint16_t origNet,
                           uint16_t origNode, uint16_t destNet, uint16_t destNode,
                           const uint8_t at176[8], const std::string& text) {
  std::string s(190, '\0');
  std::memcpy(s.data(), from.data(), from.size());
  std::memcpy(s.data() + 36, "Sysop", 5);
  std::memcpy(s.data() + 72, "Subj", 4);
  std::memcpy(s.data() + 144, date.data(), date.size());
  auto* p = reinterpret_cast<uint8_t*>(s.data());
  put_u16(p + 166, destNode);
  put_u16(p + 168, origNode);
  put_u16(p + 172, origNet);
  put_u16(p + 174, destNet);
  std::memcpy(p + 176, at176, 8);
  put_u16(p + 186, 0x0101);
  return s + text;
}

TEST_F(MsgDir, NetmailStoredBytesAndReadBack) {
  Area* area = AreaOpen((dir / "net").c_str(), kOpenCreate, kAreaMsgDir);
  ASSERT_NE(nullptr, area);
  EXPECT_EQ(0u, area->numMsg);
  MessageHeader h = netmail_header();
  h.orig = {1, 100, 5, 7};
  h.dest = {2, 200, 300, 4};
  h.replyTo = 0x10005;
  h.replyLinks[0] = 9;
  h.attr |= kAttrScanned;
  // First piece, then the rest appended; control with INTL-free kludges.
  Message* m = MessageOpen(area, kMsgCreate, 0);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(1u, m->number);
  std::string control = "\x01MSGID: 1:100/5.7 2f0b4a1c\x01" "FLAGS DIR";
  ASSERT_EQ(0, MessageWrite(m, 0, &h, "Hi ", 3, 3 + 8, uint32_t(control.size() + 1),
                            control.c_str()));
  ASSERT_EQ(0, MessageWrite(m, 1, nullptr, "Jane.\r", 7, 0, 0, nullptr));
  ASSERT_EQ(0, MessageClose(m));
  EXPECT_EQ(1u, area->numMsg);
  EXPECT_EQ(1u, area->highMsg);

  std::optional<std::string> file = read_file(dir / "net/1.msg");
  ASSERT_TRUE(file);
  ASSERT_GE(file->size(), 190u);
  EXPECT_EQ(std::string("\x01INTL 2:200/300 1:100/5\r\x01" "FMPT 7\r\x01TOPT 4\r"
                        "\x01MSGID: 1:100/5.7 2f0b4a1c\r\x01" "FLAGS DIR\rHi Jane.\r") +
                std::string(1, '\0'),
            file->substr(190));
  const auto* p = reinterpret_cast<const uint8_t*>(file->data());
  EXPECT_EQ("01 Jan 95  09:05:00", std::string(file->data() + 144));  // empty date filled
  EXPECT_EQ(0x1E21, get_u16(p + 176));
  EXPECT_EQ(0x48A0, get_u16(p + 178));
  EXPECT_EQ(7, get_u16(p + 164));  // origin point also as times read = ~cost
  EXPECT_EQ(uint16_t(~7), get_u16(p + 170));
  EXPECT_EQ(5, get_u16(p + 184));  // reply-to keeps its low 16 bits
  EXPECT_EQ(0x0101, get_u16(p + 186));

  Read r = read_message(area, 1);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ("John Doe", field_text(r.header.from));
  EXPECT_EQ("Hello", field_text(r.header.subject));
  EXPECT_EQ((Address{1, 100, 5, 7}), r.header.orig);
  EXPECT_EQ((Address{2, 200, 300, 4}), r.header.dest);
  EXPECT_EQ(h.dateWritten, r.header.dateWritten);
  EXPECT_EQ(0x0101u, r.header.attr);
  EXPECT_EQ("01 Jan 95  09:05:00", field_text(r.header.ftsDate));
  EXPECT_EQ(control, r.control);
  EXPECT_EQ(control.size() + 1, r.controlLength);
  EXPECT_EQ(std::string("Hi Jane.\r", 10), r.text);
  EXPECT_EQ(10u, r.textLength);
  EXPECT_EQ(1u, NumberToUid(area, 1));
  EXPECT_EQ(0, AreaClose(area));
}

TEST_F(MsgDir, ZoneKludgesOnlyWhereNeeded) {
  Area* net = AreaOpen((dir / "net").c_str(), kOpenCreate, kAreaMsgDir);
  Area* echo = AreaOpen((dir / "echo").c_str(), kOpenCreate, kAreaMsgDir | kAreaEcho);
  ASSERT_TRUE(net && echo);
  MessageHeader h = netmail_header();  // default zone 2 on both ends, no points
  struct {
    Area* area;
    Address orig, dest;
    std::string control, wantLines;
  } cases[] = {
      {net, {2, 200, 1, 0}, {2, 200, 300, 0}, "", ""},
      {net, {0, 200, 1, 0}, {0, 200, 300, 0}, "", ""},  // zone 0 counts as the default
      {net, {2, 200, 1, 0}, {3, 30, 3, 0}, "", "\x01INTL 3:30/3 2:200/1\r"},
      // Kludges the caller gives are not written twice.
      {net, {2, 200, 1, 1}, {3, 30, 3, 0}, "\x01INTL 3:30/3 2:200/1\x01" "FMPT 1",
       "\x01INTL 3:30/3 2:200/1\r\x01" "FMPT 1\r"},
      {echo, {1, 100, 5, 7}, {3, 30, 3, 2}, "", ""},  // none in echomail
  };
  for (const auto& c : cases) {
    h.orig = c.orig;
    h.dest = c.dest;
    uint32_t n = post(c.area, h, c.control, "Text\r");
    ASSERT_NE(0u, n);
    std::string path = (c.area == net ? dir / "net/" : dir / "echo/") + std::to_string(n) + ".msg";
    EXPECT_EQ(c.wantLines + "Text\r" + std::string(1, '\0'), read_file(path)->substr(190))
        << c.wantLines;
  }
  // The echomail area never gives number 1 (the high water message) to a new message.
  EXPECT_EQ(2u, echo->highMsg);
  EXPECT_FALSE(file_exists(dir / "echo/1.msg"));
}

TEST_F(MsgDir, ReadsFilesOfOtherWriters) {
  const uint8_t opus[8] = {0x21, 0x1E, 0xA0, 0x48, 0x21, 0x1E, 0xA2, 0x48};
  // Zones and points at 176 (dest zone 2, orig zone 1, dest point 4, orig point 7).
  const uint8_t zones[8] = {2, 0, 1, 0, 4, 0, 7, 0};
  ASSERT_TRUE(make_directory(dir / "in"));
  // Upper-case name, kludges with CR LF, text without a final NUL.
  write_file(dir / "in/2.MSG", stored_message("Alice", "01 Jan 95  09:05:00", 100, 5, 200, 300,
                                              opus, "\x01MSGID: x\r\n\x01PID: y\r\nBody\r\n"));
  // Another tosser: zones at 176, every kludge in the text, a blank line behind them.
  write_file(dir / "in/3.msg",
             stored_message("Bob", "02 Feb 96  10:11:12", 100, 5, 200, 300, zones,
                            std::string("\x01INTL 2:200/300 1:100/5\r\x01TOPT 4\r\x01" "FMPT 7\r"
                                        "\rBody\r") +
                                std::string(1, '\0')));
  // A gate-routed message: INTL names other nodes than the header, so it stays.
  write_file(dir / "in/5.msg", stored_message("Carol", "", 100, 5, 200, 300, opus,
                                              std::string("\x01INTL 3:1/1 1:100/5\rX\r") +
                                                  std::string(1, '\0')));
  write_file(dir / "in/7.msg", std::string(189, 'x'));   // too short: no message
  write_file(dir / "in/0.msg", std::string(300, '\0'));  // number 0: no message
  write_file(dir / "in/x1.msg", std::string(300, '\0'));
  write_file(dir / "in/1.txt", std::string(300, '\0'));

  Area* area = AreaOpen((dir / "in").c_str(), kOpenExisting, kAreaMsgDir);
  ASSERT_NE(nullptr, area);
  EXPECT_EQ(3u, area->numMsg);
  EXPECT_EQ(5u, area->highMsg);

  Read r = read_message(area, 2);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ("\x01MSGID: x\x01PID: y", r.control);
  EXPECT_EQ(std::string("Body\r\n", 7), r.text);  // the missing NUL is supplied
  EXPECT_EQ((Address{2, 100, 5, 0}), r.header.orig);
  EXPECT_EQ((PackedDate{0x1E21, 0x48A2}), r.header.dateArrived);

  r = read_message(area, 3);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ("", r.control);
  EXPECT_EQ(0u, r.controlLength);
  EXPECT_EQ(std::string("\rBody\r", 7), r.text);
  EXPECT_EQ((Address{1, 100, 5, 7}), r.header.orig);
  EXPECT_EQ((Address{2, 200, 300, 4}), r.header.dest);
  // The bytes at 176 are no dates: the date comes from the text, the arrival date stays empty.
  struct tm t = unpack_date(r.header.dateWritten);
  EXPECT_EQ(96, t.tm_year);
  EXPECT_EQ(1, t.tm_mon);
  EXPECT_EQ(2, t.tm_mday);
  EXPECT_EQ(10, t.tm_hour);
  EXPECT_EQ(11, t.tm_min);
  EXPECT_EQ(12, t.tm_sec);
  EXPECT_EQ(PackedDate(), r.header.dateArrived);

  r = read_message(area, 5);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ("\x01INTL 3:1/1 1:100/5", r.control);
  EXPECT_EQ((Address{2, 100, 5, 0}), r.header.orig);

  EXPECT_EQ(nullptr, MessageOpen(area, kMsgRead, 7));
  EXPECT_EQ(nullptr, MessageOpen(area, kMsgRead, 4));
  EXPECT_EQ(nullptr, MessageOpen(area, kMsgRead, 0));
  AreaClose(area);
}

// A file is read whole whatever its length, around the size of the first read too, through a
// read-write handle as through a read-only one. Of several names for one number the exact
// "N.msg" wins, else the first in name order.
TEST_F(MsgDir, ReadsWholeFilesAndChoosesAmongNames) {
  const uint8_t opus[8] = {0x21, 0x1E, 0xA0, 0x48, 0x21, 0x1E, 0xA2, 0x48};
  ASSERT_TRUE(make_directory(dir / "in"));
  const size_t lengths[] = {190, 191, 4095, 4096, 4097, 16384, 16385, 100000};
  uint32_t n = 0;
  for (size_t length : lengths) {
    std::string text(length - 190, 'a');
    for (size_t i = 0; i < text.size(); i += 77) text[i] = char('A' + i % 26);
    write_file(dir / "in/" + std::to_string(++n) + ".msg",
               stored_message("Alice", "01 Jan 95  09:05:00", 100, 5, 200, 300, opus, text));
  }
  write_file(dir / "in/20.MSG", stored_message("Upper", "", 1, 1, 1, 1, opus, "x"));
  write_file(dir / "in/020.msg", stored_message("Zero", "", 1, 1, 1, 1, opus, "x"));
  write_file(dir / "in/21.MSG", stored_message("Upper", "", 1, 1, 1, 1, opus, "x"));
  write_file(dir / "in/21.msg", stored_message("Exact", "", 1, 1, 1, 1, opus, "x"));

  Area* area = AreaOpen((dir / "in").c_str(), kOpenExisting, kAreaMsgDir);
  ASSERT_NE(nullptr, area);
  EXPECT_EQ(n + 2, area->numMsg);
  n = 0;
  for (size_t length : lengths) {
    std::string file = *read_file(dir / "in/" + std::to_string(++n) + ".msg");
    Read r = read_message(area, n);
    ASSERT_TRUE(r.ok) << length;
    EXPECT_EQ(file.substr(190) + '\0', r.text) << length;
    Message* m = MessageOpen(area, kMsgReadWrite, n);
    ASSERT_NE(nullptr, m) << length;
    EXPECT_EQ(length - 190 + 1, TextLength(m)) << length;
    MessageClose(m);
  }
  EXPECT_STREQ("Zero", read_message(area, 20).header.from);
  EXPECT_STREQ("Exact", read_message(area, 21).header.from);
  AreaClose(area);
}

TEST_F(MsgDir, HeaderOnlyRewriteTouchesOnlyTheHeader) {
  const uint8_t zones[8] = {2, 0, 1, 0, 4, 0, 7, 0};
  ASSERT_TRUE(make_directory(dir / "net"));
  std::string original = stored_message("Bob", "02 Feb 96  10:11:12", 100, 5, 200, 300, zones,
                                        std::string("\x01INTL 2:200/300 1:100/5\rBody\r") +
                                            std::string(1, '\0'));
  write_file(dir / "net/4.msg", original);
  Area* area = AreaOpen((dir / "net").c_str(), kOpenExisting, kAreaMsgDir);
  ASSERT_NE(nullptr, area);
  Message* m = MessageOpen(area, kMsgReadWrite, 4);
  ASSERT_NE(nullptr, m);
  MessageHeader h;
  ASSERT_EQ(0, MessageRead(m, &h, 0, 0, nullptr, 0, nullptr));
  h.attr |= kAttrReceived;
  ASSERT_EQ(0, MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr));
  MessageClose(m);
  std::string now = *read_file(dir / "net/4.msg");
  ASSERT_EQ(original.size(), now.size());
  EXPECT_EQ(original.substr(190), now.substr(190));
  EXPECT_EQ(original.substr(0, 186), now.substr(0, 186));  // the other tosser's bytes at 176 stay
  EXPECT_EQ(0x0105, get_u16(reinterpret_cast<const uint8_t*>(now.data()) + 186));
  EXPECT_EQ(kAttrReceived, read_message(area, 4).header.attr & kAttrReceived);
  // A read-only handle writes nothing.
  m = MessageOpen(area, kMsgRead, 4);
  EXPECT_EQ(-1, MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr));
  MessageClose(m);
  AreaClose(area);
}

TEST_F(MsgDir, RewritesReplacementsAndTextEnds) {
  Area* area = AreaOpen((dir / "r").c_str(), kOpenCreate, kAreaMsgDir);
  ASSERT_NE(nullptr, area);
  MessageHeader h = netmail_header();
  h.orig = {1, 100, 5, 7};
  ASSERT_EQ(1u, post(area, h, "\x01MSGID: x", "Old text\r"));

  // A read-write handle that writes text rewrites the whole file; zones and points survive.
  Message* m = MessageOpen(area, kMsgReadWrite, 1);
  ASSERT_NE(nullptr, m);
  ASSERT_EQ(0, MessageWrite(m, 0, &h, "New\r", 5, 5, 0, nullptr));
  ASSERT_EQ(0, MessageClose(m));
  EXPECT_EQ(std::string("\x01INTL 2:200/300 1:100/5\r\x01" "FMPT 7\r\x01MSGID: x\rNew\r") +
                std::string(1, '\0'),
            read_file(dir / "r/1.msg")->substr(190));
  Read r = read_message(area, 1);
  EXPECT_EQ((Address{1, 100, 5, 7}), r.header.orig);
  EXPECT_EQ("\x01MSGID: x", r.control);

  // Create over an existing number replaces it. A text written without its NUL (the total
  // counted more than was written) still ends with one on disk.
  m = MessageOpen(area, kMsgCreate, 1);
  ASSERT_NE(nullptr, m);
  h.orig = {2, 200, 1, 0};
  ASSERT_EQ(0, MessageWrite(m, 0, &h, "Replaced", 8, 20, 0, nullptr));
  ASSERT_EQ(0, MessageClose(m));
  EXPECT_EQ(std::string("Replaced") + std::string(1, '\0'), read_file(dir / "r/1.msg")->substr(190));
  r = read_message(area, 1);
  EXPECT_EQ(9u, r.textLength);
  EXPECT_EQ(0u, r.controlLength);
  EXPECT_EQ(1u, area->numMsg);

  // The first write of a new message must carry the header; without one nothing is stored.
  m = MessageOpen(area, kMsgCreate, 0);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(-1, MessageWrite(m, 0, nullptr, "x", 2, 2, 0, nullptr));
  MessageClose(m);
  EXPECT_FALSE(file_exists(dir / "r/2.msg"));
  EXPECT_EQ(1u, area->highMsg);
  AreaClose(area);
}

TEST_F(MsgDir, NumbersKillAndUidLookup) {
  Area* area = AreaOpen((dir / "a").c_str(), kOpenCreate, kAreaMsgDir);
  ASSERT_NE(nullptr, area);
  for (int i = 0; i < 5; i++) ASSERT_EQ(uint32_t(i + 1), post(area, netmail_header(), "", "x"));
  ASSERT_EQ(0, MessageKill(area, 3));
  ASSERT_EQ(0, MessageKill(area, 5));
  EXPECT_EQ(-1, MessageKill(area, 5));
  EXPECT_FALSE(file_exists(dir / "a/3.msg"));
  EXPECT_EQ(3u, area->numMsg);
  EXPECT_EQ(4u, area->highMsg);
  struct {
    uint32_t uid;
    int mode;
    uint32_t want;
  } cases[] = {
      {3, kUidExact, 0}, {4, kUidExact, 4}, {3, kUidNext, 4},     {5, kUidNext, 0},
      {3, kUidPrevious, 2}, {9, kUidPrevious, 4}, {0, kUidPrevious, 0}, {0, kUidNext, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, UidToNumber(area, c.uid, c.mode)) << c.uid;
  // Killed numbers stay free; a new message goes above the highest.
  EXPECT_EQ(5u, post(area, netmail_header(), "", "x"));
  // A file that another program wrote meanwhile is skipped, not overwritten.
  write_file(dir / "a/6.msg", std::string(200, 'o'));
  EXPECT_EQ(7u, post(area, netmail_header(), "", "x"));
  EXPECT_EQ(std::string(200, 'o'), *read_file(dir / "a/6.msg"));
  // A created message that is never written leaves nothing behind.
  Message* m = MessageOpen(area, kMsgCreate, 0);
  ASSERT_NE(nullptr, m);
  EXPECT_TRUE(file_exists(dir / "a/8.msg"));
  MessageClose(m);
  EXPECT_FALSE(file_exists(dir / "a/8.msg"));
  EXPECT_EQ(7u, area->highMsg);
  AreaClose(area);
  // Reopening counts from the directory.
  area = AreaOpen((dir / "a").c_str(), kOpenExisting, kAreaMsgDir);
  EXPECT_EQ(6u, area->numMsg);
  EXPECT_EQ(7u, area->highMsg);
}

TEST_F(MsgDir, AreaOpenAndValidate) {
  write_file(dir / "file", "x");
  EXPECT_EQ(nullptr, AreaOpen((dir / "missing").c_str(), kOpenExisting, kAreaMsgDir));
  EXPECT_EQ(nullptr, AreaOpen((dir / "file").c_str(), kOpenCreate, kAreaMsgDir));
  EXPECT_EQ(nullptr, AreaOpen((dir / "no/deeper").c_str(), kOpenCreate, kAreaMsgDir));
  EXPECT_EQ(0, AreaValidate(kAreaMsgDir, (dir / "missing").c_str()));
  EXPECT_EQ(0, AreaValidate(kAreaMsgDir, (dir / "file").c_str()));
  Area* area = AreaOpen((dir / "new").c_str(), kOpenCreate, kAreaMsgDir | kAreaEcho);
  ASSERT_NE(nullptr, area);
  EXPECT_EQ(kAreaMsgDir | kAreaEcho, area->type);
  EXPECT_NE(0, AreaValidate(kAreaMsgDir, (dir / "new").c_str()));
  EXPECT_NE(0, AreaValidate(kAreaMsgDir | kAreaEcho, (dir / "NEW").c_str()));  // case-blind
  EXPECT_EQ(nullptr, AreaOpen((dir / "new").c_str(), kOpenExisting, 5));
  // A new area goes into the parent that exists, named in another case, trailing "/" or not.
  ASSERT_TRUE(make_directory(dir / "mail"));
  for (const char* name : {"MAIL/netmail", "Mail/echo/"}) {
    Area* made = AreaOpen((dir / name).c_str(), kOpenCreate, kAreaMsgDir);
    ASSERT_NE(nullptr, made) << name;
    EXPECT_EQ(0, AreaClose(made));
  }
  EXPECT_TRUE(is_directory(dir / "mail/netmail"));
  EXPECT_TRUE(is_directory(dir / "mail/echo"));
  // ApiClose closes the areas left open (checked by the leak checker of the sanitizer build).
}

// A message that is there but cannot be read fails with its reason in ApiLastError, as damaged;
// one that is not there (or only a number reserved by a writer, an empty file) fails with none,
// as not found. A file over 64 MiB is refused from its size: here a sparse one, never read.
TEST_F(MsgDir, UnreadableMessagesSayWhy) {
  std::string d = dir / "u";
  Area* area = AreaOpen(d.c_str(), kOpenCreate, kAreaMsgDir);
  ASSERT_NE(nullptr, area);
  ASSERT_EQ(1u, post(area, netmail_header(), "", "Body\r"));
  std::string good = *read_file(d + "/1.msg");
  struct {
    uint64_t size;  // 0: good, else a file of zeros of that size; ~0: none at all
    const char* error;
    ApiErrorKind kind;
  } cases[] = {
      {0, "", ApiErrorKind::kNone},
      {~uint64_t(0), "", ApiErrorKind::kNotFound},
      {1, "", ApiErrorKind::kNotFound},  // below replaced by an empty file
      {100, "/2.msg: cut short: 100 bytes", ApiErrorKind::kDamaged},
      {(64u << 20) + 1, "/2.msg: file larger than 64 MiB", ApiErrorKind::kDamaged},
      {64u << 20, "", ApiErrorKind::kNone},
  };
  for (const auto& c : cases) {
    remove_file(d + "/2.msg");
    if (c.size == 0) write_file(d + "/2.msg", good);
    if (c.size == 1) write_file(d + "/2.msg", "");
    if (c.size > 1 && c.size != ~uint64_t(0)) {
      File f;
      ASSERT_TRUE(f.open(d + "/2.msg", File::kTruncate));
      ASSERT_TRUE(f.truncate(c.size));
    }
    Message* m = MessageOpen(area, kMsgRead, 2);
    bool readable = c.size == 0 || c.size == (64u << 20);
    EXPECT_EQ(readable, m != nullptr) << c.size;
    EXPECT_EQ(c.kind, ApiLastErrorKind()) << c.size;
    if (m) MessageClose(m);
    std::string error = ApiLastError();
    if (*c.error == '\0')
      EXPECT_EQ("", error) << c.size;
    else
      EXPECT_NE(std::string::npos, error.find(c.error)) << c.size << ": " << error;
  }
  remove_file(d + "/2.msg");
  AreaClose(area);
}

// Every prefix and many byte flips of a valid file: the message either opens and reads within
// its lengths or is refused; nothing crashes.
TEST_F(MsgDir, DamagedFilesFailCleanly) {
  Area* area = AreaOpen((dir / "d").c_str(), kOpenCreate, kAreaMsgDir);
  MessageHeader h = netmail_header();
  h.orig = {1, 100, 5, 7};
  ASSERT_EQ(1u, post(area, h, "\x01MSGID: x\x01PID: y", "Body\r"));
  std::string good = *read_file(dir / "d/1.msg");
  auto try_read = [&](const std::string& bytes) {
    write_file(dir / "d/1.msg", bytes);
    Read r = read_message(area, 1);
    if (bytes.size() < 190) {
      EXPECT_FALSE(r.ok);
    } else {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ('\0', r.text.back());
    }
  };
  for (size_t len = 0; len <= good.size(); len++) try_read(good.substr(0, len));
  std::mt19937 rng(7);
  for (int i = 0; i < 500; i++) {
    std::string bad = good;
    for (int k = 0; k < 4; k++) bad[rng() % bad.size()] = char(rng());
    try_read(bad);
  }
  AreaClose(area);
}

// Writers killed at random moments: the area still opens and every message that a writer had
// closed reads back complete.
TEST_F(MsgDir, KilledWriterLosesAtMostTheMessageInProgress) {
  std::string path = dir / "k";
  ASSERT_TRUE(make_directory(path));
  std::mt19937 rng(11);
  std::string body(3000, 'b');
  body += "\r";
  for (int round = 0; round < 30; round++) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Area* a = AreaOpen(path.c_str(), kOpenExisting, kAreaMsgDir);
      for (bool first = true;; first = false) {
        post(a, netmail_header(), "\x01MSGID: x", body);
        if (first && write(fds[1], "1", 1) != 1) _exit(2);
      }
    }
    // The clock starts when the writer has completed its first message.
    close(fds[1]);
    char c;
    ASSERT_EQ(1, read(fds[0], &c, 1)) << "round " << round;
    close(fds[0]);
    usleep(useconds_t(rng() % 20000));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    Area* area = AreaOpen(path.c_str(), kOpenExisting, kAreaMsgDir);
    ASSERT_NE(nullptr, area);
    for (uint32_t n = 1; n <= area->highMsg; n++) {
      if (!file_exists(path + "/" + std::to_string(n) + ".msg")) continue;
      auto size = file_size(path + "/" + std::to_string(n) + ".msg");
      if (*size == 0) continue;  // a number reserved by the killed writer
      Read r = read_message(area, n);
      ASSERT_TRUE(r.ok) << n;
      ASSERT_EQ(body + std::string(1, '\0'), r.text) << n;
      ASSERT_EQ("\x01MSGID: x", r.control);
    }
    AreaClose(area);
  }
}

// Two processes appending at once: every message of both arrives under its own number.
TEST_F(MsgDir, ConcurrentWritersLoseNothing) {
  std::string path = dir / "c";
  ASSERT_TRUE(make_directory(path));
  constexpr int kEach = 200;
  pid_t pids[2];
  for (int w = 0; w < 2; w++) {
    pids[w] = fork();
    if (pids[w] == 0) {
      ApiOpen(0, 2, 0);
      Area* a = AreaOpen(path.c_str(), kOpenExisting, kAreaMsgDir);
      for (int i = 0; i < kEach; i++) {
        MessageHeader h = netmail_header();
        set_field(h.subject, "w" + std::to_string(w) + " " + std::to_string(i));
        if (post(a, h, "", "x") == 0) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Area* area = AreaOpen(path.c_str(), kOpenExisting, kAreaMsgDir);
  ASSERT_EQ(uint32_t(2 * kEach), area->numMsg);
  std::set<std::string> subjects;
  for (uint32_t n = 1; n <= area->highMsg; n++) {
    Read r = read_message(area, n);
    if (r.ok) subjects.insert(field_text(r.header.subject));
  }
  EXPECT_EQ(size_t(2 * kEach), subjects.size());
}

}  // namespace
