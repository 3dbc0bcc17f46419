// What KAPLOP says is what it does: the dry run predicts the real run message by message, mail
// it cannot send stays with a reason, lock files and configuration files are what they seem, a
// lost log is reported, -q keeps a good run silent and --check shows what a run would meet.
// Also msgpost's refusal of input it cannot store as written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

struct Msg {
  uint32_t attr;
  Address dest;
};

// Writes messages from 2:200/1 into a new *.MSG area.
void post(const std::string& path, const std::vector<Msg>& msgs) {
  ASSERT_EQ(0, ApiOpen(0, 2, 0));
  Area* area = AreaOpen(path.c_str(), kOpenCreate, kAreaMsgDir);
  ASSERT_NE(nullptr, area) << path;
  for (const Msg& m : msgs) {
    Message* msg = MessageOpen(area, kMsgCreate, 0);
    ASSERT_NE(nullptr, msg);
    MessageHeader h;
    h.attr = m.attr;
    set_field(h.from, "Joe Sysop");
    set_field(h.to, "Ann User");
    set_field(h.subject, "Hi");
    h.orig = {2, 200, 1, 0};
    h.dest = m.dest;
    set_field(h.ftsDate, "16 Dec 26  10:00:00");
    const char text[] = "Hello\r";
    ASSERT_EQ(0, MessageWrite(msg, 0, &h, text, sizeof text, sizeof text, 0, nullptr));
    ASSERT_EQ(0, MessageClose(msg));
  }
  AreaClose(area);
  ApiClose();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What a run did to each message, by display number, from its console: the dry run's "Dry run
// (#0004): ... then marked sent" and the run's "Sending  (#0004): ..." both read "packed";
// "Skipping" lines are kept as they are, with the "Error:" lines printed just before them.
std::map<int, std::string> outcomes(const std::string& console) {
  std::map<int, std::string> out;
  std::string pending;
  std::regex numbered(R"(^(Dry run  |Sending  |Skipping )\(#(\d{4})\): (.*)$)");
  std::istringstream in(console);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (line.rfind("Error: ", 0) == 0) {
      pending += line + "\n";
    } else if (std::regex_match(line, m, numbered)) {
      std::string& o = out[std::stoi(m[2])];
      const bool waits = contains(m[3], "node busy");
      o += pending + (m[1] == "Skipping " ? line : waits ? "busy" : "packed");
      pending.clear();
    }
  }
  return out;
}

class KaplopSay : public ::testing::Test {
 protected:
  void SetUp() override {
    make_directory(dir_ / "out");
    config("");
  }
  void config(const std::string& more) {
    dir_.write("kaplo.cfg",
               "Address 2:200/1\nHold out\nNetMail msg\nStatusLog kaplo.log\n" + more);
  }
  RunResult run(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-ckaplo.cfg", "-p"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program("KAPLOP", args, dir_.path);
  }
  std::string log() { return dir_.exists("kaplo.log") ? dir_.read("kaplo.log") : ""; }
  TempDir dir_;
};

// Messages that a run cannot send, beside one it sends: the dry run prints, for each, what the
// real run then prints, and a second dry run after the real run finds the unsent ones unsent.
TEST_F(KaplopSay, DryRunPredictsRealRunMessageByMessage) {
  const uint32_t local = kAttrLocal;
  post(dir_ / "msg", {
                         {local | kAttrCrash, {4, 1, 1, 0}},    // out.004 is a file
                         {local | kAttrCrash, {0, 0, 0, 0}},    // no destination
                         {local | kAttrHold, {2, 200, 300, 4}}, // its .pnt is a file
                         {local | kAttrCrash, {2, 200, 300, 0}},
                         {local, {2, 200, 5, 0}},               // out.SQ is a file
                         {local | kAttrCrash, {2, 200, 7, 0}},  // busy
                     });
  dir_.write("out.004", "not a directory");
  dir_.write("out/00c8012c.pnt", "not a directory");
  dir_.write("out.SQ", "not a directory");
  dir_.write("out/00c80007.bsy", "");

  RunResult dry = run({"--dry-run"});
  RunResult real = run();
  RunResult after = run({"--dry-run"});
  ASSERT_EQ(0, dry.status) << dry.output;
  ASSERT_EQ(0, real.status) << real.output;

  const std::map<int, std::string> want = {
      {1,
       "Error: Cannot create directory out.004!\n"
       "Skipping (#0001): Cannot create busy flag out.004/00010001.bsy"},
      {2, "Skipping (#0002): No destination address (2:0/0.0)"},
      {3, "Skipping (#0003): Cannot create busy flag out/00c8012c.pnt/00000004.bsy"},
      {4, "packed"},
      {5, "Error: Cannot create directory out.SQ!\nSkipping (#0005): Cannot open packet out.SQ"},
  };
  std::map<int, std::string> dryWant = want;
  dryWant[6] = "busy";
  EXPECT_EQ(dryWant, outcomes(dry.output)) << dry.output;
  EXPECT_EQ(want, outcomes(real.output)) << real.output;  // the busy node: no word
  std::map<int, std::string> afterWant = dryWant;
  afterWant.erase(4);
  EXPECT_EQ(afterWant, outcomes(after.output)) << after.output;
  EXPECT_TRUE(contains(dry.output, "1 of 6 messages would be packed")) << dry.output;
  EXPECT_TRUE(contains(real.output, "1 of 6 messages packed")) << real.output;

  const std::string l = mask_stamps(log());
  EXPECT_TRUE(contains(l, "! dd Mmm hh:mm:ss KPLO Message #2 has no destination address "
                          "(2:0/0.0), left unsent\n"))
      << l;
  EXPECT_TRUE(contains(l, "! dd Mmm hh:mm:ss KPLO Cannot create busy flag "
                          "`out/00c8012c.pnt/00000004.bsy', message #3 left unsent!\n"))
      << l;
  EXPECT_TRUE(contains(l, "Packed=1, Moved=0 NotSent=1\n")) << l;
  EXPECT_EQ("not a directory", dir_.read("out.004"));
}

// A lock file is never followed through a link, and one this user may only read is locked all
// the same: the run packs, and a link passes the area over with its reason.
TEST_F(KaplopSay, LockFilesAreWhatTheySeem) {
  struct {
    const char* netmail;
    const char* lockFile;
  } cases[] = {{"msg", "msg/kaplo.lck"}, {"$net", "net.kaplo.lck"}};
  for (const auto& c : cases) {
    TempDir d;
    make_directory(d / "out");
    d.write("kaplo.cfg", std::string("Address 2:200/1\nHold out\nNetMail ") + c.netmail +
                             "\nStatusLog kaplo.log\n");
    if (c.netmail[0] == '$') {
      ASSERT_EQ(0, ApiOpen(0, 2, 0));
      Area* a = AreaOpen((d / "net").c_str(), kOpenCreate, kAreaSquish);
      ASSERT_NE(nullptr, a);
      AreaClose(a);
      ApiClose();
    } else {
      post(d / "msg", {});
    }
    ASSERT_EQ(0, symlink((d / "victim").c_str(), (d / c.lockFile).c_str()));
    RunResult r = run_program("KAPLOP", {"-ckaplo.cfg", "-p"}, d.path);
    EXPECT_EQ(0, r.status) << r.output;
    const std::string area = c.netmail[0] == '$' ? "net" : "msg";
    const std::string said = std::string("Cannot open lock file `") + c.lockFile +
                             "' (it is a symbolic link), netmail area `" + area +
                             "' passed over!";
    EXPECT_TRUE(contains(r.output, said)) << r.output;
    EXPECT_TRUE(contains(d.read("kaplo.log"), said)) << c.lockFile;
    EXPECT_FALSE(path_exists(d / "victim")) << c.lockFile;
  }
}

TEST_F(KaplopSay, ReadOnlyLockFileOfAnotherUserIsNoBusyArea) {
  post(dir_ / "msg", {{kAttrLocal | kAttrCrash, {2, 200, 300, 0}}});
  ASSERT_TRUE(write_file(dir_ / "msg/kaplo.lck", ""));
  ASSERT_EQ(0, chmod((dir_ / "msg/kaplo.lck").c_str(), 0444));
  std::vector<std::string> args = {"-ckaplo.cfg", "-p"};
  std::string program = "KAPLOP";
  if (geteuid() == 0) {
    // As root, the lock file is root's and the run is nobody's, as after a run as root.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path)) {
      if (e.path().filename() != "kaplo.lck") {
        ASSERT_EQ(0, lchown(e.path().c_str(), 65534, 65534));
      }
    }
    ASSERT_EQ(0, chown(dir_.path.c_str(), 65534, 65534));
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                               program_path("KAPLOP")});
    program = "/usr/bin/setpriv";
  }
  RunResult r = run_program(program, args, dir_.path);
  EXPECT_EQ(0, r.status) << r.output << r.error;
  EXPECT_TRUE(contains(r.output, "Sending  (#0001): 2:200/300.0 (CRASH)")) << r.output;
  EXPECT_FALSE(contains(r.output, "in use")) << r.output;
  EXPECT_TRUE(dir_.exists("out/00c8012c.cut"));
}

// Configuration files that are no files, or too big to be one, are refused with the reason
// before anything is read into memory; --check names them as errors.
TEST_F(KaplopSay, ConfigurationFilesThatAreNoFilesAreRefused) {
  struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* said;
  } cases[] = {
      {"KAPLOP", {"-c/dev/zero"}, 100, "Error opening `/dev/zero': not a regular file!"},
      {"KAPLOP", {"--check", "-c/dev/urandom"}, 100,
       "error: Error opening `/dev/urandom': not a regular file!"},
      {"KAPLOP", {"-ckaplo.cfg", "-p/dev/zero"}, 100,
       "Error opening `/dev/zero': not a regular file!"},
      {"KAPLOP", {"-cbig.cfg"}, 100, "Error opening `big.cfg': larger than 16 MB!"},
      {"VESKP", {"-s/dev/zero"}, 203, "Error opening `/dev/zero': not a regular file!"},
      {"VESKP", {"--check", "-s/dev/urandom"}, 203, "Error opening `/dev/urandom': not a regular file!"},
  };
  File big;
  ASSERT_TRUE(big.open(dir_ / "big.cfg", File::kTruncate));
  ASSERT_TRUE(big.truncate(kMaxConfigFileSize + 1));
  big.close();
  for (const auto& c : cases) {
    RunResult r = run_program(c.program, c.args, dir_.path);
    EXPECT_EQ(c.status, r.status) << c.args.back() << r.output;
    EXPECT_TRUE(contains(r.output, c.said)) << c.args.back() << "\n" << r.output;
  }
}

// A log that cannot be written, or not opened at all, is said once on the console; the run
// goes on as without a log.
TEST_F(KaplopSay, LostLogIsSaidOnce) {
  post(dir_ / "msg", {{kAttrLocal | kAttrCrash, {2, 200, 300, 0}}});
  dir_.write("kaplo.cfg", "Address 2:200/1\nHold out\nNetMail msg\n");  // no StatusLog
  RunResult k = run({"-l/dev/full"});
  EXPECT_EQ(0, k.status) << k.output;
  EXPECT_EQ(1u, count_of(k.output, "Error: Cannot write logfile `/dev/full': No space left on "
                                   "device!\n"))
      << k.output;
  EXPECT_TRUE(dir_.exists("out/00c8012c.cut"));

  dir_.write("squish.cfg", "");
  dir_.write("vesk.cfg", "");
  for (const char* logName : {"-l/dev/full", "-lnodir/vesk.log"}) {
    RunResult v = run_program("VESKP", {"-ssquish.cfg", "-cvesk.cfg", logName}, dir_.path);
    const std::string want = logName[2] == '/'
                                 ? "Error: Cannot write logfile `/dev/full': No space left on "
                                   "device!\n"
                                 : "Error: Cannot open logfile `nodir/vesk.log': No such file or "
                                   "directory!\n";
    EXPECT_EQ(1u, count_of(v.output, want)) << v.output;
  }
}

// -q: a good run prints nothing at all; what went wrong still prints, with the same log and
// exit status as without -q.
TEST_F(KaplopSay, QuietRunSaysOnlyWhatWentWrong) {
  post(dir_ / "msg", {{kAttrLocal | kAttrCrash, {2, 200, 300, 0}}});
  RunResult quiet = run({"-q"});
  EXPECT_EQ(0, quiet.status);
  EXPECT_EQ("", quiet.output);
  EXPECT_TRUE(dir_.exists("out/00c8012c.cut"));
  EXPECT_TRUE(contains(log(), "End. Sent=1"));

  post(dir_ / "msg", {{kAttrLocal | kAttrCrash, {0, 0, 0, 0}},
                      {kAttrCrash | kAttrFileAttached, {2, 200, 300, 0}},
                      {kAttrLocal | kAttrCrash, {2, 200, 300, 0}}});
  RunResult problems = run({"--quiet"});
  EXPECT_EQ(0, problems.status);
  // An attach from elsewhere is packed without its file: its line is printed, the good
  // message's is not.
  EXPECT_EQ(
      "Skipping (#0002): No destination address (2:0/0.0)\n"
      "Sending  (#0003): 2:200/300.0 (FILE Hi) (ATTACH NOT LOCAL) (CRASH)\n",
      problems.output);

  RunResult fatal = run_program("KAPLOP", {"-q", "-cnone.cfg"}, dir_.path);
  EXPECT_EQ(100, fatal.status);
  EXPECT_EQ("Error opening `none.cfg'!\n\n", fatal.output);
  EXPECT_EQ(100, run({"-qx"}).status);
}

// --check shows the log and whether it opens, and reports the areas a run could not open or
// create; an example node that --check passes does not end in its first run.
TEST_F(KaplopSay, CheckShowsLogAndAreasARunWouldMeet) {
  dir_.write("kaplo.cfg",
             "Address 2:200/1@fidonet\nHold out\nStatusLog nodir/kaplo.log\n"
             "Domain fidonet fidonet msg rcvd nodir/sent $nodir/archive\n");
  RunResult r = run({"--check"});
  EXPECT_EQ(100, r.status);
  for (const char* said : {
           "Log:                nodir/kaplo.log, level 5 (cannot be opened: directory `nodir' "
           "does not exist)",
           "kaplo.cfg: error: netmail area `msg' does not exist",
           "kaplo.cfg: error: sent area `nodir/sent' of domain `fidonet' cannot be created",
           "kaplo.cfg: error: archive area `nodir/archive' of domain `fidonet' cannot be created",
           "kaplo.cfg: warning: log file `nodir/kaplo.log' cannot be opened",
       })
    EXPECT_TRUE(contains(r.output, said)) << said << "\n" << r.output;
  EXPECT_FALSE(contains(r.output, "area `rcvd'")) << r.output;  // it would be made

  make_directory(dir_ / "nodir");
  post(dir_ / "msg", {});
  r = run({"--check"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "Log:                nodir/kaplo.log, level 5 (can be opened)"))
      << r.output;
}

// msgpost stores what it was given or nothing: addresses out of range or form, a message that
// the input ends inside, and header fields that would be cut are refused with their line.
TEST(MsgpostRefusals, BadInputWritesNothing) {
  const std::string ok = "From: A 2:24/1\nTo: B 2:240/1\nSubject: S\n\nText\n.\n";
  struct {
    std::string input;
    std::string said;
  } cases[] = {
      {"From: A 2:24x/1\n\n.\n", "line 1: bad address `2:24x/1'"},
      {"To: B 99999:1/1\n\n.\n", "line 1: bad address `99999:1/1'"},
      {"To: B 2:70000/1\n\n.\n", "line 1: bad address `2:70000/1'"},
      {"To: B -1:1/1\n\n.\n", "line 1: bad address `-1:1/1'"},
      {"To: B 1/2/3\n\n.\n", "line 1: bad address `1/2/3'"},
      {"To: B 2:240/1.70000\n\n.\n", "line 1: bad address `2:240/1.70000'"},
      {"To: B 2:/1\n\n.\n", "line 1: bad address `2:/1'"},
      {ok + "From: A 2:24/1\nTo: B 2:24/2\n\nno end\n", "line 7: message has no end line"},
      {ok + "From: A 2:24/1\n", "line 7: message has no end line"},
      {"From: " + std::string(36, 'n') + " 2:24/1\n\n.\n", "line 1: From is longer than 35"},
      {"To: " + std::string(36, 'n') + "\n\n.\n", "line 1: To is longer than 35"},
      {"Subject: " + std::string(72, 's') + "\n\n.\n", "line 1: Subject is longer than 71"},
      {"Subject: " + std::string(1 << 20, 's') + "\n\n.\n", "line 1: Subject is longer than 71"},
      {std::string("Subject: a\0b\n\n.\n", 15), "line 1: NUL"},
      {std::string("Kludge: MSGID\0 x\n\n.\n", 20), "line 1: NUL"},
  };
  for (const auto& c : cases) {
    TempDir d;
    RunResult r = run_program("msgpost", {"1", d / "area"}, d.path, c.input);
    EXPECT_EQ(1, r.status) << c.said;
    EXPECT_TRUE(contains(r.error, c.said)) << c.said << "\n" << r.error;
    EXPECT_FALSE(path_exists(d / "area")) << c.said;
  }
  // Fields at their limits, blank lines after the last message and a zone-less address pass.
  TempDir d;
  RunResult r = run_program(
      "msgpost", {"1", d / "area"}, d.path,
      "From: " + std::string(35, 'n') + " 65535:65535/65535.65535@fidonet\nTo: B 240/1\n"
      "Subject: " + std::string(71, 's') + "\n\nText\n.\n\n\n");
  EXPECT_EQ(0, r.status) << r.error;
  RunResult dump = run_program("msgdump", {"1", d / "area"}, d.path);
  EXPECT_TRUE(contains(dump.output, "65535:65535/65535.65535")) << dump.output;
}

}  // namespace
