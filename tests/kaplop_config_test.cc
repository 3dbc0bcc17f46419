// KAPLOP start-up end to end: switches, configuration errors, log lines and the summary.
#include <gtest/gtest.h>

#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

// Every console output these tests check starts with this banner, and most comparisons are exact,
// so a change to its text breaks nearly every test in this file.
const std::string kBanner =
    "\nKAPLO/32  Squish Mail Bundler (OS/2),  Version 0.95 [Mar 14 1993].\n";
// Printed after the error message and a blank line whenever the command line is rejected, and the
// run then exits with 100.
const std::string kUsage =
    "Syntax: KAPLOP [switches]\n\nValid switches are:\n\n"
    "  -c<config_file>\t- Use <config_file> instead of KAPLO.CFG\n"
    "  -f\t\t\t- Toggle 'NoForward'\n"
    "  -l<log_file>\t\t- Use <log_file> instead of `StatusLog'\n"
    "  -p<passwd_file>\t- Use <passwd_file> instead of `Passwords'\n"
    "  -d\t\t\t- Toggle 'SameDirectory'\n"
    "  -t\t\t\t- Toggle 'KillIntransit'\n";
// The tail of the console output when nothing was packed. It is also the whole output after the
// banner when no netmail area is configured.
const std::string kZeroSummary = "\n0 of 0 messages packed, 0 moved\n\nKaplo: Done!\n";

// Writes one netmail from 2:200/1 to dest, written now, into the *.MSG area at path.
void post_netmail(const std::string& path, uint32_t attr, Address dest) {
  // The text date is left empty and only the packed written date is set, from the current local
  // time.
  TestMessage m;
  m.attr = attr;
  m.dest = dest;
  m.from = "Sysop", m.to = "Someone", m.subject = "Hello";
  m.ftsDate = "";
  m.dateWritten = pack_date(local_time(time(nullptr)));
  post_messages(path, kAreaMsgDir, {m});
}

// Runs KAPLOP in dir with a PATH that holds no configuration files.
RunResult kaplop(const TempDir& dir, const std::vector<std::string>& args) {
  // PATH points only at dir/bin, so a configuration searched for along PATH can only come from
  // files a test writes there.
  return run_program("KAPLOP", args, dir.path, "", {"PATH=" + dir.path + "/bin"});
}

// Arguments starting with '-' or '/' are judged as switches; anything else, including an empty
// string and malformed --lock-wait values, is reported as an invalid argument.
TEST(KaplopStartup, CommandLineErrorsShowTheUsage) {
  TempDir dir;
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-z"}, "Invalid switch `-z'!"},
      {{"-cfoo.cfg", "/Qx"}, "Invalid switch `/Qx'!"},
      {{"-"}, "Invalid switch `-'!"},
      {{"kaplo.cfg"}, "Invalid argument `kaplo.cfg'!"},
      {{""}, "Invalid argument `'!"},
      {{"--lock-wait=x"}, "Invalid argument `--lock-wait=x'!"},
      {{"--lock-wait="}, "Invalid argument `--lock-wait='!"},
      {{"--lock-wait=86401"}, "Invalid argument `--lock-wait=86401'!"},
  };
  // Each bad command line must give exit code 100 and exactly banner, message, blank line and
  // usage, with nothing else printed.
  for (const auto& c : cases) {
    RunResult r = kaplop(dir, c.args);
    EXPECT_EQ(100, r.status) << c.message;
    EXPECT_EQ(kBanner + c.message + "\n\n" + kUsage, r.output);
  }
}

// Without -c the default name kaplo.cfg is reported. "/C" works like "-c", and the given path is
// echoed with its backslash unchanged.
TEST(KaplopStartup, MissingConfigurationIsFatal) {
  TempDir dir;
  RunResult r = kaplop(dir, {});
  EXPECT_EQ(100, r.status);
  EXPECT_EQ(kBanner + "Error opening `kaplo.cfg'!\n\n", r.output);
  r = kaplop(dir, {"/Cmy\\kaplo.cfg"});
  EXPECT_EQ(kBanner + "Error opening `my\\kaplo.cfg'!\n\n", r.output);
}

// The log keeps Begin, the ':' summary line and End even with no area. mask_stamps turns each time
// stamp into the fixed placeholder used below.
TEST(KaplopStartup, NoNetmailAreaGivesTheZeroSummaryAndLog) {
  TempDir dir;
  dir.write("kaplo.cfg", "Address 2:200/1\nStatusLog kaplo.log\n");
  RunResult r = kaplop(dir, {});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kBanner + kZeroSummary, r.output);
  EXPECT_EQ("\n+ dd Mmm hh:mm:ss KPLO Begin, Kaplo/32 0.95\n"
            ": dd Mmm hh:mm:ss KPLO   Packed=0, Moved=0\n"
            "+ dd Mmm hh:mm:ss KPLO End. Sent=0\n",
            mask_stamps(dir.read("kaplo.log")));
}

// Only bin/KAPLO.CFG exists at first, so the run must find it along PATH, matching the upper-case
// name.
TEST(KaplopStartup, ConfigurationFoundByCaseAndAlongPath) {
  TempDir dir;
  dir.write("bin/KAPLO.CFG", "Address 2:200/1\nHold " + dir.path + "/out\n");
  dir.write("out/.keep", "");
  RunResult r = kaplop(dir, {});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ(kBanner + kZeroSummary, r.output);

  // The outbound as it exists is used whatever the case of the Hold line: crash mail lands in
  // "out", normal mail in "out.SQ" beside it.
  dir.write("bin/KAPLO.CFG", "Address 2:200/1\nHold " + dir.path + "/OUT\nNetMail net\n");
  // Crash mail to 2:300/5 must produce out/012c0005.cut: net 300 is 0x012c and node 5 is 0x0005,
  // each written as four hex digits.
  post_netmail(dir / "net", kAttrLocal | kAttrCrash, {2, 300, 5, 0});
  post_netmail(dir / "net", kAttrLocal, {2, 300, 6, 0});
  r = kaplop(dir, {});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(dir.exists("out/012c0005.cut"));
  EXPECT_FALSE(dir.exists("OUT"));
  EXPECT_EQ(1u, list_directory(dir / "out.SQ", "*.out").size());

  dir.write("Kaplo.Cfg", "Address 2:200/1\nHold nowhere\n");  // the current directory comes first
  r = kaplop(dir, {});
  EXPECT_EQ(100, r.status);
  EXPECT_EQ(kBanner + "Hold area `nowhere/' does not exist!\n\n", r.output);
}

// "-cA.CFG" must open a.cfg. The Hold path "missing\out" is reported with forward slashes and a
// trailing slash.
TEST(KaplopStartup, LogNameLogLevelAndFatalLines) {
  TempDir dir;
  dir.write("a.cfg", "Address 2:200/1\nStatusLog cfg.log\nLogLevel 4\nHold missing\\out\n");
  RunResult r = kaplop(dir, {"-cA.CFG", "-lswitch.log"});
  EXPECT_EQ(100, r.status);
  EXPECT_EQ(kBanner + "Hold area `missing/out/' does not exist!\n\n", r.output);
  EXPECT_FALSE(dir.exists("switch.log"));  // StatusLog replaces -l
  EXPECT_EQ("\n+ dd Mmm hh:mm:ss KPLO Begin, Kaplo/32 0.95\n"
            "! dd Mmm hh:mm:ss KPLO Hold area `missing/out/' does not exist!\n"
            "+ dd Mmm hh:mm:ss KPLO End. Error level=100\n",
            mask_stamps(dir.read("cfg.log")));

  // Level 4 leaves out the ':' summary line, keeps Begin and End.
  dir.write("b.cfg", "Address 2:200/1\nLogLevel 4\n");
  r = kaplop(dir, {"-cb.cfg", "-lswitch.log"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("\n+ dd Mmm hh:mm:ss KPLO Begin, Kaplo/32 0.95\n"
            "+ dd Mmm hh:mm:ss KPLO End. Sent=0\n",
            mask_stamps(dir.read("switch.log")));

  // A log that cannot be opened is no error.
  r = kaplop(dir, {"-cb.cfg", "-lno/such/dir/x.log"});
  // A log that fails to open only prints a line on the console; packing goes on and the exit code
  // stays 0.
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kBanner + "Error: Cannot open logfile!\n" + kZeroSummary, r.output);
}

// The first file's problems are warnings: the output begins with them and the run continues. The
// cases below are fatal.
TEST(KaplopStartup, ConfigurationWarningsAndFatalErrors) {
  TempDir dir;
  dir.write("warn.cfg", "Zone abc\nNetMail nodir\nNetMail $nobase\n");
  RunResult r = kaplop(dir, {"-cwarn.cfg"});
  const std::string warnings =
      kBanner + "Illegal zone  abc!\n" +
      "Invalid .MSG-Area 'nodir'!\n  KAPLO may fail to execute properly because of this!\n" +
      "Invalid Squish-Area 'nobase'!\n  KAPLO may fail to execute properly because of this!\n";
  EXPECT_EQ(warnings, r.output.substr(0, warnings.size()));

  struct {
    std::string cfg;
    std::string message;
  } cases[] = {
      {"Zone x\nAddress 2:200/-1\n", "Illegal zone  x!\nAddress: `-1' not allowed in `2:200/-1'!"},
      {"Boss 1:65535/1\n", "Address: `65535' not allowed in `1:65535/1'!"},
      {"DirectPoint @DIRECTP.DAT\n", "DirectPoint: @-File DIRECTP.DAT not found!"},
  };
  // Each fatal case must end before StatusLog takes effect, so the run exits with 100 and no
  // fatal.log is created.
  for (const auto& c : cases) {
    dir.write("fatal.cfg", c.cfg + "StatusLog fatal.log\n");
    r = kaplop(dir, {"-cfatal.cfg"});
    EXPECT_EQ(100, r.status) << c.cfg;
    EXPECT_EQ(kBanner + c.message + "\n\n", r.output);
    EXPECT_FALSE(dir.exists("fatal.log"));  // errors before the log opens reach the console only
  }

  // A DirectPoint @-file listing 500 points of one node is more than KAPLOP accepts, and it stops
  // with a fatal error.
  std::string list;
  for (int i = 1; i <= 500; ++i) list += "2:200/300." + std::to_string(i) + "\n";
  dir.write("points.dat", list);
  dir.write("many.cfg", "DirectPoint @points.dat\n");
  r = kaplop(dir, {"-cmany.cfg"});
  EXPECT_EQ(100, r.status);
  EXPECT_EQ(kBanner + "Too many `DirectPoint's (use wildcards)!\n\n", r.output);
}

// Even at LogLevel 9, the passwords from squish.cfg must not reach the log.
TEST(KaplopStartup, PasswordsAreNeverShown) {
  TempDir dir;
  dir.write("kaplo.cfg", "Address 2:200/1\nStatusLog k.log\nLogLevel 9\n");
  dir.write("squish.cfg", "Password 2:200/300 TopSecret\nPassword 2:200/301 Other-1\n");
  RunResult r = kaplop(dir, {});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kBanner + kZeroSummary, r.output);
  EXPECT_EQ(std::string::npos, dir.read("k.log").find("TopSecret"));

  // A password line whose address is out of range is fatal, the same way as in the main
  // configuration.
  dir.write("pw.cfg", "Password 2:200/65535 TopSecret\n");
  r = kaplop(dir, {"-ppw.cfg"});
  EXPECT_EQ(100, r.status);
  EXPECT_EQ(kBanner + "Address: `65535' not allowed in `2:200/65535'!\n\n", r.output);
  // "-p" with no file name is accepted, and the run still succeeds.
  r = kaplop(dir, {"-p"});  // no passwords file at all
  EXPECT_EQ(0, r.status);
}

// Switches are accepted in either case and with '/' as well as '-', including -x, which the usage
// text does not list. Only the tail of the output is checked.
TEST(KaplopStartup, NetmailAreaWithoutMailGivesZeros) {
  TempDir dir;
  dir.write("netmail/.keep", "");
  dir.write("kaplo.cfg", "Address 2:200/1\nNetMail netmail\n");
  RunResult r = kaplop(dir, {"-f", "-D", "/t", "-x"});
  EXPECT_EQ(0, r.status);
  ASSERT_GE(r.output.size(), kZeroSummary.size());
  EXPECT_EQ(kZeroSummary, r.output.substr(r.output.size() - kZeroSummary.size()));
}

}  // namespace

namespace {

// The message has attribute 0, so it is not local. NoForward makes the first run skip it; "-F"
// toggles NoForward off, and the second run packs it.
TEST(KaplopStartup, SwitchesInvertTheFileFlags) {
  // NoForward in the file and -f on the command line cancel out: in-transit mail is packed.
  TempDir dir;
  dir.write("out/.keep", "");
  dir.write("kaplo.cfg", "Address 2:200/1\nHold out\nNetMail net\nNoForward\n");
  post_netmail(dir / "net", 0, {2, 300, 5, 0});
  RunResult r = kaplop(dir, {});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.output.find("Skipping (#0001): Message not local\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("\n0 of 1 messages packed, 0 moved\n"));

  r = kaplop(dir, {"-F"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.output.find("\n1 of 1 messages packed, 0 moved\n")) << r.output;
}

}  // namespace
