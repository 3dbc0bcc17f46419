// VESKP beside other writers: another program kills and adds messages in the middle of a scan,
// holds a base locked, or writes a message in the second a run starts. Every message that was
// there when a scan began, and that the other program did not kill, is acted on exactly once
// over that run and the next plain run. The runs stop at known points through VESKP's test
// hook (VESKP_TEST_PAUSE), so the other writer's changes fall where the test puts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foreign_squish_writer.h"
#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

// Areas: a Squish and a *.MSG echo area to scan, a Squish destination, a *.MSG one.
constexpr char kSquishCfg[] =
    "Address 2:240/1\n"
    "NetArea NETMAIL sq/netmail -$\n"
    "EchoArea SQ.ECHO sq/echo -$\n"
    "EchoArea MSG.ECHO msg/echo\n"
    "EchoArea DEST sq/dest -$\n"
    "EchoArea OTHER msg/other\n";

// "fwd" messages are copied and stay (a second action would show as a second copy), "mov"
// messages are moved, "mrk" ones copied and marked received, "kill" ones killed, "ntf" ones
// entered into the report and killed, and "keep" messages match no rule.
constexpr char kRules[] =
    "Forward {\n Area *ECHO\n Subj fwd*\n DestArea DEST\n Quiet\n}\n"
    "Forward {\n Area *ECHO\n Subj mov*\n DestArea DEST\n Move\n}\n"
    "Forward {\n Area *ECHO\n Subj mrk*\n DestArea DEST\n Quiet\n MarkReceived\n}\n"
    "Forward {\n Area *ECHO\n Subj oth*\n DestArea OTHER\n Quiet\n}\n"
    "Kill {\n Area *ECHO\n Subj kill*\n}\n"
    "Notify {\n Area *ECHO\n Subj ntf*\n Kill\n}\n";

int type_of(const std::string& path) {
  if (path.rfind("sq/", 0) == 0) return kAreaSquish | kAreaEcho;
  return kAreaMsgDir | kAreaEcho;
}

// A VESKP run in a thread of its own that stops at each point of its test hook (before each
// area, after each message) until the test lets it go on.
class PausedRun {
 public:
  PausedRun(const std::string& dir, std::vector<std::string> args) : pause_(dir + "/pause") {
    remove_file(pause_);
    remove_file(pause_ + ".go");
    thread_ = std::thread([this, dir, args] {
      result_ = run_program("VESKP", args, dir, "", {"SQUISH=", "VESKP_TEST_PAUSE=" + pause_});
      ended_ = true;
    });
  }
  ~PausedRun() {
    if (thread_.joinable()) finish();
  }

  // The next stop ("area SQ.ECHO", "done SQ.ECHO 7"); "" once the run has ended.
  std::string next() {
    std::vector<std::string> lines;
    wait_for([&] {
      lines = stops();
      return lines.size() > taken_ || ended_;
    });
    if (lines.size() <= taken_) return "";
    return lines[taken_++];
  }
  // Lets the run go on from the stop that next() gave.
  void go() {
    File f;
    ASSERT_TRUE(f.open(pause_ + ".go", File::kAppend));
    f.write("x", 1);
  }
  // Lets the run go on through every stop to its end.
  RunResult finish() {
    for (std::string stop = next(); !stop.empty(); stop = next()) go();
    thread_.join();
    return result_;
  }

 private:
  std::vector<std::string> stops() {
    File f;
    std::vector<std::string> lines;
    if (!f.open(pause_, File::kRead)) return lines;
    std::string text(size_t(f.size().value_or(0)), '\0');
    text.resize(size_t(std::max(0L, f.read_at(0, text.data(), text.size()))));
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }

  std::string pause_;
  size_t taken_ = 0;
  std::atomic<bool> ended_{false};
  RunResult result_;
  std::thread thread_;
};

class VeskpWriters : public ::testing::Test {
 protected:
  TempDir d;
  std::string root;  // where the run works: d, or a directory of its own for a case

  void SetUp() override {
    ApiOpen(0, 2, 0);
    prepare(d.path);
  }
  void TearDown() override { ApiClose(); }

  void prepare(const std::string& dir) {
    root = dir;
    for (const char* sub : {"", "/sq", "/msg", "/msg/echo", "/msg/other"})
      make_directory(root + sub);
    write("squish.cfg", kSquishCfg);
    write("vesk.cfg", kRules);
  }
  std::string at(const std::string& name) const { return root + "/" + name; }
  void write(const std::string& name, const std::string& text) {
    File f;
    ASSERT_TRUE(f.open(at(name), File::kTruncate));
    f.write_at(0, text.data(), text.size());
  }
  std::string read(const std::string& name) const {
    File f;
    if (!f.open(at(name), File::kRead)) return "";
    std::string text(size_t(f.size().value_or(0)), '\0');
    text.resize(size_t(std::max(0L, f.read_at(0, text.data(), text.size()))));
    return text;
  }

  std::vector<std::string> args() const { return {"-ssquish.cfg", "-cvesk.cfg", "-lvesk.log"}; }
  RunResult run() {
    RunResult r = run_program("VESKP", args(), root, "", {"SQUISH="});
    EXPECT_EQ("", r.error);
    return r;
  }

  void post(const std::string& path, const std::vector<std::string>& subjects) {
    post_subjects(at(path), type_of(path), subjects, "All", "token ");
  }

  // Subjects of an area's messages, in number order.
  std::vector<std::string> subjects(const std::string& path) {
    std::vector<std::string> out;
    Area* a = AreaOpen(at(path).c_str(), kOpenExisting, type_of(path));
    if (a == nullptr) return out;
    for (uint32_t n = 1; n <= a->highMsg; ++n) {
      Message* m = MessageOpen(a, kMsgRead, n);
      if (m == nullptr) continue;
      MessageHeader h;
      MessageRead(m, &h, 0, 0, nullptr, 0, nullptr);
      out.push_back(field_text(h.subject));
      MessageClose(m);
    }
    AreaClose(a);
    return out;
  }
  // Texts of an area's messages.
  std::vector<std::string> texts(const std::string& path) {
    std::vector<std::string> out;
    Area* a = AreaOpen(at(path).c_str(), kOpenExisting, type_of(path));
    if (a == nullptr) return out;
    for (uint32_t n = 1; n <= a->highMsg; ++n) {
      Message* m = MessageOpen(a, kMsgRead, n);
      if (m == nullptr) continue;
      std::string text(TextLength(m), '\0');
      MessageRead(m, nullptr, 0, uint32_t(text.size()), text.data(), 0, nullptr);
      out.push_back(text);
      MessageClose(m);
    }
    AreaClose(a);
    return out;
  }
  static std::map<std::string, int> count(const std::vector<std::string>& list) {
    std::map<std::string, int> n;
    for (const std::string& s : list) n[s]++;
    return n;
  }

  // The other program, a Squish writer as other software is: kills the first message of the
  // area whose subject begins with prefix and that stands below (or, when below is false,
  // above) number. False when there is none. The message is looked for with the library, whose
  // handle is closed again before the other writer takes the base.
  bool foreign_kill(const std::string& path, const std::string& prefix, uint32_t number,
                    bool below) {
    uint32_t target = 0;
    Area* a = AreaOpen(at(path).c_str(), kOpenExisting, type_of(path));
    if (a == nullptr) return false;
    for (uint32_t n = below ? 1 : number + 1; target == 0 && n <= a->highMsg && (!below || n < number);
         ++n) {
      Message* m = MessageOpen(a, kMsgRead, n);
      if (m == nullptr) continue;
      MessageHeader h;
      MessageRead(m, &h, 0, 0, nullptr, 0, nullptr);
      MessageClose(m);
      if (field_text(h.subject).rfind(prefix, 0) == 0) target = n;
    }
    AreaClose(a);
    if (target == 0) return false;
    foreign::SquishWriter w(at(path));
    return w.ok() && w.kill(target) != 0;
  }
  void foreign_append(const std::string& path, const std::string& subject) {
    foreign::SquishWriter w(at(path));
    ASSERT_TRUE(w.ok());
    ASSERT_NE(0u, w.append("All", subject, "token " + subject + "\r"));
  }
};

// The number in a stop "done TAG 12", or 0 for another stop.
uint32_t done_number(const std::string& stop, const std::string& tag) {
  std::string head = "done " + tag + " ";
  return stop.rfind(head, 0) == 0 ? uint32_t(std::stoul(stop.substr(head.size()))) : 0;
}

// After each message of a Squish scan another program kills a message that no rule touches
// below it (the messages behind move down onto numbers the scan has passed), kills one above
// it now and then, and adds new mail. Over that run and the next plain one, every message is
// acted on once: the scan goes on from the message it has done, not from its number.
TEST_F(VeskpWriters, SquishScanBesideKillsAndAppends) {
  std::vector<std::string> mail;
  for (int i = 0; i < 12; ++i)
    for (const char* kind : {"fwd", "keep", "mov", "keep"})
      mail.push_back(std::string(kind) + " " + std::to_string(i));
  post("sq/echo", mail);

  std::vector<std::string> wanted;  // every fwd and mov message, once each in DEST
  for (const std::string& s : mail)
    if (s.rfind("keep", 0) != 0) wanted.push_back(s);
  int keepsKilled = 0, added = 0;
  {
    PausedRun r(root, args());
    for (std::string stop = r.next(); !stop.empty(); stop = r.next()) {
      if (uint32_t n = done_number(stop, "SQ.ECHO")) {
        if (foreign_kill("sq/echo", "keep", n, true)) keepsKilled++;
        if (n % 3 == 0 && foreign_kill("sq/echo", "keep", n, false)) keepsKilled++;
        if (n % 2 == 0) {
          std::string s = (added % 2 ? "mov new " : "fwd new ") + std::to_string(added);
          foreign_append("sq/echo", s);
          wanted.push_back(s);
          added++;
        }
      }
      r.go();
    }
    RunResult first = r.finish();
    ASSERT_EQ("", first.error);
    ASSERT_LT(first.status, 128) << first.output;
  }
  // The precondition of the test: the other program did change the base below the scan.
  ASSERT_GT(keepsKilled, 10);
  ASSERT_GT(added, 5);
  RunResult second = run();
  ASSERT_LT(second.status, 128) << second.output;

  std::map<std::string, int> dest = count(subjects("sq/dest"));
  for (const std::string& s : wanted) EXPECT_EQ(1, dest[s]) << s;
  EXPECT_EQ(wanted.size(), dest.size());
  for (const std::string& s : subjects("sq/echo"))
    EXPECT_TRUE(s.rfind("fwd", 0) == 0 || s.rfind("keep", 0) == 0) << s;
  // Nothing new for a third run.
  RunResult third = run();
  EXPECT_NE(std::string::npos, third.output.find("Forwd: 0  Move: 0")) << third.output;
}

// A base that another program holds locked: the first write into it fails after the library's
// wait, the run tries no other message there, goes on with the rest, and says what it left.
// The next plain run does what was left, and nothing twice. The left messages of a *.MSG area
// are older than the start of the run that leaves them: the stored time alone would lose them.
TEST_F(VeskpWriters, LockedBaseLeavesMessagesForTheNextRun) {
  struct {
    const char* scanned;  // area scanned
    const char* tag;
    const char* locked;  // the base another program holds locked
    std::vector<std::string> mail;
    const char* why;  // the reason in the area's line
    int leftCount;
    std::vector<std::string> inDest, inOther;  // after both runs
  } cases[] = {
      {"sq/echo", "SQ.ECHO", "sq/dest", {"mov 1", "oth 1", "fwd 2", "keep", "mov 3", "oth 2"},
       "cannot write into `DEST' (sq/dest.sqd: base is locked)", 3,
       {"fwd 2", "mov 1", "mov 3"}, {"oth 1", "oth 2"}},
      {"msg/echo", "MSG.ECHO", "sq/dest", {"mov 1", "oth 1", "fwd 2", "keep", "mov 3", "oth 2"},
       "cannot write into `DEST' (sq/dest.sqd: base is locked)", 3,
       {"fwd 2", "mov 1", "mov 3"}, {"oth 1", "oth 2"}},
      // The scanned area itself: a kill cannot be made; the copies of "oth" are not held up.
      {"sq/echo", "SQ.ECHO", "sq/echo", {"ntf 1", "oth 1", "kill 1", "kill 2", "mrk 1"},
       "cannot change area `SQ.ECHO' (sq/echo.sqd: base is locked)", 4,
       {"mrk 1"}, {"oth 1"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scanned) + " with " + c.locked + " locked");
    prepare(d / ("case" + std::to_string(i++)));
    post(c.scanned, c.mail);
    post("sq/dest", {});
    {
      // A tosser's explicit Lock, held while VESKP runs.
      foreign::SquishWriter holder(at(c.locked));
      ASSERT_TRUE(holder.lock());
      RunResult r = run();
      ASSERT_LT(r.status, 128) << r.output;
      std::string line = std::to_string(c.leftCount) + " messages of area " + c.tag +
                         " left for the next run: " + c.why + "!\n";
      EXPECT_NE(std::string::npos, r.output.find(line)) << r.output;
      EXPECT_NE(std::string::npos, read("vesk.log").find("VESK " + line)) << read("vesk.log");
      // One message met the lock and said so; the others were not tried.
      size_t tries = 0;
      for (size_t from = 0; (from = r.output.find("base is locked!\n", from)) != std::string::npos;
           ++from)
        tries++;
      EXPECT_EQ(1u, tries) << r.output;
    }
    RunResult again = run();
    ASSERT_LT(again.status, 128) << again.output;
    EXPECT_EQ(std::string::npos, again.output.find("left for the next run")) << again.output;
    std::vector<std::string> dest = subjects("sq/dest"), other = subjects("msg/other");
    std::sort(dest.begin(), dest.end());
    std::sort(other.begin(), other.end());
    EXPECT_EQ(c.inDest, dest);
    EXPECT_EQ(c.inOther, other);
    for (const std::string& s : subjects(c.scanned))
      EXPECT_TRUE(s.rfind("mov", 0) != 0 && s.rfind("kill", 0) != 0 && s.rfind("ntf", 0) != 0)
          << s;
    // A report entry of a message left is taken back: the message is reported once.
    int wantReported = 0, reported = 0;
    for (const std::string& s : c.mail) wantReported += s.rfind("ntf", 0) == 0;
    for (const std::string& text : texts("sq/netmail"))
      for (size_t from = 0; (from = text.find(": ntf ", from)) != std::string::npos; ++from)
        reported++;
    EXPECT_EQ(wantReported, reported);
    EXPECT_FALSE(file_exists(at("sq/echo.vesk.nxt")));
    EXPECT_FALSE(file_exists(at("msg/echo/vesk.nxt")));
  }
}

// *.MSG newness is by file time in whole seconds against the stored start of the last run.
// Mail written after a run has begun (here: before the run opens the area, and while it scans)
// is as young as that start; a message the run marks received is rewritten, and so is young as
// well. Each is acted on once over that run and the next, and nothing is missed.
TEST_F(VeskpWriters, MsgAreaMailOfTheSecondARunStarts) {
  post("msg/echo", {"fwd 1", "mrk 1", "keep"});
  std::vector<uint32_t> examined;
  {
    PausedRun r(root, args());
    for (std::string stop = r.next(); !stop.empty(); stop = r.next()) {
      if (stop == "area MSG.ECHO") post("msg/echo", {"fwd 2", "mrk 2"});
      if (uint32_t n = done_number(stop, "MSG.ECHO")) {
        if (examined.empty()) post("msg/echo", {"fwd 3"});
        examined.push_back(n);
      }
      r.go();
    }
    RunResult first = r.finish();
    ASSERT_LT(first.status, 128) << first.output;
    // The run saw fwd 2 and mrk 2, not fwd 3 (written behind the highest number it read).
    EXPECT_NE(std::string::npos, first.output.find("Forwd: 4")) << first.output;
  }
  // The precondition: messages the run examined are at least as young as its start.
  std::string tim = read("msg/echo/vesk.tim");
  ASSERT_EQ(4u, tim.size());
  uint32_t start = uint8_t(tim[0]) | uint8_t(tim[1]) << 8 | uint8_t(tim[2]) << 16 |
                   uint32_t(uint8_t(tim[3])) << 24;
  ASSERT_EQ(5u, examined.size());
  std::optional<FileTimes> youngest =
      file_times(at("msg/echo/" + std::to_string(examined.back()) + ".msg"));
  ASSERT_TRUE(youngest);
  ASSERT_GE(youngest->birth, time_t(start));

  RunResult second = run();
  ASSERT_LT(second.status, 128) << second.output;
  EXPECT_NE(std::string::npos, second.output.find("Forwd: 1")) << second.output;
  std::map<std::string, int> dest = count(subjects("sq/dest"));
  for (const char* s : {"fwd 1", "mrk 1", "fwd 2", "mrk 2", "fwd 3"}) EXPECT_EQ(1, dest[s]) << s;
  EXPECT_EQ(5u, dest.size());
  RunResult third = run();
  EXPECT_NE(std::string::npos, third.output.find("Forwd: 0")) << third.output;
}

}  // namespace
