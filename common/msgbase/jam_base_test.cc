// JAM bases, checked against the format as docs/jam.md gives it: our writes byte for byte (CRCs,
// MsgNum, SubfieldLen, ActiveMsgs, reply links), the mapping of headers, kludges and SEEN-BY/PATH,
// the three forms of deletion written by other software, headers that grow, damaged bases, the
// lock, writes stopped at every step, and the .jlr lastread file.
#include "jam_base.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jam_format.h"
#include "jam_lastread.h"
#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

using namespace jam;

// Turns pairs of hex digits into bytes, skipping spaces wherever they fall; each pair goes through
// std::stoi with base 16, so "1c bc" gives the two bytes 0x1C and 0xBC.
std::string hex_bytes(const char* hex) {
  std::string out;
  for (const char* p = hex; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out += char(std::stoi(std::string(p, 2), nullptr, 16));
    p += 2;
  }
  return out;
}

// Reads the 32-bit field at a byte offset with the format's own decoder; the worked example below
// shows it is little-endian ("65 00 00 00" is SubfieldLen 101).
uint32_t u32_at(const std::string& s, size_t at) {
  return get_u32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

MessageHeader header(const char* subject) {
  MessageHeader h;
  h.attr = kAttrPrivate | kAttrLocal;
  set_field(h.from, "John Doe");
  set_field(h.to, "Jane Roe");
  set_field(h.subject, subject);
  h.orig = {2, 200, 1, 0};
  h.dest = {2, 200, 300, 0};
  h.dateWritten = {0x1E21, 0x48A0};  // 1995-01-01 09:05:00
  return h;
}

// What read() fills: the shown header, and control and text each cut at their first NUL.
struct Read {
  MessageHeader h;
  std::string control, text;
};

class Jam : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, ApiOpen(0, 2, 0)); }
  void TearDown() override { ApiClose(); }
  Area* open(int mode = kOpenCreate, int type = kAreaJam) {
    return AreaOpen(base.c_str(), mode, type);
  }
  // Writes the text with its terminating NUL as one piece that is also the total; the control
  // length counts its NUL and is 0 when there is none. It returns the UID of the highest number,
  // which is the new message, or 0 on any failure, because UIDs start at 1.
  uint32_t add(Area* a, const MessageHeader& h, const std::string& control,
               const std::string& text) {
    Message* m = MessageOpen(a, kMsgCreate, 0);
    if (!m) return 0;
    uint32_t total = uint32_t(text.size() + 1);
    int rc = MessageWrite(m, 0, &h, text.c_str(), total, total,
                          control.empty() ? 0 : uint32_t(control.size() + 1), control.c_str());
    if (rc != 0 || MessageClose(m) != 0) return 0;
    return NumberToUid(a, a->numMsg);
  }
  // Buffers are sized from TextLength and ControlLength; success means MessageRead returned
  // exactly the text length.
  bool read(Area* a, uint32_t n, Read* out) {
    Message* m = MessageOpen(a, kMsgRead, n);
    if (!m) return false;
    std::string text(TextLength(m), '\0'), control(ControlLength(m), '\0');
    int32_t got = MessageRead(m, &out->h, 0, uint32_t(text.size()), text.data(),
                              uint32_t(control.size()), control.data());
    MessageClose(m);
    out->text = text.c_str();
    out->control = control.c_str();
    return got == int32_t(text.size());
  }
  // A missing file reads as empty, so size checks on an absent file fail instead of throwing.
  std::string file(const char* ext) { return read_file(base + ext).value_or(""); }

  TempDir dir;
  // The base path has no extension; .jhr, .jdt, .jdx and .jlr are appended to it.
  std::string base = dir / "netmail";
};

TEST(JamFormat, CrcAndDates) {
  struct {
    const char* s;
    uint32_t crc;
  } crcs[] = {{"All", 0xC4E78E22},
              {"ALL", 0xC4E78E22},
              {"", 0xFFFFFFFF},
              {"Jane Roe", 0xBDE1BC1C},
              {"2:200/1 2f0b4a1c", 0x6BA4B485}};
  // "All" and "ALL" share a CRC, so names fold to one case before hashing; the empty string gives
  // 0xFFFFFFFF.
  for (const auto& c : crcs) EXPECT_EQ(c.crc, jam_crc(c.s)) << c.s;
  // Only A-Z fold: a byte above 0x7F keeps its case.
  EXPECT_NE(jam_crc("\xC4"), jam_crc("\xE4"));
  // id_crc ignores leading and trailing spaces: "  x " hashes like "x".
  EXPECT_EQ(jam_crc("x"), id_crc("  x "));
  struct {
    PackedDate packed;
    uint32_t seconds;
  } dates[] = {{{0, 0}, 0},
               {{0x1E21, 0x48A0}, 788951100},                       // 1995-01-01 09:05:00
               {{uint16_t(29 | 2 << 5 | 20 << 9), 0}, 951782400}};  // 2000-02-29 00:00:00
  // Each date must convert both ways; the last packed value is built as day, month shifted 5 and
  // year shifted 9.
  for (const auto& d : dates) {
    EXPECT_EQ(d.seconds, jam_date_of(d.packed));
    EXPECT_EQ(d.packed, packed_of(d.seconds));
  }
}

// One netmail message in a new base, and its kill, byte for byte.
TEST_F(Jam, WorkedExampleByteForByte) {
  Area* a = open();
  ASSERT_NE(nullptr, a);
  // A base that was just created already validates.
  EXPECT_EQ(1, AreaValidate(kAreaJam, base.c_str()));
  EXPECT_EQ("", file(".jlr"));  // created empty, as other JAM software expects to find it
  EXPECT_TRUE(file_exists(base + ".jlr"));
  ASSERT_EQ(1u, add(a, header("Hello"), "\x01MSGID: 2:200/1 2f0b4a1c", "Hi Jane.\r"));
  std::string jhr = file(".jhr");
  // The 1024-byte base header, then one 76-byte fixed header, then 101 bytes of subfields; the
  // .jdt holds the text on its own.
  ASSERT_EQ(1024u + 76 + 101, jhr.size());
  EXPECT_EQ(std::string("JAM\0", 4), jhr.substr(0, 4));
  EXPECT_EQ(1u, u32_at(jhr, kModCounterAt));
  EXPECT_EQ(1u, u32_at(jhr, kActiveMsgsAt));
  EXPECT_EQ(0xFFFFFFFFu, u32_at(jhr, kPasswordCrcAt));
  EXPECT_EQ(1u, u32_at(jhr, kBaseMsgNumAt));
  // Bytes 24 to 1023 of the base header are written as zeros.
  EXPECT_EQ(std::string(1000, '\0'), jhr.substr(24, 1000));
  EXPECT_EQ(hex_bytes("4a 41 4d 00 01 00 00 00 65 00 00 00 00 00 00 00"  // SubfieldLen 101
                      "85 b4 a4 6b ff ff ff ff 00 00 00 00 00 00 00 00"  // MsgIdCRC, ReplyCRC
                      "00 00 00 00 3c 70 06 2f 00 00 00 00 00 00 00 00"  // DateWritten
                      "01 00 00 00 05 00 00 02 00 00 00 00 00 00 00 00"  // MsgNum, pvt|local|net
                      "09 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00"  // TxtLen 9
                      "07 00 00 00 32 3a 32 30 30 2f 31 01 00 00 00 09"  // OADDRESS, DADDRESS
                      "00 00 00 32 3a 32 30 30 2f 33 30 30 02 00 00 00"
                      "08 00 00 00 4a 6f 68 6e 20 44 6f 65 03 00 00 00"  // SENDERNAME
                      "08 00 00 00 4a 61 6e 65 20 52 6f 65 06 00 00 00"  // RECEIVERNAME
                      "05 00 00 00 48 65 6c 6c 6f 04 00 00 00 10 00 00"  // SUBJECT, MSGID
                      "00 32 3a 32 30 30 2f 31 20 32 66 30 62 34 61 31"
                      "63"),
            jhr.substr(1024));
  EXPECT_EQ(hex_bytes("1c bc e1 bd 00 04 00 00"), file(".jdx"));  // CRC of "jane roe", 1024
  EXPECT_EQ("Hi Jane.\r", file(".jdt"));

  // A kill raises ModCounter to 2 and ActiveMsgs to 0, ORs 0x80000000 into the stored attribute
  // 0x02000005, sets TxtLen to 0 and fills the index record with 0xFF, while the header bytes stay
  // in place.
  ASSERT_EQ(0, MessageKill(a, 1));
  EXPECT_EQ(0u, a->numMsg);
  jhr = file(".jhr");
  EXPECT_EQ(2u, u32_at(jhr, kModCounterAt));
  EXPECT_EQ(0u, u32_at(jhr, kActiveMsgsAt));
  EXPECT_EQ(0x82000005u, u32_at(jhr, 1024 + kAttributeAt));
  EXPECT_EQ(0u, u32_at(jhr, 1024 + kTxtLenAt));
  EXPECT_EQ(hex_bytes("ff ff ff ff ff ff ff ff"), file(".jdx"));
  // The JAM number is not given again.
  ASSERT_EQ(2u, add(a, header("Again"), "", "x\r"));
  EXPECT_EQ(1u, a->numMsg);
  // The new header is appended after the killed one at 1024 + 76 + 101, and it has MsgNum 2.
  EXPECT_EQ(2u, u32_at(file(".jhr"), 1024 + 76 + 101 + kMsgNumAt));
}

TEST_F(Jam, MsgNumAndReplyLinks) {
  // kAreaEcho in the type makes every stored header carry the echo type bit checked below.
  Area* a = open(kOpenCreate, kAreaJam | kAreaEcho);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(1u, add(a, header("parent"), "", "p\r"));
  MessageHeader r = header("Re: parent");
  r.replyTo = 1;
  ASSERT_EQ(2u, add(a, r, "", "a\r"));
  ASSERT_EQ(3u, add(a, r, "", "b\r"));
  ASSERT_EQ(4u, add(a, r, "", "c\r"));
  std::string jhr = file(".jhr"), jdx = file(".jdx");
  // Four 8-byte index records; the second field of each record is its header's offset in the .jhr.
  ASSERT_EQ(32u, jdx.size());
  struct {
    uint32_t replyTo, reply1st, replyNext;
  } want[] = {{0, 2, 0}, {1, 0, 3}, {1, 0, 4}, {1, 0, 0}};
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t hdr = u32_at(jdx, i * 8 + 4);
    EXPECT_EQ(i + 1, u32_at(jhr, hdr + kMsgNumAt)) << i;
    EXPECT_EQ(kJamTypeEcho, u32_at(jhr, hdr + kAttributeAt) & (kJamTypeEcho | kJamTypeNet));
    EXPECT_EQ(want[i].replyTo, u32_at(jhr, hdr + kReplyToAt)) << i;
    EXPECT_EQ(want[i].reply1st, u32_at(jhr, hdr + kReply1stAt)) << i;
    EXPECT_EQ(want[i].replyNext, u32_at(jhr, hdr + kReplyNextAt)) << i;
  }
  EXPECT_EQ(4u, u32_at(jhr, kActiveMsgsAt));
  Read p;
  ASSERT_TRUE(read(a, 1, &p));
  // The first reply link shown for the parent comes from its Reply1st.
  EXPECT_EQ(2u, p.h.replyLinks[0]);
  ASSERT_TRUE(read(a, 3, &p));
  EXPECT_EQ(1u, p.h.replyTo);
}

// Every bit a program may set comes back; FTS bits with a JAM bit are stored as that bit.
TEST_F(Jam, EveryAttributeBitComesBack) {
  Area* a = open();
  ASSERT_NE(nullptr, a);
  for (int bit = 0; bit < 32; ++bit) {
    uint32_t attr = 1u << bit;
    if (attr == kAttrUidValid) continue;
    MessageHeader h = header("bits");
    h.attr = attr;
    uint32_t uid = add(a, h, "", "x\r");
    ASSERT_NE(0u, uid);
    Read r;
    ASSERT_TRUE(read(a, a->numMsg, &r));
    EXPECT_EQ(attr, r.h.attr) << bit;
    std::string jhr = file(".jhr");
    // No message is killed in this loop, so UID n sits at index position n - 1.
    uint32_t hdr = u32_at(file(".jdx"), (uid - 1) * 8 + 4);
    // The net type bit is masked out because this non-echo area adds it to every stored header, as
    // the worked example shows.
    uint32_t stored = u32_at(jhr, hdr + kAttributeAt) & ~kJamTypeNet;
    EXPECT_EQ(jam_attr_of(attr), stored) << bit;
    // Attribute2 keeps the bits that have no JAM counterpart, so together the two words give every
    // bit back.
    EXPECT_EQ(attr & ~mapped_fts_bits(), u32_at(jhr, hdr + kAttribute2At)) << bit;
  }
  // The table as the format gives it.
  EXPECT_EQ(0x00000004u | 0x00000100u | 0x00000008u | 0x00000010u | 0x00002000u | 0x00000002u |
                0x00040000u | 0x00000020u | 0x00000001u | 0x00000080u | 0x00001000u | 0x00010000u,
            jam_attr_of(0x1BFF & ~0x0400));
}

// Kludges go to their subfields and come back; SEEN-BY, PATH and Via lines leave the text for
// theirs and come back behind it.
TEST_F(Jam, KludgesAndTrailerThroughSubfields) {
  Area* a = open(kOpenCreate, kAreaJam | kAreaEcho);
  ASSERT_NE(nullptr, a);
  // The kludges follow one another with no CR between them; INTL and FMPT are among them.
  std::string control =
      "\x01MSGID: 2:200/1 11111111\x01REPLY: 2:200/300 2222\x01PID: T 1\x01"
      "FLAGS DIR"
      "\x01TZUTC: 0100\x01X-OTHER: y\x01INTL 2:200/300 2:200/1\x01"
      "FMPT 3";
  std::string body = "Body line.\r--- \r * Origin: o (2:200/1)\r";
  std::string trailer = "SEEN-BY: 200/1 300\rSEEN-BY: 201/1\r\x01PATH: 200/1\r\x01Via X 2:200/1\r";
  ASSERT_EQ(1u, add(a, header("k"), control, body + trailer));
  // Only the body reaches the .jdt: the trailing SEEN-BY, PATH and Via lines are stored as
  // subfields.
  EXPECT_EQ(body, file(".jdt"));
  std::string jhr = file(".jhr");
  std::vector<std::pair<uint16_t, std::string>> subs;
  auto p = reinterpret_cast<const uint8_t*>(jhr.data()) + 1024;
  // The subfields of the first header begin after its 76 fixed bytes at 1024.
  for_each_subfield(p + 76, get_u32(p + kSubfieldLenAt), [&](uint16_t id, std::string_view d) {
    subs.push_back({id, std::string(d)});
  });
  // The order is addresses, names and subject, then the kludges in their written order; an unknown
  // kludge is kept whole as kFtsKludge, each SEEN-BY line gets its own subfield, and Via goes to
  // kTrace. INTL and FMPT have no subfield.
  std::vector<std::pair<uint16_t, std::string>> want = {{kOAddress, "2:200/1"},
                                                        {kDAddress, "2:200/300"},
                                                        {kSenderName, "John Doe"},
                                                        {kReceiverName, "Jane Roe"},
                                                        {kSubject, "k"},
                                                        {kMsgId, "2:200/1 11111111"},
                                                        {kReplyId, "2:200/300 2222"},
                                                        {kPid, "T 1"},
                                                        {kFlags, "DIR"},
                                                        {kTzUtcInfo, "0100"},
                                                        {kFtsKludge, "X-OTHER: y"},
                                                        {kSeenBy2D, "200/1 300"},
                                                        {kSeenBy2D, "201/1"},
                                                        {kPath2D, "200/1"},
                                                        {kTrace, "X 2:200/1"}};
  EXPECT_EQ(want, subs);
  // ReplyCRC is the CRC of the REPLY kludge's text.
  EXPECT_EQ(jam_crc("2:200/300 2222"), get_u32(p + kReplyCrcAt));
  Read r;
  ASSERT_TRUE(read(a, 1, &r));
  // The control comes back up to the INTL kludge: INTL and FMPT are not returned, and everything
  // before them is returned in order.
  EXPECT_EQ(control.substr(0, control.find("\x01INTL")), r.control);
  EXPECT_EQ(body + trailer, r.text);
  // A line of the trailer kind inside the text stays there.
  std::string inner = "SEEN-BY: quoted\rtext\r";
  ASSERT_EQ(2u, add(a, header("inner"), "", inner));
  ASSERT_TRUE(read(a, 2, &r));
  EXPECT_EQ(inner, r.text);
}

// A test writer: a base as other JAM software leaves it, record by record.
struct RawMessage {
  std::vector<std::pair<uint16_t, std::string>> subs;
  std::string text;
  uint32_t attribute = 0;
  uint32_t userCrc = 0;  // 0: the CRC of the receiver subfield
  bool indexed = true;   // false: the index record is 0xFFFFFFFF/0xFFFFFFFF
  uint32_t timesRead = 0, cost = 0;
};

// Builds the three files the way the format lays them out: "JAM" with its NUL as the signature,
// BaseMsgNum 1, and MsgNum i + 1 for the i-th message. Each text goes at the running .jdt size and
// each header at the running .jhr size, and the index record holds the receiver CRC (or userCrc)
// followed by the header offset.
void write_raw_base(const std::string& base, const std::vector<RawMessage>& msgs) {
  std::string jhr(1024, '\0'), jdt, jdx;
  memcpy(jhr.data(), "JAM", 4);
  put_u32(reinterpret_cast<uint8_t*>(jhr.data()) + kBaseMsgNumAt, 1);
  for (size_t i = 0; i < msgs.size(); ++i) {
    const RawMessage& m = msgs[i];
    Stored s;
    for (const auto& [id, d] : m.subs) s.subs.push_back({id, d});
    std::string subs;
    for (const auto& sf : s.subs) put_subfield(subs, sf.id, sf.data);
    FixedHeader f;
    f.subfieldLen = uint32_t(subs.size());
    f.msgNum = uint32_t(i + 1);
    f.attribute = m.attribute;
    f.txtOffset = uint32_t(jdt.size());
    f.txtLen = uint32_t(m.text.size());
    f.timesRead = m.timesRead;
    f.cost = m.cost;
    // The same moment as the packed 1995 date in CrcAndDates, given as seconds.
    f.dateWritten = 788951100;
    uint8_t fixed[kHeaderSize];
    encode_fixed(f, fixed);
    uint32_t hdr = uint32_t(jhr.size());
    jhr.append(reinterpret_cast<char*>(fixed), kHeaderSize);
    jhr += subs;
    jdt += m.text;
    std::string receiver;
    for (const auto& [id, d] : m.subs)
      if (id == kReceiverName) receiver = d;
    uint8_t rec[8];
    put_u32(rec, m.userCrc ? m.userCrc : jam_crc(receiver));
    put_u32(rec + 4, hdr);
    // An unindexed message keeps its header and text but gets an index record of all 0xFF.
    if (!m.indexed) memset(rec, 0xFF, 8);
    jdx.append(reinterpret_cast<char*>(rec), 8);
  }
  put_u32(reinterpret_cast<uint8_t*>(jhr.data()) + kActiveMsgsAt, 99);  // wrong, as found
  write_file(base + ".jhr", jhr);
  write_file(base + ".jdt", jdt);
  write_file(base + ".jdx", jdx);
}

// A minimal message: sender "Someone", receiver to, the subject, and the text "<subject> text\r".
RawMessage raw(const std::string& subject, const std::string& to = "All") {
  RawMessage m;
  m.subs = {{kSenderName, "Someone"}, {kReceiverName, to}, {kSubject, subject}};
  m.text = subject + " text\r";
  return m;
}

TEST_F(Jam, DeletionFormsAndNumbers) {
  // UIDs follow the list: A is 1, the three deletion forms are 2 to 4, the empty receiver is 5,
  // the half-deleted message is 6 and B is 7.
  std::vector<RawMessage> msgs = {raw("A"),     raw("del a"),        raw("del b"),
                                  raw("del c"), raw("empty to", ""), raw("half-deleted"),
                                  raw("B")};
  msgs[1].attribute = kJamDeleted, msgs[1].indexed = false;  // (a)
  msgs[2].attribute = kJamDeleted, msgs[2].indexed = false;  // (b)
  msgs[2].text.clear();
  msgs[3].attribute = kJamDeleted, msgs[3].userCrc = kNone;  // (c)
  msgs[5].attribute = kJamDeleted;                           // header deleted, record still live
  write_raw_base(base, msgs);
  Area* a = open(kOpenExisting);
  ASSERT_NE(nullptr, a);
  std::vector<std::string> subjects;
  // The bound is read again on every pass, because a header found deleted takes its number away,
  // which is how "half-deleted" drops out.
  for (uint32_t n = 1; n <= a->numMsg; ++n) {
    Read r;
    if (read(a, n, &r))
      subjects.push_back(field_text(r.h.subject) + "@" + std::to_string(NumberToUid(a, n)));
  }
  // Only A, the message with an empty receiver and B stay live, and each keeps its own MsgNum as
  // its UID.
  EXPECT_EQ((std::vector<std::string>{"A@1", "empty to@5", "B@7"}), subjects);
  EXPECT_EQ(3u, a->numMsg);
  struct {
    uint32_t uid;
    int mode;
    uint32_t number;
  } lookups[] = {{1, kUidExact, 1},    {2, kUidExact, 0},     {2, kUidNext, 2},
                 {4, kUidPrevious, 1}, {6, kUidNext, 3},      {7, kUidExact, 3},
                 {8, kUidNext, 0},     {99, kUidPrevious, 3}, {0, kUidNext, 0}};
  for (const auto& l : lookups)
    EXPECT_EQ(l.number, UidToNumber(a, l.uid, l.mode)) << l.uid << " mode " << l.mode;
  // A kill counts ActiveMsgs afresh.
  ASSERT_EQ(0, MessageKill(a, 2));
  // ActiveMsgs becomes 2, the live messages counted again, not a value derived from the 99 found
  // in the file.
  EXPECT_EQ(2u, u32_at(file(".jhr"), kActiveMsgsAt));
}

// A header that grows is written anew; one that keeps its size stays in place; what the
// operations do not show stays as stored.
TEST_F(Jam, RewrittenHeadersGrowAtTheEnd) {
  RawMessage m = raw("short");
  std::string longName(50, 'N');
  // The first sender subfield is 50 bytes long and a second SENDERNAME follows it; together with
  // the enclosed-file subfield, these are things the shown header cannot carry.
  m.subs.push_back({kSenderName, "second sender"});
  m.subs[0].second = longName;
  m.subs.push_back({9, "file.zip"});      // ENCLOSEDFILE
  m.attribute = 0x40000000 | 0x00000001;  // locked (JAM only), local
  m.timesRead = 7, m.cost = 9;
  write_raw_base(base, {m});
  Area* a = open(kOpenExisting);
  ASSERT_NE(nullptr, a);
  Message* msg = MessageOpen(a, kMsgReadWrite, 1);
  ASSERT_NE(nullptr, msg);
  MessageHeader h;
  ASSERT_EQ(0, MessageRead(msg, &h, 0, 0, nullptr, 0, nullptr));
  // The shown sender comes from the first SENDERNAME subfield, not the second.
  EXPECT_EQ(std::string(36, 'N'), std::string(h.from, 36));
  std::string before = file(".jhr");
  h.attr |= kAttrSent;
  ASSERT_EQ(0, MessageWrite(msg, 0, &h, nullptr, 0, 0, 0, nullptr));
  std::string after = file(".jhr");
  // Only the attribute changed, so the header keeps its size and is rewritten where it lies.
  ASSERT_EQ(before.size(), after.size());  // in place
  // The Sent bit is added to the stored 0x40000001, and the locked bit that only JAM has survives.
  EXPECT_EQ(0x40000011u, u32_at(after, 1024 + kAttributeAt));
  EXPECT_EQ(7u, u32_at(after, 1024 + kTimesReadAt));
  // The subfield bytes are untouched, including the sender beyond what the shown header holds.
  EXPECT_EQ(before.substr(1024 + 76), after.substr(1024 + 76));  // the long name stays whole
  set_field(h.subject, "a much longer subject than before");
  ASSERT_EQ(0, MessageWrite(msg, 0, &h, nullptr, 0, 0, 0, nullptr));
  MessageClose(msg);
  after = file(".jhr");
  uint32_t hdr = u32_at(file(".jdx"), 4);
  // The longer subject makes the header grow: the new copy starts at the old end of the .jhr, and
  // the index record now points to it.
  EXPECT_EQ(before.size(), hdr);  // anew at the end
  // The old header is marked deleted with TxtLen 0, in the same way a kill leaves it.
  EXPECT_EQ(kJamDeleted | 0x40000011u, u32_at(after, 1024 + kAttributeAt));
  EXPECT_EQ(0u, u32_at(after, 1024 + kTxtLenAt));
  EXPECT_EQ(0x40000011u, u32_at(after, hdr + kAttributeAt));
  EXPECT_EQ(7u, u32_at(after, hdr + kTimesReadAt));
  // TimesRead, cost, the long sender and the enclosed file are carried over into the new header.
  EXPECT_EQ(9u, u32_at(after, hdr + kCostAt));
  EXPECT_NE(std::string::npos, after.find(longName, hdr));
  EXPECT_NE(std::string::npos, after.find("file.zip", hdr));
  Read r;
  ASSERT_TRUE(read(a, 1, &r));
  EXPECT_EQ("a much longer subject than before", field_text(r.h.subject));
  EXPECT_EQ("short text\r", r.text);
  EXPECT_EQ(1u, a->numMsg);
}

// Damaged bases: every byte flipped and every length cut, in each file. Opening and reading
// refuse what does not add up, with a reason, and never crash (run under the sanitizers).
TEST_F(Jam, DamagedBasesAreRefusedCleanly) {
  {
    // Three messages with the middle one killed, so the damaged copies include a deleted header
    // and a 0xFF index record.
    Area* a = open();
    ASSERT_NE(nullptr, a);
    add(a, header("one"), "\x01MSGID: 2:200/1 1", "One.\r");
    add(a, header("two"), "", "Two.\rSEEN-BY: 1/1\r");
    add(a, header("three"), "", "Three.\r");
    ASSERT_EQ(0, MessageKill(a, 2));
    AreaClose(a);
  }
  const std::string good[] = {file(".jhr"), file(".jdt"), file(".jdx")};
  const char* exts[] = {".jhr", ".jdt", ".jdx"};
  // Either the open refuses with a reason and kDamaged, or every read that fails does the same,
  // except where a deleted header took the number away.
  auto exercise = [&](const std::string& what) {
    Area* a = open(kOpenExisting);
    if (!a) {
      EXPECT_STRNE("", ApiLastError()) << what;
      EXPECT_EQ(ApiErrorKind::kDamaged, ApiLastErrorKind()) << what;
      return;
    }
    for (uint32_t n = 1; n <= a->numMsg; ++n) {
      Read r;
      // A header found deleted takes its number away: no reason is due for that.
      if (!read(a, n, &r) && n <= a->numMsg) {
        EXPECT_STRNE("", ApiLastError()) << what << " message " << n;
        EXPECT_EQ(ApiErrorKind::kDamaged, ApiLastErrorKind()) << what << " message " << n;
      }
    }
    // A UID lookup runs over the damaged map too.
    UidToNumber(a, 2, kUidNext);
    AreaClose(a);
  };
  for (int f = 0; f < 3; ++f) {
    for (size_t i = 0; i < good[f].size(); ++i) {
      if (f == 0 && i == 32) i = 1024;  // the reserved bytes of the base header are not read
      std::string bad = good[f];
      // XOR with 0xA5 changes every byte to a value different from the original.
      bad[i] = char(bad[i] ^ 0xA5);
      write_file(base + exts[f], bad);
      exercise(std::string(exts[f]) + " flipped at " + std::to_string(i));
    }
    // Every shorter length, from empty up to one byte short.
    for (size_t n = 0; n < good[f].size(); ++n) {
      write_file(base + exts[f], good[f].substr(0, n));
      exercise(std::string(exts[f]) + " cut to " + std::to_string(n));
    }
    // The good file is put back before the next file is damaged, so only one file is wrong at any
    // time.
    write_file(base + exts[f], good[f]);
  }
}

// A writer waits while another process holds byte 0 of the .jhr, and then loses nothing.
TEST_F(Jam, WriterWaitsForTheLock) {
  Area* a = open();
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(1u, add(a, header("first"), "", "x\r"));
  AreaClose(a);
  ApiClose();
  File lock;
  ASSERT_TRUE(lock.open(base + ".jhr", File::kReadWrite));
  // Byte 0 of the .jhr is locked from this process; the child must wait for this lock before it
  // can write.
  ASSERT_TRUE(lock.lock(0, 1, true, 0));
  // The counter is shared across fork, so the parent can see how far the child has got.
  SharedCounter ready;
  pid_t pid = fork();
  if (pid == 0) {
    ApiOpen(0, 2, 0);
    Area* b = AreaOpen(base.c_str(), kOpenExisting, kAreaJam);
    Message* m = b ? MessageOpen(b, kMsgCreate, 0) : nullptr;
    MessageHeader h = header("second");
    if (!m || MessageWrite(m, 0, &h, "y\r", 3, 3, 0, nullptr) != 0) _exit(2);
    // The signal comes after MessageWrite and before MessageClose; the close is the step that
    // waits here.
    ready.add();
    _exit(MessageClose(m) == 0 ? 0 : 3);
  }
  ASSERT_TRUE(wait_for([&] { return ready.get() == 1; }));
  // Whatever the child has done by now, it has not written while the lock is held.
  EXPECT_EQ(8u, file(".jdx").size());
  lock.unlock(0, 1);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 0 means MessageClose succeeded after the lock was released, within the writer's wait.
  EXPECT_EQ(0, WEXITSTATUS(status));
  // The API was closed before the fork, so it is opened again here.
  ApiOpen(0, 2, 0);
  a = open(kOpenExisting);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(2u, a->numMsg);
  Read r;
  ASSERT_TRUE(read(a, 2, &r));
  EXPECT_EQ("second", field_text(r.h.subject));
}

// A reader that keeps its area open sees another process's changes at its next lookup: a kill
// moves the numbers down, a new message is there, a header rewritten in place shows.
TEST_F(Jam, ReaderSeesOtherProcessChanges) {
  Area* a = open();
  ASSERT_NE(nullptr, a);
  for (const char* s : {"one", "two", "three"}) ASSERT_NE(0u, add(a, header(s), "", "x\r"));
  Read r;
  // Reading message 3 loads the parent's view before the child changes the base.
  ASSERT_TRUE(read(a, 3, &r));
  pid_t pid = fork();
  if (pid == 0) {
    // The child starts its own API state; it kills number 1, adds "four", and then sets Sent on
    // the new number 1, which is "two".
    ApiClose();
    ApiOpen(0, 2, 0);
    Area* b = open(kOpenExisting);
    if (!b || MessageKill(b, 1) != 0 || add(b, header("four"), "", "y\r") == 0) _exit(2);
    Message* m = MessageOpen(b, kMsgReadWrite, 1);
    MessageHeader h;
    if (!m || MessageRead(m, &h, 0, 0, nullptr, 0, nullptr) != 0) _exit(3);
    h.attr |= kAttrSent;
    _exit(MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  // Without reopening, UID 3 has moved down to number 2, and numMsg counts the added message.
  EXPECT_EQ(2u, UidToNumber(a, 3, kUidExact));
  EXPECT_EQ(3u, a->numMsg);
  ASSERT_TRUE(read(a, 1, &r));
  EXPECT_EQ("two", field_text(r.h.subject));
  EXPECT_EQ(kAttrSent, r.h.attr & kAttrSent);
  ASSERT_TRUE(read(a, 3, &r));
  EXPECT_EQ("four", field_text(r.h.subject));
  EXPECT_EQ(4u, NumberToUid(a, 3));
}

TEST(JamLastRead, RecordsByUserId) {
  TempDir dir;
  std::string base = dir / "echo";
  JamLastRead r;
  // With no .jlr file yet, the lookup fails.
  EXPECT_FALSE(jam_lastread_get(base, 3, &r));
  ASSERT_TRUE(jam_lastread_set(base, 3, 10, 12));
  ASSERT_TRUE(jam_lastread_set(base, 0, 1, 1));
  ASSERT_TRUE(jam_lastread_set(base, 3, 20, 22));
  // Two 16-byte records in the order the users were first set; setting user 3 again rewrote its
  // record in place instead of adding a third.
  EXPECT_EQ(hex_bytes("ff ff ff ff 03 00 00 00 14 00 00 00 16 00 00 00"
                      "ff ff ff ff 00 00 00 00 01 00 00 00 01 00 00 00"),
            read_file(base + ".jlr").value_or(""));
  ASSERT_TRUE(jam_lastread_get(base, 3, &r));
  EXPECT_EQ(20u, r.lastRead);
  EXPECT_EQ(22u, r.highRead);
  // A damaged tail is not read, and a new record goes over it.
  write_file(base + ".jlr", read_file(base + ".jlr").value_or("") + std::string("\x05\0\0", 3));
  EXPECT_FALSE(jam_lastread_get(base, 5, &r));
  ASSERT_TRUE(jam_lastread_set(base, 5, 7, 7));
  // The new record for user 5 is written over the 3-byte tail: 32 + 16 gives 48, not 35 + 16.
  EXPECT_EQ(48u, file_size(base + ".jlr").value_or(0));
  ASSERT_TRUE(jam_lastread_get(base, 5, &r));
  EXPECT_EQ(7u, r.lastRead);
}

}  // namespace
