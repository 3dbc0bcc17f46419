/*
 * Tests the area list and the pattern lists: fixed and random pattern-list cases, the line reader,
 * SQUISH.CFG statements, AREAS.BBS files, Maximus area.dat records and the -f selection. The
 * fixtures make error_exit throw and record its warnings, so refused input is checked either by
 * the warning texts or by catching ScannerExit with its code. Tests that read files run in a fresh
 * temporary directory made current, so relative names in configuration text resolve there. Area
 * order and flags are compared as the text that dump builds.
 */
#include "areas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "address.h"
#include "bytes.h"
#include "pattern.h"

namespace {

// Tag, path and flags of each entry, in list order: "FIDO.TEST=fido/test S E" (S Squish, J JAM).
std::string dump(const AreaList& areas) {
  std::string out;
  // Walking from head follows definition order, so a redefined tag keeps its first place in the
  // dump.
  for (const AreaEntry* a = areas.head; a != nullptr; a = a->next) {
    out += a->tag + "=" + a->path;
    if (a->kind == AreaKind::kSquish) out += " S";
    if (a->kind == AreaKind::kJam) out += " J";
    if (a->isEcho) out += " E";
    if (a->isSelected) out += " *";
    out += "\n";
  }
  return out;
}

// A fatal error_exit becomes a catchable ScannerExit, and clearing the warning list lets each test
// see only its own warnings.
struct ThrowingErrors : ::testing::Test {
  void SetUp() override {
    error_exit_throws(true);
    error_exit_warnings().clear();
  }
  void TearDown() override { error_exit_throws(false); }
};

// A scratch directory, the test's current directory for relative names.
struct ScratchDir : ThrowingErrors {
  std::filesystem::path old, dir;
  void SetUp() override {
    ThrowingErrors::SetUp();
    old = std::filesystem::current_path();
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/areas_test.XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::current_path(dir);
  }
  void TearDown() override {
    // The old directory is made current again before the scratch one is removed, so the process is
    // not left standing in a deleted directory.
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
    ThrowingErrors::TearDown();
  }
  void write(const std::string& name, const std::string& content) {
    // Binary mode writes the bytes as given, so CR LF and NUL cases reach the reader unchanged.
    std::ofstream(name, std::ios::binary) << content;
  }
};

// "CAT" against "!A*" then "B*" gives 0 because neither matches and the last pattern is not
// negated; against "B*" then "!A*" it gives 1 because the last pattern is negated.
TEST(MatchPatternList, Results) {
  struct {
    const char* text;
    const char* list;
    int want;
  } cases[] = {
      {"FIDO.TEST", "FIDO.*", 1},
      {"fido.test", "FIDO.*", 1},
      {"fido.test", "\"FIDO.*", 0},
      {"FIDO.TEST", "\"FIDO.*", 1},
      {"FIDO.TEST", "\"FIDO.*\"", 1},
      {"X.LOCAL", "!*.LOCAL", -1},
      {"X.TEST", "!*.LOCAL", 1},
      {"BOB",
       "A*\x01"
       "B*",
       1},
      {"CAT",
       "!A*\x01"
       "B*",
       0},
      {"CAT", "B*\x01!A*", 1},
      {"ANN", "B*\x01!A*", -1},
      {"anything", "", 0},
      {"Joe [Doe", "Joe [Doe", 0},  // a name the matcher refuses matches nothing
      // Literal patterns, compared without the matcher, in either case unless quoted.
      {"", "Y\x01", 1},  // the empty pattern behind the 0x01 takes only the empty text
      {"x", "Y\x01", 0},
      {"", "*", 1},
      {"Buy SPAM now", "*spam*", 1},
      {"Buy SPAM now", "\"*spam*", 0},
      {"Buy spam", "*spam", 1},
      {"spam me", "*spam", 0},
      {"Spam me", "spam*", 1},
      {"spa", "spam*", 0},
      {"SPAM", "spam", 1},
      {"SPAMS", "spam", 0},
      {"\xe4", "*\xc4*", 0},  // only ASCII letters are folded
      {"Winner", "*viagra*\x01*[Ww]inner*", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, match_pattern_list(c.text, c.list)) << c.text << " / " << c.list;
}

// The matcher over upper-cased copies, one pattern at a time: what a compiled list must
// answer, whichever way it compares a pattern.
int list_by_matcher(const std::string& text, const std::string& list) {
  auto fold = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
  };
  bool negated = false;
  size_t pos = 0;
  for (;;) {
    // std::min turns the npos of a missing 0x01 into the list's size, so the last pattern ends at
    // the end of the list.
    size_t end = std::min(list.find('\x01', pos), list.size());
    std::string p = list.substr(pos, end - pos), t = text;
    negated = !p.empty() && p[0] == '!';
    if (negated) p.erase(0, 1);
    if (!p.empty() && p[0] == '"') {
      p.erase(0, 1);
      if (!p.empty() && p.back() == '"') p.pop_back();
    } else {
      p = fold(p);
      // Text and pattern are folded afresh for each unquoted pattern, while a quoted one sees the
      // text unchanged.
      t = fold(t);
    }
    if (is_valid_pattern(p.c_str()) == 0 && match_pattern(p.c_str(), t.c_str()) == 0)
      return negated ? -1 : 1;
    // When no pattern matched, the negation of the last one decides the result.
    if (end == list.size()) return negated ? 1 : 0;
    pos = end + 1;
  }
}

// Random lists of literal runs (found often in the texts, in either case), sets, escapes and
// wildcards, some quoted or negated, against random short and long texts.
TEST(MatchPatternList, RandomListsAgreeWithMatcher) {
  // A fixed seed makes a failing list and text reproducible.
  std::mt19937 random(20261217);
  auto pick = [&](size_t n) { return size_t(random() % n); };
  // '@' and '`' sit just before 'A' and 'a', and "\xc0" differs from "\xe0" by the same 0x20 as a
  // case pair, so any fold outside 'a' to 'z' shows up as a disagreement.
  const char* pieces[] = {"a",    "b",    "A",     "B",    "x",   "ab",  "Ba", "*", "*", "?",   "+",
                          "[ab]", "[!a]", "[a-b]", "[]x]", "\\a", "\\*", " ",  "@", "`", "\xc0"};
  const char letters[] = "aAbBx @`\xe0";
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    std::string t;
    // The first 20 texts are 0 to 39 bytes long and the others 16 to 315, so long literal searches
    // are covered too.
    size_t length = i < 20 ? pick(40) : 16 + pick(300);
    for (size_t k = 0; k < length; ++k) t += letters[pick(sizeof letters - 1)];
    texts.push_back(t);
  }
  for (int i = 0; i < 3000; ++i) {
    std::string list;
    size_t patterns = 1 + pick(2);
    for (size_t n = 0; n < patterns; ++n) {
      if (n > 0) list += '\x01';
      if (pick(4) == 0) list += '!';
      if (pick(3) == 0) list += '"';
      size_t count = 1 + pick(6);
      for (size_t k = 0; k < count; ++k) list += pieces[pick(sizeof pieces / sizeof pieces[0])];
    }
    CompiledList c = compile_list(list);
    for (const std::string& t : texts)
      ASSERT_EQ(list_by_matcher(t, list), match_compiled_list(t, c)) << list << " / " << t;
  }
}

TEST(LineReader, EndsLengthsAndNul) {
  // A CR LF line, an LF line, an empty line, a NUL that hides "hidden" up to the next LF, and a
  // 300-byte last line without LF.
  std::string content =
      std::string("one\r\ntwo\n\nfour") + '\0' + "hidden\n" + std::string(300, 'x');
  LineReader r{content};
  std::string line;
  bool tooLong = false;
  std::vector<std::string> lines;
  std::vector<bool> longs;
  while (r.next(line, 299, tooLong)) lines.push_back(line), longs.push_back(tooLong);
  // The lines are one, two, the empty line, four and 299 x's.
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("one", lines[0]);
  EXPECT_EQ("", lines[2]);
  EXPECT_EQ("four", lines[3]);
  EXPECT_EQ(299u, lines[4].size());
  EXPECT_TRUE(longs[4]);
  EXPECT_FALSE(longs[3]);
  EXPECT_EQ(5, r.number);
}

TEST_F(ThrowingErrors, SquishCfgStatements) {
  ScannerSettings s;
  AreaList areas;
  parse_squish_cfg(s, areas,
                   "; comment\n"
                   "Origin whatever\n"
                   "  echoarea  FIDO.TEST  fido\\test  -$ 2:240/1\n"
                   "EchoArea\tTABBED\ttabbed\n"
                   "EchoAreaX NOPE nope\n"
                   "EchoArea\n"
                   "LocalArea LOCAL.ONE local -$\n"
                   "EchoArea PASS pass -0\n"
                   "NetArea NETMAIL net/mail -$\n"
                   "NetArea NET2 net2\n"
                   "EchoArea FIDO.TEST other\n"
                   "Address 1:234/56.7 1:234/56\r\n"
                   "Address 2:240/3\n");
  // "EchoAreaX" and a bare "EchoArea" lack the blank after the keyword and are skipped silently.
  // PASS is dropped for its -0, and the second FIDO.TEST keeps its first place but takes the new
  // path and loses S.
  EXPECT_EQ(
      "FIDO.TEST=other E\n"
      "TABBED=tabbed E\n"
      "LOCAL.ONE=local S E\n"
      "NETMAIL=net/mail S\n"
      "NET2=net2\n",
      dump(areas));
  EXPECT_EQ("net/mail", s.primaryNetmail.path);
  EXPECT_EQ(AreaKind::kSquish, s.primaryNetmail.kind);
  // Three addresses come from two lines; a missing point shows as .0, and the CR is removed by the
  // reader.
  ASSERT_EQ(3, s.akaTable.count);
  EXPECT_EQ("1:234/56.7", address_text(s.akaTable.slots[0]));
  EXPECT_EQ("1:234/56.0", address_text(s.akaTable.slots[1]));
  EXPECT_EQ("2:240/3.0", address_text(s.akaTable.slots[2]));
  EXPECT_TRUE(error_exit_warnings().empty());
}

TEST_F(ThrowingErrors, PassthroughAreasOnlyWithP) {
  const char* cfg = "NetArea PASSNET pass/net -0\nEchoArea PASS pass -0\nEchoArea TAG-0 x\n";
  ScannerSettings s;
  AreaList without;
  parse_squish_cfg(s, without, cfg);
  EXPECT_EQ("", dump(without));
  // primary_netmail_step runs before add_area drops the passthrough area.
  EXPECT_EQ("pass/net", s.primaryNetmail.path);  // a passthrough NetArea still names it
  ScannerSettings p;
  p.passthrough = true;
  AreaList with;
  parse_squish_cfg(p, with, cfg);
  // "-0" is looked for anywhere in the text, so the tag TAG-0 alone marks its area as passthrough.
  EXPECT_EQ("PASSNET=pass/net\nPASS=pass E\nTAG-0=x E\n", dump(with));
}

TEST_F(ThrowingErrors, OpenDecisions) {
  ScannerSettings s;
  s.squishCfg = "sq.cfg";
  AreaList areas;
  std::string cfg =
      "EchoArea ONLYTAG\n"
      "EchoArea " +
      std::string(50, 'T') +
      " p\n"
      "EchoArea LONGPATH " +
      std::string(261, 'p') +
      "\n"
      "EchoArea FIDO.X x " +
      std::string(300, 'n') +
      " -$\n"
      "Address";
  for (int i = 0; i < 31; ++i) cfg += " 2:240/" + std::to_string(i + 1);
  cfg += "\n";
  parse_squish_cfg(s, areas, cfg);
  // The -$ after 300 n's is still seen, so the line was not cut.
  EXPECT_EQ("FIDO.X=x S E\n", dump(areas));  // a long line is read whole
  // Of 31 addresses the first 30 are kept and the 31st is warned about.
  EXPECT_EQ(30, s.akaTable.count);
  EXPECT_EQ("2:240/30.0", address_text(s.akaTable.slots[29]));
  std::vector<std::string> want = {
      "Incomplete area definition `ONLYTAG' ignored!",
      "Area tag `" + std::string(50, 'T') + "' too long, area ignored!",
      "Path of area `LONGPATH' too long, area ignored!",
      "More than 30 addresses, `2:240/31' ignored!",
  };
  // Each refusal is only a warning, in input order, and parsing goes on.
  EXPECT_EQ(want, error_exit_warnings());
}

TEST_F(ScratchDir, AreasBbs) {
  write("areas.bbs",
        "Origin line, ignored EchoArea\n"
        "; comment\n"
        "$fido/test FIDO.TEST 2:240/1 2:240/2\n"
        "#pass/x PASS.X\n"
        "other/known KNOWN\n"
        "plain/one PLAIN.ONE\n");
  ScannerSettings s;
  AreaList areas;
  parse_squish_cfg(s, areas, "EchoArea KNOWN known\nAreasBBS  areas.bbs\nEchoArea LATER later\n");
  // The origin line is skipped although it holds "EchoArea". KNOWN keeps its SQUISH.CFG path
  // because AREAS.BBS never redefines a known tag, and the '#' line is dropped without -p.
  EXPECT_EQ("KNOWN=known E\nFIDO.TEST=fido/test S E\nPLAIN.ONE=plain/one E\nLATER=later E\n",
            dump(areas));

  ScannerSettings p;
  p.passthrough = true;
  AreaList all;
  parse_squish_cfg(p, all, "AreasBBS areas.bbs\n");
  // With -p the '#' line is read as an area, and the entries follow the file's order.
  EXPECT_EQ(
      "FIDO.TEST=fido/test S E\nPASS.X=pass/x E\nKNOWN=other/known E\nPLAIN.ONE=plain/one E\n",
      dump(all));
}

TEST_F(ScratchDir, AreasBbsMissingOrReplacedByA) {
  write("mine.bbs", "origin\nmine/a MINE.A\n");
  ScannerSettings s;
  s.areasBbsFile = "mine.bbs";
  AreaList areas;
  // With -a every AreasBBS statement reads the -a file; the second reading changes nothing.
  parse_squish_cfg(s, areas, "AreasBBS gone.bbs\nAreasBBS other.bbs\n");
  EXPECT_EQ("MINE.A=mine/a E\n", dump(areas));
  EXPECT_TRUE(error_exit_warnings().empty());

  s.areasBbsFile = "missing.bbs";
  parse_squish_cfg(s, areas, "AreasBBS gone.bbs\nEchoArea NEXT next\n");
  // A missing -a file is a warning, and the statements after it are still read.
  EXPECT_EQ(std::vector<std::string>{"Error opening `missing.bbs'!"}, error_exit_warnings());
  EXPECT_EQ("MINE.A=mine/a E\nNEXT=next E\n", dump(areas));
}

// One area.dat record of length len: signature, record length, type, path and tag.
std::string area_record(size_t len, uint16_t type, const std::string& path,
                        const std::string& tag) {
  // Zero bytes end the path and tag fields; the offsets 4, 48, 50 and 130 are those parse_area_dat
  // reads.
  std::string r(len, '\0');
  r.replace(0, 4, "ADAT");
  r[4] = char(len & 0xFF), r[5] = char(len >> 8);
  r[48] = char(type & 0xFF), r[49] = char(type >> 8);
  r.replace(50, path.size(), path);
  r.replace(130, tag.size(), tag);
  return r;
}

TEST_F(ThrowingErrors, AreaDatRecords) {
  // At 160 bytes the tag field is cut to 30 bytes by the record's end, while 1120 covers a whole
  // read.
  for (size_t len : {1120u, 300u, 160u}) {
    ScannerSettings s;
    AreaList areas;
    parse_squish_cfg(s, areas, "EchoArea FIRST first\nEchoArea MUSIC music\n");
    std::string dat = area_record(len, 0x01, "msg\\local", "LOCAL") +
                      area_record(len, 0x04, "skip", "SKIPPED") +
                      area_record(len, 0x82, "C:\\max\\music", "music") +
                      area_record(len, 0x81, "echo", "ECHO.MSG");
    parse_area_dat("area.dat", areas, dat);
    // Type 0x04 has neither of the low two bits and is skipped. The 0x82 record gives Squish and
    // echo, and it redefines MUSIC in place under area.dat's spelling "music".
    EXPECT_EQ("FIRST=first E\nmusic=C:/max/music S E\nLOCAL=msg/local\nECHO.MSG=echo E\n",
              dump(areas))
        << len;
  }
}

TEST_F(ThrowingErrors, AreaDatRefused) {
  AreaList areas;
  // An empty file, one shorter than the signature and a wrong signature are all refused with 206.
  for (std::string bad :
       {std::string(), std::string("ADA"), std::string("XDAT") + std::string(200, 'x')}) {
    try {
      parse_area_dat("max/area.dat", areas, bad);
      ADD_FAILURE() << "accepted " << bad.size() << " bytes";
    } catch (const ScannerExit& e) {
      EXPECT_EQ(206, e.code);
      EXPECT_EQ("`max/area.dat' is not in Maximus-Format!", e.message);
    }
  }
  // A record length of 0 reads the first record once; a short file yields what it holds.
  parse_area_dat("a", areas,
                 area_record(200, 0x01, "p", "ONE").replace(4, 2, std::string(2, '\0')));
  // Cut after the tag "TWO", the record has no NUL after it and no second record, since the length
  // 200 passes the end.
  parse_area_dat("b", areas, area_record(200, 0x01, "p2", "TWO").substr(0, 133));
  EXPECT_EQ("ONE=p\nTWO=p2\n", dump(areas));
}

TEST_F(ScratchDir, SelectionByListFileOrPattern) {
  auto run = [&](const std::string& value) {
    ScannerSettings s;
    AreaList areas;
    parse_squish_cfg(s, areas,
                     "EchoArea FIDO.TEST a\nEchoArea fido.local b\nEchoArea OTHER c\n"
                     "NetArea NET d\n");
    s.echotoss = value;
    select_areas(s, areas);
    std::string selected;
    for (AreaEntry* a = areas.head; a; a = a->next)
      if (a->isSelected) selected += a->tag + " ";
    return selected;
  };
  // Lines are compared whole, without case: " OTHER" fails on its leading blank, "OTHER \t"
  // matches once trimmed, and UNKNOWN names no area.
  write("echotoss.log", "fido.test\n OTHER\nUNKNOWN\nOTHER \t\n");
  EXPECT_EQ("FIDO.TEST OTHER ", run("echotoss.log"));
  EXPECT_EQ("FIDO.TEST fido.local ", run("FIDO.*"));
  EXPECT_EQ("FIDO.TEST ", run("\"FIDO.*"));
  // A negated last pattern selects every tag it does not match, the netmail area NET included.
  EXPECT_EQ("OTHER NET ", run("!FIDO.*"));
  try {
    // An unclosed set is no valid tag pattern, so the selection stops with 210.
    run("FIDO.[A");
    ADD_FAILURE();
  } catch (const ScannerExit& e) {
    EXPECT_EQ(210, e.code);
    EXPECT_EQ("Invalid tag `FIDO.[A'!", e.message);
  }
}

}  // namespace
