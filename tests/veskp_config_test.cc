// VESKP start-up and configuration, end to end: switches, SQUISH.CFG, area.dat, the rule file
// and -f, with the console text and exit code of each error, and the log of a run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Every run's console output starts with this banner; run_cases compares kBanner plus the case's
// text against the whole output.
const std::string kBanner = "\nVESK/32  Squish Mail Scanner (OS/2),  Version 0.98 [Mar 14 1993].\n";
// Printed after each command-line error and after an invalid -f tag; those runs exit with 210.
const std::string kUsage =
    "\nSyntax: VESKP [switches]\n\n"
    "  -a<areas_bbs>\t- Use <areas_bbs> instead of <AreasBBS> listed in SQUISH.CFG\n"
    "  -c<config>\t- Use <config> instead of VESK.CFG\n"
    "  -f<echotoss>\t- Scan only areas listed in <echotoss> (file or tag)\n"
    "  -h\t\t- Heat areas (set lastread to last msg)\n"
    "  -l<log_file>\t- Use <log_file> to log activity\n"
    "  -m<area_dat>\t- Use Maximus style <area_dat>\n"
    "  -p\t\t- Scan passthrough areas also\n"
    "  -r\t\t- Rescan areas (set lastread to first msg)\n"
    "  -s<config>\t- Use <config> instead of SQUISH.CFG\n"
    "  -u<number>\t- Use <number> as user number for lastread (default:1)\n"
    "  -v<number>\t- Change loglevel to <number> (default:5)\n";
// The end of the console output of a run that scanned one empty netmail area and acted on nothing.
const std::string kZeroSummary =
    "\n0 msgs (0 net, 0 echo).\n"
    "Forwd: 0  Move: 0  Kill: 0  Readdr: 0  Reply: 0  Twit: 0  Report: 0\n\n"
    "VESK/32 0.98: Done!\n";

// A system with one empty netmail area, so that a run gets through its scan.
const std::string kSquishCfg = "Address 2:240/3\nNetArea NETMAIL netmail\n";

// One end-to-end run: files written into a fresh directory, the arguments, and the exact console
// text and exit status expected.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::vector<std::string> args;
  std::string output;  // console text after the banner
  int status;
};

// "SQUISH=" removes SQUISH from the child's environment; set, it names the configuration file
// itself, so clearing it makes the run open squish.cfg in its own directory.
std::vector<std::string> no_squish_env() { return {"SQUISH="}; }

// Every case gets its own TempDir, so no file of one case is seen by the next; standard input is
// empty and standard error must stay empty, since every message goes to standard output.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& [name, content] : c.files) dir.write(name, content);
    RunResult r = run_program("VESKP", c.args, dir.path, "", no_squish_env());
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ(kBanner + c.output, r.output) << c.name;
    EXPECT_EQ("", r.error) << c.name;
  }
}

// Switches are taken with '-' or '/' and in either case ("/Ux", "-R -H"); a value must be joined
// to its letter, so "-l vesk.log" leaves vesk.log as a stray argument. The user number 70000
// exceeds 65535, the largest 16-bit value.
TEST(VeskpConfig, CommandLineErrors) {
  run_cases({
      {"not a switch", {}, {"x"}, "\nInvalid argument `x'!\n" + kUsage, 210},
      {"log name apart", {}, {"-l", "vesk.log"}, "\nInvalid argument `vesk.log'!\n" + kUsage, 210},
      {"unknown letter", {}, {"-p", "-j"}, "\nInvalid switch `-j'!\n" + kUsage, 210},
      {"level not a number", {}, {"-vx"}, "\nInvalid switch `-vx'!\n" + kUsage, 210},
      {"user not a number", {}, {"/Ux"}, "\nInvalid user number `x'!\n" + kUsage, 210},
      {"user beyond 16 bits", {}, {"-u70000"}, "\nInvalid user number `70000'!\n" + kUsage, 210},
      {"heat then rescan",
       {},
       {"-h", "-r"},
       "\nCannot heat and rescan at the same time!\n" + kUsage,
       210},
      {"rescan then heat",
       {},
       {"-R", "-H"},
       "\nCannot heat and rescan at the same time!\n" + kUsage,
       210},
  });
}

// A missing configuration or rule file exits with 203 and an area.dat that is missing or not in
// Maximus format with 206; each name is echoed as given, backslash included, and without -c the
// rule file is named `VESK.cfg'.
TEST(VeskpConfig, FilesThatDoNotOpen) {
  run_cases({
      {"no squish.cfg", {}, {}, "\nError opening `squish.cfg'!\n", 203},
      {"no -s file", {}, {"-scfg\\SQ.CFG"}, "\nError opening `cfg\\SQ.CFG'!\n", 203},
      {"no rule file", {{"squish.cfg", kSquishCfg}}, {}, "\nError opening `VESK.cfg'!\n", 203},
      {"no -c file",
       {{"squish.cfg", kSquishCfg}},
       {"-cmine.cfg"},
       "\nError opening `mine.cfg'!\n",
       203},
      {"no area.dat",
       {{"squish.cfg", kSquishCfg}},
       {"-mmax/area.dat"},
       "\nError opening `max/area.dat'!\n",
       206},
      {"not an area.dat",
       {{"squish.cfg", kSquishCfg}, {"area.dat", "Not a Maximus file"}},
       {"-marea.dat"},
       "\n`area.dat' is not in Maximus-Format!\n",
       206},
      {"invalid -f tag",
       {{"squish.cfg", kSquishCfg}, {"VESK.cfg", ""}},
       {"-fFIDO.[X"},
       "\nInvalid tag `FIDO.[X'!\n" + kUsage,
       210},
  });
}

TEST(VeskpConfig, RuleFileErrors) {
  // Each case gets a squish.cfg with one extra echo area and only its own rule text; the expected
  // message sits between newlines after the banner, and every case exits with 202.
  auto rule_case = [](const char* name, std::string rules, std::string message) {
    return Case{name,
                {{"squish.cfg", kSquishCfg + "EchoArea FIDO.TEST fido\n"}, {"VESK.cfg", rules}},
                {},
                "\n" + message + "\n",
                202};
  };
  run_cases({
      rule_case("unknown keyword", "; rules\nForward {\n Area FIDO*\n}\nForward{\n",
                "VESK.cfg(5): Unknown keyword `Forward{'!"),
      rule_case("invalid keyword", "Forward {\n  Quote\n}\n",
                "VESK.cfg(2): Invalid keyword `Quote'!"),
      rule_case("twice", "Reply {\nReplyAttrib Crash\nReplyAttrib Hold\n}\n",
                "VESK.cfg(3): `ReplyAttrib Hold' can only be defined once!"),
      rule_case("unknown destination", "Forward {\nDestArea NOWHERE\n}\n",
                "VESK.cfg(2): Unknown destination area `NOWHERE'!"),
      // The block runs to the end of the file: said first, then the line that ended it.
      {"twit without file",
       {{"squish.cfg", kSquishCfg}, {"VESK.cfg", "Twit {\nSubj *\n"}},
       {},
       "VESK.cfg(1): Block `Twit {' has no closing `}', it runs to the end of the file!\n"
       "\nVESK.cfg(2): Function `Twit' - keyword `File' missing!\n",
       202},
      rule_case("readdress without address", "ReAddress {\n}\n",
                "VESK.cfg(2): Function `Readdress' - keyword `NewAddress' missing!"),
      rule_case("escape", "Kill {\nSubj abc\\\n}\n",
                "VESK.cfg(2): Invalid escape character in regular expression `abc\\'!"),
      rule_case("range", "Kill {\nText [a-]\n}\n",
                "VESK.cfg(2): Unlimited range in bracket in regular expression `[a-]'!"),
      rule_case("bracket", "Kill {\nArea !\"[abc\n}\n",
                "VESK.cfg(2): Unmatched bracket in regular expression `!\"[abc'!"),
      rule_case("line too long", "Kill {\nText " + std::string(300, 'x') + "\n}\n",
                "VESK.cfg(2): Line longer than 253 characters!"),
  });
}

TEST(VeskpConfig, NamesAreFoundIgnoringCaseAndAlongPath) {
  TempDir dir;
  // Written in upper case while the program looks for squish.cfg, and AreasBBS names Areas.BBS for
  // the file written as areas.bbs: both are found ignoring case.
  dir.write("SQUISH.CFG", kSquishCfg + "AreasBBS Areas.BBS\n");
  dir.write("areas.bbs", "origin\n");
  // -crules.cfg is found as etc/Rules.Cfg through PATH; the first PATH entry, dir/none, does not
  // exist and is passed by. cfg/vesk.cfg is used only by the second run.
  dir.write("etc/Rules.Cfg", "Forward {\n}\n");
  dir.write("cfg/vesk.cfg", "Kill {\n}\n");
  RunResult r = run_program("VESKP", {"-crules.cfg"}, dir.path, "",
                            {"SQUISH=", "PATH=" + dir.path + "/none:" + dir.path + "/etc"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.output.find(kBanner));
  // NETMAIL in the output shows the scan reached the netmail area.
  EXPECT_NE(std::string::npos, r.output.find("NETMAIL"));
  EXPECT_TRUE(r.output.ends_with(kZeroSummary)) << r.output;

  // SQUISH names the file itself; a '\' in a name is a directory separator.
  dir.write("fido/sq.cfg", kSquishCfg);
  // "cfg\\VESK.CFG" reaches the file written as cfg/vesk.cfg, which needs both the separator rule
  // and case-blind matching.
  r = run_program("VESKP", {"-ccfg\\VESK.CFG"}, dir.path, "", {"SQUISH=fido/sq.cfg"});
  EXPECT_EQ(0, r.status) << r.output;
}

TEST(VeskpConfig, WarningsLetTheRunGoOnAndLogByLevel) {
  // Each log line starts with a mark: "+" for begin and end, "!" for the error and "-" for the
  // counts, with the time stamps already masked. The log lists Kill before Move, unlike the
  // console summary.
  const std::string begin = "\n+ dd Mmm hh:mm:ss VESK Begin, VESK/32 0.98\n";
  const std::string warning = "! dd Mmm hh:mm:ss VESK Error opening `missing.bbs'!\n";
  const std::string stats =
      "- dd Mmm hh:mm:ss VESK Forwd: 0  Kill: 0  Move: 0  Readdr: 0  Reply: 0  Twit: 0  Report: "
      "0\n";
  const std::string end = "+ dd Mmm hh:mm:ss VESK End. 0 msgs (0 net, 0 echo).\n";
  struct {
    const char* level;
    std::string log;
  } cases[] = {
      {"-v5", begin + warning + stats + end},
      {"-v2", begin + warning + stats + end},
      {"-v1", begin + warning + end},
      {"-v0", warning},
      {"-v-3", warning},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("squish.cfg", kSquishCfg + "AreasBBS areas.bbs\n");
    dir.write("VESK.cfg", "");
    RunResult r = run_program("VESKP", {"-amissing.bbs", "-lvesk.log", c.level}, dir.path, "",
                              no_squish_env());
    // A missing areas file given by -a is only a warning: status 0, its message right after the
    // banner and the empty summary at the end.
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.output.find(kBanner + "Error opening `missing.bbs'!\n")) << r.output;
    EXPECT_TRUE(r.output.ends_with(kZeroSummary)) << r.output;
    EXPECT_EQ(c.log, mask_stamps(dir.read("vesk.log"))) << c.level;
  }
}

TEST(VeskpConfig, LogOfFatalErrorsByLevel) {
  // A fatal error met after the switches are read is logged and closed with "End. Error level=210"
  // at level 1 and up; at level 0 only the error line remains. Every one of these logs ends with a
  // blank line.
  struct {
    std::vector<std::string> args;
    std::string log;
  } cases[] = {
      {{"-lvesk.log"},
       "\n+ dd Mmm hh:mm:ss VESK Begin, VESK/32 0.98\n"
       "! dd Mmm hh:mm:ss VESK Invalid tag `[x'!\n"
       "+ dd Mmm hh:mm:ss VESK End. Error level=210\n\n"},
      {{"-lvesk.log", "-v1"},
       "\n+ dd Mmm hh:mm:ss VESK Begin, VESK/32 0.98\n"
       "! dd Mmm hh:mm:ss VESK Invalid tag `[x'!\n"
       "+ dd Mmm hh:mm:ss VESK End. Error level=210\n\n"},
      {{"-lvesk.log", "-v0"}, "! dd Mmm hh:mm:ss VESK Invalid tag `[x'!\n\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("squish.cfg", kSquishCfg);
    dir.write("VESK.cfg", "");
    std::vector<std::string> args = c.args;
    // "-f[x" is refused as an invalid tag, and the log shows the refusal was met with the log
    // already open.
    args.push_back("-f[x");
    RunResult r = run_program("VESKP", args, dir.path, "", no_squish_env());
    EXPECT_EQ(210, r.status);
    EXPECT_EQ(kBanner + "\nInvalid tag `[x'!\n" + kUsage, r.output);
    EXPECT_EQ(c.log, mask_stamps(dir.read("vesk.log"))) << c.args.back();
  }
  // Errors found while the switches are read reach the console only.
  TempDir dir;
  RunResult r = run_program("VESKP", {"-lvesk.log", "-x"}, dir.path, "", no_squish_env());
  EXPECT_EQ(210, r.status);
  // The log file is not even created.
  EXPECT_FALSE(dir.exists("vesk.log"));
}

// The areas of every source reach the scan in list order; areas without a base show up as
// the scan's warnings, which makes the list and the -f selection visible from outside.
TEST(VeskpConfig, AreaSourcesAndSelectionReachTheScan) {
  // Two 200-byte records for the -m file, built by setting only the bytes the test needs; every
  // other byte stays zero.
  std::string dat(2 * 200, '\0');
  for (int i = 0; i < 2; ++i) {
    std::string rec(200, '\0');
    rec.replace(0, 4, "ADAT");
    rec[4] = char(200);
    rec[48] = char(i == 0 ? 0x81 : 0x04);  // an echomail *.MSG area, then a skipped type
    // Path at offset 50 and tag at offset 130 of each record; the backslash path shows up as
    // max/fido in the scan.
    rec.replace(50, 8, i == 0 ? "max\\fido" : "max\\skip");
    rec.replace(130, 9, i == 0 ? "fido.test" : "FIDO.SKIP");
    dat.replace(size_t(i) * 200, 200, rec);
  }
  // By default the list follows squish.cfg's lines, with the areas.bbs areas in place of the
  // AreasBBS line, then the rule file's FIDO.CFG; a leading "$" is dropped from a path, while
  // PASS.BBS ('#') and PASS (-0) join only with -p. With -m, max.dat's fido.test stands first
  // instead of squish.cfg's FIDO.TEST, and its FIDO.SKIP record never appears.
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{},
       "FIDO.TEST `fido/test'|FIDO.ONE `bbs/one'|OTHER.TWO `bbs/two'|LOCAL.X `localx'|"
       "FIDO.CFG `cfgarea'|"},
      {{"-p"},
       "FIDO.TEST `fido/test'|FIDO.ONE `bbs/one'|OTHER.TWO `bbs/two'|PASS.BBS `bbs/pass'|"
       "LOCAL.X `localx'|PASS `pass'|FIDO.CFG `cfgarea'|"},
      {{"-mmax.dat"},
       "fido.test `max/fido'|FIDO.ONE `bbs/one'|OTHER.TWO `bbs/two'|"
       "LOCAL.X `localx'|FIDO.CFG `cfgarea'|"},
      {{"-fFIDO.*"}, "FIDO.TEST `fido/test'|FIDO.ONE `bbs/one'|FIDO.CFG `cfgarea'|"},
      {{"-f!FIDO.*"}, "OTHER.TWO `bbs/two'|LOCAL.X `localx'|"},
      {{"-fechotoss.log"}, "OTHER.TWO `bbs/two'|FIDO.CFG `cfgarea'|"},
  };
  // -f takes a wildcard tag, a tag after '!' to exclude, or a file of tags matched ignoring case,
  // in which NOT.KNOWN matches nothing and the run still exits with 0.
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("squish.cfg", kSquishCfg +
                                "EchoArea FIDO.TEST fido\\test\nAreasBBS areas.bbs\n"
                                "EchoArea LOCAL.X localx\nEchoArea PASS pass -0\n");
    dir.write("areas.bbs",
              "origin\n$bbs/one FIDO.ONE\nbbs/two OTHER.TWO 2:240/1\n#bbs/pass PASS.BBS\n");
    dir.write("VESK.cfg", "EchoArea FIDO.CFG cfgarea\n");
    dir.write("max.dat", dat);
    dir.write("echotoss.log", "other.two\nFIDO.CFG\nNOT.KNOWN\n");
    // The netmail directory exists, so the only "Can't open area" warnings are those of the echo
    // areas.
    dir.write("netmail/.keep", "");
    RunResult r = run_program("VESKP", c.args, dir.path, "", no_squish_env());
    EXPECT_EQ(0, r.status) << r.output;
    std::string tried;
    const std::string mark = "Can't open area ";
    // The text of each warning between the mark and "!\n", the tag and its path, is appended with
    // "|", which turns the scan order into one comparable string.
    for (size_t at = r.output.find(mark); at != std::string::npos;
         at = r.output.find(mark, at + 1)) {
      size_t eol = r.output.find("!\n", at);
      tried += r.output.substr(at + mark.size(), eol - at - mark.size()) + "|";
    }
    EXPECT_EQ(c.want, tried) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(VeskpConfig, LogThatDoesNotOpenIsNoError) {
  TempDir dir;
  dir.write("squish.cfg", kSquishCfg);
  dir.write("VESK.cfg", "");
  // The log would go into a directory that does not exist; the run goes on regardless, with status
  // 0 and the full summary.
  RunResult r = run_program("VESKP", {"-lno/such/dir/vesk.log"}, dir.path, "", no_squish_env());
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(r.output.ends_with(kZeroSummary)) << r.output;
}

}  // namespace
