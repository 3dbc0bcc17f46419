// VESKP end to end: small Squish and *.MSG areas built with the library, a rule file, a run of
// the program, and the areas, console, log, lastread files and exit code afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "address.h"
#include "bytes.h"
#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

// Every console comparison that checks the whole output starts with this exact banner, so any
// change to the program's banner text breaks those tests.
const char kBanner[] = "\nVESK/32  Squish Mail Scanner (OS/2),  Version 0.98 [Mar 14 1993].\n";

// An echomail message from 2:240/3 as these tests write it.
struct Post : TestMessage {
  // The defaults are from "Joe Doe" to "All", from 2:240/3 to 2:240/1 (the first own address in
  // run()'s squish.cfg), with no attributes. The fixed ftsDate shows up in reports as "01 Jan 95".
  // The replyTo and firstReply values are nonzero so that tests can see copies clear them while
  // sources keep them.
  Post() {
    from = "Joe Doe", to = "All", subject = "Hello";
    orig = {2, 240, 3, 0}, dest = {2, 240, 1, 0};
    attr = 0;
    ftsDate = "01 Jan 95  09:05:07";
    replyTo = 77, firstReply = 78;
  }
};

// One message read back from an area: its header, plus its text and control information cut at the
// first NUL. The accessors turn the fixed-size header fields into strings.
struct Stored {
  MessageHeader h;
  std::string text, control;
  std::string from() const { return field_text(h.from); }
  std::string to() const { return field_text(h.to); }
  std::string subject() const { return field_text(h.subject); }
};

// Text as stored, up to its first NUL.
std::string c_str(const std::string& s) { return s.substr(0, s.find('\0')); }

// Each test gets a fresh TempDir d, and all the paths given to the helpers below are relative to
// it.
class VeskpScan : public ::testing::Test {
 protected:
  TempDir d;

  // The test process itself builds and reads areas through the message library, so the API is
  // opened and closed around each test.
  void SetUp() override { ApiOpen(0, 2, 0); }
  void TearDown() override { ApiClose(); }

  // Only *.MSG bases take the echo flag here: for Squish the echo argument is ignored, so
  // type_of(true, true) is plain kAreaSquish.
  static int type_of(bool squish, bool echo) {
    return squish ? kAreaSquish : (echo ? kAreaMsgDir | kAreaEcho : kAreaMsgDir);
  }

  // The parent directory is made first, so an area such as echo/fido can be written into an empty
  // TempDir.
  void post(const std::string& path, bool squish, bool echo, const std::vector<Post>& posts) {
    make_directory(dir_name(d / path));
    post_messages(d / path, type_of(squish, echo), posts);
  }

  // Reads every number from 1 to highMsg and skips numbers that do not open. The buffers are sized
  // from TextLength and ControlLength, then cut at the first NUL. If the area cannot be opened,
  // the result is an empty vector.
  std::vector<Stored> dump(const std::string& path, bool squish, bool echo) {
    std::vector<Stored> out;
    Area* a = AreaOpen((d / path).c_str(), kOpenExisting, type_of(squish, echo));
    if (a == nullptr) return out;
    for (uint32_t n = 1; n <= a->highMsg; ++n) {
      Message* m = MessageOpen(a, kMsgRead, n);
      if (m == nullptr) continue;
      Stored s;
      s.text.assign(TextLength(m), '\0');
      s.control.assign(ControlLength(m), '\0');
      MessageRead(m, &s.h, 0, uint32_t(s.text.size()), s.text.data(), uint32_t(s.control.size()),
                  s.control.data());
      s.text = c_str(s.text);
      s.control = c_str(s.control);
      out.push_back(s);
      MessageClose(m);
    }
    AreaClose(a);
    return out;
  }

  // SQUISH.CFG with two own addresses and the given area lines, the rule file, and a run.
  RunResult run(const std::string& areas, const std::string& rules,
                std::vector<std::string> args = {}) {
    // Main address 2:240/1 comes first; 1:105/1 is the address the tests see used for zone 1 mail.
    // The primary netmail area is Squish and listed first, so it is always scanned before the
    // test's own areas.
    d.write("squish.cfg", "Address 2:240/1 1:105/1\nNetArea NETMAIL net/netmail -$\n" + areas);
    d.write("vesk.cfg", rules);
    make_directory(d / "net");
    // The fixed switches go in front, so a test's own switches come after them and the log is
    // always vesk.log.
    args.insert(args.begin(), {"-ssquish.cfg", "-cvesk.cfg", "-lvesk.log"});
    RunResult r = run_program("VESKP", args, d.path, "", {"SQUISH="});
    EXPECT_EQ("", r.error);  // nothing goes to standard error, no sanitizer report either
    return r;
  }

  // Timestamps are masked to "dd Mmm hh:mm:ss", so the log can be compared line for line.
  std::string log() { return mask_stamps(d.read("vesk.log")); }

  // Lastread files hold one 32-bit slot per user at offset 4*user. A file too short for the slot
  // yields 0xFFFFFFFF, which is distinct from a stored 0: user 3 needs 16 bytes, so a 6-byte file
  // gives 0xFFFFFFFF.
  uint32_t lastread_slot(const std::string& name, uint16_t user) {
    std::string s = d.read(name);
    if (s.size() < 4u * user + 4) return 0xFFFFFFFF;
    return get_u32(reinterpret_cast<const uint8_t*>(s.data()) + 4 * user);
  }

  // Squish lastread slots hold UIDs rather than message numbers, so tests compare against
  // NumberToUid. The result is 0 when the area cannot be opened.
  uint32_t uid_of(const std::string& path, uint32_t number) {
    Area* a = AreaOpen((d / path).c_str(), kOpenExisting, kAreaSquish);
    uint32_t uid = a ? NumberToUid(a, number) : 0;
    if (a) AreaClose(a);
    return uid;
  }
};

// The expected scan line: the tag padded to 30, the range, then for each examined message four
// backspaces and a four-digit number over the last. For example, {1,2} appends
// "\b\b\b\b0001\b\b\b\b0002", then "\b\b\b\b    \n" blanks the final number.
std::string progress(const std::string& tag, const std::string& range, std::vector<int> numbers) {
  char head[96];
  snprintf(head, sizeof head, "Scanning: %-30s (%s)     ", tag.c_str(), range.c_str());
  std::string s = head;
  for (int n : numbers) {
    char c[16];
    snprintf(c, sizeof c, "\b\b\b\b%04d", n);
    s += c;
  }
  return s + "\b\b\b\b    \n";
}

// The tail of the console output: a blank line, the message counts, the action counters, and the
// closing "Done!" line.
std::string summary(int msgs, int net, int echo, const std::string& counters) {
  return "\n" + std::to_string(msgs) + " msgs (" + std::to_string(net) + " net, " +
         std::to_string(echo) + " echo).\n" + counters + "\n\nVESK/32 0.98: Done!\n";
}

// An echomail body with a Via kludge, Origin, SEEN-BY and PATH; kEchoCarried is what a copy keeps
// of it, everything through the Origin line.
const std::string kEchoText =
    "Hello all\r\x01Via X\r * Origin: My BBS (2:240/3.4)\rSEEN-BY: 240/1 3\r\x01PATH: 240/3\r";
const std::string kEchoCarried = "Hello all\r\x01Via X\r * Origin: My BBS (2:240/3.4)\r";

// A Quiet forward carries no note, while the other carries a "Forwarded from" note. Its address is
// chosen by the 1:105 origin, so it gets 1:105/1.0, and NewAttrib gives it Crash plus Local.
TEST_F(VeskpScan, ForwardQuietAndWithNote) {
  Post quiet, noted, other;
  quiet.subject = "quiet one";
  quiet.text = kEchoText;
  noted.subject = "noted one";
  noted.orig = {1, 105, 6, 0};
  noted.text = "Plain\r";  // no Origin line: carried with everything
  noted.attr = kAttrPrivate;
  other.subject = "nothing";
  post("echo/fido", true, true, {quiet, noted, other});
  RunResult r =
      run("EchoArea FIDO.TEST echo/fido -$\n",
          "Forward {\n Subj quiet*\n Quiet\n}\nForward {\n Subj noted*\n NewAttrib Crash\n}\n");
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_EQ(
      std::string(kBanner) + progress("NETMAIL", "0000-0000", {}) +
          progress("FIDO.TEST", "0000-0003", {1, 2, 3}) +
          summary(3, 0, 3, "Forwd: 2  Move: 0  Kill: 0  Readdr: 0  Reply: 0  Twit: 0  Report: 0"),
      r.output);

  auto net = dump("net/netmail", true, false);
  ASSERT_EQ(2u, net.size());
  EXPECT_EQ(kEchoCarried, net[0].text);                 // no note, no SEEN-BY, no PATH
  EXPECT_EQ("2:240/1.0", address_text(net[0].h.dest));  // chosen for 2:240/3.4
  EXPECT_EQ(0u, net[0].h.replyTo);
  EXPECT_EQ(0u, net[0].h.replyLinks[0]);
  EXPECT_EQ("\r * Forwarded from FIDO.TEST by VESK at 1:105/1.0\r\rPlain\r", net[1].text);
  EXPECT_EQ("1:105/1.0", address_text(net[1].h.dest));
  // Only the low 16 attribute bits are compared.
  EXPECT_EQ(kAttrCrash | kAttrLocal, net[1].h.attr & 0xFFFF);
  EXPECT_EQ("noted one", net[1].subject());
  // Sources unchanged; the lastread slot of user 1 names the last message.
  auto echo = dump("echo/fido", true, true);
  ASSERT_EQ(3u, echo.size());
  EXPECT_EQ(kEchoText, echo[0].text);
  EXPECT_EQ(uid_of("echo/fido", 3), lastread_slot("echo/fido.sql", 1));
  // The lastread file was new, so the slot of user 0 in front of user 1's was written as zero.
  EXPECT_EQ(0u, lastread_slot("echo/fido.sql", 0));
  // At the default log level, forwards leave no per-message line, only Begin, the counters and
  // End.
  EXPECT_EQ(
      "\n+ dd Mmm hh:mm:ss VESK Begin, VESK/32 0.98\n"
      "- dd Mmm hh:mm:ss VESK Forwd: 2  Kill: 0  Move: 0  Readdr: 0  Reply: 0  Twit: 0  Report: 0\n"
      "+ dd Mmm hh:mm:ss VESK End. 3 msgs (0 net, 3 echo).\n",
      log());

  // A second run finds nothing new.
  r = run_program("VESKP", {"-ssquish.cfg", "-cvesk.cfg"}, d.path, "", {"SQUISH="});
  // Nothing is acted on, so the status is 0, and the range starts at 0003 because the slot names
  // message 3.
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.output.find(progress("FIDO.TEST", "0003-0003", {})));
  EXPECT_EQ(2u, dump("net/netmail", true, false).size());
}

TEST_F(VeskpScan, MoveNetmailToNetmailAndEchomail) {
  Post n1, n2, e1;
  n1.subject = "move me";
  n1.text = "No line end";
  n1.control = "\x01INTL 2:240/1 2:240/3\x01MSGID: 2:240/3 abcd";
  n2.subject = "move me too";
  n2.text = "Ends\r";
  e1.subject = "echo move";
  e1.text = kEchoText;
  post("netin", false, false, {n1, n2});
  post("echo/fido", true, true, {e1});
  // The first rule moves netmail from IN into ARCHIVE. The second, scoped to echomail, has Kill,
  // which turns the forward into a move into the primary netmail: the status is 64 with no forward
  // bit, and the log says "Move".
  RunResult r = run("NetArea IN netin\nNetArea ARCHIVE arch -$\nEchoArea FIDO.TEST echo/fido -$\n",
                    "Forward {\n Netmail\n NoEchomail\n Move\n DestArea ARCHIVE\n}\n"
                    "Forward {\n Kill\n}\n");
  EXPECT_EQ(64, r.status) << r.output;
  auto arch = dump("arch", true, false);
  ASSERT_EQ(2u, arch.size());
  // The copy's text must start with head, follow it with " 2:240/1.0, ", and end in '\r', with 37
  // characters after head: 12 for the address part plus a fixed 25-character tail.
  auto ends_with_via = [](const std::string& text, const std::string& head) {
    return text.rfind(head, 0) == 0 && text.back() == '\r' &&
           text.find(" 2:240/1.0, ") == head.size() && text.size() == head.size() + 37;
  };
  // n1 had no line end, so a \r comes before its Via line; n2 already ended in \r.
  EXPECT_TRUE(ends_with_via(arch[0].text, "No line end\r\x01Via VESK/32 0.98-move"))
      << arch[0].text;
  EXPECT_TRUE(ends_with_via(arch[1].text, "Ends\r\x01Via VESK/32 0.98")) << arch[1].text;
  EXPECT_EQ("2:240/1.0", address_text(arch[0].h.dest));  // netmail keeps its destination
  // The *.MSG area took INTL into the header; the copy carries the rest of the control
  // information and nothing behind it.
  EXPECT_EQ("\x01MSGID: 2:240/3 abcd", arch[0].control);
  RunResult shown = run_program("msgdump", {"2", "arch"}, d.path);
  // msgdump's count includes one trailing NUL: "\x01MSGID: 2:240/3 abcd" is 20 bytes and is shown
  // as 21.
  EXPECT_NE(std::string::npos, shown.output.find("control (21) \"^AMSGID: 2:240/3 abcd\"\n"))
      << shown.output;
  EXPECT_TRUE(dump("netin", false, false).empty());
  auto net = dump("net/netmail", true, false);
  ASSERT_EQ(1u, net.size());
  // With no DestArea, the moved echomail goes into the primary netmail area with a "Moved from"
  // note in front of the carried text.
  EXPECT_EQ("\r * Moved from FIDO.TEST by VESK at 2:240/1.0\r\r" + kEchoCarried, net[0].text);
  EXPECT_TRUE(dump("echo/fido", true, true).empty());
  EXPECT_NE(std::string::npos,
            log().find(": dd Mmm hh:mm:ss VESK Move (IN) Joe Doe: move me\n"
                       ": dd Mmm hh:mm:ss VESK Move (IN) Joe Doe: move me too\n"
                       ": dd Mmm hh:mm:ss VESK Move (FIDO.TEST) Joe Doe: echo move\n"))
      << log();
}

TEST_F(VeskpScan, KillRevisitsTheSameNumber) {
  std::vector<Post> posts(5);
  for (int i = 0; i < 5; ++i) posts[i].subject = "msg " + std::to_string(i + 1);
  posts[2].subject = "kill 3";
  posts[3].subject = "kill 4";
  post("echo/fido", true, true, posts);
  // Status 2 is what the kills alone yield here, as in KillAtLogLevelThreeWritesNoActionLine.
  RunResult r = run("EchoArea FIDO.TEST echo/fido -$\n", "Kill {\n Subj kill*\n}\n");
  EXPECT_EQ(2, r.status);
  // 1, 2, 3 (killed), 3 again (former 4, killed), 3 again (former 5); 4 and 5 are empty.
  EXPECT_NE(std::string::npos, r.output.find(progress("FIDO.TEST", "0000-0005", {1, 2, 3, 3, 3})));
  EXPECT_NE(std::string::npos, r.output.find("5 msgs (0 net, 5 echo)"));
  auto left = dump("echo/fido", true, true);
  ASSERT_EQ(3u, left.size());
  // After two kills, former message 5 is number 3, the last one.
  EXPECT_EQ("msg 5", left[2].subject());
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find(": dd Mmm hh:mm:ss VESK Kill (FIDO.TEST) Joe Doe: kill 3\n"
                                      ": dd Mmm hh:mm:ss VESK Kill (FIDO.TEST) Joe Doe: kill 4\n"));
  // The slot names the UID of the message now numbered 3, the last one left.
  EXPECT_EQ(uid_of("echo/fido", 3), lastread_slot("echo/fido.sql", 1));
}

TEST_F(VeskpScan, KillAtLogLevelThreeWritesNoActionLine) {
  post("echo/fido", true, true, {Post{}});
  // At -v3 the kill still happens, but the log has no "Kill (" line; the dry run test uses -v5 to
  // get them.
  RunResult r = run("EchoArea FIDO.TEST echo/fido -$\n", "Kill {\n}\n", {"-v3"});
  EXPECT_EQ(2, r.status);
  EXPECT_TRUE(dump("echo/fido", true, true).empty());
  EXPECT_EQ(std::string::npos, log().find("Kill ("));
}

TEST_F(VeskpScan, ReAddressIntoTheScannedAreaIsFoundAgain) {
  Post a, b, c;
  a.subject = "to five";
  a.dest = {2, 240, 5, 0};
  a.to = "Ann";
  b.subject = "already";
  b.dest = {2, 240, 9, 0};
  c.subject = "to five again";
  c.dest = {2, 240, 5, 0};
  post("net/netmail", true, false, {a, b, c});
  // "already" is addressed to 2:240/9 already, so ReAddress matches it and does nothing.
  RunResult r = run("",
                    "ReAddress {\n To *\n NewAddress 2:240/9\n}\n"
                    "Kill {\n Netmail\n Subj already\n}\n");
  // The second rule is never tested for "already": the first matched it and did nothing.
  EXPECT_EQ(4, r.status) << r.output;
  // 1 (readdressed, killed), 1 again (already), 2 (to five again, killed), 2 again (the first
  // copy, left alone), 3 (the second copy).
  EXPECT_NE(std::string::npos, r.output.find(progress("NETMAIL", "0000-0003", {1, 1, 2, 2, 3})));
  // Five visits are counted as messages, though only three remain.
  EXPECT_NE(std::string::npos, r.output.find("5 msgs (5 net, 0 echo)"));
  auto net = dump("net/netmail", true, false);
  ASSERT_EQ(3u, net.size());
  EXPECT_EQ("already", net[0].subject());
  // The readdressed copies follow "already" in the order they were written.
  EXPECT_EQ("to five", net[1].subject());
  EXPECT_EQ("2:240/9.0", address_text(net[1].h.dest));
  // The copy's text gains a Via line with the main address after the original text.
  EXPECT_EQ(0, net[1].text.rfind("Hello\r\x01Via VESK/32 0.98 2:240/1.0, ", 0)) << net[1].text;
  EXPECT_EQ("to five again", net[2].subject());
  EXPECT_NE(
      std::string::npos,
      log().find(": dd Mmm hh:mm:ss VESK Readdress 2:240/5.0 -> 2:240/9.0 (Joe Doe to Ann)\n"));
}

TEST_F(VeskpScan, RepliesAndReportShareTheSerials) {
  Post q, n, e;
  q.to = "Sysop";
  q.subject = "question";
  // The quote below shows that ^A becomes '@' and " * Origin" becomes " ! Origin" in quoted text.
  q.text = "Line one\r\x01Via A\r * Origin: Far (3:1/1)\r\x01Via B\r";
  q.control = "\x01MSGID: 2:240/3@fidonet 1234abcd";
  n.to = "Sysop";
  n.subject = "second";
  n.text = "Hi\r";
  n.orig = {1, 105, 6, 0};
  e.subject = "for the report";
  post("net/netmail", true, false, {q, n});
  post("echo/fido", true, true, {e});
  // The time bracket lets the test check that the first MSGID serial lies between the start and
  // end of the run.
  time_t before = time(nullptr);
  RunResult r = run("EchoArea FIDO.TEST echo/fido -$\n",
                    "Sysop The Boss 2:240/1.5\n"
                    "Reply {\n To Sysop\n Quote\n MarkReceived\n}\nNotify {\n}\n");
  time_t after = time(nullptr);
  EXPECT_EQ(8 | 16, r.status) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("Forwd: 0  Move: 0  Kill: 0  Readdr: 0  Reply: 2  Twit: 0  Report: 1"));
  auto net = dump("net/netmail", true, false);
  ASSERT_EQ(5u, net.size());  // two questions, two answers, the report
  EXPECT_EQ(kAttrReceived, net[0].h.attr & kAttrReceived);  // MarkReceived on the question
  EXPECT_EQ("question", net[0].subject());
  EXPECT_EQ("Joe Doe", net[0].from());
  // Answers are appended after the two questions, in the order of the questions.
  const Stored& a1 = net[2];
  EXPECT_EQ("Joe Doe", a1.to());
  EXPECT_EQ("The Boss", a1.from());
  EXPECT_EQ("2:240/3.0", address_text(a1.h.dest));
  EXPECT_EQ("2:240/1.0", address_text(a1.h.orig));
  EXPECT_EQ(kAttrPrivate | kAttrLocal, a1.h.attr & 0xFFFF);
  EXPECT_EQ(
      "\r * Reply generated by VESK at 2:240/1.0\r\r"
      "Line one\r@Via A\r ! Origin: Far (3:1/1)\r@Via B\r",
      a1.text);
  unsigned serial1 = 0, serial2 = 0, serial3 = 0;
  ASSERT_EQ(1, sscanf(a1.control.c_str(), "\x01MSGID: 2:240/1.0 %8x", &serial1)) << a1.control;
  // The offset 26 skips "\x01MSGID: 2:240/1.0 " (18 bytes) and the 8 hex digits. REPLY carries the
  // question's MSGID.
  EXPECT_EQ("\x01REPLY: 2:240/3@fidonet 1234abcd\x01PID: VESK/32 0.98", a1.control.substr(26));
  EXPECT_GE(serial1, unsigned(before));
  EXPECT_LE(serial1, unsigned(after));
  const Stored& a2 = net[3];
  EXPECT_EQ("1:105/6.0", address_text(a2.h.dest));
  EXPECT_EQ("1:105/1.0", address_text(a2.h.orig));
  ASSERT_EQ(1, sscanf(a2.control.c_str(), "\x01MSGID: 1:105/1.0 %8x", &serial2));
  // The second question had no MSGID, so its answer has no REPLY line.
  EXPECT_EQ(std::string::npos, a2.control.find("REPLY"));
  // The replies and the report draw consecutive serials: serial1, serial1 + 1, serial1 + 2.
  EXPECT_EQ(serial1 + 1, serial2);
  EXPECT_EQ(a1.h.dateWritten, a2.h.dateWritten);

  const Stored& rep = net[4];
  EXPECT_EQ("VESK", rep.from());
  EXPECT_EQ("The Boss", rep.to());
  EXPECT_EQ("New mail", rep.subject());
  EXPECT_EQ("2:240/1.5", address_text(rep.h.dest));
  EXPECT_EQ("2:240/1.0", address_text(rep.h.orig));
  ASSERT_EQ(1, sscanf(rep.control.c_str(), "\x01MSGID: 2:240/1.0 %8x", &serial3));
  EXPECT_EQ(serial1 + 2, serial3);
  // Each section header is "----- ", the tag, a blank and dashes, 76 characters in all: 6 + 9
  // (FIDO.TEST) + 1 + 60. Each entry shows the ftsDate day, the four-digit message number, and
  // "from: subject".
  EXPECT_EQ("\r----- FIDO.TEST " + std::string(60, '-') +
                "\r  01 Jan 95 (0001) Joe Doe: for the report\r"
                "\r---\r\r",
            rep.text);
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find(": dd Mmm hh:mm:ss VESK Reply (2:240/3.0) question\n"));
  EXPECT_NE(std::string::npos, l.find(": dd Mmm hh:mm:ss VESK Reply (1:105/6.0) second\n"));
}

TEST_F(VeskpScan, TwitLinesAndKill) {
  Post p;
  p.subject = "Buy \"now\", cheap";
  p.from = "Spam\rMer";
  p.orig = {2, 240, 3, 1};
  p.text = "get *SPAM* here\r";
  Post clean;
  post("echo/fido", true, true, {clean, p});
  RunResult r = run("EchoArea FIDO.TEST echo/fido -$\n",
                    "Twit {\n Text *spam*\n Text *junk*\n File twits.csv\n Kill\n}\n");
  EXPECT_EQ(32, r.status) << r.output;  // the kill of a Twit rule is no Kill action
  // The \r in the From name becomes a blank. The point number is kept, the rule's two Text
  // patterns are joined by \x01, and the subject's quotes and comma go in as shown.
  EXPECT_EQ(
      "\"FIDO.TEST\",\"Spam Mer\",\"2:240/3.1\",\"0002\",\"*spam*\x01*junk*\",\"Buy \"now\", "
      "cheap\"\n",
      d.read("twits.csv"));
  // The clean message stays; the other was killed, matching *spam* against "*SPAM*" regardless of
  // case.
  EXPECT_EQ(1u, dump("echo/fido", true, true).size());
}

TEST_F(VeskpScan, TwoDestinationsAlternate) {
  std::vector<Post> posts(3);
  posts[0].subject = "to A";
  posts[1].subject = "to B";
  posts[2].subject = "to A again";
  post("echo/fido", true, true, posts);
  // b has to exist: a destination under a missing directory stops the run with status 205.
  make_directory(d / "b");
  // "area.b" names AREA.B regardless of case. "Subj to B" without a wildcard matches only "to B",
  // while "to A*" also takes "to A again".
  RunResult r =
      run("EchoArea FIDO.TEST echo/fido -$\nEchoArea AREA.A msga\nEchoArea AREA.B b/sq -$\n",
          "Forward {\n Area FIDO.TEST\n Subj to A*\n DestArea AREA.A\n Quiet\n}\n"
          "Forward {\n Area FIDO.TEST\n Subj to B\n DestArea area.b\n Quiet\n}\n");
  EXPECT_EQ(1, r.status) << r.output;
  auto a = dump("msga", false, true);
  auto b = dump("b/sq", true, true);
  ASSERT_EQ(2u, a.size());
  ASSERT_EQ(1u, b.size());
  EXPECT_EQ("to A", a[0].subject());
  EXPECT_EQ("to A again", a[1].subject());
  EXPECT_EQ("to B", b[0].subject());
  // The destinations were scanned after FIDO.TEST: their copies count as messages too, and
  // the rules (Area FIDO.TEST) leave them alone.
  EXPECT_NE(std::string::npos, r.output.find("6 msgs (0 net, 6 echo)"));
}

TEST_F(VeskpScan, MarkReceivedKeepsTheHeaderAsRead) {
  Post p;
  p.attr = kAttrPrivate;
  post("echo/fido", true, true, {p});
  RunResult r =
      run("EchoArea FIDO.TEST echo/fido -$\n", "Forward {\n NewAttrib Crash\n MarkReceived\n}\n");
  EXPECT_EQ(1, r.status);
  auto echo = dump("echo/fido", true, true);
  ASSERT_EQ(1u, echo.size());
  // MarkReceived adds Received to the source and leaves the rest of its header and its text as
  // they were.
  EXPECT_EQ(kAttrPrivate | kAttrReceived, echo[0].h.attr & 0xFFFF);
  EXPECT_EQ("2:240/1.0", address_text(echo[0].h.dest));
  EXPECT_EQ(77u, echo[0].h.replyTo);
  EXPECT_EQ("Hello\r", echo[0].text);
  auto net = dump("net/netmail", true, false);
  ASSERT_EQ(1u, net.size());
  // NewAttrib sets the copy's attributes: the source's Private is not carried over, and Local is
  // added.
  EXPECT_EQ(kAttrCrash | kAttrLocal, net[0].h.attr & 0xFFFF);
}

TEST_F(VeskpScan, FileTextReplacesTheNote) {
  post("echo/fido", true, true, {Post{}});
  d.write("note.txt", "From the file\r");
  RunResult r = run("EchoArea FIDO.TEST echo/fido -$\n", "Forward {\n File note.txt\n}\n");
  EXPECT_EQ(1, r.status);
  auto net = dump("net/netmail", true, false);
  ASSERT_EQ(1u, net.size());
  // The file's text takes the place of the note, directly in front of the message text.
  EXPECT_EQ("From the file\rHello\r", net[0].text);

  // A missing file ends the run before anything is written, and nothing is lost.
  post("echo/fido", true, true, {Post{}});
  d.write("vesk.cfg", "Forward {\n File missing.txt\n Move\n}\n");
  // The program is run directly so that the rules just written stay as they are, since run() would
  // rewrite vesk.cfg.
  r = run_program("VESKP", {"-ssquish.cfg", "-cvesk.cfg"}, d.path, "", {"SQUISH="});
  EXPECT_EQ(206, r.status);
  EXPECT_NE(std::string::npos, r.output.find("\nError opening `missing.txt'!\n"));
  EXPECT_EQ(2u, dump("echo/fido", true, true).size());
}

TEST_F(VeskpScan, SquishLastreadSwitches) {
  std::vector<Post> twelve(12);
  post("echo/fido", true, true, twelve);
  const std::string areas = "EchoArea FIDO.TEST echo/fido -$\n";
  // Heat: nothing examined, the slot names message 12.
  RunResult r = run(areas, "", {"-h"});
  EXPECT_EQ(0, r.status);
  // With -h, the range starts at the highest number and nothing is examined, yet the slot still
  // moves to message 12.
  EXPECT_NE(std::string::npos, r.output.find(progress("FIDO.TEST", "0012-0012", {})));
  EXPECT_EQ(uid_of("echo/fido", 12), lastread_slot("echo/fido.sql", 1));
  // User 0: offset 0, a new file gets no zero slots.
  remove_file(d / "echo/fido.sql");
  r = run(areas, "", {"-u0"});
  // One 4-byte slot for user 0.
  EXPECT_EQ(4u, d.read("echo/fido.sql").size());
  EXPECT_NE(std::string::npos, r.output.find("12 msgs"));
  // A short file for user 3: stored value 0, all examined, the file grows to the slot.
  d.write("echo/fido.sql", std::string(6, '\x7f'));
  r = run(areas, "", {"-u3"});
  EXPECT_NE(std::string::npos, r.output.find(progress("FIDO.TEST", "0000-0012",
                                                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})));
  // 16 bytes = 4 * 3 + 4: slots 0 to 3. The first 6 bytes are kept as they were.
  EXPECT_EQ(16u, d.read("echo/fido.sql").size());
  EXPECT_EQ(uid_of("echo/fido", 12), lastread_slot("echo/fido.sql", 3));
  EXPECT_EQ(std::string(6, '\x7f'), d.read("echo/fido.sql").substr(0, 6));
  // Rescan: from the start again, the slot still names the last message.
  r = run(areas, "", {"-r", "-u3"});
  EXPECT_NE(std::string::npos, r.output.find("(0000-0012)"));
  EXPECT_NE(std::string::npos, r.output.find("12 msgs"));
  // A stored UID of a message that was killed since: the scan goes on behind it.
  uint32_t uid5 = uid_of("echo/fido", 5);
  Area* a = AreaOpen((d / "echo/fido").c_str(), kOpenExisting, kAreaSquish);
  MessageKill(a, 5);
  AreaClose(a);
  std::string sql(16, '\0');
  put_u32(reinterpret_cast<uint8_t*>(sql.data()) + 12, uid5);
  d.write("echo/fido.sql", sql);
  r = run(areas, "", {"-u3"});
  // The kill renumbered 6 to 11 as 5 to 10. The stored UID is gone, so the scan starts after
  // message 4, the last one before it, and examines 5 to 11.
  EXPECT_NE(std::string::npos,
            r.output.find(progress("FIDO.TEST", "0004-0011", {5, 6, 7, 8, 9, 10, 11})));
}

TEST_F(VeskpScan, MsgAreaTimeStamps) {
  std::vector<Post> seven(7);
  post("msgnet", false, false, seven);
  const std::string areas = "NetArea MSGNET msgnet\n";
  RunResult r = run(areas, "");
  EXPECT_EQ(0, r.status);
  // First run: no vesk.tim, every message new; "max." form.
  EXPECT_NE(std::string::npos,
            r.output.find(progress("MSGNET", "max. 0007", {1, 2, 3, 4, 5, 6, 7})));
  // *.MSG areas keep a 4-byte time in vesk.tim instead of lastread slots; the "max." form of the
  // range shows that a stored time was used.
  std::string tim = d.read("msgnet/vesk.tim");
  ASSERT_EQ(4u, tim.size());
  uint32_t stamp = get_u32(reinterpret_cast<const uint8_t*>(tim.data()));
  // The stamp must lie within 60 seconds before now.
  EXPECT_LE(stamp, uint32_t(time(nullptr)));
  EXPECT_GE(stamp + 60, uint32_t(time(nullptr)));

  // A stored time equal to a file's time examines it; a later one passes it over.
  std::optional<FileTimes> t5 = file_times(d / "msgnet/5.msg");
  ASSERT_TRUE(t5);
  // At least one file has exactly the newest birth time, so storing it leaves some message
  // examined, and the count is not 0.
  time_t newest = 0;
  for (int i = 1; i <= 7; ++i)
    newest = std::max(newest, file_times(d / ("msgnet/" + std::to_string(i) + ".msg"))->birth);
  std::string stored(4, '\0');
  put_u32(reinterpret_cast<uint8_t*>(stored.data()), uint32_t(newest));
  d.write("msgnet/vesk.tim", stored);
  r = run(areas, "");
  EXPECT_NE(std::string::npos, r.output.find("msgs (")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find(" 0 msgs"));
  // A stored time 1000 seconds past every file leaves nothing to examine.
  put_u32(reinterpret_cast<uint8_t*>(stored.data()), uint32_t(newest + 1000));
  d.write("msgnet/vesk.tim", stored);
  r = run(areas, "");
  EXPECT_NE(std::string::npos, r.output.find(progress("MSGNET", "max. 0007", {})));
  EXPECT_NE(std::string::npos, r.output.find("\n0 msgs (0 net, 0 echo)"));
  // Rescan: the stored time counts as 0, the range form is shown.
  d.write("msgnet/vesk.tim", stored);
  r = run(areas, "", {"-r"});
  EXPECT_NE(std::string::npos,
            r.output.find(progress("MSGNET", "0000-0007", {1, 2, 3, 4, 5, 6, 7})));
  (void)t5;
}

TEST_F(VeskpScan, MissingAreaAndSelection) {
  post("echo/fido", true, true, {Post{}});
  post("echo/other", true, true, {Post{}});
  RunResult r =
      run("EchoArea GONE.AREA nowhere/gone -$\nEchoArea FIDO.TEST echo/fido -$\n"
          "EchoArea OTHER echo/other -$\n",
          "", {"-fFIDO.*"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      std::string(kBanner) + progress("NETMAIL", "0000-0000", {}) +
          progress("FIDO.TEST", "0000-0001", {1}) +
          summary(1, 0, 1, "Forwd: 0  Move: 0  Kill: 0  Readdr: 0  Reply: 0  Twit: 0  Report: 0"),
      r.output);
  r = run("EchoArea GONE.AREA nowhere/gone -$\nEchoArea FIDO.TEST echo/fido -$\n", "");
  // Unselected, the missing area is now reported and the run goes on. FIDO.TEST shows 0001-0001
  // because the first run marked it.
  EXPECT_NE(std::string::npos, r.output.find("Can't open area GONE.AREA `nowhere/gone'!\n" +
                                             progress("FIDO.TEST", "0001-0001", {})));
  // No lastread file is created for an area that could not be opened.
  EXPECT_FALSE(d.exists("nowhere/gone.sql"));
  EXPECT_NE(std::string::npos,
            log().find("! dd Mmm hh:mm:ss VESK Can't open area GONE.AREA `nowhere/gone'!\n"));
}

TEST_F(VeskpScan, BadMessagesAreHandled) {
  Post empty, full, noParen, noNul;
  empty.text = "";
  full.subject = std::string(72, 'S');
  noParen.text = "x\r * Origin: no address";
  noParen.orig = {1, 105, 7, 0};
  post("echo/fido", true, true, {empty, full, noParen});
  RunResult r =
      run("EchoArea FIDO.TEST echo/fido -$\n", "Twit {\n File t.csv\n}\nForward {\n Text *\n}\n");
  EXPECT_EQ(32, r.status);
  std::string t = d.read("t.csv");
  // Message 2: the pattern field is empty because the rule has none, and the 72-character subject
  // is kept whole.
  EXPECT_NE(std::string::npos, t.find("\"0002\",\"\",\"" + std::string(72, 'S') + "\"\n"));
  // The Origin line has no address in parentheses, so the header's 1:105/7 is used.
  EXPECT_NE(std::string::npos, t.find("\"1:105/7.0\",\"0003\""));
}

TEST_F(VeskpScan, CopyAsTheInspectionProgramShowsIt) {
  Post p;
  p.text = kEchoText;
  p.control = "\x01MSGID: 2:240/3.4 1a2b3c4d";
  p.attr = kAttrPrivate | 0x00400000;  // a bit nobody names is carried along
  post("echo/fido", true, true, {p});
  RunResult r = run("EchoArea FIDO.TEST echo/fido -$\n", "Forward {\n Quiet\n}\n");
  ASSERT_EQ(1, r.status) << r.output;
  RunResult dumped = run_program("msgdump", {"2", "net/netmail"}, d.path);
  // A Quiet copy keeps every attribute bit, the unnamed one too, without adding Local. Its dates
  // are "none" and its reply links cleared; SEEN-BY and PATH are dropped. The shown lengths
  // include a trailing NUL: 47 text bytes appear as 48.
  EXPECT_EQ(
      "messages 1, highest 1\n\n"
      "message 1 uid 1\n"
      "attr 0x00400001 (pvt)\n"
      "from \"Joe Doe\"\n"
      "to \"All\"\n"
      "subject \"Hello\"\n"
      "orig 2:240/3.0\n"
      "dest 2:240/1.0\n"
      "written none\n"
      "arrived none\n"
      "utcOffset 0\n"
      "replyTo 0\n"
      "replyLinks 0 0 0 0 0 0 0 0 0 0\n"
      "ftsDate \"01 Jan 95  09:05:07\"\n"
      "control (27) \"^AMSGID: 2:240/3.4 1a2b3c4d\"\n"
      "text (48)\n"
      "Hello all\\r\n"
      "\\x01Via X\\r\n"
      " * Origin: My BBS (2:240/3.4)\\r\n"
      "\n",
      dumped.output);
}

TEST_F(VeskpScan, NothingLostWhenTheDestinationFails) {
  std::vector<Post> posts(3);
  post("echo/fido", true, true, posts);
  // A plain file named blocker stands where the destination's directory would have to be.
  d.write("blocker", "a file where a directory should be");
  RunResult r = run("EchoArea FIDO.TEST echo/fido -$\nEchoArea DEST blocker/dest -$\n",
                    "Forward {\n Move\n DestArea DEST\n}\n");
  EXPECT_EQ(205, r.status);
  EXPECT_NE(std::string::npos,
            r.output.find("\b\b\b\b0001\nCan't open destination area DEST `blocker/dest'!\n"));
  // The run stopped at the first message, so all three messages are still there.
  EXPECT_EQ(3u, dump("echo/fido", true, true).size());
  std::string l = log();
  EXPECT_NE(std::string::npos,
            l.find("! dd Mmm hh:mm:ss VESK Can't open destination area DEST `blocker/dest'!\n"
                   "+ dd Mmm hh:mm:ss VESK End. Error level=205\n\n"));
  // The mark moved before the first message was looked at: the next run does not examine
  // the area again.
  EXPECT_EQ(uid_of("echo/fido", 3), lastread_slot("echo/fido.sql", 1));
}

TEST_F(VeskpScan, MoveWithoutDestinationLeavesThePrimaryNetmailAlone) {
  Post a, b;
  a.subject = "in primary";
  b.subject = "elsewhere";
  post("net/netmail", true, false, {a});
  post("other", true, false, {b});
  // Moving out of the primary netmail with no DestArea would land in the same area, so that
  // message stays; only OTHER's message is moved.
  RunResult r = run("NetArea OTHER other -$\n", "Forward {\n Netmail\n NoEchomail\n Move\n}\n");
  EXPECT_EQ(64, r.status) << r.output;
  auto net = dump("net/netmail", true, false);
  ASSERT_EQ(2u, net.size());
  EXPECT_EQ("in primary", net[0].subject());
  EXPECT_EQ("elsewhere", net[1].subject());
  EXPECT_TRUE(dump("other", true, false).empty());
  EXPECT_NE(std::string::npos,
            r.output.find("Forwd: 0  Move: 1  Kill: 0  Readdr: 0  Reply: 0  Twit: 0  Report: 0"));
}

TEST_F(VeskpScan, ReplyVariantsAndReportsOfTwoAreas) {
  Post q, e1, e2;
  q.to = "Sysop";
  q.subject = "help";
  q.text = "Question\r";
  e1.subject = "first";
  e2.subject = "second";
  e2.orig = {1, 105, 6, 0};
  post("net/netmail", true, false, {q});
  post("echo/one", true, true, {e1});
  post("echo/two", true, true, {e2});
  make_directory(d / "out");
  d.write("answer.txt", "Read the manual.\r");
  // The reply takes its From name and address, subject and Crash attribute from the rule.
  // answer.txt stands in front of the quote instead of a note, and the reply goes to OUTBOX.
  // "Forward { Report Quiet }" forwards both echomail messages and enters each into the report.
  RunResult r =
      run("EchoArea ONE echo/one -$\nEchoArea TWO echo/two -$\nNetArea OUTBOX out/box -$\n",
          "Reply {\n To Sysop\n ReplyFrom Robot 2:240/99\n ReplySubj Re: your question\n"
          " ReplyAttrib Crash\n File answer.txt\n Quote\n DestArea OUTBOX\n}\n"
          "Forward {\n Report\n Quiet\n}\n");
  EXPECT_EQ(8 | 16 | 1, r.status) << r.output;
  auto box = dump("out/box", true, false);
  ASSERT_EQ(1u, box.size());
  EXPECT_EQ("Robot", box[0].from());
  EXPECT_EQ("Joe Doe", box[0].to());
  EXPECT_EQ("Re: your question", box[0].subject());
  EXPECT_EQ("2:240/99.0", address_text(box[0].h.orig));
  EXPECT_EQ("2:240/3.0", address_text(box[0].h.dest));
  EXPECT_EQ(kAttrCrash | kAttrLocal, box[0].h.attr & 0xFFFF);
  EXPECT_EQ("Read the manual.\rQuestion\r", box[0].text);
  // The reply's MSGID uses the ReplyFrom address, not an own address.
  EXPECT_EQ(0u, box[0].control.find("\x01MSGID: 2:240/99.0 "));
  // No Sysop address: the report goes to the main address and comes from it.
  auto net = dump("net/netmail", true, false);
  ASSERT_EQ(4u, net.size());  // the question, two forwarded copies, the report
  const Stored& rep = net[3];
  EXPECT_EQ("Sysop", rep.to());
  EXPECT_EQ("2:240/1.0", address_text(rep.h.dest));
  EXPECT_EQ("2:240/1.0", address_text(rep.h.orig));
  // ONE and TWO get a section each; "----- ONE " plus 66 dashes is 76 characters.
  EXPECT_EQ("\r----- ONE " + std::string(66, '-') +
                "\r  01 Jan 95 (0001) Joe Doe: first\r"
                "\r----- TWO " +
                std::string(66, '-') + "\r  01 Jan 95 (0001) Joe Doe: second\r\r---\r\r",
            rep.text);
  EXPECT_NE(std::string::npos,
            r.output.find("Forwd: 2  Move: 0  Kill: 0  Readdr: 0  Reply: 1  Twit: 0  Report: 2"));
}

TEST_F(VeskpScan, TwitFileThatCannotBeAppendedTo) {
  post("echo/fido", true, true, {Post{}, Post{}});
  // A directory in place of the file makes the append fail with 206.
  make_directory(d / "twits.csv");  // a directory where the list should be
  RunResult r = run("EchoArea FIDO.TEST echo/fido -$\n", "Twit {\n File twits.csv\n Kill\n}\n");
  EXPECT_EQ(206, r.status);
  EXPECT_NE(std::string::npos, r.output.find("\nError appending `twits.csv'!\n"));
  // The error stops the run before the Twit rule's Kill, so both messages remain.
  EXPECT_EQ(2u, dump("echo/fido", true, true).size());  // nothing killed
}

TEST_F(VeskpScan, TextStoredWithoutNul) {
  make_directory(d / "echo");
  Area* a = AreaOpen((d / "echo/fido").c_str(), kOpenCreate, kAreaSquish | kAreaEcho);
  ASSERT_NE(nullptr, a);
  Message* m = MessageOpen(a, kMsgCreate, 0);
  MessageHeader h;
  set_field(h.from, "Joe");
  const std::string text = "No NUL\r * Origin: X (2:240/3)\rSEEN-BY: 240/3\r";
  // The text is written with its exact length and no terminating NUL.
  MessageWrite(m, 0, &h, text.data(), uint32_t(text.size()), uint32_t(text.size()), 0, nullptr);
  MessageClose(m);
  AreaClose(a);
  RunResult r = run("EchoArea FIDO.TEST echo/fido -$\n", "Forward {\n Text *NUL*\n Quiet\n}\n");
  EXPECT_EQ(1, r.status) << r.output;
  auto net = dump("net/netmail", true, false);
  ASSERT_EQ(1u, net.size());
  // The copy ends at the Origin line with nothing read past the stored bytes, and SEEN-BY is
  // dropped.
  EXPECT_EQ("No NUL\r * Origin: X (2:240/3)\r", net[0].text);
}

// Texts and control information of many lengths in a row, some messages copied with a note
// and some only looked at: each copy carries its own message's bytes, and kludges, whatever
// the messages before it held.
TEST_F(VeskpScan, EachMessageSeesOnlyItsOwnBytes) {
  std::vector<Post> posts(6);
  const std::string origin = "\r * Origin: X (2:240/3)\rSEEN-BY: 240/3\r";
  const std::string texts[] = {"Hi",    std::string(3000, 'L'),      "Copy one",
                               "Short", "Copy two, a little longer", "Copy three"};
  for (size_t i = 0; i < posts.size(); ++i) {
    posts[i].subject = (texts[i].rfind("Copy", 0) == 0 ? "copy " : "look ") + std::to_string(i);
    posts[i].text = texts[i] + origin;
    // Only even indices get a MSGID, each one longer than the last. Copy 5 has none though copy 4
    // had one, so leftover control bytes would show as a MSGID.
    posts[i].control = i % 2 == 0 ? "\x01MSGID: 2:240/3 " + std::string(i + 1, '1') : "";
  }
  post("echo/fido", true, true, posts);
  RunResult r = run("EchoArea FIDO.TEST echo/fido -$\n", "Forward {\n Subj copy*\n}\n");
  EXPECT_EQ(1, r.status) << r.output;
  auto net = dump("net/netmail", true, false);
  ASSERT_EQ(3u, net.size());
  size_t copied = 0;
  for (size_t i = 0; i < posts.size(); ++i) {
    if (posts[i].subject.rfind("copy", 0) != 0) continue;
    const Stored& c = net[copied++];
    EXPECT_EQ(posts[i].subject, c.subject());
    // After the note's blank line comes the copy's own text, whatever the longer texts before it
    // held.
    EXPECT_NE(std::string::npos, c.text.find("\r\r" + texts[i] + "\r * Origin: X (2:240/3)\r"))
        << c.text;
    EXPECT_EQ(std::string::npos, c.text.find("SEEN-BY")) << c.text;
    EXPECT_EQ(posts[i].control.empty(), c.control.find("MSGID") == std::string::npos) << i;
  }
  auto echo = dump("echo/fido", true, true);
  ASSERT_EQ(posts.size(), echo.size());
  // The sources are left unchanged.
  for (size_t i = 0; i < posts.size(); ++i) EXPECT_EQ(posts[i].text, echo[i].text);
}

TEST_F(VeskpScan, ReplyWithKillDoesNotAnswerItsOwnAnswer) {
  // From "Sysop" to "Sysop": the answer goes to "Sysop" from the sysop name "Sysop", and the
  // kill moves it down to the number visited again.
  Post p;
  p.from = "Sysop";
  p.to = "Sysop";
  post("net/netmail", true, false, {p});
  RunResult r = run("", "Reply {\n To Sysop\n Kill\n}\n");
  EXPECT_EQ(8, r.status) << r.output;
  // The answer is written, the question is killed, and the answer moves down to number 1, where it
  // is visited again but not answered.
  EXPECT_NE(std::string::npos, r.output.find(progress("NETMAIL", "0000-0001", {1, 1})));
  auto net = dump("net/netmail", true, false);
  ASSERT_EQ(1u, net.size());
  // Only the note is left: the rule has no Quote, so none of the question's text is carried.
  EXPECT_EQ("\r * Reply generated by VESK at 2:240/1.0\r\r", net[0].text);
  // The next run answers it, once: one answer per run, never a loop.
  r = run("", "Reply {\n To Sysop\n Kill\n}\n");
  EXPECT_EQ(8, r.status);
  // The answer was answered and killed in turn, so one message remains.
  EXPECT_EQ(1u, dump("net/netmail", true, false).size());
}

}  // namespace
