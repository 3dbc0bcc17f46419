// KAPLOP configurations that must not go wrong without a word, and the switches a sysop uses to
// try a configuration before it touches the mail: --help, --version, --check and --dry-run.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

const std::string kBanner =
    "\nKAPLO/32  Squish Mail Bundler (OS/2),  Version 0.95 [Mar 14 1993].\n";

// Every file below dir by its relative name, with its bytes; directories with a trailing '/'.
std::map<std::string, std::string> snapshot(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path)) {
    const std::string name = fs::relative(entry.path(), dir.path).string();
    if (entry.is_directory()) {
      files[name + "/"] = "";
    } else {
      files[name] = dir.read(name);
    }
  }
  return files;
}

RunResult kaplop(const TempDir& dir, const std::vector<std::string>& args) {
  return run_program("KAPLOP", args, dir.path, "", {"PATH=" + dir.path + "/bin"});
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each warning names its place, reaches console and log, and the run goes on; a configuration
// without any own address ends the run instead of packing mail from 1:65535/65535.
TEST(KaplopWarnings, ConfigurationsThatWouldGoWrong) {
  struct {
    const char* name;
    std::string cfg;
    int status;
    std::string said;  // on the console, and in the log behind the stamp
    long warnings;     // "Warning:" lines on the console
  } cases[] = {
      {"typo",
       "Address 2:240/5832\n\nAdress 2:240/5833\n Hold elsewhere\n; Adress\n%x\n\tx\nHold out\n", 0,
       "Warning: kaplo.cfg:3: unknown keyword `Adress', line ignored", 1},
      {"no own address", "Adress 2:240/5833\nHold out\n", 100,
       "kaplo.cfg: no own address configured (Address, Aka or Point line)!", 1},
      {"address without domain",
       "Hold out\nNetMail net\nDomain fidonet out net\nAddress 2:240/5832\n", 0,
       "Warning: kaplo.cfg:4: own address 2:240/5832 has no domain while domains are "
       "configured: mail to it is not recognised and would be packed for this system; write "
       "2:240/5832@fidonet",
       1},
      {"later domain never packed",
       "Address 2:240/5832@fidonet\nHold out\nDomain fidonet out net\nAka 1:2/3@zzz\n"
       "Domain othernet onet net2\nAka 9:1/1@othernet\n",
       0,
       "Warning: kaplo.cfg:5: netmail area `net2' of domain `othernet' is never packed: the "
       "domains are packed in table order and domain `zzz' before it, known only from an "
       "address, has no netmail area and ends the walk; give `zzz' a Domain line",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_directory(dir / "out");
    make_directory(dir / "net");
    make_directory(dir / "net2");
    dir.write("kaplo.cfg", c.cfg + "StatusLog kaplo.log\n");
    RunResult r = kaplop(dir, {});
    EXPECT_EQ(c.status, r.status) << r.output;
    EXPECT_TRUE(contains(r.output, c.said + "\n")) << r.output;
    EXPECT_TRUE(contains(dir.read("kaplo.log"), " KPLO " + c.said + "\n")) << dir.read("kaplo.log");
    // Lines that begin with white space, comments and short lines stay silent.
    long warnings = 0;
    for (size_t at = r.output.find("Warning:"); at != std::string::npos;
         at = r.output.find("Warning:", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(c.warnings, warnings) << r.output;
  }
}

// DIRECTP.DAT, as TEBRIXP writes it, lists points without a domain; with Domain lines and own
// addresses @fidonet, crash mail to a point listed there still goes to the point itself.
TEST(KaplopRouting, DirectPointsOfTebrixpWorkWithDomains) {
  TempDir dir;
  dir.write("POINTS24.123",
            "Host,1,2:200/300,Town,Sysop,49-99-1111,9600,\n"
            ",4,Own_Phone,Town,User,49-99-4444,9600,\n"
            ",5,Boss_Phone,Town,User,49-99-1111,9600,\n");
  ASSERT_EQ(0, run_program("TEBRIXP", {}, dir.path).status);
  ASSERT_EQ("2:200/300.4\n", dir.read("DIRECTP.DAT"));
  post_messages(
      dir / "net", kAreaMsgDir,
      {{kAttrLocal | kAttrCrash, {2, 200, 300, 4}}, {kAttrLocal | kAttrCrash, {2, 200, 300, 5}}});
  make_directory(dir / "out");
  dir.write("kaplo.cfg",
            "Address 2:200/1@fidonet\nHold out\nDomain fidonet out net - sent\n"
            "DirectPoint @DIRECTP.DAT\n");
  RunResult r = kaplop(dir, {"-p"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ(std::vector<std::string>{"00000004.cut"},
            list_directory(dir / "out/00c8012c.pnt", "*"));
  EXPECT_TRUE(dir.exists("out/00c8012c.cut"));  // point 5 shares its boss's phone
  EXPECT_TRUE(contains(r.output, "\n2 of 2 messages packed, 2 moved\n")) << r.output;
}

// Mail routed to one of this system's own addresses is never packed: with the own address
// written without its domain, mail to it is not recognised as ours and would go to ourselves.
TEST(KaplopRouting, RouteToOwnAddressIsLeftAlone) {
  TempDir dir;
  make_directory(dir / "out");
  post_messages(dir / "net", kAreaMsgDir, {{kAttrLocal | kAttrCrash, {2, 200, 1, 0}, "To me"}, {}});
  dir.write("kaplo.cfg",
            "Address 2:200/1\nHold out\nNetMail net\nDomain fidonet out net - sent\n"
            "StatusLog kaplo.log\n");
  const std::string before = dir.read("net/1.msg");
  RunResult r = kaplop(dir, {"-p"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "Skipping (#0001): Route 2:200/1 is this system's own address\n"))
      << r.output;
  EXPECT_TRUE(contains(r.output, "\n1 of 2 messages packed, 1 moved\n")) << r.output;
  EXPECT_EQ(before, dir.read("net/1.msg"));
  EXPECT_FALSE(dir.exists("out/00c80001.cut"));
  EXPECT_EQ(1u, list_directory(dir / "out.SQ", "*.out").size());
  EXPECT_TRUE(
      contains(dir.read("kaplo.log"),
               " KPLO Message #1 to 2:200/1.0 routes to own address 2:200/1, left unsent\n"))
      << dir.read("kaplo.log");
}

TEST(KaplopSwitches, HelpAndVersion) {
  TempDir dir;
  RunResult r = kaplop(dir, {"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("KAPLOP (fidosuite) " FIDO_VERSION "\n", r.output);
  r = kaplop(dir, {"-cmissing.cfg", "--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.output.find("Syntax: KAPLOP [switches]\n")) << r.output;
  for (const char* sw : {"-x", "--check", "--dry-run", "--version"}) {
    EXPECT_TRUE(contains(r.output, std::string("\n  ") + sw + "\t")) << sw;
  }
  EXPECT_EQ(std::vector<std::string>{}, list_directory(dir.path, "*"));
}

// --check shows the settings as understood and every problem with its place, never a
// password, writes nothing, and ends with 100 exactly when a run would fail on the problem.
TEST(KaplopSwitches, CheckReportsSettingsAndProblems) {
  TempDir dir;
  make_directory(dir / "out");
  make_directory(dir / "net");
  make_directory(dir / "log");
  dir.write("nodelist/DIRECTP.DAT", "2:240/1.5\n2:240/5832.3\n");
  dir.write("squish.cfg", "Password 2:240/1 TopSecret\nPassword 2:240/2 Other\n");
  dir.write("kaplo.cfg",
            "Address 2:240/5832@fidonet\nStatusLog log/kaplo.log\nHold out\nNetMail net\n"
            "Domain fidonet out net - sent -\nDirectPoint @nodelist/DIRECTP.DAT\nNoForward\n");
  auto before = snapshot(dir);
  RunResult r = kaplop(dir, {"--check"});
  EXPECT_EQ(0, r.status) << r.output;
  for (const char* line :
       {"Own addresses:      2:240/5832@fidonet (primary)\n", "Outbound:           out/",
        "Log:                log/kaplo.log, level 5 (can be opened)\n",
        "Passwords file:     squish.cfg, 2 passwords\n", "Direct points:      2\n",
        "NoForward on, SameDirectory off", "Netmail area:       net\n",
        "Domains:            fidonet: outbound out, netmail net, received -, sent sent, "
        "archive -\n",
        "\n0 error(s), 0 warning(s).\n"}) {
    EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
  }
  EXPECT_FALSE(contains(r.output, "TopSecret"));
  EXPECT_EQ(before, snapshot(dir));

  // Problems of every file, each at its line; the run would end on the refused addresses.
  dir.write("nodelist/DIRECTP.DAT", "2:240/1.5\n2:240/-1.3\n");
  dir.write("squish.cfg", "Password 2:240/1 TopSecret\n; comment\nPassword 2:65535/2 x\n");
  dir.write("kaplo.cfg",
            "Adress 2:240/5832\nZone abc\nHold missing\nDirectPoint @nodelist/DIRECTP.DAT\n"
            "DirectPoint @nowhere.dat\nBoss 2:-1/1\n");
  before = snapshot(dir);
  r = kaplop(dir, {"--check"});
  EXPECT_EQ(100, r.status) << r.output;
  for (const char* line :
       {"  kaplo.cfg:1: warning: unknown keyword `Adress', line ignored\n",
        "  kaplo.cfg:2: warning: Illegal zone  abc!\n",
        "  nodelist/DIRECTP.DAT:2: error: Address: `-1' not allowed in `2:240/-1.3'!\n",
        "  kaplo.cfg:5: error: DirectPoint: @-File nowhere.dat not found!\n",
        "  kaplo.cfg:6: error: Address: `-1' not allowed in `2:-1/1'!\n",
        "  squish.cfg:3: error: Address: `65535' not allowed in `2:65535/2'!\n",
        "  kaplo.cfg: error: no own address configured (Address, Aka or Point line)\n",
        "  kaplo.cfg: error: Hold area `missing/' does not exist\n",
        "\n6 error(s), 2 warning(s).\n"}) {
    EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
  }
  EXPECT_FALSE(contains(r.output, "TopSecret"));
  EXPECT_EQ(before, snapshot(dir));

  r = kaplop(dir, {"--check", "-cnone.cfg"});
  EXPECT_EQ(100, r.status);
  EXPECT_TRUE(contains(r.output, "  none.cfg: error: Error opening `none.cfg'!\n")) << r.output;
}

// A dry run goes through the whole run and tells for each message where it would go, and
// leaves every file as it was, byte for byte; the run after it does what it said.
TEST(KaplopSwitches, DryRunChangesNothing) {
  TempDir dir;
  make_directory(dir / "out");
  make_directory(dir / "log");
  dir.write("out/00c8012d.bsy", "");  // 2:200/301 is busy
  std::vector<TestMessage> msgs(6);
  msgs[0] = {kAttrLocal | kAttrCrash, {2, 200, 300, 4}};  // crash to a point: to its boss
  msgs[1] = {kAttrLocal, {2, 200, 300, 4}};               // normal: staging directory
  msgs[2] = {kAttrLocal | kAttrHold | kAttrFileAttached, {2, 200, 300, 0}, "/tmp/f.zip"};
  msgs[3] = {kAttrReceived, {2, 200, 1, 0}};  // read mail to this system
  msgs[4] = {kAttrLocal | kAttrKillSent, {2, 200, 300, 0}};
  msgs[5] = {kAttrLocal | kAttrCrash, {2, 200, 301, 0}};
  post_messages(dir / "net", kAreaSquish, msgs);
  dir.write("kaplo.cfg",
            "Address 2:200/1@fidonet\nHold out\nDomain fidonet out $net recv $sent\n"
            "StatusLog log/kaplo.log\n");
  const auto before = snapshot(dir);
  RunResult r = kaplop(dir, {"-p", "--dry-run"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ(before, snapshot(dir));
  for (const char* line :
       {"Dry run  (#0001): 2:200/300.4 via 2:200/300@fidonet, crash, packet "
        "out/00c8012c.cut, then moved to sent\n",
        "Dry run  (#0002): 2:200/300.4 via 2:200/300.4@fidonet, normal, packet out.SQ/",
        "Dry run  (#0003): 2:200/300.0 via 2:200/300@fidonet, hold, packet out/00c8012c.hut, "
        "flow out/00c8012c.hlo, then moved to sent\n",
        "Dry run  (#0004): RECEIVED, would move to recv\n",
        "Dry run  (#0005): 2:200/300.0 via 2:200/300@fidonet, normal, packet out.SQ/",
        ", then killed\n",
        "Dry run  (#0006): 2:200/301.0 via 2:200/301@fidonet, crash: node busy, left for a "
        "later run\n",
        "\n4 of 6 messages would be packed, 4 moved (dry run)\n"}) {
    EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
  }

  r = kaplop(dir, {"-p"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "\n4 of 6 messages packed, 4 moved\n")) << r.output;
  EXPECT_TRUE(dir.exists("out/00c8012c.cut"));
  EXPECT_TRUE(dir.exists("out/00c8012c.hut"));
  EXPECT_EQ("/tmp/f.zip\r\n", dir.read("out/00c8012c.hlo"));
  EXPECT_EQ(2u, list_directory(dir / "out.SQ", "*.out").size());
}

// Where normal mail goes, as --check, --dry-run and the run tell it. By default: a packet of
// its own in the staging directory, which no mailer sends. With NormalMail Outbound: the node's
// .out packet in the outbound (a point's in its .pnt directory), appended to under the node's
// busy flag like a crash packet, so that a mailer sends it at its next session.
TEST(KaplopNormalMail, OutboundSettingPutsNormalMailWhereTheMailerSendsIt) {
  TempDir dir;
  make_directory(dir / "out");
  std::vector<TestMessage> msgs(5);
  msgs[0] = {kAttrLocal, {2, 200, 300, 0}, "One"};
  msgs[1] = {kAttrLocal, {2, 200, 300, 4}, "To a point"};
  msgs[2] = {kAttrLocal, {2, 200, 300, 0}, "Two"};
  msgs[3] = {kAttrLocal, {2, 200, 301, 0}, "To a busy node"};
  msgs[4] = {kAttrLocal | kAttrCrash, {2, 200, 300, 0}, "Crash"};
  post_messages(dir / "net", kAreaMsgDir, msgs);
  dir.write("out/00c8012d.bsy", "");
  const std::string config = "Address 2:200/1@fidonet\nHold out\nDomain fidonet out net\n";
  dir.write("kaplo.cfg", config);
  RunResult r = kaplop(dir, {"-p", "--check"});
  EXPECT_TRUE(contains(r.output, "Normal mail:        new packets in out.SQ, the staging "
                                 "directory; a mailer alone\n                    never sends "
                                 "them (NormalMail Outbound puts them where it does)\n"))
      << r.output;

  dir.write("kaplo.cfg", config + "NormalMail Outbound\n");
  r = kaplop(dir, {"-p", "--check"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "Normal mail:        into the node's .out packet in the "
                                 "outbound (NormalMail Outbound)\n"))
      << r.output;
  r = kaplop(dir, {"-p", "--dry-run"});
  for (const char* line :
       {"Dry run  (#0001): 2:200/300.0 via 2:200/300@fidonet, normal, packet "
        "out/00c8012c.out, then marked sent\n",
        "Dry run  (#0002): 2:200/300.4 via 2:200/300.4@fidonet, normal, packet "
        "out/00c8012c.pnt/00000004.out, then marked sent\n",
        "Dry run  (#0004): 2:200/301.0 via 2:200/301@fidonet, normal: node busy, left for a "
        "later run\n"}) {
    EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
  }

  r = kaplop(dir, {"-p"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "\n4 of 5 messages packed, 0 moved\n")) << r.output;
  EXPECT_FALSE(dir.exists("out.SQ"));
  // One packet for both normal messages to the node: one header, two messages, a terminator.
  const std::string packet = dir.read("out/00c8012c.out");
  ASSERT_GT(packet.size(), 60u);
  EXPECT_EQ(std::string("\2\0", 2), packet.substr(0x12, 2));
  EXPECT_EQ(std::string("\0\0\0", 3), packet.substr(packet.size() - 3));
  EXPECT_TRUE(contains(packet, std::string("One\0", 4)) && contains(packet, std::string("Two\0", 4)));
  EXPECT_FALSE(contains(packet, "Crash"));
  EXPECT_TRUE(contains(dir.read("out/00c8012c.pnt/00000004.out"), "To a point"));
  EXPECT_TRUE(contains(dir.read("out/00c8012c.cut"), "Crash"));
  EXPECT_FALSE(dir.exists("out/00c8012d.out"));
  EXPECT_FALSE(dir.exists("out/00c8012c.bsy"));
  EXPECT_FALSE(dir.exists("out/00c8012c.pnt/00000004.bsy"));

  // The next run appends to the node's packet.
  post_messages(dir / "net", kAreaMsgDir, {{kAttrLocal, {2, 200, 300, 0}, "Three"}});
  r = kaplop(dir, {"-p"});
  EXPECT_EQ(0, r.status) << r.output;
  const std::string after = dir.read("out/00c8012c.out");
  EXPECT_EQ(packet.substr(0, packet.size() - 2), after.substr(0, packet.size() - 2));
  EXPECT_TRUE(contains(after, std::string("Three\0", 6))) << r.output;
}

}  // namespace
