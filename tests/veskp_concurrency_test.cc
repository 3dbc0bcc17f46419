// Two VESKP runs over the same areas at the same time: each area is worked on by one run at a
// time, so no message is forwarded, moved, answered or killed twice and none is lost; a run
// that cannot have an area in time passes it over and says so.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

constexpr char kSquishCfg[] =
    "Address 2:240/1\n"
    "NetArea NETMAIL sq/netmail -$\n"
    "EchoArea ECHO1 sq/echo1 -$\n"
    "EchoArea ECHO2 msg/echo2\n"
    "EchoArea DEST sq/dest -$\n"
    "EchoArea MOVED msg/moved\n";

// Forward with Kill and Move take each message out of its area, so that a rescan (-r) of a
// finished area finds nothing to do again: every second action would be a duplicate.
constexpr char kRules[] =
    "Forward {\n Area ECHO*\n Subj fwd*\n DestArea DEST\n Kill\n}\n"
    "Forward {\n Area ECHO*\n Subj mov*\n DestArea MOVED\n Move\n}\n"
    "Kill {\n Area ECHO*\n Subj kill*\n}\n"
    "Reply {\n Subj ask*\n Quote\n ReplySubj answered\n Kill\n}\n";

int type_of(const std::string& path, bool echo) {
  if (path.rfind("sq/", 0) == 0) return kAreaSquish;
  return echo ? kAreaMsgDir | kAreaEcho : kAreaMsgDir;
}

class VeskpConcurrency : public ::testing::Test {
 protected:
  TempDir d;
  void SetUp() override {
    ApiOpen(0, 2, 0);
    make_directory(d / "sq");
    make_directory(d / "msg");
    make_directory(d / "msg/echo2");
    make_directory(d / "msg/moved");
    d.write("squish.cfg", kSquishCfg);
    d.write("vesk.cfg", kRules);
  }
  void TearDown() override { ApiClose(); }

  void post(const std::string& path, bool echo, const std::vector<std::string>& subjects) {
    post_subjects(d / path, type_of(path, echo), subjects, "Sysop", "token ");
  }

  // Subject and text of every message of an area.
  std::vector<std::pair<std::string, std::string>> dump(const std::string& path, bool echo) {
    std::vector<std::pair<std::string, std::string>> out;
    Area* a = AreaOpen((d / path).c_str(), kOpenExisting, type_of(path, echo));
    if (a == nullptr) return out;
    for (uint32_t n = 1; n <= a->highMsg; ++n) {
      Message* m = MessageOpen(a, kMsgRead, n);
      if (m == nullptr) continue;
      MessageHeader h;
      std::string text(TextLength(m), '\0');
      MessageRead(m, &h, 0, uint32_t(text.size()), text.data(), 0, nullptr);
      out.emplace_back(field_text(h.subject), text.substr(0, text.find('\0')));
      MessageClose(m);
    }
    AreaClose(a);
    return out;
  }

  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-ssquish.cfg", "-cvesk.cfg"});
    return run_program("VESKP", args, d.path, "", {"SQUISH="});
  }
};

// The count behind "name: " in a VESKP summary.
int summary_count(const std::string& output, const std::string& name) {
  std::smatch m;
  std::regex re(name + ": (\\d+)");
  return std::regex_search(output, m, re) ? std::stoi(m[1]) : -1;
}

TEST_F(VeskpConcurrency, TwoRescanningRunsActOnEachMessageOnce) {
  constexpr int kRounds = 6, kPerKind = 8;
  std::map<std::string, int> wanted;  // token -> the area it must end in
  int fwd = 0, mov = 0, kill = 0, ask = 0;
  int totals[4] = {};  // Forwd, Move, Kill, Reply over all runs
  for (int round = 0; round < kRounds; ++round) {
    // Each round brings new mail to a Squish and a *.MSG echo area and to the netmail area.
    for (const char* area : {"sq/echo1", "msg/echo2"}) {
      std::vector<std::string> subjects;
      for (int i = 0; i < kPerKind; ++i) {
        subjects.push_back("fwd" + std::to_string(fwd++));
        subjects.push_back("mov" + std::to_string(mov++));
        subjects.push_back("kill" + std::to_string(kill++));
      }
      post(area, true, subjects);
    }
    std::vector<std::string> asks;
    for (int i = 0; i < kPerKind; ++i) asks.push_back("ask" + std::to_string(ask++));
    post("sq/netmail", false, asks);

    // Each run waits for an area the other holds as long as a test waits for anything, so
    // that only a hung run makes the other pass an area over.
    const std::string wait = "--lock-wait=" + std::to_string(kHungAfter.count());
    RunResult a, b;
    std::thread first([&] { a = run({"-r", wait, "-lvesk-a.log"}); });
    std::thread second([&] { b = run({"-r", wait, "-lvesk-b.log"}); });
    first.join();
    second.join();
    for (const RunResult* r : {&a, &b}) {
      ASSERT_EQ("", r->error);
      ASSERT_LT(r->status, 128) << r->output;
      EXPECT_EQ(std::string::npos, r->output.find("passed over")) << r->output;
      int i = 0;
      for (const char* name : {"Forwd", "Move", "Kill", "Reply"})
        totals[i++] += summary_count(r->output, name);
    }
  }
  // Forward with Kill counts as a move, as Move does.
  EXPECT_EQ(0, totals[0]);
  EXPECT_EQ(fwd + mov, totals[1]);
  EXPECT_EQ(kill, totals[2]);
  EXPECT_EQ(ask, totals[3]);

  EXPECT_TRUE(dump("sq/echo1", true).empty());
  EXPECT_TRUE(dump("msg/echo2", true).empty());
  // Every copy once, none missing.
  auto count_tokens = [](const std::vector<std::pair<std::string, std::string>>& msgs) {
    std::map<std::string, int> seen;
    for (const auto& [subject, text] : msgs) {
      size_t at = text.find("token ");
      std::string token = at == std::string::npos ? "?" : text.substr(at + 6);
      seen[token.substr(0, token.find('\r'))]++;
    }
    return seen;
  };
  std::map<std::string, int> dest = count_tokens(dump("sq/dest", true));
  std::map<std::string, int> moved = count_tokens(dump("msg/moved", true));
  EXPECT_EQ(size_t(fwd), dest.size());
  EXPECT_EQ(size_t(mov), moved.size());
  for (const auto& [token, n] : dest) EXPECT_EQ(1, n) << token;
  for (const auto& [token, n] : moved) EXPECT_EQ(1, n) << token;
  // Each question answered once, and gone.
  auto net = dump("sq/netmail", false);
  std::map<std::string, int> answers;
  for (const auto& [subject, text] : net) {
    EXPECT_EQ("answered", subject) << text;
    size_t at = text.find("token ");
    if (at != std::string::npos) answers[text.substr(at + 6, text.find('\r', at) - at - 6)]++;
  }
  EXPECT_EQ(size_t(ask), answers.size());
  for (const auto& [token, n] : answers) EXPECT_EQ(1, n) << token;
}

TEST_F(VeskpConcurrency, AreaHeldByAnotherRunIsPassedOverAndLeftAlone) {
  post("sq/echo1", true, {"kill1", "kill2"});
  post("msg/echo2", true, {"kill3"});
  struct {
    const char* held;       // lock file the other run holds
    const char* tag;        // the area passed over
    const char* untouched;  // that area, still holding its mail
    const char* lastread;   // not changed for it
  } cases[] = {
      {"sq/echo1.vesk.lck", "ECHO1", "sq/echo1", "sq/echo1.sql"},
      {"msg/echo2/vesk.lck", "ECHO2", "msg/echo2", "msg/echo2/vesk.tim"},
  };
  for (const auto& c : cases) {
    RunLock other;
    ASSERT_TRUE(other.acquire(d / c.held, 0));
    size_t before = dump(c.untouched, true).size();
    std::string mark = d.exists(c.lastread) ? d.read(c.lastread) : "none";
    RunResult r = run({"--lock-wait=0", "-lvesk.log"});
    EXPECT_EQ(2, r.status) << r.output;  // the other area's mail was killed
    std::string line = std::string("Area ") + c.tag + " `" + c.untouched +
                       "' is in use by another VESKP run, passed over!\n";
    EXPECT_NE(std::string::npos, r.output.find(line)) << r.output;
    EXPECT_NE(std::string::npos, d.read("vesk.log").find("VESK " + line)) << d.read("vesk.log");
    EXPECT_EQ(before, dump(c.untouched, true).size());
    EXPECT_EQ(mark, d.exists(c.lastread) ? d.read(c.lastread) : "none");
    other.release();
    post("sq/echo1", true, {"kill4"});  // new mail for the next case's free area
    post("msg/echo2", true, {"kill5"});
  }
}

}  // namespace
