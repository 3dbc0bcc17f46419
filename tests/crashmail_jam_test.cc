// JAM bases shared with a real tosser (crashmail): what it tosses reads back here with names,
// addresses, subject and text; netmail we write it exports; both honour the lock on byte 0 of
// the .jhr, and writing at the same time loses no message of either side.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bytes.h"
#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

// Returns the first of the two install paths that exists, or an empty string when neither does;
// SetUp skips the test in that case.
std::string crashmail_program() {
  for (const char* p : {"/usr/bin/crashmail", "/usr/local/bin/crashmail"})
    if (file_exists(p)) return p;
  return "";
}

// crashmail for the system 2:200/1 with its uplink 1:100/5; netmail and echomail TEST in JAM
// bases below dir.
std::string crashmail_config(const TempDir& dir) {
  // Creates every directory the configuration below refers to, before crashmail runs.
  for (const char* d : {"in", "out", "tmp", "pkt", "netmail", "echo", "bad"}) make_directory(dir / d);
  std::string p = dir.path;
  // netmail/net and echo/test are JAM base paths without an extension; the test reads
  // echo/test.jhr and echo/test.jdx directly later on.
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
         "NETMAIL \"NETMAIL\" 2:200/1.0 JAM \"" + p + "/netmail/net\"\n"
         "AREA \"BAD\" 2:200/1.0 MSG \"" + p + "/bad\"\n"
         "AREA \"TEST\" 2:200/1.0 JAM \"" + p + "/echo/test\"\n"
         "EXPORT 1:100/5.0\n";
}

// The fixed words are type 2, origin node 5, destination node 1, origin net 100, destination net
// 200 and the attribute. The date is padded or cut to 20 bytes, and the four strings each end in a
// NUL.
std::string packed(uint16_t attr, const std::string& date, const std::string& to,
                   const std::string& from, const std::string& subject, const std::string& text) {
  std::string out(14, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  const uint16_t words[] = {2, 5, 1, 100, 200, attr};  // from 100/5 to 200/1
  for (size_t i = 0; i < 6; ++i) put_u16(p + 2 * i, words[i]);
  std::string d = date;
  d.resize(20, '\0');
  return out + d + to + '\0' + from + '\0' + subject + '\0' + text + '\0';
}

// A type 2+ packet from 1:100/5 to 2:200/1 around the packed messages.
std::string packet(const std::string& messages) {
  // Same 58-byte type 2+ header as in the *.MSG test: from 1:100/5 to 2:200/1 with both capability
  // copies set.
  std::string h(58, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  const uint16_t words[] = {5, 1, 1995, 0, 1, 9, 5, 0, 0, 2, 100, 200};
  for (size_t i = 0; i < 12; i++) put_u16(p + 2 * i, words[i]);
  p[24] = 0xFE;
  put_u16(p + 34, 1);
  put_u16(p + 36, 2);
  put_u16(p + 40, 0x0100);
  put_u16(p + 44, 0x0001);
  put_u16(p + 46, 1);
  put_u16(p + 48, 2);
  // The messages follow the header directly, and two zero bytes end the packet.
  return h + messages + std::string(2, '\0');
}

// Builds an echomail text for area TEST with the given MSGID tail, so every call made with a
// different msgid gives a different MSGID line.
std::string echo_text(const std::string& body, const std::string& msgid) {
  return "AREA:TEST\r\x01MSGID: 1:100/5 " + msgid + "\r" + body +
         "\r--- \r * Origin: x (1:100/5)\rSEEN-BY: 100/5 200/1\r\x01PATH: 100/5\r";
}

struct Shown {
  MessageHeader h;
  std::string control, text;
};

// Reads messages 1 to numMsg of the area and skips numbers that will not open; it returns an empty
// vector when the area cannot be opened. Text and control are cut at their first NUL.
std::vector<Shown> read_all(const std::string& path, int type) {
  std::vector<Shown> out;
  Area* a = AreaOpen(path.c_str(), kOpenExisting, type);
  if (!a) return out;
  for (uint32_t n = 1; n <= a->numMsg; ++n) {
    Message* m = MessageOpen(a, kMsgRead, n);
    if (!m) continue;
    Shown s;
    std::string text(TextLength(m), '\0'), control(ControlLength(m), '\0');
    MessageRead(m, &s.h, 0, uint32_t(text.size()), text.data(), uint32_t(control.size()),
                control.data());
    MessageClose(m);
    s.text = text.c_str();
    s.control = control.c_str();
    out.push_back(s);
  }
  AreaClose(a);
  return out;
}

class CrashmailJam : public ::testing::Test {
 protected:
  void SetUp() override {
    crashmail = crashmail_program();
    if (crashmail.empty()) GTEST_SKIP() << "crashmail is not installed";
    config = dir.write("crashmail.prefs", crashmail_config(dir));
    ASSERT_EQ(0, ApiOpen(0, 2, 0));
  }
  void TearDown() override { ApiClose(); }
  // Puts SETTINGS and the configuration path in front of the given arguments; run() passes the
  // result to crashmail in dir.path.
  std::vector<std::string> args(const std::vector<std::string>& more) {
    std::vector<std::string> all = {"SETTINGS", config};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  RunResult run(const std::vector<std::string>& more) {
    return run_program(crashmail, args(more), dir.path);
  }
  TempDir dir;
  std::string crashmail, config;
};

TEST_F(CrashmailJam, ReadsWhatItTossed) {
  std::string msgs =
      packed(kAttrPrivate, "02 Feb 96  10:11:12", "Test Sysop", "Alice Point", "Netmail subject",
             "\x01INTL 2:200/1 1:100/5\r\x01" "FMPT 3\r\x01MSGID: 1:100/5.3 abcd\r"
             "Hello from the packet.\r");
  // Three echomails, each with its own subject and MSGID, so all three can be told apart when read
  // back.
  for (int i = 0; i < 3; ++i)
    msgs += packed(0, "03 Mar 97  11:12:14", "All", "Bob Echo", "Echo " + std::to_string(i),
                   echo_text("Echo body " + std::to_string(i) + ".", "beef" + std::to_string(i)));
  dir.write("in/0badcafe.pkt", packet(msgs));
  RunResult r = run({"TOSS", "NOSECURITY"});
  ASSERT_EQ(0, r.status) << r.output << r.error;

  std::vector<Shown> net = read_all(dir / "netmail/net", kAreaJam);
  ASSERT_EQ(1u, net.size()) << r.output;
  EXPECT_EQ("Alice Point", field_text(net[0].h.from));
  EXPECT_EQ("Test Sysop", field_text(net[0].h.to));
  EXPECT_EQ("Netmail subject", field_text(net[0].h.subject));
  EXPECT_EQ((Address{1, 100, 5, 3}), net[0].h.orig);
  EXPECT_EQ((Address{2, 200, 1, 0}), net[0].h.dest);
  EXPECT_EQ("02 Feb 96  10:11:12", field_text(net[0].h.ftsDate));
  EXPECT_EQ(kAttrPrivate, net[0].h.attr & kAttrPrivate);
  EXPECT_EQ("\x01MSGID: 1:100/5.3 abcd", net[0].control);
  EXPECT_EQ("Hello from the packet.\r", net[0].text);

  std::vector<Shown> echo = read_all(dir / "echo/test", kAreaJam | kAreaEcho);
  ASSERT_EQ(3u, echo.size());
  // Messages are expected in packet order, so echo[i] carries the subject "Echo i".
  for (int i = 0; i < 3; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ("Bob Echo", field_text(echo[i].h.from));
    EXPECT_EQ("All", field_text(echo[i].h.to));
    EXPECT_EQ("Echo " + n, field_text(echo[i].h.subject));
    EXPECT_EQ((Address{1, 100, 5, 0}), echo[i].h.orig);
    EXPECT_EQ("03 Mar 97  11:12:14", field_text(echo[i].h.ftsDate));
    EXPECT_EQ(0u, echo[i].control.find("\x01MSGID: 1:100/5 beef" + n)) << echo[i].control;
    // The text with crashmail's PATH line behind it, as a Squish reader sees it.
    EXPECT_EQ(0u, echo[i].text.find("Echo body " + n + ".\r--- \r * Origin: x (1:100/5)\r"))
        << echo[i].text;
    EXPECT_NE(std::string::npos, echo[i].text.find("\x01PATH: ")) << echo[i].text;
  }
  // msgdump finds the kind on disk.
  RunResult dump = run_program("msgdump", {dir / "echo/test.jhr"}, dir.path);
  EXPECT_EQ(0, dump.status) << dump.error;
  EXPECT_EQ(0u, dump.output.find("messages 3, highest 3\n")) << dump.output;
}

// Netmail we write into a JAM base is exported by crashmail with its addresses and text.
TEST_F(CrashmailJam, ExportsNetmailWeWrote) {
  // Our side creates the base that the configuration names as crashmail's netmail area.
  Area* a = AreaOpen((dir / "netmail/net").c_str(), kOpenCreate, kAreaJam);
  ASSERT_NE(nullptr, a);
  MessageHeader h;
  h.attr = kAttrPrivate | kAttrLocal;
  set_field(h.from, "John Doe");
  set_field(h.to, "Jane Roe");
  set_field(h.subject, "To a point");
  h.orig = {2, 200, 1, 0};
  h.dest = {1, 100, 5, 7};
  // The same written date as in the *.MSG test, which crashmail turns into "01 Jan 95  09:05:00".
  h.dateWritten = {0x1E21, 0x48A0};
  Message* m = MessageOpen(a, kMsgCreate, 0);
  ASSERT_NE(nullptr, m);
  const char text[] = "Hi Jane.\rSecond line.\r";
  const char control[] = "\x01MSGID: 2:200/1 12345678";
  ASSERT_EQ(0, MessageWrite(m, 0, &h, text, sizeof text, sizeof text, sizeof control, control));
  ASSERT_EQ(0, MessageClose(m));
  AreaClose(a);

  RunResult r = run({"SCAN"});
  ASSERT_EQ(0, r.status) << r.output << r.error;
  std::vector<std::string> packets = list_directory(dir / "out.001", "*.out");
  ASSERT_EQ(1u, packets.size()) << r.output;
  std::string pkt = *read_file(dir / ("out.001/" + packets[0]));
  // Each expected piece is looked for anywhere in the raw packet rather than in a parsed message.
  for (const char* want : {"Jane Roe", "John Doe", "To a point", "01 Jan 95  09:05:00",
                           "\x01INTL 1:100/5 2:200/1\r", "\x01TOPT 7\r",
                           "\x01MSGID: 2:200/1 12345678\r", "Hi Jane.\rSecond line.\r"})
    EXPECT_NE(std::string::npos, pkt.find(want)) << want;
  // crashmail marked it sent in our base; it still reads back here.
  std::vector<Shown> net = read_all(dir / "netmail/net", kAreaJam);
  ASSERT_EQ(1u, net.size());
  EXPECT_EQ(kAttrSent, net[0].h.attr & kAttrSent);
  EXPECT_EQ(std::string(text), net[0].text);
}

// While the test holds byte 0 of the .jhr (as crashmail and we take it), crashmail does not
// write the base: it gives up on it, logs the timeout and keeps its packet, which it tosses once
// the lock is free.
TEST_F(CrashmailJam, HonoursOurLock) {
  dir.write("in/00000001.pkt", packet(packed(0, "03 Mar 97  11:12:14", "All", "Bob", "first",
                                             echo_text("First.", "a1"))));
  // The first toss creates the base with one message; the .jhr and .jdx bytes saved afterwards are
  // compared after the locked toss.
  ASSERT_EQ(0, run({"TOSS", "NOSECURITY"}).status);
  ASSERT_EQ(1u, read_all(dir / "echo/test", kAreaJam | kAreaEcho).size());
  std::string jhr = dir.read("echo/test.jhr"), jdx = dir.read("echo/test.jdx");
  dir.write("in/00000002.pkt", packet(packed(0, "03 Mar 97  11:12:14", "All", "Bob", "second",
                                             echo_text("Second.", "a2"))));
  {
    // The lock is held only inside this block, so the toss after the block runs with byte 0 free
    // again.
    File lock;
    ASSERT_TRUE(lock.open(dir / "echo/test.jhr", File::kReadWrite));
    ASSERT_TRUE(lock.lock(0, 1, true, 0));
    RunResult r = run({"TOSS", "NOSECURITY"});
    EXPECT_NE(std::string::npos, read_file(dir / "crashmail.log").value_or("").find("Timeout"))
        << r.output;
    // Unchanged .jhr and .jdx files and a packet still in the inbound show that crashmail wrote
    // nothing while the lock was held.
    EXPECT_EQ(jhr, dir.read("echo/test.jhr"));
    EXPECT_EQ(jdx, dir.read("echo/test.jdx"));
    EXPECT_TRUE(dir.exists("in/00000002.pkt"));
  }
  // This toss finds the kept packet, so the second message lands behind the first, at index 1.
  ASSERT_EQ(0, run({"TOSS", "NOSECURITY"}).status);
  std::vector<Shown> echo = read_all(dir / "echo/test", kAreaJam | kAreaEcho);
  ASSERT_EQ(2u, echo.size());
  EXPECT_EQ("second", field_text(echo[1].h.subject));
}

// crashmail tosses 60 messages while this process appends 60 to the same base: all 120 are
// there afterwards, each whole.
TEST_F(CrashmailJam, WritingAtTheSameTimeLosesNothing) {
  const int kEach = 60;
  std::string msgs;
  for (int i = 0; i < kEach; ++i)
    msgs += packed(0, "03 Mar 97  11:12:14", "All", "Bob Echo", "theirs " + std::to_string(i),
                   echo_text("Theirs " + std::to_string(i) + ".", "c" + std::to_string(i)));
  // The base exists before either side starts.
  Area* a = AreaOpen((dir / "echo/test").c_str(), kOpenCreate, kAreaJam | kAreaEcho);
  ASSERT_NE(nullptr, a);
  AreaClose(a);
  ApiClose();
  dir.write("in/0000beef.pkt", packet(msgs));
  // The counter is shared with the forked child, and the parent waits for its first write, so
  // crashmail starts while the child is still appending.
  SharedCounter written;
  pid_t pid = fork();
  if (pid == 0) {
    ApiOpen(0, 2, 0);
    Area* b = AreaOpen((dir / "echo/test").c_str(), kOpenExisting, kAreaJam | kAreaEcho);
    // The child's exit status reports the outcome: 2 when the base will not open, 3 when a create,
    // write or close fails, 0 when all 60 messages were written.
    if (!b) _exit(2);
    for (int i = 0; i < kEach; ++i) {
      Message* m = MessageOpen(b, kMsgCreate, 0);
      MessageHeader h;
      h.attr = kAttrLocal;
      set_field(h.from, "Our Side");
      set_field(h.to, "All");
      set_field(h.subject, "ours " + std::to_string(i));
      h.orig = {2, 200, 1, 0};
      std::string text = "Ours " + std::to_string(i) + ".\r";
      if (!m || MessageWrite(m, 0, &h, text.c_str(), uint32_t(text.size() + 1),
                             uint32_t(text.size() + 1), 0, nullptr) != 0 ||
          MessageClose(m) != 0)
        _exit(3);
      written.add();
    }
    _exit(0);
  }
  ASSERT_TRUE(wait_for([&] { return written.get() > 0; }));
  RunResult r = run({"TOSS", "NOSECURITY"});
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  ASSERT_EQ(0, r.status) << r.output;
  // The API was closed before the fork, so the parent opens it again before reading the base.
  ApiOpen(0, 2, 0);
  std::vector<Shown> all = read_all(dir / "echo/test", kAreaJam | kAreaEcho);
  std::set<std::string> seen;
  for (const Shown& s : all) {
    std::string subject = field_text(s.h.subject);
    // The subject prefix tells which side wrote a message and the word after the space gives its
    // number; a text that does not match its own subject fails here.
    bool ours = subject.rfind("ours ", 0) == 0;
    std::string n = subject.substr(subject.find(' ') + 1);
    EXPECT_EQ(ours ? "Ours " + n + ".\r" : "Theirs " + n + ".\r",
              s.text.substr(0, s.text.find('\r') + 1))
        << subject;
    seen.insert(subject);
  }
  // 120 messages with 120 distinct subjects means none was lost and none was written twice.
  EXPECT_EQ(size_t(2 * kEach), all.size()) << r.output;
  EXPECT_EQ(size_t(2 * kEach), seen.size());
}

}  // namespace
