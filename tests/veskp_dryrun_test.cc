// VESKP says what it does: a dry run and then the real run on the same fixture, compared message
// by message; --quiet for cron; --check on the traps of a first run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

struct AreaSpec {
  const char* tag;
  const char* path;
  int type;
};

// Netmail first, as most nodes list it; echomail areas of both kinds.
constexpr AreaSpec kAreas[] = {
    {"NETMAIL", "sq/netmail", kAreaSquish},
    {"ECHO1", "sq/echo1", kAreaSquish | kAreaEcho},
    {"ECHO2", "msg/echo2", kAreaMsgDir | kAreaEcho},
    {"SPAM", "sq/spam", kAreaSquish | kAreaEcho},
};

std::string squish_cfg(const std::vector<AreaSpec>& areas) {
  std::string cfg = "Address 2:240/1\n";
  for (const AreaSpec& a : areas) {
    bool squish = (a.type & ~kAreaEcho) == kAreaSquish;
    cfg += std::string((a.type & kAreaEcho) ? "EchoArea " : "NetArea ") + a.tag + " " + a.path +
           (squish ? " -$\n" : "\n");
  }
  return cfg;
}

std::vector<std::string> subjects_of(const std::string& path, int type) {
  std::vector<std::string> out;
  Area* a = AreaOpen(path.c_str(), kOpenExisting, type);
  if (a == nullptr) return out;
  for (uint32_t n = 1; n <= a->highMsg; ++n) {
    if (Message* m = MessageOpen(a, kMsgRead, n)) {
      MessageHeader h;
      MessageRead(m, &h, 0, 0, nullptr, 0, nullptr);
      out.push_back(field_text(h.subject));
      MessageClose(m);
    }
  }
  AreaClose(a);
  std::sort(out.begin(), out.end());
  return out;
}

// What a dry run says of one message: "  #4 rule 2: Move to OLD (Joe Doe: sell)", or for a
// copy the run made, "  #7 copy of ECHO1 #2, rule 3: Kill (Joe Doe: sell)".
struct Shown {
  std::string area, action, from, subject;
};

std::vector<Shown> shown_actions(const std::string& output) {
  std::vector<Shown> out;
  std::string area;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.rfind("Scanning: ", 0) == 0) {
      area = line.substr(10, line.find(' ', 10) - 10);
    } else if (line.rfind("  #", 0) == 0) {
      size_t rule = line.find(" rule ");
      size_t colon = line.find(": ", rule);
      size_t paren = line.rfind(" (");
      if (rule == std::string::npos || colon == std::string::npos || paren == std::string::npos)
        continue;
      std::string who = line.substr(paren + 2, line.size() - paren - 3);
      size_t sep = who.find(": ");
      out.push_back({area, line.substr(colon + 2, paren - colon - 2), who.substr(0, sep),
                     who.substr(sep + 2)});
    }
  }
  return out;
}

// The lines of the summary: "3 msgs (0 net, 3 echo)." and "Forwd: ...".
std::string summary_of(const std::string& output) {
  size_t at = output.rfind("\n\n", output.find("VESK/32 0.98: Done!"));
  size_t msgs = output.rfind(" msgs (", at);
  if (msgs == std::string::npos) return "";
  size_t from = output.rfind('\n', msgs) + 1;
  return output.substr(from, at - from);
}

std::string last_line(const std::string& output) {
  std::string text = output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

struct Fixture {
  const char* name;
  std::vector<AreaSpec> areas;  // in the order of squish.cfg; the first NetArea is the primary
  std::string rules;
  std::vector<std::pair<std::string, std::vector<std::string>>> posts;  // area tag, subjects
  std::vector<std::string> args;
  int status;  // of both runs
  // Lines the dry run must show (the comparison below checks them against the real run).
  std::vector<std::string> shows;
};

class VeskpDryRun : public ::testing::Test {
 protected:
  void SetUp() override { ApiOpen(0, 2, 0); }
  void TearDown() override { ApiClose(); }

  // Every file below dir with its bytes.
  static std::map<std::string, std::string> tree(const TempDir& d) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(d.path))
      files[e.path().string()] =
          e.is_regular_file() ? d.read(fs::relative(e.path(), d.path)) : "<dir>";
    return files;
  }

  // Runs the dry run and then the real run on the fixture and checks that the real run did
  // what the dry run said: the same status and summary, the same error, and in each area the
  // messages that the shown actions leave there, kills and moves in the log as shown.
  void dry_then_real(const Fixture& f) {
    SCOPED_TRACE(f.name);
    TempDir d;
    make_directory(d / "sq");
    make_directory(d / "msg");
    d.write("squish.cfg", squish_cfg(f.areas));
    d.write("vesk.cfg", f.rules);
    auto area_spec = [&](const std::string& tag) -> const AreaSpec& {
      for (const AreaSpec& a : f.areas)
        if (tag == a.tag) return a;
      ADD_FAILURE() << "no area " << tag;
      return f.areas.front();
    };
    for (const auto& [tag, subjects] : f.posts)
      post_subjects(d / area_spec(tag).path, area_spec(tag).type, subjects, "All", "About ");
    std::map<std::string, std::vector<std::string>> expected;
    for (const AreaSpec& a : f.areas) expected[a.tag] = subjects_of(d / a.path, a.type);

    std::vector<std::string> args = {"-ssquish.cfg", "-cvesk.cfg"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    std::vector<std::string> dryArgs = args;
    dryArgs.push_back("--dry-run");
    std::map<std::string, std::string> before = tree(d);
    RunResult dry = run_program("VESKP", dryArgs, d.path, "", {"SQUISH="});
    EXPECT_EQ(before, tree(d)) << "the dry run changed a file";
    args.insert(args.end(), {"-lvesk.log", "-v5"});
    RunResult real = run_program("VESKP", args, d.path, "", {"SQUISH="});

    EXPECT_EQ(f.status, dry.status) << dry.output;
    EXPECT_EQ(real.status, dry.status) << dry.output << real.output;
    for (const std::string& line : f.shows)
      EXPECT_NE(std::string::npos, dry.output.find(line)) << line << "\n" << dry.output;
    if (real.status >= 200) {
      EXPECT_EQ(last_line(real.output), last_line(dry.output));
      return;
    }
    EXPECT_EQ(summary_of(real.output), summary_of(dry.output)) << dry.output << real.output;
    ASSERT_NE("", summary_of(dry.output)) << dry.output;

    // The areas as the shown actions leave them.
    std::string primaryTag;
    for (const AreaSpec& a : f.areas)
      if (primaryTag.empty() && (a.type & kAreaEcho) == 0) primaryTag = a.tag;
    std::string log = d.read("vesk.log");
    auto target = [&](const std::string& where, const std::string& scanned) {
      if (where.rfind("the primary netmail area", 0) == 0) return primaryTag;
      if (where.rfind("the scanned area", 0) == 0) return scanned;
      return where.substr(0, where.find(','));
    };
    auto take = [&](std::vector<std::string>& v, const std::string& s) {
      auto it = std::find(v.begin(), v.end(), s);
      if (it == v.end())
        ADD_FAILURE() << "shown acting on `" << s << "' that is not there";
      else
        v.erase(it);
    };
    int reports = 0;
    for (const Shown& s : shown_actions(dry.output)) {
      const std::string& a = s.action;
      bool killsOriginal = a.find(", then kill the original") != std::string::npos;
      if (a.find("entered into the report") != std::string::npos || a.rfind("Notify", 0) == 0)
        ++reports;
      if (a == "Kill" || a.rfind("Move to ", 0) == 0) {
        take(expected[s.area], s.subject);
        std::string word = a == "Kill" ? "Kill (" : "Move (";
        EXPECT_NE(std::string::npos, log.find(word + s.area + ") " + s.from + ": " + s.subject))
            << a << " " << s.subject << " not in the log:\n"
            << log;
      }
      if (a.rfind("Move to ", 0) == 0 || a.rfind("Forward to ", 0) == 0)
        expected[target(a.substr(a.find(" to ") + 4), s.area)].push_back(s.subject);
      if (a.rfind("Reply into ", 0) == 0)
        expected[target(a.substr(11), s.area)].push_back(s.subject);
      if (a.rfind("ReAddress to ", 0) == 0)
        expected[target(a.substr(a.find("copy into ") + 10), s.area)].push_back(s.subject);
      if (killsOriginal) take(expected[s.area], s.subject);
    }
    if (reports > 0) expected[primaryTag].push_back("New mail");
    for (auto& [tag, subjects] : expected) {
      std::sort(subjects.begin(), subjects.end());
      EXPECT_EQ(subjects, subjects_of(d / area_spec(tag).path, area_spec(tag).type))
          << tag << "\n"
          << dry.output << real.output;
    }
  }
};

TEST_F(VeskpDryRun, ShowsWhatTheRealRunDoes) {
  const std::vector<AreaSpec> all(std::begin(kAreas), std::end(kAreas));
  const Fixture fixtures[] = {
      // A copy forwarded into an area scanned later is a new message there, and the rules act
      // on it; SPAM does not exist before the copy creates it.
      {"forward then kill the copy",
       all,
       "Forward {\n Subj *spam*\n DestArea SPAM\n}\nKill {\n Subj *spam*\n}\n",
       {{"ECHO1", {"buy spam", "hello"}}},
       {},
       1 + 2,
       {"  #1 rule 1: Forward to SPAM (Joe Doe: buy spam)\n",
        "  #1 copy of ECHO1 #1, rule 2: Kill (Joe Doe: buy spam)\n", "Forwd: 1  Move: 0  Kill: 1"}},
      // Copies of copies, through both kinds of base: ECHO1 moves into ECHO2 (*.MSG), which
      // forwards into SPAM, where the copy is killed.
      {"a chain of copies",
       all,
       "Forward {\n Area ECHO1\n Subj sell*\n DestArea ECHO2\n Move\n}\n"
       "Forward {\n Area ECHO2\n Subj sell*\n DestArea SPAM\n}\n"
       "Kill {\n Area SPAM\n}\n",
       {{"ECHO1", {"sell a", "keep"}}, {"ECHO2", {"sell b"}}},
       {},
       1 + 2 + 64,
       {"Forwd: 2  Move: 1  Kill: 2"}},
      // A copy into an area scanned before waits for the next run.
      {"copy into an area already scanned",
       all,
       "Forward {\n Area ECHO2\n DestArea ECHO1\n}\nKill {\n Area ECHO1\n Subj *late*\n}\n",
       {{"ECHO2", {"late news"}}},
       {},
       1,
       {"Forwd: 1  Move: 0  Kill: 0"}},
      // Already addressed there: the real run does nothing, and the dry run says so.
      {"readdress to where it goes already",
       all,
       "ReAddress {\n Subj *\n NewAddress 2:240/1\n}\n",
       {{"NETMAIL", {"stays"}}},
       {},
       0,
       {"  #1 rule 1: ReAddress: already addressed to 2:240/1.0, nothing done (Joe Doe: stays)\n",
        "Readdr: 0"}},
      // Readdressed copies go into the scanned Squish area itself; the scan meets as many of them
      // as it killed messages before them, and counts them, acting on none.
      {"readdressed copies in the scanned area",
       all,
       "ReAddress {\n Subj re*\n NewAddress 2:240/9\n}\nKill {\n Netmail\n NoEchomail\n}\n",
       {{"NETMAIL", {"re 1", "re 2", "other"}}},
       {},
       2 + 4,
       {"  2 copies written into NETMAIL by this scan, examined by the next run\n",
        "5 msgs (5 net, 0 echo)."}},
      // Forwarded netmail goes to the primary netmail area, listed here after the echo areas.
      {"forward into a primary netmail area scanned later",
       {kAreas[1], kAreas[2], kAreas[0]},
       "Forward {\n Area ECHO*\n Subj fwd*\n}\nKill {\n Netmail\n NoEchomail\n Subj fwd*\n}\n",
       {{"ECHO1", {"fwd 1"}}, {"ECHO2", {"fwd 2"}}},
       {},
       1 + 2,
       {"Forwd: 2  Move: 0  Kill: 2"}},
      // A reply into the scanned netmail area, a report and a twit: the status says all.
      {"reply, report and twit",
       all,
       "Reply {\n To All\n Netmail\n}\nNotify {\n Subj note*\n}\nTwit {\n Subj twit*\n File "
       "twits.csv\n}\n",
       {{"NETMAIL", {"question"}}, {"ECHO1", {"note this", "twit this"}}},
       {},
       8 + 16 + 32,
       {"A \"New mail\" report of 1 entry goes to Sysop.\n"}},
      // Heated areas act on nothing, copies or not.
      {"heat",
       all,
       "Forward {\n Subj *spam*\n DestArea SPAM\n}\nKill {\n Subj *spam*\n}\n",
       {{"ECHO1", {"buy spam"}}},
       {"-h"},
       0,
       {"Forwd: 0  Move: 0  Kill: 0"}},
      // Where the real run stops, the dry run stops: a destination in a missing directory, a
      // twit list that cannot be appended to.
      {"destination in a missing directory",
       {kAreas[0], kAreas[1], {"LOST", "gone/lost", kAreaSquish | kAreaEcho}},
       "Forward {\n Area ECHO1\n DestArea LOST\n}\n",
       {{"ECHO1", {"a"}}},
       {},
       205,
       {"Can't open destination area LOST `gone/lost'!\n"}},
      {"twit list in a missing directory",
       all,
       "Twit {\n Subj *\n File gone/twits.csv\n}\n",
       {{"ECHO1", {"a"}}},
       {},
       206,
       {"Error appending `gone/twits.csv'!\n"}},
  };
  for (const Fixture& f : fixtures) dry_then_real(f);
}

// -q: nothing on the console but problems; the log and the status as without it.
TEST_F(VeskpDryRun, QuietPrintsOnlyProblems) {
  auto node = [](const TempDir& d) {
    make_directory(d / "sq");
    d.write("squish.cfg", squish_cfg({kAreas[0], kAreas[1]}));
    d.write("vesk.cfg", "Kill {\n Subj kill*\n}\n");
    post_subjects(d / "sq/echo1", kAreaSquish | kAreaEcho, {"kill me", "keep me"}, "All", "");
  };
  TempDir loud, quiet;
  node(loud);
  node(quiet);
  std::vector<std::string> args = {"-ssquish.cfg", "-cvesk.cfg", "-lvesk.log"};
  RunResult l = run_program("VESKP", args, loud.path, "", {"SQUISH="});
  for (const char* q : {"-q", "--quiet"}) {
    std::vector<std::string> qargs = args;
    qargs.push_back(q);
    RunResult r = run_program("VESKP", qargs, quiet.path, "", {"SQUISH="});
    EXPECT_EQ(2, r.status) << q;
    EXPECT_EQ("", r.output) << q;
    EXPECT_EQ("", r.error) << q;
    post_subjects(quiet / "sq/echo1", kAreaSquish | kAreaEcho, {"kill me"}, "All", "");
  }
  EXPECT_EQ(2, l.status);
  EXPECT_NE("", l.output);
  // The first quiet run logged what the loud one logged, line for line.
  std::string loudLog = mask_stamps(loud.read("vesk.log"));
  EXPECT_EQ(loudLog, mask_stamps(quiet.read("vesk.log")).substr(0, loudLog.size()));

  struct {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      // A warning goes on; a fatal error ends the run; both are all there is to see.
      {{"-ssquish2.cfg", "-fNOSUCH.LIST", "-q"},
       0,
       "Incomplete area definition `LONELY' ignored!\n"},
      {{"-cnone.cfg", "/Q"}, 203, "Error opening `none.cfg'!\n"},
      {{"-q", "-x"}, 210, "Invalid switch `-x'!\n"},
      {{"--dry-run", "-q", "-r"}, 2, ""},
      {{"--check", "-q"}, 0, ""},
      {{"--check", "-q", "-cbad.cfg"},
       202,
       "Error: bad.cfg(1): Unknown keyword `Bogus'!\n1 error(s), 0 warning(s).\n"},
  };
  // --help names the switch; the usage text of a command line error stays as it was.
  RunResult help = run_program("VESKP", {"--help"}, quiet.path);
  EXPECT_NE(std::string::npos, help.output.find("\n  -q, --quiet\t- Print nothing but errors"))
      << help.output;
  quiet.write("bad.cfg", "Bogus\n");
  quiet.write("squish2.cfg", quiet.read("squish.cfg") + "EchoArea LONELY\n");
  post_subjects(quiet / "sq/echo1", kAreaSquish | kAreaEcho, {"kill me"}, "All", "");
  for (const auto& c : cases) {
    std::vector<std::string> a = {"-ssquish.cfg", "-cvesk.cfg"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    RunResult r = run_program("VESKP", a, quiet.path, "", {"SQUISH="});
    EXPECT_EQ(c.status, r.status) << c.args.back();
    if (c.status == 210)
      EXPECT_EQ(0u, r.output.find(c.output)) << r.output;  // the usage text follows
    else
      EXPECT_EQ(c.output, r.output);
  }
}

// --check names what would stop or hamper the first run, and how each rule is scoped.
TEST_F(VeskpDryRun, CheckFindsTheTrapsOfAFirstRun) {
  TempDir d;
  make_directory(d / "sq");
  d.write("squish.cfg",
          "Address 2:240/1\nNetArea NETMAIL msg/netmail\nEchoArea ECHO1 sq/echo1 -$\n"
          "EchoArea KEEP sq/keep -$\nEchoArea LOST gone/lost -$\n");
  d.write("vesk.cfg",
          "Forward {\n DestArea KEEP\n}\nForward {\n DestArea LOST\n}\nKill {\n}\nReply {\n}\n"
          "ReAddress {\n NewAddress 1:1/1\n}\nNotify {\n Netmail\n}\nTwit {\n File log/t.csv\n}\n"
          "Kill {\n NoEchomail\n");
  RunResult r = run_program("VESKP", {"-ssquish.cfg", "-cvesk.cfg", "-llog/vesk.log", "--check"},
                            d.path, "", {"SQUISH="});
  EXPECT_EQ(201, r.status) << r.output;
  for (const char* line : {
           "Primary netmail area: msg/netmail (*.MSG, does not exist and cannot be created)\n",
           "Log file: log/vesk.log (cannot be opened: the directory `log' does not exist; the run "
           "goes on without a log)\n",
           "  1. Forward, in echomail areas\n",
           "  3. Kill, in echomail areas\n",
           "  4. Reply, in netmail areas\n",
           "  5. ReAddress, in netmail areas\n",
           "  6. Notify, in echomail and netmail areas\n",
           "  8. Kill, in no area (NoEchomail and NoNetmail)\n",
           "Error: Can't open/create primary netmail area `msg/netmail': the directory `msg' does "
           "not exist!\n",
           "Warning: ECHO1: Area ECHO1 `sq/echo1' does not exist!\n",
           "Warning: KEEP: Area KEEP `sq/keep' does not exist yet: the first copy into it "
           "creates it\n",
           "Error: LOST: Can't open destination area LOST `gone/lost': the directory `gone' does "
           "not exist!\n",
           "Error: rule 7: Error appending `log/t.csv': the directory `log' does not exist!\n",
           "Warning: vesk.cfg(20): Block `Kill {' has no closing `}', it runs to the end of the "
           "file!\n",
           "Warning: Log file `log/vesk.log' cannot be opened",
           "3 error(s), 4 warning(s).\n",
       })
    EXPECT_NE(std::string::npos, r.output.find(line)) << line << "\n" << r.output;

  // With the directories made, nothing stands in the way.
  make_directory(d / "msg");
  make_directory(d / "log");
  make_directory(d / "gone");
  d.write("vesk.cfg", "Forward {\n DestArea KEEP\n}\n");
  post_subjects(d / "sq/echo1", kAreaSquish | kAreaEcho, {"a"}, "All", "");
  r = run_program("VESKP", {"-ssquish.cfg", "-cvesk.cfg", "-llog/vesk.log", "--check"}, d.path, "",
                  {"SQUISH="});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Log file: log/vesk.log (can be opened for "
                                             "appending)\n"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("0 error(s), 2 warning(s).\n")) << r.output;
}

}  // namespace
