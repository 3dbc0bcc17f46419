// *.MSG areas shared with a real tosser (crashmail): messages we write are exported by it into a
// packet with the right addresses and text, and messages it tosses from a packet read back here
// with their names, 4D addresses, date and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "bytes.h"
#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

// Returns the first of the two install paths that exists, or an empty string when neither does;
// SetUp turns the empty string into a skipped test.
std::string crashmail_program() {
  for (const char* p : {"/usr/bin/crashmail", "/usr/local/bin/crashmail"}) {
    if (file_exists(p)) return p;
  }
  return "";
}

// A crashmail configuration for the system 2:200/1 with its uplink 1:100/5, a netmail area and
// an echomail area TEST, all in *.MSG directories below dir.
std::string crashmail_config(const TempDir& dir) {
  // Creates each directory the configuration below names under dir, so all of them exist before
  // crashmail reads it.
  for (const char* d : {"in", "out", "tmp", "pkt", "netmail", "echo", "bad"})
    make_directory(dir / d);
  std::string p = dir.path;
  // Each path is dir.path spliced into a quoted string, so the log, dupe file, inbound, outbound
  // and both *.MSG areas all stay inside the test's temporary directory.
  return "SYSOP \"Test Sysop\"\n"
         "LOGFILE \"" + p + "/crashmail.log\"\n"
         "LOGLEVEL 6\n"
         "DUPEFILE \"" + p + "/dupes\" 200\n"
         "INBOUND \"" + p + "/in\"\n"
         "OUTBOUND \"" + p + "/out\"\n"
         "TEMPDIR \"" + p + "/tmp\"\n"
         "CREATEPKTDIR \"" + p + "/tmp\"\n"
         "PACKETDIR \"" + p + "/pkt\"\n"
         "STATSFILE \"" + p + "/stats\"\n"
         "DEFAULTZONE 2\n"
         "AKA 2:200/1.0\n"
         "DOMAIN \"FidoNet\"\n"
         "NODE 1:100/5.0 \"\" \"\"\n"
         "ROUTE \"*:*/*.*\" \"1:100/5.0\" 2:200/1.0\n"
         "NETMAIL \"NETMAIL\" 2:200/1.0 MSG \"" + p + "/netmail\"\n"
         "AREA \"BAD\" 2:200/1.0 MSG \"" + p + "/bad\"\n"
         "AREA \"TEST\" 2:200/1.0 MSG \"" + p + "/echo\"\n"
         "EXPORT 1:100/5.0\n";
}

class CrashmailInterop : public ::testing::Test {
 protected:
  // The configuration is written once per test, and its path is what run() later passes after
  // SETTINGS; the API opened here is closed again in TearDown.
  void SetUp() override {
    crashmail = crashmail_program();
    if (crashmail.empty()) GTEST_SKIP() << "crashmail is not installed";
    config = dir.write("crashmail.prefs", crashmail_config(dir));
    ASSERT_EQ(0, ApiOpen(0, 2, 0));
  }
  void TearDown() override { ApiClose(); }
  // Prepends SETTINGS and the configuration path to the given arguments and runs crashmail in
  // dir.path; run({"SCAN"}) runs crashmail SETTINGS <dir>/crashmail.prefs SCAN.
  RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"SETTINGS", config};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(crashmail, all, dir.path);
  }

  TempDir dir;
  std::string crashmail, config;
};

// One message as packet_messages parses it: the five 16-bit words of the fixed part and the five
// NUL-terminated strings after them.
struct PackedMessage {
  uint16_t origNode = 0, destNode = 0, origNet = 0, destNet = 0, attr = 0;
  std::string date, to, from, subject, text;
};

// The messages of a type 2 packet; stops at the terminator or at damage.
std::vector<PackedMessage> packet_messages(const std::string& pkt) {
  std::vector<PackedMessage> out;
  // Parsing starts after the 58-byte packet header, the same size packet_header builds.
  size_t pos = 58;
  // Reads one NUL-terminated string at pos and moves pos past its NUL; it returns false when no
  // NUL is left, which drops a truncated last message.
  auto cstr = [&](std::string* s) {
    size_t end = pkt.find('\0', pos);
    if (end == std::string::npos) return false;
    *s = pkt.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  // Each message needs room for its 14 fixed bytes plus a 20-byte date; the two-byte terminator
  // fails either this test or the type check below.
  while (pos + 34 <= pkt.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(pkt.data() + pos);
    // Every message starts with the word 2; the zero terminator or any other value ends the list.
    if (get_u16(p) != 2) break;
    PackedMessage m;
    m.origNode = get_u16(p + 2);
    m.destNode = get_u16(p + 4);
    m.origNet = get_u16(p + 6);
    m.destNet = get_u16(p + 8);
    m.attr = get_u16(p + 10);
    // The fixed part is 14 bytes (type, two nodes, two nets, attribute, and two more bytes not
    // read here); the date, to, from, subject and text strings follow it.
    pos += 14;
    if (!cstr(&m.date) || !cstr(&m.to) || !cstr(&m.from) || !cstr(&m.subject) || !cstr(&m.text))
      break;
    out.push_back(m);
  }
  return out;
}

// Builds a private, local netmail from John Doe to Jane Roe with a fixed written date; the caller
// picks the subject and both 4D addresses.
MessageHeader netmail(const char* subject, Address orig, Address dest) {
  MessageHeader h;
  h.attr = kAttrPrivate | kAttrLocal;
  set_field(h.from, "John Doe");
  set_field(h.to, "Jane Roe");
  set_field(h.subject, subject);
  h.orig = orig;
  h.dest = dest;
  h.dateWritten = {0x1E21, 0x48A0};  // 1995-01-01 09:05:00
  return h;
}

TEST_F(CrashmailInterop, ExportsNetmailWeWrote) {
  Area* area = AreaOpen((dir / "netmail").c_str(), kOpenExisting, kAreaMsgDir);
  ASSERT_NE(nullptr, area);
  // crashmail keeps its high water mark in 1.msg and exports from 2.msg on, so two messages.
  const char* subjects[] = {"first", "To a point"};
  for (const char* subject : subjects) {
    Message* m = MessageOpen(area, kMsgCreate, 0);
    ASSERT_NE(nullptr, m);
    // The destination point 7 cannot travel in the packet's 2D address, so the expected packet
    // text below carries it as TOPT 7.
    MessageHeader h = netmail(subject, {2, 200, 1, 0}, {1, 100, 5, 7});
    const char text[] = "Hi Jane.\rSecond line.\r";
    const char control[] = "\x01MSGID: 2:200/1 12345678";
    // sizeof counts the terminating NUL: the text is 22 characters, so 23 bytes are written, and
    // 25 bytes of control.
    ASSERT_EQ(0, MessageWrite(m, 0, &h, text, sizeof text, sizeof text, sizeof control, control));
    ASSERT_EQ(0, MessageClose(m));
  }
  ASSERT_EQ(2u, area->highMsg);
  AreaClose(area);

  RunResult r = run({"SCAN"});
  ASSERT_EQ(0, r.status) << r.output << r.error;
  std::vector<std::string> packets = list_directory(dir / "out.001", "*.out");
  ASSERT_EQ(1u, packets.size()) << r.output;
  std::string pkt = *read_file(dir / ("out.001/" + packets[0]));
  ASSERT_GE(pkt.size(), 58u);
  // The header words sit where packet_header puts them: origin node at 0, destination node at 2,
  // origin net at 20, destination net at 22.
  const auto* hp = reinterpret_cast<const uint8_t*>(pkt.data());
  EXPECT_EQ(1, get_u16(hp + 0));    // packet from node 1
  EXPECT_EQ(5, get_u16(hp + 2));    // to node 5
  EXPECT_EQ(200, get_u16(hp + 20)); // net 200
  EXPECT_EQ(100, get_u16(hp + 22)); // to net 100

  std::vector<PackedMessage> msgs = packet_messages(pkt);
  // Only the second message is exported, so the single packed message must carry the subject "To a
  // point".
  ASSERT_EQ(1u, msgs.size());
  const PackedMessage& m = msgs[0];
  EXPECT_EQ("To a point", m.subject);
  EXPECT_EQ("John Doe", m.from);
  EXPECT_EQ("Jane Roe", m.to);
  EXPECT_EQ("01 Jan 95  09:05:00", m.date);
  // The packed message holds only net and node; the zones appear in the INTL kludge and the
  // destination point in TOPT.
  EXPECT_EQ(1, m.origNode);
  EXPECT_EQ(200, m.origNet);
  EXPECT_EQ(5, m.destNode);
  EXPECT_EQ(100, m.destNet);
  // A find result of 0 means a prefix: INTL (destination first, then origin), then TOPT, then our
  // MSGID, then the body.
  EXPECT_EQ(0, m.text.find("\x01INTL 1:100/5 2:200/1\r\x01TOPT 7\r\x01MSGID: 2:200/1 12345678\r"
                           "Hi Jane.\rSecond line.\r"))
      << m.text;

  // crashmail marked the exported message sent in its file; it still reads back here.
  area = AreaOpen((dir / "netmail").c_str(), kOpenExisting, kAreaMsgDir);
  // Message 2 is the one crashmail exported.
  Message* msg = MessageOpen(area, kMsgRead, 2);
  ASSERT_NE(nullptr, msg);
  MessageHeader h;
  char text[64] = {};
  // 23 is the written length including its NUL, so the whole text came back; the 64-byte buffer is
  // larger than that.
  ASSERT_EQ(23, MessageRead(msg, &h, 0, sizeof text, text, 0, nullptr));
  EXPECT_EQ(kAttrSent, h.attr & kAttrSent);
  EXPECT_EQ((Address{1, 100, 5, 7}), h.dest);
  EXPECT_STREQ("Hi Jane.\rSecond line.\r", text);
  MessageClose(msg);
  AreaClose(area);
}

// A packed message as a packet carries it.
std::string packed(uint16_t origNode, uint16_t destNode, uint16_t origNet, uint16_t destNet,
                   uint16_t attr, const std::string& date, const std::string& to,
                   const std::string& from, const std::string& subject, const std::string& text) {
  // The 14 fixed bytes are type 2, origin node, destination node, origin net, destination net and
  // attribute, as 16-bit words, followed by two zero bytes.
  std::string out(14, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  put_u16(p, 2);
  put_u16(p + 2, origNode);
  put_u16(p + 4, destNode);
  put_u16(p + 6, origNet);
  put_u16(p + 8, destNet);
  put_u16(p + 10, attr);
  std::string d = date;
  // resize pads the date with NULs or cuts it to exactly 20 bytes; "02 Feb 96  10:11:12" is 19
  // characters, so it gains one NUL.
  d.resize(20, '\0');
  // The four strings after the date field each end in a NUL.
  return out + d + to + '\0' + from + '\0' + subject + '\0' + text + '\0';
}

// A type 2+ packet header from 1:100/5 to 2:200/1.
std::string packet_header() {
  std::string h(58, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  // In the type 2 layout these words are origin node 5, destination node 1, year 1995, month 0,
  // day 1, time 09:05:00, baud 0, packet type 2, origin net 100 and destination net 200.
  const uint16_t words[] = {5, 1, 1995, 0, 1, 9, 5, 0, 0, 2, 100, 200};
  for (size_t i = 0; i < 12; i++) put_u16(p + 2 * i, words[i]);
  p[24] = 0xFE;                // product code
  put_u16(p + 34, 1);          // zones (old place)
  put_u16(p + 36, 2);
  // 0x0100 here and 0x0001 at 44 are the same capability word with its bytes swapped; the two
  // copies have to agree for the header to read as type 2+.
  put_u16(p + 40, 0x0100);     // capability word, swapped copy
  put_u16(p + 44, 0x0001);     // capability word: type 2+
  put_u16(p + 46, 1);          // origin zone
  put_u16(p + 48, 2);          // destination zone
  return h;
}

// Header, control and text of one message read back, with control and text cut at their first NUL.
struct ReadBack {
  MessageHeader header;
  std::string control, text;
};

// Reads the highest-numbered message of the area at path. It returns false when the area cannot be
// opened, is empty, or that message cannot be opened, and otherwise true only when MessageRead
// returned exactly TextLength bytes.
bool read_last(const std::string& path, int type, ReadBack* out) {
  Area* area = AreaOpen(path.c_str(), kOpenExisting, type);
  if (!area || area->numMsg == 0) return false;
  Message* m = MessageOpen(area, kMsgRead, area->highMsg);
  if (!m) return false;
  std::string text(TextLength(m), '\0'), control(ControlLength(m), '\0');
  int32_t got = MessageRead(m, &out->header, 0, uint32_t(text.size()), text.data(),
                            uint32_t(control.size()), control.data());
  MessageClose(m);
  AreaClose(area);
  // c_str() stops at the first NUL, so the terminating NUL included in TextLength and
  // ControlLength does not end up in the strings.
  out->text = text.c_str();
  out->control = control.c_str();
  return got == int32_t(text.size());
}

TEST_F(CrashmailInterop, ReadsMessagesItTossed) {
  std::string pkt = packet_header();
  // The INTL kludge gives both zones and FMPT 3 gives the origin point, so the netmail should read
  // back as coming from 1:100/5.3.
  pkt += packed(5, 1, 100, 200, kAttrPrivate, "02 Feb 96  10:11:12", "Test Sysop", "Alice Point",
                "Netmail subject",
                "\x01INTL 2:200/1 1:100/5\r\x01" "FMPT 3\r\x01MSGID: 1:100/5.3 abcd\r"
                "Hello from the packet.\r");
  // The AREA:TEST line is what places this message in the echomail area rather than in netmail.
  pkt += packed(5, 1, 100, 200, 0, "03 Mar 97  11:12:14", "All", "Bob Echo", "Echo subject",
                "AREA:TEST\r\x01MSGID: 1:100/5 beef\rEcho body.\r--- \r * Origin: x (1:100/5)\r"
                "SEEN-BY: 100/5 200/1\r\x01PATH: 100/5\r");
  // Two zero bytes after the last message end the packet.
  pkt += std::string(2, '\0');
  dir.write("in/0badcafe.pkt", pkt);
  RunResult r = run({"TOSS", "NOSECURITY"});
  ASSERT_EQ(0, r.status) << r.output << r.error;

  ReadBack net;
  ASSERT_TRUE(read_last(dir / "netmail", kAreaMsgDir, &net)) << r.output;
  EXPECT_EQ("Alice Point", field_text(net.header.from));
  EXPECT_EQ("Test Sysop", field_text(net.header.to));
  EXPECT_EQ("Netmail subject", field_text(net.header.subject));
  // crashmail keeps INTL and FMPT in the text and puts zones and points at header bytes 176-183;
  // the addresses come from the kludges, the date from the date text.
  EXPECT_EQ((Address{1, 100, 5, 3}), net.header.orig);
  EXPECT_EQ((Address{2, 200, 1, 0}), net.header.dest);
  EXPECT_EQ("02 Feb 96  10:11:12", field_text(net.header.ftsDate));
  // unpack_date returns years since 1900 and a month counted from 0, so 1996-02-02 gives tm_year
  // 96 and tm_mon 1.
  struct tm t = unpack_date(net.header.dateWritten);
  EXPECT_EQ(96, t.tm_year);
  EXPECT_EQ(1, t.tm_mon);
  EXPECT_EQ(2, t.tm_mday);
  EXPECT_EQ(10, t.tm_hour);
  EXPECT_EQ(11, t.tm_min);
  // After reading, only MSGID is left as control and only the body as text; the INTL and FMPT
  // lines appear in neither.
  EXPECT_EQ("\x01MSGID: 1:100/5.3 abcd", net.control);
  EXPECT_EQ("Hello from the packet.\r", net.text);

  ReadBack echo;
  ASSERT_TRUE(read_last(dir / "echo", kAreaMsgDir | kAreaEcho, &echo)) << r.output;
  EXPECT_EQ("Bob Echo", field_text(echo.header.from));
  EXPECT_EQ("All", field_text(echo.header.to));
  EXPECT_EQ("Echo subject", field_text(echo.header.subject));
  EXPECT_EQ("03 Mar 97  11:12:14", field_text(echo.header.ftsDate));
  // The echo control is searched rather than compared, since it can hold more than the MSGID.
  EXPECT_NE(std::string::npos, echo.control.find("\x01MSGID: 1:100/5 beef")) << echo.control;
  EXPECT_EQ(0u, echo.text.find("Echo body.\r--- \r * Origin: x (1:100/5)\r")) << echo.text;

  // msgdump shows the tossed netmail canonically (the attribute is crashmail's choice).
  RunResult dump = run_program("msgdump", {"1", dir / "netmail", "2"}, dir.path);
  EXPECT_EQ(0, dump.status) << dump.error;
  // The control count of 23 is the 22 characters of "^AMSGID: 1:100/5.3 abcd" (with ^A as one
  // byte) plus a NUL; the text count of 24 is 23 characters plus a NUL.
  EXPECT_EQ("messages 1, highest 2\n"
            "\n"
            "message 2 uid 2\n"
            "attr 0x00000009 (pvt sent)\n"
            "from \"Alice Point\"\n"
            "to \"Test Sysop\"\n"
            "subject \"Netmail subject\"\n"
            "orig 1:100/5.3\n"
            "dest 2:200/1.0\n"
            "written 1996-02-02 10:11:12\n"
            "arrived none\n"
            "utcOffset 0\n"
            "replyTo 0\n"
            "replyLinks 0 0 0 0 0 0 0 0 0 0\n"
            "ftsDate \"02 Feb 96  10:11:12\"\n"
            "control (23) \"^AMSGID: 1:100/5.3 abcd\"\n"
            "text (24)\n"
            "Hello from the packet.\\r\n"
            "\n",
            dump.output);
  // A missing area gives exit status 1, nothing on standard output, and an error message on
  // standard error.
  RunResult missing = run_program("msgdump", {"1", dir / "nothing"}, dir.path);
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("", missing.output);
  EXPECT_NE(std::string::npos, missing.error.find("cannot open area"));
}

// Whatever date text a stored message holds, the packet KAPLOP writes for it is tossed with its
// names, subject and text. A short text ("1 Dec 26") once made the tosser read the fields behind
// it from the wrong place: empty names, an empty text.
TEST_F(CrashmailInterop, TossesWhatKaplopPackedWhateverTheStoredDate) {
  // Every entry is exactly 20 bytes, the size of ftsDate, so the memcpy below copies each one
  // whole, including the entry that has no NUL at all.
  const std::string dates[] = {
      std::string("02 Feb 26  10:11:12\0", 20),          // as it should be
      std::string("1 Dec 26") + std::string(12, '\0'),    // short
      std::string(20, '\0'),                              // empty
      std::string(20, '7'),                               // no terminator
      std::string("02 Feb 26\t 10:11:12\0", 20),         // a control byte
  };
  ASSERT_EQ(0, ApiOpen(0, 1, 0));
  Area* area = AreaOpen((dir / "kap").c_str(), kOpenCreate, kAreaSquish);
  ASSERT_NE(nullptr, area);
  for (size_t i = 0; i < std::size(dates); ++i) {
    Message* m = MessageOpen(area, kMsgCreate, 0);
    ASSERT_NE(nullptr, m);
    std::string subject = "Date case " + std::to_string(i);
    MessageHeader h = netmail(subject.c_str(), {1, 100, 5, 0}, {2, 200, 1, 0});
    // The crash attribute makes KAPLOP write the packet that is looked for below. In
    // kout.002/00c80001, 002 is zone 2 and 00c8 and 0001 are net 200 and node 1, in hex.
    h.attr |= kAttrCrash;
    memcpy(h.ftsDate, dates[i].data(), 20);
    std::string text = "Text of case " + std::to_string(i) + "\r";
    // Both length arguments include the NUL after the text.
    ASSERT_EQ(0, MessageWrite(m, 0, &h, text.c_str(), uint32_t(text.size() + 1),
                              uint32_t(text.size() + 1), 0, nullptr));
    ASSERT_EQ(0, MessageClose(m));
  }
  AreaClose(area);
  // The API is closed before KAPLOP and crashmail run, and it is reopened afterwards for the
  // read-back.
  ApiClose();

  make_directory(dir / "kout");
  dir.write("kaplo.cfg", "Address 1:100/5\nHold kout\nNetMail $kap\n");
  RunResult k = run_program("KAPLOP", {"-ckaplo.cfg"}, dir.path);
  ASSERT_EQ(0, k.status) << k.output;
  ASSERT_TRUE(dir.exists("kout.002/00c80001.cut")) << k.output;
  // The packet KAPLOP wrote is copied into crashmail's inbound directory under a .pkt name.
  dir.write("in/0000cafe.pkt", dir.read("kout.002/00c80001.cut"));
  RunResult r = run({"TOSS", "NOSECURITY"});
  ASSERT_EQ(0, r.status) << r.output << r.error;

  ASSERT_EQ(0, ApiOpen(0, 2, 0));
  Area* net = AreaOpen((dir / "netmail").c_str(), kOpenExisting, kAreaMsgDir);
  ASSERT_NE(nullptr, net);
  std::vector<std::string> got;
  // Numbers up to highMsg that cannot be opened are skipped, so only the messages that exist are
  // collected.
  for (uint32_t n = 1; n <= net->highMsg; ++n) {
    Message* m = MessageOpen(net, kMsgRead, n);
    if (m == nullptr) continue;
    MessageHeader h;
    std::string text(TextLength(m), '\0');
    MessageRead(m, &h, 0, uint32_t(text.size()), text.data(), 0, nullptr);
    MessageClose(m);
    // One line per message: from|to|subject|first text line|date text. The names are the same in
    // every line, so sorting orders the lines by "Date case i", which for five cases puts case i
    // at position i.
    got.push_back(field_text(h.from) + "|" + field_text(h.to) + "|" + field_text(h.subject) + "|" +
                  text.substr(0, text.find('\r')) + "|" + field_text(h.ftsDate));
  }
  AreaClose(net);
  ASSERT_EQ(std::size(dates), got.size()) << r.output;
  std::sort(got.begin(), got.end());
  for (size_t i = 0; i < std::size(dates); ++i) {
    std::string want = "John Doe|Jane Roe|Date case " + std::to_string(i) + "|Text of case " +
                       std::to_string(i) + "|";
    // rfind with position 0 tests for a prefix: the names, subject and text must all have
    // survived, whatever the date.
    EXPECT_EQ(0u, got[i].rfind(want, 0)) << got[i];
    // A date text that had to be made comes from the written date, 1995-01-01 09:05:00.
    EXPECT_EQ(i == 0 ? "02 Feb 26  10:11:12" : "01 Jan 95  09:05:00", got[i].substr(want.size()))
        << got[i];
  }
}

}  // namespace
