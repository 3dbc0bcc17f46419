/*
 * Checks parse_switches and exit_bits. The Switches fixture turns error_exit into a thrown
 * ScannerExit, so a rejected command line comes back as its message instead of ending the test
 * process. Each case starts from a fresh ScannerSettings, so its defaults show too.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Switches : ::testing::Test {
  // The throwing mode is process-wide, so TearDown switches it off again for the tests that
  // follow.
  void SetUp() override { error_exit_throws(true); }
  void TearDown() override { error_exit_throws(false); }
  // Parses args into s; the fatal message, or "" when they are accepted.
  std::string parse(ScannerSettings& s, std::vector<const char*> args) {
    // The program name goes first, as in a real argv, so the listed arguments start at index 1.
    args.insert(args.begin(), "VESKP");
    try {
      parse_switches(s, int(args.size()), args.data());
    } catch (const ScannerExit& e) {
      // Every rejected command line must end with code 210.
      EXPECT_EQ(210, e.code);
      return e.message;
    }
    return "";
  }
};

TEST_F(Switches, Values) {
  ScannerSettings s;
  // "/C my.cfg" shows that '/' and upper case letters are accepted and that the value is all text
  // behind the letter, blank included. "-u3rd" and "/V7x" show that only the leading digits count.
  // "-hr" sets heat only, since characters behind a letter that takes no value are ignored.
  ASSERT_EQ("", parse(s, {"-aareas.bbs", "/C my.cfg", "-fFIDO.*", "-H", "-lvesk.log", "-mmax.dat",
                          "-p", "-sSQ.CFG", "-u3rd", "-v2", "/V7x", "-hr"}));
  EXPECT_EQ("areas.bbs", s.areasBbsFile.value_or("?"));
  EXPECT_EQ(" my.cfg", s.ruleFile);
  EXPECT_EQ("FIDO.*", s.echotoss.value_or("?"));
  EXPECT_TRUE(s.heat);
  EXPECT_FALSE(s.rescan);
  EXPECT_EQ("vesk.log", s.logFile.value_or("?"));
  EXPECT_EQ("max.dat", s.areaDatFile.value_or("?"));
  EXPECT_TRUE(s.passthrough);
  EXPECT_EQ("SQ.CFG", s.squishCfg);
  EXPECT_EQ(3, s.userNumber);
  EXPECT_EQ(7, s.logLevel);

  ScannerSettings d;
  ASSERT_EQ("", parse(d, {}));
  EXPECT_EQ("VESK.cfg", d.ruleFile);
  EXPECT_EQ("squish.cfg", d.squishCfg);
  EXPECT_EQ(1, d.userNumber);
  EXPECT_EQ(5, d.logLevel);
  EXPECT_FALSE(d.echotoss || d.logFile || d.areasBbsFile || d.areaDatFile);

  ScannerSettings z;
  // The later -u wins. A bare -l leaves an empty log file name rather than none.
  ASSERT_EQ("", parse(z, {"-u0", "-v0", "-u65535", "-l"}));
  EXPECT_EQ(65535, z.userNumber);
  EXPECT_EQ(0, z.logLevel);
  ASSERT_EQ("", parse(z, {"-v-1"}));
  EXPECT_EQ(-1, z.logLevel);
  // A level too large for int32 is clamped to 0x7FFFFFFF.
  ASSERT_EQ("", parse(z, {"-v99999999999"}));
  EXPECT_EQ(0x7FFFFFFF, z.logLevel);
  EXPECT_EQ("", z.logFile.value_or("?"));

  ScannerSettings w;
  EXPECT_EQ(60, w.lockWaitSeconds);
  // The last --lock-wait wins, and 0 is accepted.
  ASSERT_EQ("", parse(w, {"--check", "--dry-run", "--lock-wait=5", "--lock-wait=0"}));
  EXPECT_TRUE(w.check && w.dryRun);
  EXPECT_EQ(0, w.lockWaitSeconds);
}

TEST_F(Switches, Errors) {
  struct {
    std::vector<const char*> args;
    const char* want;
  } cases[] = {
      {{"x"}, "Invalid argument `x'!"},
      {{""}, "Invalid argument `'!"},
      {{"-l", "vesk.log"}, "Invalid argument `vesk.log'!"},
      {{"-x"}, "Invalid switch `-x'!"},
      {{"-"}, "Invalid switch `-'!"},
      {{"-vx"}, "Invalid switch `-vx'!"},
      {{"-v"}, "Invalid switch `-v'!"},
      {{"-v-"}, "Invalid switch `-v-'!"},
      {{"-ux"}, "Invalid user number `x'!"},
      {{"-u"}, "Invalid user number `'!"},
      {{"-u65536"}, "Invalid user number `65536'!"},
      {{"-u-1"}, "Invalid user number `-1'!"},
      {{"-h", "-r"}, "Cannot heat and rescan at the same time!"},
      {{"-r", "-H"}, "Cannot heat and rescan at the same time!"},
      {{"-p", "bad", "-x"}, "Invalid argument `bad'!"},  // the first offending argument
      // Word switches are whole words: no letters glued to them, no case folding.
      {{"--CHECK"}, "Invalid switch `--CHECK'!"},
      {{"--dry-runs"}, "Invalid switch `--dry-runs'!"},
      {{"--lock-wait=-1"}, "Invalid switch `--lock-wait=-1'!"},
      {{"--lock-wait=86401"}, "Invalid switch `--lock-wait=86401'!"},
      {{"--lock-wait"}, "Invalid switch `--lock-wait'!"},
  };
  for (const auto& c : cases) {
    ScannerSettings s;
    EXPECT_EQ(c.want, parse(s, c.args)) << c.args[0];
  }
  ScannerSettings twice;
  // Repeating a switch is not an error.
  EXPECT_EQ("", parse(twice, {"-h", "-h"}));
}

TEST(ExitBits, FromCounters) {
  RunStatistics none;
  EXPECT_EQ(0, exit_bits(none));
  RunStatistics fr;
  fr.forwards = 2, fr.replies = 1;
  // Forwards give 1 and replies give 8, so 1 + 8 = 9.
  EXPECT_EQ(9, exit_bits(fr));
  RunStatistics rm;
  rm.reportWritten = true, rm.moves = 1, rm.reports = 3;
  // The written report gives 16 and a move gives 64, so 16 + 64 = 80.
  EXPECT_EQ(80, exit_bits(rm));
  RunStatistics reportsOnly;
  reportsOnly.reports = 4;  // the counter alone sets no bit
  EXPECT_EQ(0, exit_bits(reportsOnly));
  RunStatistics all;
  all.forwards = all.kills = all.readdresses = all.replies = all.twits = all.moves = 1;
  all.reportWritten = true;
  // The seven bits together give 1+2+4+8+16+32+64 = 127.
  EXPECT_EQ(127, exit_bits(all));
}

}  // namespace
