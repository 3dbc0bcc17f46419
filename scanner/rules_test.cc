/*
 * Tests the rule-file parser through parse_rule_file, add_pattern and parse_attributes. The Rules
 * fixture makes error_exit throw ScannerExit so that fatal errors can be caught, names the rule
 * file my.cfg so every message starts with "my.cfg(line)", and loads the areas FIDO.TEST and
 * NETMAIL from Squish config text for Area and DestArea lines to resolve. fatal() turns one parse
 * into its message or "" and list() walks the parsed rules along next. Most fixture tests parse
 * into the shared rules member, while Errors gives each case a fresh RuleList.
 */
#include "rules.h"

#include <gtest/gtest.h>

#include "address.h"

namespace {

struct Rules : ::testing::Test {
  ScannerSettings settings;
  AreaList areas;
  RuleList rules;
  void SetUp() override {
    // Without throwing, error_exit would not return control to fatal(); TearDown switches this off
    // again after each test.
    error_exit_throws(true);
    error_exit_warnings().clear();
    settings.ruleFile = "my.cfg";
    // Only these two areas exist before a rule file is read; BlockKeywords adds LATE.AREA through
    // an EchoArea line in the rule file itself.
    parse_squish_cfg(settings, areas, "EchoArea FIDO.TEST fido\nNetArea NETMAIL net\n");
  }
  void TearDown() override { error_exit_throws(false); }
  // The fatal message of a rule file, or "" when it is accepted.
  std::string fatal(const std::string& content) {
    try {
      parse_rule_file(settings, areas, rules, content);
    } catch (const ScannerExit& e) {
      // Every syntax error must end with code 202; a different code still yields its message but
      // fails here.
      EXPECT_EQ(202, e.code) << e.message;
      return e.message;
    }
    return "";
  }
  std::vector<const Rule*> list() const {
    std::vector<const Rule*> v;
    for (const Rule* r = rules.head; r != nullptr; r = r->next) v.push_back(r);
    return v;
  }
};

// In "Pvt Crash" only CRASH counts (0x0002), as "Pvt" alone gives 0. The lead bytes 0x81 and 0x82
// swallow the byte after them, while 0xFF does not, so the last CRASH is found.
TEST(ParseAttributes, SubstringsAndDoubleByte) {
  struct {
    std::string text;
    uint32_t want;
  } cases[] = {
      {"Pvt Crash", 0x0002},
      {"Private Thread", 0x0005},
      {"priv cra rcv att ksnt loc hld frq rrq cpt", 0x3B97},
      {"FileAttach KSent Local Hold Freq", 0x0B90},
      {"", 0},
      {"Pvt", 0},
      // "\x82PR" hides P in a double-byte character, so PRIV is not found; "\x82" before a
      // blank stands alone and does not.
      {"\x82PRIV", 0},
      {"\x82 PRIV", 0x0001},
      {"CR\x81\x40"
       "ASH",
       0},
      {"\xff"
       "CRASH",
       0x0002},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, parse_attributes(c.text)) << c.text;
}

// Patterns are kept in the order added and joined by 0x01. A refused pattern ends the run with 202
// and a message that quotes it between ` and '!.
TEST_F(Rules, AddPatternJoinsAndRefuses) {
  PatternList list;
  add_pattern(list, "*spam*");
  add_pattern(list, "!\"Buy*");
  EXPECT_EQ("*spam*\x01!\"Buy*", list);
  struct {
    const char* pattern;
    const char* want;
  } bad[] = {
      {"abc\\", "Invalid escape character in regular expression `abc\\'!"},
      {"[a-]", "Unlimited range in bracket in regular expression `[a-]'!"},
      {"!\"[abc", "Unmatched bracket in regular expression `!\"[abc'!"},
  };
  for (const auto& c : bad) {
    try {
      add_pattern(list, c.pattern);
      ADD_FAILURE() << c.pattern;
    } catch (const ScannerExit& e) {
      EXPECT_EQ(202, e.code);
      EXPECT_EQ(c.want, e.message);
    }
  }
}

// Keywords match without regard to case ("kill", "REPLY"). ReAddress and Twit get the one line
// they require, otherwise the block would be refused. Blocks are in enum order, so index i equals
// the function value. For example, Kill "10110" sets killScanned and Reply "01000" applies only to
// netmail.
TEST_F(Rules, FlagDefaultsByFunction) {
  ASSERT_EQ("", fatal("Forward {\n}\nkill {\n}\nREPLY {\n}\nReAddress {\nNewAddress 2:240/1\n}\n"
                      "Notify {\n}\nTwit {\nFile twit.lst\n}\n"));
  // echomail, netmail, killScanned, withText, report for each function in turn.
  const char* want[] = {"10010", "10110", "01000", "01110", "10011", "10010"};
  auto v = list();
  ASSERT_EQ(6u, v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const Rule& r = *v[i];
    std::string flags = {char('0' + r.echomail), char('0' + r.netmail), char('0' + r.killScanned),
                         char('0' + r.withText), char('0' + r.report)};
    EXPECT_EQ(want[i], flags) << i;
    EXPECT_EQ(int(i), int(r.function));
    EXPECT_EQ(kNoNewAttrib, r.newAttrib);
    EXPECT_FALSE(r.quiet || r.markReceived);
  }
}

// Lines outside blocks may be comments, area definitions or ignored text. The DestArea name
// late.area finds LATE.AREA without regard to case. Leading blanks and tabs are dropped, while
// blanks inside Text are kept. Text after a closing brace is ignored. Move sets killScanned and
// Quote sets withText.
TEST_F(Rules, BlockKeywords) {
  ASSERT_EQ("", fatal("; global comment\n"
                      "EchoArea LATE.AREA late -$\n"
                      "Echomail is passed over\n"
                      "Sysop   Ann Poe  2:240/3.2\n"
                      "Forward {\n"
                      "  Area FIDO.*\n"
                      "\tArea !\"LOCAL*\n"
                      "  Subj *hello*\n"
                      "  Subj *world*\n"
                      "  From Joe Doe 1:234/*\n"
                      "  From 2:240/5\n"
                      "  To Sysop\n"
                      "  Text  with  blanks\n"
                      "  Attrib Private Thread\n"
                      "  NewAttrib Crash\n"
                      "  DestArea late.area\n"
                      "  File  notes/hello.txt\n"
                      "  NoEchomail\n  Netmail\n  Quiet\n  Report\n  Move\n  MarkReceived\n"
                      "} anything here is ignored\n"
                      "Reply {\n"
                      "  ReplyFrom Robot 2:240/99\n"
                      "  ReplySubj Your message, again\n"
                      "  ReplyAttrib Hold\n"
                      "  Quote\n"
                      "}\n"));
  auto v = list();
  ASSERT_EQ(2u, v.size());
  const Rule& f = *v[0];
  EXPECT_EQ("FIDO.*\x01!\"LOCAL*", f.areaPatterns);
  EXPECT_EQ("*hello*\x01*world*", f.subjPatterns);
  EXPECT_EQ("with  blanks", f.textPatterns);
  ASSERT_EQ(2u, f.fromList.size());
  EXPECT_EQ("Joe Doe", f.fromList[0].name);
  // An address part written as * becomes 0xFFFF (65535), and a From line with only an address gets
  // the name "*".
  EXPECT_EQ("1:234/65535.0", address_text(f.fromList[0].address));
  EXPECT_EQ("*", f.fromList[1].name);
  EXPECT_EQ("2:240/5.0", address_text(f.fromList[1].address));
  ASSERT_EQ(1u, f.toList.size());
  EXPECT_EQ("Sysop", f.toList[0].name);
  EXPECT_EQ("0:0/0.0", address_text(f.toList[0].address));
  EXPECT_EQ(0x0005u, f.attrib);
  // Crash 0x0002 plus the Local bit 0x0100 that NewAttrib always adds gives 0x0102; likewise Hold
  // 0x0200 plus Local gives 0x0300 below.
  EXPECT_EQ(0x0102u, f.newAttrib);
  ASSERT_NE(nullptr, f.destArea);
  EXPECT_EQ("LATE.AREA", f.destArea->tag);
  EXPECT_EQ("notes/hello.txt", f.file);
  EXPECT_FALSE(f.echomail);
  EXPECT_TRUE(f.netmail && f.quiet && f.report && f.killScanned && f.markReceived);

  const Rule& r = *v[1];
  EXPECT_EQ("Robot", r.replyFromName);
  EXPECT_EQ("2:240/99.0", address_text(r.replyFromAddress));
  EXPECT_EQ("Your message, again", r.replySubj);
  EXPECT_EQ(0x0300u, r.newAttrib);
  EXPECT_TRUE(r.withText);

  EXPECT_EQ("Ann Poe", settings.sysopName);
  EXPECT_EQ("2:240/3.2", address_text(settings.sysopAddress));
}

// "Sysop 7" changes only the node of 2:240/3 and leaves the point at 0. The 100-character From
// name is cut to 79 characters.
TEST_F(Rules, SysopAndNames) {
  ASSERT_EQ("", fatal("Sysop Ann Poe 2:240/3\nSysop 7\nForward {\nFrom " + std::string(100, 'x') +
                      "\n}\n"));
  // A Sysop line without a name keeps the name; it replaces the address parts it gives.
  EXPECT_EQ("Ann Poe", settings.sysopName);
  EXPECT_EQ("2:240/7.0", address_text(settings.sysopAddress));
  EXPECT_EQ(std::string(79, 'x'), rules.head->fromList[0].name);
}

TEST_F(Rules, EmptyAndCommentOnly) {
  EXPECT_EQ("", fatal(""));
  EXPECT_EQ("", fatal("; nothing\n\n   ; more\n\t\n"));
  // After both comment-only parses the shared list still has no rule.
  EXPECT_EQ(nullptr, rules.head);
}

// Line numbers count every line, blank and comment lines too. A block still open at the end of the
// file is reported at its last line. DestArea resolves only areas defined above it, so LATER is
// unknown although it follows. The length limit named in the message is 253 for a block line and
// 299 for a comment line.
TEST_F(Rules, Errors) {
  std::string fwd5 = "Forward {\n Area A\n Subj B\n Text C\n}\n";  // a Forward block of 5 lines
  struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"Forward{\n}\n", "my.cfg(1): Unknown keyword `Forward{'!"},
      {"Forward  {\n", "my.cfg(1): Unknown keyword `Forward  {'!"},
      {"Forward { x\n", "my.cfg(1): Unknown keyword `Forward { x'!"},
      {"; c\n  }\n", "my.cfg(2): Unknown keyword `}'!"},
      {fwd5 + "Bogus line\n", "my.cfg(6): Unknown keyword `Bogus line'!"},
      {std::string(9, '\n') + "Forward {\n Area X\n Subj Y\n  Quote\n}\n",
       "my.cfg(13): Invalid keyword `Quote'!"},
      {"Kill {\nKill\n}\n", "my.cfg(2): Invalid keyword `Kill'!"},
      {"Forward {\nForward {\n}\n", "my.cfg(2): Invalid keyword `Forward {'!"},
      {"Forward {\nSubj\n}\n", "my.cfg(2): Invalid keyword `Subj'!"},
      {"Notify {\nMove\n}\n", "my.cfg(2): Invalid keyword `Move'!"},
      {"Forward {\nQuiet please\n}\n", "my.cfg(2): Invalid keyword `Quiet please'!"},
      {"Reply {\nReplyAttrib Crash\nReplyAttrib Hold\n}\n",
       "my.cfg(3): `ReplyAttrib Hold' can only be defined once!"},
      {"Forward {\nAttrib Priv\nAttrib Crash\n}\n",
       "my.cfg(3): `Attrib Crash' can only be defined once!"},
      {"Forward {\nDestArea NETMAIL\nDestArea FIDO.TEST\n}\n",
       "my.cfg(3): `DestArea FIDO.TEST' can only be defined once!"},
      {"Forward {\nFile a\nFile b\n}\n", "my.cfg(3): `File b' can only be defined once!"},
      {"ReAddress {\nNewAddress 1:2/3\nNewAddress 1:2/4\n}\n",
       "my.cfg(3): `NewAddress 1:2/4' can only be defined once!"},
      {"Reply {\nReplyFrom Bot\nReplyFrom Other\n}\n",
       "my.cfg(3): `ReplyFrom Other' can only be defined once!"},
      {"Reply {\nReplySubj a\nReplySubj b\n}\n",
       "my.cfg(3): `ReplySubj b' can only be defined once!"},
      {"Forward {\nDestArea  LATER\n}\nEchoArea LATER later\n",
       "my.cfg(2): Unknown destination area `LATER'!"},
      {"Twit {\n Area X\n}\n", "my.cfg(3): Function `Twit' - keyword `File' missing!"},
      {"Twit {\n Area X\n; last\n", "my.cfg(3): Function `Twit' - keyword `File' missing!"},
      {"ReAddress {\n}\n", "my.cfg(2): Function `Readdress' - keyword `NewAddress' missing!"},
      {"ReAddress {", "my.cfg(1): Function `Readdress' - keyword `NewAddress' missing!"},
      {"Forward {\nSubj [abc\n}\n", "my.cfg(2): Unmatched bracket in regular expression `[abc'!"},
      {"Forward {\nText " + std::string(260, 'x') + "\n}\n",
       "my.cfg(2): Line longer than 253 characters!"},
      {"; " + std::string(300, 'x') + "\n", "my.cfg(1): Line longer than 299 characters!"},
  };
  for (const auto& c : cases) {
    // A fresh list per case keeps rules parsed before an earlier error out of the next case;
    // settings and areas stay shared.
    RuleList fresh;
    try {
      parse_rule_file(settings, areas, fresh, c.content);
      ADD_FAILURE() << "accepted: " << c.content;
    } catch (const ScannerExit& e) {
      EXPECT_EQ(202, e.code);
      EXPECT_EQ(c.want, e.message) << c.content;
    }
  }
}

}  // namespace
