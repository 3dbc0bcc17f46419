// KAPLOP's output read by real peers: binkd delivers the packets and attaches of its outbound
// to a second binkd node, and crashmail tosses its packets into *.MSG areas. Skipped when the
// peers are not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

const char kBinkd[] = "/usr/sbin/binkd";
const char kCrashmail[] = "/usr/bin/crashmail";
const char kTimeout[] = "/usr/bin/timeout";

// Crash mail unless a test says otherwise.
struct Msg : TestMessage {
  Msg() { attr = kAttrLocal | kAttrCrash; }
};

// A binkd server for the length of a test; always stopped, by its own process id. up tells
// whether it answered on its port.
struct BinkdServer {
  pid_t pid = -1;
  bool up = false;
  BinkdServer(const std::string& dir, const std::string& config, int port) {
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(kBinkd, kBinkd, "-s", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    up = wait_for_port(port, pid);
    if (!up) pid = -1;  // it has ended: nothing left to stop
  }
  ~BinkdServer() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (wait_for([&] { return waitpid(pid, nullptr, WNOHANG) == pid; })) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

std::string binkd_config(const std::string& dir, const char* self, int iport,
                         const std::string& nodeLine) {
  return "domain fidonet " + dir + "/out 2\n"
         "address " + std::string(self) + "@fidonet\n"
         "sysname \"Test\"\nsysop \"Test\"\nlocation \"Test\"\nnodeinfo 115200,TCP,BINKP\n"
         "iport " + std::to_string(iport) + "\n"
         "inbound " + dir + "/in\ninbound-nonsecure " + dir + "/in\n"
         "log " + dir + "/binkd.log\nloglevel 6\nconlog 0\n"
         "pid-file " + dir + "/binkd.pid\n" + nodeLine + "\n";
}

class KaplopPeers : public ::testing::Test {
 protected:
  RunResult kaplop() { return run_program("KAPLOP", {"-ckaplo.cfg", "-p"}, dir_.path); }
  TempDir dir_;
};

TEST_F(KaplopPeers, BinkdDeliversPacketsAndAttach) {
  if (!file_exists(kBinkd) || !file_exists(kTimeout)) GTEST_SKIP() << "binkd not installed";
  int portA = free_port(), portB = free_port();
  ASSERT_GT(portA, 0);
  ASSERT_GT(portB, 0);
  std::string a = dir_ / "a", b = dir_ / "b";
  for (const std::string& d : {a, a + "/out", a + "/in", b, b + "/out", b + "/in"}) {
    ASSERT_TRUE(make_directory(d));
  }
  dir_.write("a.cfg", binkd_config(a, "2:200/1", portA, "node 2:200/300@fidonet - -"));
  dir_.write("b.cfg", binkd_config(b, "2:200/300", portB,
                                   "node 2:200/1@fidonet 127.0.0.1:" + std::to_string(portA) +
                                       " -"));
  dir_.write("kaplo.cfg", "Address 2:200/1\nHold a/out\nNetMail net\n");
  std::string attach = dir_.write("files/report.txt", "attached data\n");

  std::vector<Msg> msgs(3);
  msgs[0].subject = "Crash mail";
  msgs[1].attr = kAttrLocal;
  msgs[1].control = "\x01" "FLAGS DIR";
  msgs[1].subject = "Direct mail";
  msgs[2].attr = kAttrLocal | kAttrHold | kAttrFileAttached;
  msgs[2].subject = attach;

  // binkd's busy flag for the node (it names it in lower case) keeps KAPLOP away.
  dir_.write("a/out/00c8012c.bsy", "");
  post_messages(dir_ / "net", kAreaMsgDir, msgs);
  RunResult r = kaplop();
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.output.find("\n0 of 3 messages packed, 0 moved\n")) << r.output;
  remove_file(dir_ / "a/out/00c8012c.bsy");

  r = kaplop();
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.output.find("\n3 of 3 messages packed, 0 moved\n")) << r.output;
  EXPECT_EQ((std::vector<std::string>{"00c8012c.cut", "00c8012c.dut", "00c8012c.hlo",
                                      "00c8012c.hut"}),
            list_directory(a + "/out", "*"));
  std::vector<std::string> packets;
  for (const char* ext : {"cut", "dut", "hut"}) {
    packets.push_back(dir_.read(std::string("a/out/00c8012c.") + ext));
  }

  // timeout only ends a hung binkd.
  auto poll = [&] {
    return run_program(kTimeout, {std::to_string(kHungAfter.count()), kBinkd, "-p", "-P",
                                  "2:200/1@fidonet", "b.cfg"},
                       dir_.path);
  };
  {
    BinkdServer server(dir_.path, "a.cfg", portA);
    ASSERT_TRUE(server.up) << "binkd does not answer on port " << portA;
    // A flag of the kind KAPLOP holds while it writes the node's files keeps binkd away.
    dir_.write("a/out/00c8012c.bsy", "");
    EXPECT_EQ(0, poll().status);
    EXPECT_EQ(std::vector<std::string>{}, list_directory(b + "/in", "*"));
    remove_file(dir_ / "a/out/00c8012c.bsy");

    EXPECT_EQ(0, poll().status);
    // The server may still be ending the session, with its busy flag for the node.
    EXPECT_TRUE(wait_for([&] { return list_directory(a + "/out", "*.bsy").empty(); }));
  }
  // Hold, crash and direct packets reached the second node as *.pkt, with the attached file.
  std::vector<std::string> received = list_directory(b + "/in", "*.pkt");
  ASSERT_EQ(3u, received.size()) << dir_.read("b/binkd.log");
  std::vector<std::string> got;
  for (const std::string& name : received) got.push_back(dir_.read("b/in/" + name));
  std::sort(got.begin(), got.end());
  std::sort(packets.begin(), packets.end());
  EXPECT_EQ(packets, got);
  EXPECT_EQ("attached data\n", dir_.read("b/in/report.txt"));
  EXPECT_EQ(std::vector<std::string>{}, list_directory(a + "/out", "*"));
}

// The fields of a *.MSG file as crashmail writes them: zones and points at offsets 176-183.
struct TossedMessage {
  std::string from, to, subject, text;
  Address orig, dest;
};

TossedMessage read_tossed(const std::string& data) {
  TossedMessage t;
  if (data.size() < 190) return t;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  t.from = field_text(data.data(), 36);
  t.to = field_text(data.data() + 36, 36);
  t.subject = field_text(data.data() + 72, 72);
  t.dest = {get_u16(p + 176), get_u16(p + 174), get_u16(p + 166), get_u16(p + 180)};
  t.orig = {get_u16(p + 178), get_u16(p + 172), get_u16(p + 168), get_u16(p + 182)};
  t.text = data.substr(190);
  return t;
}

TEST_F(KaplopPeers, CrashmailTossesPackets) {
  if (!file_exists(kCrashmail)) GTEST_SKIP() << "crashmail not installed";
  std::string cm = dir_ / "cm";
  for (const char* d : {"cm", "cm/in", "cm/out", "cm/tmp", "cm/pkt", "cm/netmail", "cm/bad"}) {
    ASSERT_TRUE(make_directory(dir_ / d));
  }
  dir_.write("cm/crashmail.prefs",
             "SYSOP \"Ann\"\nLOGFILE \"" + cm + "/crashmail.log\"\nLOGLEVEL 6\n"
             "DUPEFILE \"" + cm + "/dupes\" 200\nDUPEMODE BAD\nDEFAULTZONE 2\n"
             "INBOUND \"" + cm + "/in\"\nOUTBOUND \"" + cm + "/out\"\n"
             "TEMPDIR \"" + cm + "/tmp\"\nCREATEPKTDIR \"" + cm + "/tmp\"\n"
             "PACKETDIR \"" + cm + "/pkt\"\nSTATSFILE \"" + cm + "/stats\"\n"
             "AKA 2:200/300.0\nDOMAIN \"FidoNet\"\nAKA 2:200/300.7\nDOMAIN \"FidoNet\"\n"
             "AKA 1:100/300.0\nDOMAIN \"FidoNet\"\n"
             "NODE 2:200/1.0 \"\" \"\"\n"
             "NETMAIL \"NETMAIL\" 2:200/300.0 MSG \"" + cm + "/netmail\"\n"
             "AREA \"BAD\" 2:200/300.0 MSG \"" + cm + "/bad\"\n");
  dir_.write("kaplo.cfg", "Address 2:200/1\nAka 1:100/1\nHold out\nNetMail net\n");
  ASSERT_TRUE(make_directory(dir_ / "out"));

  std::vector<Msg> msgs(5);
  msgs[0].orig = {2, 200, 1, 5};  // from a point: FMPT
  msgs[0].control = "\x01MSGID: 2:200/1.5 0badcafe";
  msgs[0].text = "First line\rSecond line\r";
  msgs[1].orig = {1, 100, 1, 0};  // in the other zone, from this system's address there
  msgs[1].dest = {1, 100, 300, 0};
  msgs[1].text = "Other zone";
  msgs[2].dest = {2, 200, 300, 7};  // to a point, through its boss: TOPT
  msgs[2].subject = "To the point";
  msgs[3].from = std::string(36, 'F');  // a from-name filling its whole field
  msgs[3].subject = std::string(71, 'S');
  msgs[4].orig = {1, 100, 1, 0};  // across zones: INTL
  msgs[4].text = "Across zones\r";
  post_messages(dir_ / "net", kAreaMsgDir, msgs);
  RunResult r = kaplop();
  ASSERT_EQ(0, r.status) << r.output;

  // Crash mail to 2:200/300 and, through the zone 1 outbound, to 1:100/300.
  std::vector<std::string> packets = {"out/00c8012c.cut", "out.001/0064012c.cut"};
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_TRUE(dir_.exists(packets[i])) << r.output;
    dir_.write("cm/in/0000000" + std::to_string(i + 1) + ".pkt", dir_.read(packets[i]));
  }
  RunResult toss = run_program(kCrashmail, {"SETTINGS", cm + "/crashmail.prefs", "TOSS"}, cm);
  EXPECT_EQ(0, toss.status) << toss.output;
  std::string log = dir_.read("cm/crashmail.log");
  EXPECT_EQ(std::string::npos, log.find("\n!")) << log;
  EXPECT_NE(std::string::npos, log.find("Imported messages:      5")) << log;
  EXPECT_EQ(std::vector<std::string>{}, list_directory(cm + "/in", "*"));  // nothing .bad
  EXPECT_EQ(std::vector<std::string>{}, list_directory(cm + "/bad", "*.msg"));

  std::vector<TossedMessage> tossed;
  for (const std::string& name : list_directory(cm + "/netmail", "*.msg")) {
    tossed.push_back(read_tossed(dir_.read("cm/netmail/" + name)));
  }
  ASSERT_EQ(5u, tossed.size());
  std::sort(tossed.begin(), tossed.end(), [](const TossedMessage& x, const TossedMessage& y) {
    return x.text < y.text;
  });
  struct Want {
    std::string from, subject;
    Address orig, dest;
    std::string textStart;
  } want[] = {  // in the order of their texts
      {"Joe Sysop", "Hi", {2, 200, 1, 5}, {2, 200, 300, 0},
       "\x01" "FMPT 5\r\x01MSGID: 2:200/1.5 0badcafe\rFirst line\rSecond line\r"},
      {"Joe Sysop", "Hi", {1, 100, 1, 0}, {2, 200, 300, 0},
       "\x01INTL 2:200/300 1:100/1\rAcross zones\r"},
      {"Joe Sysop", "To the point", {2, 200, 1, 0}, {2, 200, 300, 7}, "\x01TOPT 7\rHello\r"},
      {std::string(35, 'F'), std::string(71, 'S'), {2, 200, 1, 0}, {2, 200, 300, 0},
       "Hello\r"},
      {"Joe Sysop", "Hi", {1, 100, 1, 0}, {1, 100, 300, 0}, "Other zone\r"},
  };
  for (size_t i = 0; i < 5; ++i) {
    const TossedMessage& t = tossed[i];
    EXPECT_EQ(want[i].from, t.from) << i;
    EXPECT_EQ("Ann User", t.to) << i;
    EXPECT_EQ(want[i].subject, t.subject) << i;
    EXPECT_EQ(want[i].orig, t.orig) << i;
    EXPECT_EQ(want[i].dest, t.dest) << i;
    EXPECT_EQ(want[i].textStart, t.text.substr(0, want[i].textStart.size())) << i;
    EXPECT_NE(std::string::npos, t.text.find("\x01Via Kaplo/32 0.95 ")) << i;
  }
}

}  // namespace
