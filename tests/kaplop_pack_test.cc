// KAPLOP end to end: small netmail areas made by the test, packed into a fresh outbound; the
// console, the exit code, the log, the packets byte for byte and the areas afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "bytes.h"
#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

const char kBanner[] = "\nKAPLO/32  Squish Mail Bundler (OS/2),  Version 0.95 [Mar 14 1993].\n";
const char kDate[] = "16 Dec 26  10:00:00";

// A message as these tests write it: dated 16 Dec 2026 10:00 in both date fields.
struct Msg : TestMessage {
  Msg() {
    struct tm t = {};
    t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 16, t.tm_hour = 10;
    dateWritten = dateArrived = pack_date(t);
  }
};

// "number attr subject dest" for every message of an area, and the text of each.
std::string summary(int type, const std::string& path) {
  std::string out;
  EXPECT_EQ(0, ApiOpen(0, 2, 0));
  Area* area = AreaOpen(path.c_str(), kOpenExisting, type);
  if (area == nullptr) {
    ApiClose();
    return "<no area>";
  }
  for (uint32_t n = 1; n <= area->highMsg; ++n) {
    Message* msg = MessageOpen(area, kMsgRead, n);
    if (msg == nullptr) continue;
    MessageHeader h;
    std::string text(TextLength(msg) + 1, '\0');
    std::string control(ControlLength(msg) + 1, '\0');
    MessageRead(msg, &h, 0, TextLength(msg), text.data(), ControlLength(msg), control.data());
    char line[200];
    snprintf(line, sizeof line, "%u %04x %s %u:%u/%u.%u [%s]", n, h.attr & 0xFFFF,
             field_text(h.subject).c_str(), h.dest.zone, h.dest.net, h.dest.node, h.dest.point,
             control.c_str());
    for (char& c : line) c = c == '\x01' ? '^' : c;
    out += line;
    out += "\n";
    MessageClose(msg);
  }
  AreaClose(area);
  ApiClose();
  return out;
}

// Packet file bytes with the header's date (offsets 4-15) zeroed and the date of each Via line
// replaced by "DATE", after checking that the header's year is this year.
std::string masked_packet(const TempDir& dir, const std::string& name) {
  std::string p = dir.read(name);
  if (p.size() < 60) return "<short:" + p + ">";
  struct tm now = local_time(local_now());
  EXPECT_EQ(now.tm_year + 1900, get_u16(reinterpret_cast<const uint8_t*>(p.data()) + 4));
  for (int i = 4; i < 16; ++i) p[i] = 0;
  static const std::regex via("(\x01Via Kaplo/32 0\\.95 [^,]*, )[A-Z][a-z]{2} [A-Z][a-z]{2} "
                              "[0-9]{2} [0-9]{4} at [0-9]{2}:[0-9]{2}\r");
  return std::regex_replace(p, via, "$1DATE\r");
}

std::string u16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// The 58-byte header KAPLOP writes, date zeroed.
std::string packet_header(Address orig, Address dest, const std::string& password = "") {
  std::string h = u16(orig.node) + u16(dest.node) + std::string(12, '\0') + u16(0) + u16(2) +
                  u16(orig.net) + u16(dest.net) + "\x7A\x01";
  std::string pw = password.substr(0, 8);
  h += pw + std::string(8 - pw.size(), '\0');
  h += u16(orig.zone) + u16(dest.zone) + u16(orig.net) + u16(0x0100) + std::string("\0\x01", 2) +
       u16(1) + u16(orig.zone) + u16(dest.zone) + u16(orig.point) + u16(dest.point) + "DORI";
  return h;
}

// One packed message as KAPLOP writes it for a Msg; textPart is everything between the
// subject and the Via line.
std::string packed(const Msg& m, uint16_t attr, const std::string& textPart,
                   const std::string& subject = "", const std::string& via = "2:200/1") {
  std::string s = u16(2) + u16(m.orig.node) + u16(m.dest.node) + u16(m.orig.net) +
                  u16(m.dest.net) + u16(attr) + u16(0) + std::string(kDate, 20) +
                  std::string("Ann User\0Joe Sysop\0", 19) +
                  (subject.empty() ? m.subject : subject) + std::string(1, '\0') + textPart +
                  "\x01Via Kaplo/32 0.95 " + via + ", DATE\r" + std::string(1, '\0');
  return s;
}

const std::string kEnd(2, '\0');

class KaplopPack : public ::testing::Test {
 protected:
  void SetUp() override {
    make_directory(dir_ / "out");
    dir_.write("kaplo.cfg",
               "; test system\n"
               "Address 2:200/1\n"
               "Hold out\n"
               "NetMail net\n"
               "StatusLog kaplo.log\n");
  }
  RunResult run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-ckaplo.cfg", "-p"});
    return run_program("KAPLOP", args, dir_.path);
  }
  std::vector<std::string> files(const std::string& dir, const char* pattern = "*") {
    return list_directory(dir_ / dir, pattern);
  }
  TempDir dir_;
};

TEST_F(KaplopPack, MsgAreaFlavoursPacketsAndHousekeeping) {
  std::vector<Msg> msgs(8);
  msgs[0].attr = kAttrLocal | kAttrCrash | kAttrPrivate;
  msgs[1].attr = kAttrLocal | kAttrCrash;
  msgs[1].dest = {2, 200, 300, 4};  // crash to a point goes to its boss
  msgs[2].dest = {2, 200, 300, 4};  // normal mail keeps the point
  msgs[2].control = "\x01MSGID: 2:200/1 12345678";
  msgs[3].attr = kAttrLocal | kAttrSent;                  // already sent
  msgs[4].attr = kAttrReceived;                           // read mail to this system
  msgs[4].dest = {2, 200, 1, 0};
  msgs[5].attr = kAttrLocal | kAttrHold | kAttrFileAttached | kAttrKillSent;
  msgs[5].subject = "/tmp/files/x.zip";
  msgs[6].control = "\x01" "FLAGS IMM";                  // immediate: crash, exit code 1
  msgs[7].control = "\x01" "FLAGS LOK";                  // locked: stays
  post_messages(dir_ / "net", kAreaMsgDir, msgs);

  RunResult r = run();
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_EQ(std::string(kBanner) +
                "\nPacking messages in net\n"
                "Sending  (#0001): 2:200/300.0 (CRASH)\n"
                "Sending  (#0002): 2:200/300.4 (CRASH)\n"
                "Sending  (#0003): 2:200/300.4\n"
                "Sending  (#0006): 2:200/300.0 (FILE x.zip) (HOLD) (KILL)\n"
                "Sending  (#0007): 2:200/300.0 (CRASH)\n"
                "\n5 of 8 messages packed, 0 moved\n"
                "\nKaplo: Done!\n",
            r.output);
  EXPECT_EQ("", r.error);

  // Crash mail collects in one packet of the node: one header, three messages, one terminator.
  Address own{2, 200, 1, 0}, node{2, 200, 300, 0};
  EXPECT_EQ(packet_header(own, node) + packed(msgs[0], kAttrCrash | kAttrPrivate, "Hello\r\r") +
                packed(msgs[1], kAttrCrash, "\x01TOPT 4\rHello\r\r") +
                packed(msgs[6], kAttrCrash, "\x01" "FLAGS IMM\rHello\r") + kEnd,
            masked_packet(dir_, "out/00c8012c.cut"));
  EXPECT_EQ(packet_header(own, node) + packed(msgs[5], kAttrFileAttached, "Hello\r\r", "x.zip") +
                kEnd,
            masked_packet(dir_, "out/00c8012c.hut"));
  EXPECT_EQ("/tmp/files/x.zip\r\n", dir_.read("out/00c8012c.hlo"));

  // Normal mail: a packet of its own in the staging directory, addressed to the point.
  std::vector<std::string> staged = files("out.SQ");
  ASSERT_EQ(1u, staged.size());
  EXPECT_TRUE(std::regex_match(staged[0], std::regex("[0-9a-f]{8}\\.out")));
  EXPECT_EQ(packet_header(own, {2, 200, 300, 4}) +
                packed(msgs[2], 0, "\x01TOPT 4\r\x01MSGID: 2:200/1 12345678\rHello\r") + kEnd,
            masked_packet(dir_, "out.SQ/" + staged[0]));
  EXPECT_EQ((std::vector<std::string>{"00c8012c.cut", "00c8012c.hlo", "00c8012c.hut"}),
            files("out"));  // no busy flag left behind

  // Packed messages are marked sent in place (no sent area); the kill/sent one is gone.
  EXPECT_EQ("1 010b Hi 2:200/300.0 []\n"
            "2 010a Hi 2:200/300.4 []\n"
            "3 0108 Hi 2:200/300.4 [^MSGID: 2:200/1 12345678]\n"
            "4 0108 Hi 2:200/300.0 []\n"
            "5 0004 Hi 2:200/1.0 []\n"
            "7 010a Hi 2:200/300.0 [^FLAGS IMM]\n"
            "8 0100 Hi 2:200/300.0 [^FLAGS LOK]\n",
            summary(kAreaMsgDir, dir_ / "net"));

  EXPECT_EQ("\n+ dd Mmm hh:mm:ss KPLO Begin, Kaplo/32 0.95\n"
            "# dd Mmm hh:mm:ss KPLO Packing from net (8 msgs)\n"
            ": dd Mmm hh:mm:ss KPLO   Sent/killed #6 (dest=2:200/300.0)\n"
            ": dd Mmm hh:mm:ss KPLO   Packed=5, Moved=0\n"
            "+ dd Mmm hh:mm:ss KPLO End. Sent=5\n",
            mask_stamps(dir_.read("kaplo.log")));

  // A second run finds nothing left to send and appends nothing.
  std::string cut = dir_.read("out/00c8012c.cut");
  RunResult again = run();
  EXPECT_EQ(0, again.status);
  EXPECT_NE(std::string::npos, again.output.find("\n0 of 7 messages packed, 0 moved\n"));
  EXPECT_EQ(cut, dir_.read("out/00c8012c.cut"));
}

TEST_F(KaplopPack, DomainAreasReceivedSentArchive) {
  dir_.write("kaplo.cfg",
             "Address 2:200/1@fidonet\n"
             "Hold out\n"
             "Domain fidonet outb net recv sent arch\n"
             "StatusLog kaplo.log\n");
  std::vector<Msg> msgs(4);
  msgs[0].attr = kAttrReceived;  // read mail to this system
  msgs[0].dest = {2, 200, 1, 0};
  msgs[1].attr = kAttrLocal | kAttrCrash;
  msgs[2].attr = kAttrLocal | kAttrKillSent;
  msgs[3].attr = 0;  // unread mail to this system stays
  msgs[3].dest = {2, 200, 1, 0};
  post_messages(dir_ / "net", kAreaMsgDir, msgs);

  RunResult r = run();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::string(kBanner) +
                "\nPacking messages in net\n"
                "Moving   (#0001): RECEIVED\n"
                "Moving   (#0002): SENT\n"
                "Sending  (#0002): 2:200/300.0 (CRASH)\n"
                "Moving   (#0003): ARCHIVE\n"
                "Sending  (#0003): 2:200/300.0\n"
                "\n2 of 4 messages packed, 3 moved\n"
                "\nKaplo: Done!\n",
            r.output);
  EXPECT_EQ("4 0000 Hi 2:200/1.0 []\n", summary(kAreaMsgDir, dir_ / "net"));
  EXPECT_EQ("1 0004 Hi 2:200/1.0 []\n", summary(kAreaMsgDir, dir_ / "recv"));
  EXPECT_EQ("1 010a Hi 2:200/300.0 []\n", summary(kAreaMsgDir, dir_ / "sent"));
  EXPECT_EQ("1 0108 Hi 2:200/300.0 []\n", summary(kAreaMsgDir, dir_ / "arch"));
  Address own{2, 200, 1, 0}, node{2, 200, 300, 0};
  EXPECT_EQ(packet_header(own, node) +
                packed(msgs[1], kAttrCrash, "Hello\r\r", "", "2:200/1@fidonet") + kEnd,
            masked_packet(dir_, "out/00c8012c.cut"));
  EXPECT_EQ("\n+ dd Mmm hh:mm:ss KPLO Begin, Kaplo/32 0.95\n"
            "# dd Mmm hh:mm:ss KPLO Packing from net (4 msgs)\n"
            ": dd Mmm hh:mm:ss KPLO   Packed=2, Moved=3\n"
            "+ dd Mmm hh:mm:ss KPLO End. Sent=2\n",
            mask_stamps(dir_.read("kaplo.log")));
}

// Nothing is lost or sent on another's behalf: a packet that cannot be appended to or created
// leaves its message unsent, busy nodes are passed over, and an attach from elsewhere writes
// no flow line.
TEST_F(KaplopPack, UnsentMessagesStayUntouched) {
  std::string garbage(70, 'x');
  dir_.write("out/00c8012c.cut", garbage);  // no terminator: not appended to
  dir_.write("out/00c8012d.bsy", "");        // binkd's flag
  dir_.write("out/00c8012e.BSY", "");        // another program's, in capitals
  dir_.write("out.SQ", "a file where the staging directory belongs");
  dir_.write("files/x.zip", "data");
  std::vector<Msg> msgs(5);
  msgs[0].attr = kAttrLocal | kAttrCrash;
  msgs[1].attr = kAttrLocal | kAttrCrash;
  msgs[1].dest = {2, 200, 301, 0};
  msgs[2].attr = kAttrLocal | kAttrHold;
  msgs[2].control = "\x01" "FLAGS IMM";
  msgs[2].dest = {2, 200, 302, 0};
  msgs[3].attr = kAttrInTransit | kAttrFileAttached;  // from elsewhere
  msgs[3].dest = {2, 200, 303, 0};
  msgs[3].subject = dir_ / "files/x.zip";
  msgs[3].control = "\x01" "FLAGS KFS";
  msgs[4].attr = kAttrLocal;
  msgs[4].dest = {2, 200, 304, 0};
  post_messages(dir_ / "net", kAreaMsgDir, msgs);
  std::string before = summary(kAreaMsgDir, dir_ / "net");

  RunResult r = run();
  EXPECT_EQ(1, r.status);  // IMM counts even for a message passed over
  EXPECT_EQ(std::string(kBanner) +
                "\nPacking messages in net\n"
                "Seek error!\n"
                "Skipping (#0001): Cannot open packet out/00c8012c.cut\n"
                "Sending  (#0004): 2:200/303.0 (FILE x.zip) (ATTACH NOT LOCAL) (DIRECT)\n"
                "Error: Cannot create directory out.SQ!\n"
                "Skipping (#0005): Cannot open packet out.SQ\n"
                "\n1 of 5 messages packed, 0 moved\n"
                "\nKaplo: Done!\n",
            r.output);
  std::vector<std::string> lines;
  for (size_t p = 0, e; (e = before.find('\n', p)) != std::string::npos; p = e + 1) {
    lines.push_back(before.substr(p, e - p + 1));
  }
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ(lines[0] + lines[1] + lines[2] + "4 0038 " + dir_ / "files/x.zip" +
                " 2:200/303.0 [^FLAGS KFS]\n" + lines[4],
            summary(kAreaMsgDir, dir_ / "net"));
  EXPECT_EQ(garbage, dir_.read("out/00c8012c.cut"));
  EXPECT_EQ((std::vector<std::string>{"00c8012c.cut", "00c8012d.bsy", "00c8012e.BSY",
                                      "00c8012f.dut"}),
            files("out"));
  EXPECT_EQ("data", dir_.read("files/x.zip"));
  Address own{2, 200, 1, 0};
  EXPECT_EQ(packet_header(own, {2, 200, 303, 0}) +
                packed(msgs[3], kAttrFileAttached, "\x01" "FLAGS KFS\rHello\r", "x.zip") + kEnd,
            masked_packet(dir_, "out/00c8012f.dut"));
  EXPECT_EQ("\n+ dd Mmm hh:mm:ss KPLO Begin, Kaplo/32 0.95\n"
            "# dd Mmm hh:mm:ss KPLO Packing from net (5 msgs)\n"
            "! dd Mmm hh:mm:ss KPLO Cannot open packet `out/00c8012c.cut', message #1 left "
            "unsent!\n"
            "! dd Mmm hh:mm:ss KPLO File attach of #4 not sent: message not local\n"
            "! dd Mmm hh:mm:ss KPLO Cannot open packet `out.SQ', message #5 left unsent!\n"
            ": dd Mmm hh:mm:ss KPLO   Packed=1, Moved=0\n"
            "+ dd Mmm hh:mm:ss KPLO End. Sent=1\n",
            mask_stamps(dir_.read("kaplo.log")));
}

TEST_F(KaplopPack, NotLocalAndFileRequestsRefused) {
  std::vector<Msg> msgs(3);
  msgs[0].attr = 0;
  msgs[1].attr = kAttrLocal | kAttrFileRequest;
  msgs[1].subject = "files.lst";
  msgs[2].attr = kAttrLocal | kAttrFileRequest;
  msgs[2].subject = "nodelist.zip !pw";
  msgs[2].dest = {2, 200, 300, 4};
  post_messages(dir_ / "net", kAreaMsgDir, {msgs[0], msgs[1]});
  RunResult r = run({"-f", "-x"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::string(kBanner) +
                "\nPacking messages in net\n"
                "Skipping (#0001): Message not local\n"
                "Skipping (#0002): File requests not allowed\n"
                "\n0 of 2 messages packed, 0 moved\n"
                "\nKaplo: Done!\n",
            r.output);
  EXPECT_NE(std::string::npos, dir_.read("kaplo.log").find("   Packed=0, Moved=0 NotSent=2\n"));

  // Without -x the request goes to the boss's request file; a point's direct mail goes there too.
  post_messages(dir_ / "net", kAreaMsgDir, {msgs[2]});
  r = run({"-f"});
  EXPECT_NE(std::string::npos,
            r.output.find("Sending  (#0003): 2:200/300.4 (REQ nodelist.zip) (DIRECT)\n"))
      << r.output;
  EXPECT_EQ("files.lst\r\nnodelist.zip !pw\r\n", dir_.read("out/00c8012c.req"));
}

// "subject attr" of each message that msgdump shows for an area.
std::string dump_lines(const TempDir& dir, int type, const std::string& path) {
  RunResult r = run_program("msgdump", {std::to_string(type), path}, dir.path);
  std::string out, attr;
  std::regex field("^(attr|subject|dest|control) (.*)$");
  size_t p = 0;
  while (p < r.output.size()) {
    size_t e = r.output.find('\n', p);
    if (e == std::string::npos) e = r.output.size();
    std::string line = r.output.substr(p, e - p);
    p = e + 1;
    std::smatch m;
    if (std::regex_match(line, m, field)) {
      out += m[2].str() + (m[1] == "control" ? "\n" : " ");
    }
  }
  return out;
}

// A Squish base renumbers after a removal; the console keeps the numbers of the opened base.
TEST_F(KaplopPack, SquishAreaRenumbersUnderDisplayNumbers) {
  dir_.write("kaplo.cfg",
             "Address 2:200/1@fidonet\n"
             "Hold out\n"
             "Domain fidonet outb $net - $sent\n"
             "StatusLog kaplo.log\n");
  std::vector<Msg> msgs(5);
  msgs[0].attr = kAttrLocal | kAttrSent;
  msgs[1].subject = "Two";
  msgs[2].control = "\x01" "FLAGS LOK";
  msgs[3].attr = 0;
  msgs[3].dest = {2, 200, 1, 0};
  msgs[4].attr = kAttrLocal | kAttrHold;
  msgs[4].subject = "Five";
  msgs[4].dest = {2, 200, 300, 2};
  msgs[4].control = "\x01INTL 2:200/300 2:200/1\x01TOPT 2\x01MSGID: 2:200/1 5";
  post_messages(dir_ / "net", kAreaSquish, msgs);

  RunResult r = run();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::string(kBanner) +
                "\nPacking messages in net\n"
                "Moving   (#0002): SENT\n"
                "Sending  (#0002): 2:200/300.0\n"
                "Moving   (#0005): SENT\n"
                "Sending  (#0005): 2:200/300.2 (HOLD)\n"
                "\n2 of 5 messages packed, 2 moved\n"
                "\nKaplo: Done!\n",
            r.output);
  EXPECT_EQ("0x00000108 (sent local) \"Hi\" 2:200/300.0 (0) \"\"\n"
            "0x00000100 (local) \"Hi\" 2:200/300.0 (11) \"^AFLAGS LOK\"\n"
            "0x00000000 \"Hi\" 2:200/1.0 (0) \"\"\n",
            dump_lines(dir_, kAreaSquish, "net"));
  // The sent copies have the sent attribute, and INTL and TOPT no more in their kludges.
  EXPECT_EQ("0x00000108 (sent local) \"Two\" 2:200/300.0 (0) \"\"\n"
            "0x00000308 (sent local hold) \"Five\" 2:200/300.2 (18) \"^AMSGID: 2:200/1 5\"\n",
            dump_lines(dir_, kAreaSquish, "sent"));
  Address own{2, 200, 1, 0};
  EXPECT_EQ(packet_header(own, {2, 200, 300, 2}) +
                packed(msgs[4], 0,
                       "\x01INTL 2:200/300 2:200/1\r\x01TOPT 2\r\x01MSGID: 2:200/1 5\rHello\r",
                       "", "2:200/1@fidonet") +
                kEnd,
            masked_packet(dir_, "out/00c8012c.pnt/00000002.hut"));
}

// A fatal error in the middle of a message leaves the message as it was, and neither a busy flag
// nor an empty packet behind.
TEST_F(KaplopPack, FatalErrorLeavesNoFlagOrPacketBehind) {
  dir_.write("blocker", "a file where the sent area's directory belongs");
  struct {
    const char* area;
    uint32_t attr;
  } cases[] = {{"crash", kAttrLocal | kAttrCrash}, {"normal", kAttrLocal}};
  for (const auto& c : cases) {
    dir_.write("kaplo.cfg", std::string("Address 2:200/1@fidonet\nHold out\nNetMail ") + c.area +
                                "\nDomain fidonet outb " + c.area + " - blocker/sent\n");
    std::vector<Msg> msgs(2);
    msgs[0].attr = kAttrLocal | kAttrSent;  // already sent: passed over
    msgs[1].attr = c.attr;
    msgs[1].dest = {2, 200, 300, 4};
    post_messages(dir_ / c.area, kAreaMsgDir, msgs);
    std::string before = summary(kAreaMsgDir, dir_ / c.area);
    RunResult r = run();
    EXPECT_EQ(100, r.status) << c.area;
    EXPECT_EQ(std::string(kBanner) + "\nPacking messages in " + c.area +
                  "\nCan't open/create sent mail area `blocker/sent'!\n\n",
              r.output);
    EXPECT_EQ(before, summary(kAreaMsgDir, dir_ / c.area)) << c.area;
    EXPECT_EQ(std::vector<std::string>{}, files("out")) << c.area;
    EXPECT_EQ(std::vector<std::string>{}, files("out.SQ")) << c.area;
  }
}

}  // namespace
