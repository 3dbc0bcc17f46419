#include "packet_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bytes.h"
#include "platform.h"

namespace {

std::string bytes_of(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

struct tm sample_time() {
  struct tm t = {};
  t.tm_year = 93;
  t.tm_mon = 2;  // March
  t.tm_mday = 14;
  t.tm_hour = 12;
  t.tm_min = 5;
  t.tm_sec = 9;
  return t;
}

TEST(PacketWriter, HeaderBytes) {
  uint8_t h[kPacketHeaderSize];
  encode_packet_header({2, 200, 1, 3}, {1, 100, 5, 7}, sample_time(), "SECRET", h);
  const uint8_t want[kPacketHeaderSize] = {
      0x01, 0x00, 0x05, 0x00,                          // orig node, dest node
      0xC9, 0x07, 0x02, 0x00, 0x0E, 0x00,              // 1993, month 2, day 14
      0x0C, 0x00, 0x05, 0x00, 0x09, 0x00,              // 12:05:09
      0x00, 0x00, 0x02, 0x00,                          // baud, type 2
      0xC8, 0x00, 0x64, 0x00,                          // orig net 200, dest net 100
      0x7A, 0x01,                                      // product low, major revision
      'S', 'E', 'C', 'R', 'E', 'T', 0, 0,              // password
      0x02, 0x00, 0x01, 0x00,                          // QMail zones
      0xC8, 0x00,                                      // aux net
      0x00, 0x01,                                      // capability copy 0x0100
      0x00, 0x01,                                      // product high, minor revision
      0x01, 0x00,                                      // capability word
      0x02, 0x00, 0x01, 0x00, 0x03, 0x00, 0x07, 0x00,  // zones and points
      'D', 'O', 'R', 'I'};
  EXPECT_EQ(bytes_of(want, sizeof want), bytes_of(h, sizeof h));
}

TEST(PacketWriter, PasswordField) {
  struct {
    const char* password;
    const char* want;  // 8 bytes
  } cases[] = {
      {"", "\0\0\0\0\0\0\0\0"},
      {"ABC", "ABC\0\0\0\0\0"},
      {"EIGHTCHR", "EIGHTCHR"},
      {"NINECHARS", "NINECHAR"},
  };
  for (const auto& c : cases) {
    uint8_t h[kPacketHeaderSize];
    encode_packet_header({}, {}, sample_time(), c.password, h);
    EXPECT_EQ(std::string(c.want, 8), bytes_of(h + 0x1A, 8)) << c.password;
    EXPECT_EQ(0, h[0x22]) << "field behind the password untouched";
  }
}

MessageHeader sample_header() {
  MessageHeader h;
  h.attr = kAttrPrivate | kAttrCrash | kAttrSent | kAttrKillSent | kAttrLocal | kAttrHold |
           kAttrInTransit | kAttrReceived | kAttrFileRequest;
  set_field(h.from, "Joe Sysop");
  set_field(h.to, "Ann User");
  set_field(h.subject, "Hello");
  h.orig = {2, 200, 1, 0};
  h.dest = {1, 100, 5, 0};
  memcpy(h.ftsDate, "14 Mar 93  12:00:00", 20);
  return h;
}

TEST(PacketWriter, PackedMessageBytes) {
  MessageHeader h = sample_header();
  const char text[] = "Hi there\r";
  PackedMessageParts m;
  m.header = &h;
  m.text = text;
  m.textLength = sizeof text;  // the terminating zero included
  m.viaLine = "Via Kaplo/32 0.95 2:200/1, Sun Mar 14 1993 at 12:00";
  std::string out;
  encode_packed_message(m, out);
  std::string want = std::string("\x02\x00\x01\x00\x05\x00\xC8\x00\x64\x00", 10) +
                     std::string("\x03\x08\x00\x00", 4) +  // private|crash|file request, cost 0
                     std::string("14 Mar 93  12:00:00\0", 20) + std::string("Ann User\0", 9) +
                     std::string("Joe Sysop\0", 10) + std::string("Hello\0", 6) +
                     "\x01INTL 1:100/5 2:200/1\r" + "Hi there\r" +
                     "\r"  // text ends with CR and there is no control information
                     + "\x01Via Kaplo/32 0.95 2:200/1, Sun Mar 14 1993 at 12:00\r" +
                     std::string("\0", 1);
  EXPECT_EQ(want, out);
}

// The text part, behind to/from/subject, for a few shapes of kludges and text.
TEST(PacketWriter, TextPart) {
  struct Case {
    const char* name;
    Address orig, dest;
    bool intl;
    const char* control;  // null: none
    std::string text;     // with its terminating zero; empty: no text buffer
    std::string want;     // text part without the Via line and the final zero
  };
  const Case cases[] = {
      {"same zone, no intl", {2, 200, 1, 0}, {2, 200, 300, 0}, false, nullptr,
       std::string("Hi\0", 3), "Hi\r"},
      {"intl kludge kept same zone", {2, 200, 1, 0}, {2, 200, 300, 0}, true, nullptr,
       std::string("Hi\r\0", 4), "\x01INTL 2:200/300 2:200/1\rHi\r\r"},
      {"points", {2, 200, 1, 3}, {2, 200, 300, 4}, false, "\x01PID: X",
       std::string("Hi\r\0", 4), "\x01TOPT 4\r\x01" "FMPT 3\r\x01PID: X\rHi\r"},
      {"empty control adds CR", {2, 200, 1, 0}, {2, 200, 300, 0}, false, "",
       std::string("Hi\n\0", 4), "Hi\n\r"},
      {"empty text", {2, 200, 1, 0}, {2, 200, 300, 0}, false, nullptr, std::string("\0", 1),
       ""},
      {"no text buffer", {2, 200, 1, 0}, {2, 200, 300, 0}, false, "\x01" "FLAGS DIR", "",
       "\x01" "FLAGS DIR\r"},
      {"text ends at its first zero", {2, 200, 1, 0}, {2, 200, 300, 0}, false, nullptr,
       std::string("Hi\0junk\r\0", 9), "Hi\r"},
  };
  for (const Case& c : cases) {
    MessageHeader h = sample_header();
    h.orig = c.orig;
    h.dest = c.dest;
    PackedMessageParts m;
    m.header = &h;
    m.intlPresent = c.intl;
    m.control = c.control;
    m.text = c.text.empty() ? nullptr : c.text.data();
    m.textLength = uint32_t(c.text.size());
    m.viaLine = "Via V";
    std::string out;
    encode_packed_message(m, out);
    size_t start = kPackedMessageHeaderSize + 9 + 10 + 6;
    ASSERT_GE(out.size(), start + 7) << c.name;
    EXPECT_EQ(c.want + "\x01Via V\r" + std::string("\0", 1), out.substr(start)) << c.name;
  }
}

TEST(PacketWriter, LongNamesAndEmptyDate) {
  MessageHeader h = sample_header();
  memset(h.from, 'F', 36);     // all 36 bytes, no zero
  memset(h.to, 'T', 36);
  memset(h.subject, 'S', 72);  // all 72 bytes, no zero
  memset(h.ftsDate, 0, 20);
  struct tm t = {};
  t.tm_year = 95;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 8;
  h.dateWritten = pack_date(t);
  PackedMessageParts m;
  m.header = &h;
  m.viaLine = "Via V";
  std::string out;
  encode_packed_message(m, out);
  EXPECT_EQ(std::string("01 Jan 95  09:05:08\0", 20), out.substr(14, 20));
  size_t p = kPackedMessageHeaderSize;
  EXPECT_EQ(std::string(35, 'T') + '\0', out.substr(p, 36));
  EXPECT_EQ(std::string(35, 'F') + '\0', out.substr(p + 36, 36));
  EXPECT_EQ(std::string(71, 'S') + '\0', out.substr(p + 72, 72));

}

// Only a date text of exactly 19 printable characters goes into the packet as stored; any other
// is made from the written date, so that the names behind the field are read where they are.
TEST(PacketWriter, DateFieldIsAlwaysNineteenCharacters) {
  struct tm t = {};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 1;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 58;
  const std::string made("01 Dec 26  23:59:58\0", 20);
  struct Case {
    std::string stored;  // the 20 bytes of the stored text
    std::string field;   // what the packet gets
  };
  const Case cases[] = {
      {std::string("16 Dec 26  10:00:00\0", 20), std::string("16 Dec 26  10:00:00\0", 20)},
      {std::string(20, '\0'), made},                              // empty
      {std::string("1 Dec 26") + std::string(12, '\0'), made},    // short
      {std::string(20, 'X'), made},                               // no terminator
      {std::string("16 Dec 26\t 10:00:00\0", 20), made},         // control byte
      {std::string("16 D\xE9" "c 26  10:00:00\0", 20), made},     // not ASCII
  };
  for (const Case& c : cases) {
    MessageHeader h;
    h.dateWritten = pack_date(t);
    memcpy(h.ftsDate, c.stored.data(), 20);
    char field[20];
    packet_date_field(h, field);
    EXPECT_EQ(c.field, std::string(field, 20)) << c.stored;
  }
}

class PacketFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kaplo-pkt-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    encode_packet_header({2, 200, 1, 0}, {2, 200, 300, 0}, sample_time(), "", header_);
  }
  void TearDown() override {
    for (const std::string& n : list_directory(dir_, "*")) remove_file(dir_ + "/" + n);
    rmdir(dir_.c_str());
  }
  std::string dir_;
  uint8_t header_[kPacketHeaderSize];
};

TEST_F(PacketFileTest, NodePacketCollectsMessages) {
  std::string name = dir_ + "/00c8012c.cut";
  PacketFile p;
  ASSERT_EQ(PacketError::kNone, open_node_packet(name, header_, p));
  EXPECT_TRUE(p.isNew);
  // Before the message is written the file already is a whole, empty packet.
  EXPECT_EQ(bytes_of(header_, kPacketHeaderSize) + std::string(2, '\0'), *read_file(name));
  ASSERT_TRUE(append_to_packet(p, "ONE"));
  close_packet(p);
  PacketFile q;
  ASSERT_EQ(PacketError::kNone, open_node_packet(name, header_, q));
  EXPECT_FALSE(q.isNew);
  ASSERT_TRUE(append_to_packet(q, "TWO"));
  ASSERT_TRUE(append_to_packet(q, "THREE"));  // an open packet takes further messages
  close_packet(q);
  EXPECT_EQ(bytes_of(header_, kPacketHeaderSize) + "ONETWOTHREE" + std::string(2, '\0'),
            *read_file(name));
}

TEST_F(PacketFileTest, RefusedPackets) {
  struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"short", std::string(10, '\0')},
      {"no terminator", std::string(58, '\0') + "xx"},
      {"cut message", std::string(58, '\0') + std::string("\x02\0", 2) + "to\0from"},
  };
  for (const auto& c : cases) {
    std::string name = dir_ + "/00c8012c.hut";
    ASSERT_TRUE(write_file(name, c.content));
    PacketFile p;
    EXPECT_EQ(PacketError::kNoEnd, open_node_packet(name, header_, p)) << c.name;
    EXPECT_EQ(c.content, *read_file(name)) << c.name;
  }
  PacketFile p;
  EXPECT_EQ(PacketError::kCannotCreate, open_node_packet(dir_ + "/missing/x.cut", header_, p));
}

// A message is appended so that a kill at any moment leaves the old packet whole: its
// terminator is replaced last, in a write of one byte. What a stopped append leaves behind
// the terminator is cut off when the packet is next opened.
TEST_F(PacketFileTest, StoppedAppendLeavesTheOldPacket) {
  std::string name = dir_ + "/00c8012c.cut";
  std::string packed = std::string("\x02\0", 2) + std::string(32, 'h') + "To" + '\0' + "From" +
                       '\0' + "Subj" + '\0' + "Text\r" + '\0';
  std::string header = bytes_of(header_, kPacketHeaderSize);
  std::string whole = header + packed + std::string(2, '\0');
  // Every state a kill can leave: the first write cut anywhere, or done without the last byte.
  std::string stopped = header + std::string(2, '\0') + packed.substr(2) + std::string(2, '\0');
  for (size_t cut = header.size() + 2; cut <= stopped.size(); ++cut) {
    ASSERT_TRUE(write_file(name, stopped.substr(0, cut)));
    PacketFile p;
    ASSERT_EQ(PacketError::kNone, open_node_packet(name, header_, p)) << cut;
    EXPECT_EQ(uint64_t(kPacketHeaderSize), p.endOffset) << cut;
    EXPECT_EQ(header + std::string(2, '\0'), *read_file(name)) << cut;
    ASSERT_TRUE(append_to_packet(p, packed));
    close_packet(p);
    EXPECT_EQ(whole, *read_file(name)) << cut;
  }
}

// A normal packet is new for its one message and is written in two writes: header, message
// and terminator with a 00 in place of the message's first byte (an empty packet from that
// moment on), then that byte. Before the first write the file is empty.
TEST_F(PacketFileTest, NormalPacketIsWrittenWithItsMessage) {
  int32_t number = 0x200;
  PacketFile p;
  ASSERT_EQ(PacketError::kNone, open_normal_packet(dir_, number, header_, p));
  EXPECT_EQ("", *read_file(p.name));
  std::string packed = std::string("\x02\0", 2) + std::string(32, 'h') + "To" + '\0' + "From" +
                       '\0' + "Subj" + '\0' + "Text\r" + '\0';
  ASSERT_TRUE(append_to_packet(p, packed));
  close_packet(p);
  EXPECT_EQ(bytes_of(header_, kPacketHeaderSize) + packed + std::string(2, '\0'),
            *read_file(p.name));
}

TEST_F(PacketFileTest, NormalPacketsPassOverTakenNumbers) {
  int32_t number = 0x100;
  ASSERT_TRUE(write_file(dir_ + "/00000102.out", "taken"));
  PacketFile a, b;
  ASSERT_EQ(PacketError::kNone, open_normal_packet(dir_, number, header_, a));
  EXPECT_EQ(dir_ + "/00000101.out", a.name);
  ASSERT_TRUE(append_to_packet(a, "A"));
  close_packet(a);
  ASSERT_EQ(PacketError::kNone, open_normal_packet(dir_, number, header_, b));
  EXPECT_EQ(dir_ + "/00000103.out", b.name);
  EXPECT_EQ(0x103, number);
  discard_packet(b);  // an unused new packet leaves nothing behind
  EXPECT_FALSE(path_exists(dir_ + "/00000103.out"));
  EXPECT_EQ("taken", *read_file(dir_ + "/00000102.out"));
  PacketFile c;
  EXPECT_EQ(PacketError::kCannotCreate, open_normal_packet(dir_ + "/nodir", number, header_, c));
}

}  // namespace
