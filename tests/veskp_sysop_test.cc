// VESKP for the sysop: --help and --version, --check of the configuration, --dry-run that
// changes no file, and damaged messages that are named instead of passed over in silence.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bytes.h"
#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

constexpr char kSquishCfg[] =
    "Address 2:240/1 1:105/1\n"
    "NetArea NETMAIL sq/netmail -$\n"
    "EchoArea ECHO1 sq/echo1 -$\n"
    "EchoArea ECHO2 msg/echo2\n";

class VeskpSysop : public ::testing::Test {
 protected:
  TempDir d;
  void SetUp() override {
    // The API is opened before any helper touches an area and closed again in TearDown, so each
    // test starts with a fresh temp dir holding sq, msg and squish.cfg.
    ApiOpen(0, 2, 0);
    make_directory(d / "sq");
    make_directory(d / "msg");
    d.write("squish.cfg", kSquishCfg);
  }
  void TearDown() override { ApiClose(); }

  // Posts the given subjects into the area at path, relative to the temp dir; type picks the area
  // format, e.g. kAreaSquish or kAreaMsgDir | kAreaEcho.
  void post(const std::string& path, int type, const std::vector<std::string>& subjects) {
    post_subjects(d / path, type, subjects, "All", "About ");
  }

  // Returns the subjects of messages 1 to highMsg, or nothing if the area cannot be opened; a
  // message that fails to open is skipped, so a damaged one drops out of the list while highMsg
  // still counts it.
  std::vector<std::string> subjects(const std::string& path, int type) {
    std::vector<std::string> out;
    Area* a = AreaOpen((d / path).c_str(), kOpenExisting, type);
    if (a == nullptr) return out;
    for (uint32_t n = 1; n <= a->highMsg; ++n) {
      if (Message* m = MessageOpen(a, kMsgRead, n)) {
        MessageHeader h;
        // Only the header is wanted: zero text length and null buffers.
        MessageRead(m, &h, 0, 0, nullptr, 0, nullptr);
        out.push_back(field_text(h.subject));
        MessageClose(m);
      }
    }
    AreaClose(a);
    return out;
  }

  // Every file below the directory with its bytes: what a run that changes nothing leaves.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(d.path))
      files[e.path().string()] =
          e.is_regular_file() ? d.read(fs::relative(e.path(), d.path)) : "<dir>";
    return files;
  }

  RunResult run(const std::string& rules, std::vector<std::string> args) {
    d.write("vesk.cfg", rules);
    // Puts the fixture's config switches before the caller's, runs in the temp dir with SQUISH= in
    // the environment, and still returns the result so the caller can check status and output.
    args.insert(args.begin(), {"-ssquish.cfg", "-cvesk.cfg"});
    RunResult r = run_program("VESKP", args, d.path, "", {"SQUISH="});
    EXPECT_EQ("", r.error);
    return r;
  }
};

TEST_F(VeskpSysop, HelpVersionAndWordSwitches) {
  // Each case checks the exit status and one substring of the output; --version wins even with
  // other switches around it, and empty or non-numeric lock waits and a misspelled --dry-run give
  // 210.
  struct {
    std::vector<std::string> args;
    int status;
    const char* shows;
  } cases[] = {
      {{"--help"}, 0, "Syntax: VESKP [switches]"},
      {{"--help"}, 0, "  --dry-run\t- Show what the first matching rule would do"},
      {{"--help"}, 0, "-h heats, it does not ask for help"},
      {{"-v3", "--version", "-x"}, 0, "VESKP (fidosuite) " FIDO_VERSION "\n"},
      {{"--lock-wait=abc"}, 210, "Invalid switch `--lock-wait=abc'!"},
      {{"--lock-wait="}, 210, "Invalid switch `--lock-wait='!"},
      {{"--dryrun"}, 210, "Invalid switch `--dryrun'!"},
  };
  for (const auto& c : cases) {
    RunResult r = run_program("VESKP", c.args, d.path, "", {"SQUISH="});
    EXPECT_EQ(c.status, r.status) << c.shows;
    EXPECT_NE(std::string::npos, r.output.find(c.shows)) << r.output;
  }
  // The version alone, nothing around it, for scripts.
  EXPECT_EQ("VESKP (fidosuite) " FIDO_VERSION "\n",
            run_program("VESKP", {"--version"}, d.path).output);
  // None of these runs created anything in the Squish directory.
  EXPECT_TRUE(fs::is_empty(d / "sq"));
}

TEST_F(VeskpSysop, DryRunShowsTheActionsAndChangesNoFile) {
  // Each echo1 message matches one rule except "keep me", which must never be mentioned.
  post("sq/echo1", kAreaSquish, {"kill me", "move me", "keep me", "twit me"});
  post("msg/echo2", kAreaMsgDir | kAreaEcho, {"move me too"});
  post("sq/netmail", kAreaSquish, {"readdress me"});
  // A first real run leaves lastread files, so that the dry run meets existing ones too.
  const char* rules =
      "EchoArea OLD sq/old -$\n"
      "Kill {\n Subj kill*\n}\n"
      "Forward {\n Subj move*\n DestArea OLD\n Move\n Report\n}\n"
      "Twit {\n Subj twit*\n File twits.csv\n}\n"
      "ReAddress {\n Subj readdress*\n NewAddress 2:240/9\n}\n";
  // A rule that matches nothing, so this run only leaves lastread files and the log behind.
  RunResult first = run("Kill {\n Subj nothing matches this\n}\n", {"-lvesk.log"});
  ASSERT_EQ(0, first.status) << first.output;
  // Posted after the first run, so it lies past the lastread mark as #5 and the dry run must still
  // reach it.
  post("sq/echo1", kAreaSquish, {"kill me later"});

  std::map<std::string, std::string> before = tree();
  d.write("vesk.cfg", rules);
  before = tree();
  RunResult r = run(rules, {"--dry-run", "-r", "-lvesk.log", "-v5"});
  // The status the real run would end with: kills, a readdress, the report, a twit, moves.
  EXPECT_EQ(2 + 4 + 16 + 32 + 64, r.status) << r.output;
  // The whole tree must match byte for byte: no log lines, no twits.csv, no sq/old area, no
  // changed lastread.
  EXPECT_EQ(before, tree()) << r.output;
  // #3 is "keep me"; Move counts both areas, so "move me" and "move me too" each add one to Move
  // and one to Report.
  for (const char* line : {
           "  #1 rule 1: Kill (Joe Doe: kill me)\n",
           "  #2 rule 2: Move to OLD, entered into the report (Joe Doe: move me)\n",
           "  #4 rule 3: Twit into `twits.csv' (Joe Doe: twit me)\n",
           "  #5 rule 1: Kill (Joe Doe: kill me later)\n",
           "rule 2: Move to OLD, entered into the report (Joe Doe: move me too)\n",
           "  #1 rule 4: ReAddress to 2:240/9.0, copy into the scanned area, then kill the "
           "original (Joe Doe: readdress me)\n",
           "Forwd: 0  Move: 2  Kill: 2  Readdr: 1  Reply: 0  Twit: 1  Report: 2\n",
           "Dry run: no file was changed.\n",
       })
    EXPECT_NE(std::string::npos, r.output.find(line)) << line << "\n" << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("keep me"));
}

TEST_F(VeskpSysop, CheckShowsTheSettingsAndWritesNothing) {
  post("sq/echo1", kAreaSquish, {"a"});
  post("msg/echo2", kAreaMsgDir | kAreaEcho, {"b"});
  d.write("vesk.cfg",
          "Sysop Jane Roe 2:240/5\n"
          "Forward {\n Area ECHO*\n From Joe* 2:240/*\n Subj move* | x\n DestArea NETMAIL\n"
          " Move\n}\n"
          "Kill {\n To All\n Text spam\n Netmail\n}\n");
  std::map<std::string, std::string> before = tree();
  // A log is named but --check must not create it, even though it reports that it can be opened
  // for appending.
  RunResult r = run_program("VESKP", {"-ssquish.cfg", "-cvesk.cfg", "-lvesk.log", "--check"},
                            d.path, "", {"SQUISH="});
  EXPECT_EQ(0, r.status) << r.output;
  // The netmail area was never posted to, so it is reported as one the run creates rather than
  // created here.
  EXPECT_EQ(before, tree());
  // Addresses are shown with an explicit point, e.g. 2:240/5 becomes 2:240/5.0, and a rule without
  // Netmail is listed for echomail areas only.
  for (const char* line : {
           "Own addresses: 2:240/1.0 1:105/1.0\n",
           "Sysop: Jane Roe 2:240/5.0\n",
           "Primary netmail area: sq/netmail (Squish, does not exist yet: the run creates it)\n",
           "Log file: vesk.log (can be opened for appending)\n",
           "  NETMAIL                        net  Squish sq/netmail\n",
           "  ECHO1                          echo Squish sq/echo1\n",
           "  ECHO2                          echo *.MSG  msg/echo2\n",
           "  1. Forward, in echomail areas\n    Area     ECHO*\n    From     Joe* 2:240/*.0\n"
           "    Subj     move* | x\n    -> Move to NETMAIL\n",
           "  2. Kill, in echomail and netmail areas\n    To       All\n    Text     spam\n    -> "
           "Kill\n",
           "0 error(s), 0 warning(s).\n",
       })
    EXPECT_NE(std::string::npos, r.output.find(line)) << line << "\n" << r.output;
}

TEST_F(VeskpSysop, CheckNamesEachProblemWithFileAndLine) {
  struct {
    // Each case writes or removes squish.cfg and rewrites vesk.cfg, so a removal by one case is
    // undone by the next one that supplies text.
    const char* squishCfg;  // nullptr: no such file
    const char* rules;
    int status;
    std::vector<const char*> shows;
  } cases[] = {
      {kSquishCfg,
       "Kill {\n Subj a\n}\nBogus line\n",
       202,
       {"Error: vesk.cfg(4): Unknown keyword `Bogus line'!\n"}},
      {kSquishCfg,
       "Kill {\n Subj ok\n}\nKill {\n Subj [a-\n}\n",
       202,
       {"Error: vesk.cfg(5): Unlimited range in bracket in regular expression `[a-'!\n"}},
      // Both files are read, so both problems are shown; the first sets the exit code.
      {nullptr,
       "Kill {\n Subj a\n Frob\n}\n",
       203,
       {"Error: squish.cfg: Error opening `squish.cfg'!\n",
        "Error: vesk.cfg(3): Invalid keyword `Frob'!\n", "2 error(s)"}},
      {"Address 2:240/1\nEchoArea LONELY\nNetArea NETMAIL sq/netmail -$\n",
       "",
       0,
       {"Warning: squish.cfg(2): Incomplete area definition `LONELY' ignored!\n",
        "0 error(s), 1 warning(s).\n"}},
  };
  for (const auto& c : cases) {
    if (c.squishCfg != nullptr)
      d.write("squish.cfg", c.squishCfg);
    else
      fs::remove(d / "squish.cfg");
    d.write("vesk.cfg", c.rules);
    RunResult r =
        run_program("VESKP", {"-ssquish.cfg", "-cvesk.cfg", "--check"}, d.path, "", {"SQUISH="});
    EXPECT_EQ(c.status, r.status) << r.output;
    for (const char* line : c.shows)
      EXPECT_NE(std::string::npos, r.output.find(line)) << line << "\n" << r.output;
  }
}

// A damaged message is named with its number, area and (for Squish) the reason; the rules go on
// with its neighbours, it stays as it is, and the next run neither rescans nor skips anything.
TEST_F(VeskpSysop, DamagedMessageIsReportedAndItsNeighboursAreScanned) {
  post("sq/echo1", kAreaSquish, {"kill 1", "damaged", "kill 3", "keep 4"});
  post("msg/echo2", kAreaMsgDir | kAreaEcho, {"kill 5", "damaged too", "kill 6"});
  // Squish: the frame id of message 2 is overwritten. *.MSG: the second file is cut short.
  std::string sqi = d.read("sq/echo1.sqi");
  // The 32-bit value at byte 12 of the index is used as the byte position in the data file where
  // four bytes are overwritten; sqd keeps the damaged copy for comparison.
  uint32_t frame = get_u32(reinterpret_cast<const uint8_t*>(sqi.data()) + 12);
  std::string sqd = d.read("sq/echo1.sqd");
  sqd.replace(frame, 4, "XXXX");
  d.write("sq/echo1.sqd", sqd);
  std::vector<std::string> files;
  // Directory order is unspecified, so the names are sorted before the second file is cut to 20
  // bytes; cut keeps its bytes.
  for (const auto& e : fs::directory_iterator(d / "msg/echo2")) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(3u, files.size());
  fs::resize_file(files[1], 20);
  std::string cut = d.read(fs::relative(files[1], d.path));

  RunResult r = run("Kill {\n Subj kill*\n}\n", {"-lvesk.log"});
  // Kills of "kill 1", "kill 3", "kill 5" and "kill 6" make 4, and a kill-only run ends with
  // status 2.
  EXPECT_EQ(2, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Kill: 4")) << r.output;
  // Message 1 was killed before the damaged one was met, so it was number 1 then.
  const std::string squishLine = "Cannot read message 1 of area ECHO1 `sq/echo1': ";
  EXPECT_NE(std::string::npos, r.output.find(squishLine)) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("bad frame id!\n")) << r.output;
  // For *.MSG the message number is the file's stem, and no reason is expected after the area.
  std::string msgLine =
      "Cannot read message " + fs::path(files[1]).stem().string() + " of area ECHO2 `msg/echo2'";
  EXPECT_NE(std::string::npos, r.output.find(msgLine)) << r.output;
  std::string log = d.read("vesk.log");
  // Both reports also go to the log, after a " VESK " marker.
  EXPECT_NE(std::string::npos, log.find(" VESK " + squishLine)) << log;
  EXPECT_NE(std::string::npos, log.find(" VESK " + msgLine)) << log;
  // The damaged frame and the cut file are left exactly as they were.
  EXPECT_EQ(sqd.substr(frame, 200), d.read("sq/echo1.sqd").substr(frame, 200));
  EXPECT_EQ(cut, d.read(fs::relative(files[1], d.path)));

  // New mail behind the damaged message: exactly it is scanned next time.
  post("sq/echo1", kAreaSquish, {"kill 7"});
  RunResult next = run("Kill {\n Subj kill*\n}\n", {"-lvesk.log"});
  // Only "kill 7" is scanned; no "Cannot read" shows that the damaged message lies behind the
  // lastread mark.
  EXPECT_NE(std::string::npos, next.output.find("Kill: 1  ")) << next.output;
  EXPECT_EQ(std::string::npos, next.output.find("Cannot read")) << next.output;
  // The unreadable message is still there, before the one kept.
  EXPECT_EQ(std::vector<std::string>{"keep 4"}, subjects("sq/echo1", kAreaSquish));
  Area* a = AreaOpen((d / "sq/echo1").c_str(), kOpenExisting, kAreaSquish);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(2u, a->highMsg);
  AreaClose(a);
}

}  // namespace
