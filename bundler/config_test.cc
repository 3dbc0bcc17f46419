/*
 * Tests of the configuration reader. Each test feeds a configuration or passwords text through the
 * readers, sometimes followed by complete_settings and check_settings, and compares the resulting
 * settings, console warnings, fatal message or notes with expected values. Files that a
 * configuration refers to (Flags directories, netmail areas, DirectPoint @-lists) are created in a
 * scratch directory that is removed when the test ends. notes_of runs the whole sequence a program
 * run uses and returns each note that is not already in the console text, marked with E or W.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "platform.h"

namespace {

// The three outcomes of one read: the return value, the warnings appended to the console text and
// the fatal message.
struct Read {
  bool ok;
  std::string console, fatal;
};

// Reads without notes, so a fatal condition stops the reading and unknown keywords pass unnoted.
Read read_text(BundlerSettings& s, const std::string& cfg) {
  Read r;
  r.ok = read_configuration_text(s, cfg, &r.console, &r.fatal);
  return r;
}

// mkdtemp replaces the XXXXXX with unique characters and creates the directory; the destructor
// removes the directory with its contents and ignores any error, so it never throws.
struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/kaplo_config_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  // Joins the directory and a file name with '/', as in dir / "flags".
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// The second line of the two-line warning that normalize_area_name appends for an invalid area,
// indented by two blanks.
const char kMayFail[] = "  KAPLO may fail to execute properly because of this!\n";

// The keyword table must list these names in this order with matching lengths, followed by an
// entry of length 0 that ends it.
TEST(KeywordTable, OrderAndLengths) {
  const char* names[] = {"Zone",      "StatusLog",   "Boss",          "Point",       "Aka",
                         "Hold",      "NodeList",    "NetMail",       "PrivateNet",  "Application",
                         "NoZones",   "Address",     "Domain",        "Flags",       "Passwords",
                         "PwFile",    "LogLevel",    "NoForward",     "SameDirectory",
                         "DirectPoint", "KillIntransit", "NormalMail"};
  for (int i = 0; i < kKeywordCount; ++i) {
    EXPECT_STREQ(names[i], KeywordTable[i].name);
    EXPECT_EQ(static_cast<int32_t>(strlen(names[i])), KeywordTable[i].length);
  }
  EXPECT_EQ(0, KeywordTable[kKeywordCount].length);
  // The keyword numbers count from 1: KillIntransit is at index 20 of the table but has number 21,
  // and NormalMail at index 21 has number 22.
  EXPECT_EQ(21, kKwKillIntransit);
  EXPECT_EQ(22, kKwNormalMail);
}

// Where normal mail goes: the staging directory unless NormalMail says Outbound; a value that
// names neither is noted and leaves the setting as it was.
TEST(Config, NormalMail) {
  // Keyword and value are matched regardless of case, and trailing blanks are ignored. A later
  // valid line overrides an earlier one, but an unknown value such as binkd keeps the previous
  // Outbound and is noted. With keepGoing the notes never make the reading fail.
  struct Case {
    const char* text;
    bool outbound;
    bool noted;
  } cases[] = {
      {"", false, false},
      {"NormalMail Outbound\n", true, false},
      {"normalmail outbound  \n", true, false},
      {"NormalMail Outbound\nNormalMail Staging\n", false, false},
      {"NormalMail Outbound\nNormalMail binkd\n", true, true},
      {"NormalMail\n", false, true},
  };
  for (const Case& c : cases) {
    BundlerSettings s;
    ConfigNotes notes;
    notes.keepGoing = true;
    std::string console, fatal;
    EXPECT_TRUE(read_configuration_text(s, c.text, &console, &fatal, &notes)) << c.text;
    EXPECT_EQ(c.outbound, s.normalToOutbound) << c.text;
    EXPECT_EQ(c.noted, !notes.notes.empty()) << c.text;
  }
}

// The line with a leading blank, the one-character line "x" and the unknown keyword set nothing
// and add nothing to the console; so netmailArea stays unset at the end.
TEST(Config, KeywordsAndTheirValues) {
  ScratchDir dir;
  ASSERT_TRUE(make_directory(dir / "flags"));
  BundlerSettings s;
  Read r = read_text(s,
                     "; comment\n"
                     "% comment\n"
                     " NetMail leading blank: no keyword\n"
                     "zone 3\n"
                     "StatusLog   logs\\kaplo.log\n"
                     "Address 2:200/1\n"
                     "aka 3:300/1@othernet\n"
                     "POINT 2:200/1.5\n"
                     "Boss 2:200/300\n"
                     "PrivateNet 100\n"
                     "NoZones\n"
                     "LogLevel 4\n"
                     "NodeList whatever\n"
                     "Application something\n"
                     "Flags " + dir.path + "/flags\n"
                     "PwFile  C:\\squish\\passw.cfg\n"
                     "NoForward\nNoForward\nSameDirectory\nKillIntransit\n"
                     "x\n"
                     "unknown keyword line\n");
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ("", r.console);
  // The backslash in the StatusLog value is turned into '/'.
  EXPECT_EQ("logs/kaplo.log", s.logName.value_or("none"));
  EXPECT_EQ(3, s.ownCount);
  // With NoZones, address_text writes the primary address without its zone.
  EXPECT_EQ("200/1", address_text(s, s.ownAddresses[0]));  // NoZones
  EXPECT_EQ(3, s.ownAddresses[1].zone);
  EXPECT_EQ("othernet", s.ownAddresses[1].domain->name);
  EXPECT_EQ(5, s.ownAddresses[2].point);
  EXPECT_EQ(2, s.defaultZone);  // the zone of the primary address overrides the Zone line
  EXPECT_EQ(300, s.boss.node);
  EXPECT_EQ(100, s.privateNet);
  EXPECT_TRUE(s.noZones);
  EXPECT_EQ(4, s.logLevel);
  // The Flags directory exists in the scratch directory; its stored name gains one trailing '/'.
  EXPECT_EQ(dir.path + "/flags/", s.flagsDir.value_or("none"));
  // PwFile keeps the drive letter and the case of its letters; only the separators change.
  EXPECT_EQ("C:/squish/passw.cfg", s.passwordsName);
  // The test expects two NoForward lines to leave noForward off.
  EXPECT_FALSE(s.noForward);
  EXPECT_TRUE(s.sameDirectory);
  EXPECT_TRUE(s.killInTransit);
  EXPECT_FALSE(s.netmailArea);
}

// The warning quotes the rest of the line after the keyword as it stands, so "Zone abc" gives two
// blanks before abc and "Zonexx" gives xx. Only the leading digits count: "7x" gives 7. Zero is
// refused, but -3 is accepted without a warning.
TEST(Config, ZoneWarnings) {
  struct {
    const char* line;
    int32_t zone;
    const char* console;
  } cases[] = {
      {"Zone 2\n", 2, ""},
      {"Zone abc\n", 0, "Illegal zone  abc!\n"},
      {"Zone 0\n", 0, "Illegal zone  0!\n"},
      {"Zone\t7x\n", 7, ""},
      {"Zone -3\n", -3, ""},
      {"Zonexx\n", 0, "Illegal zone xx!\n"},
  };
  for (const auto& c : cases) {
    BundlerSettings s;
    Read r = read_text(s, c.line);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(c.zone, s.defaultZone) << c.line;
    EXPECT_EQ(c.console, r.console) << c.line;
  }
}

// The stored Squish area keeps its '$' and gets '/' separators, while the warning quotes the name
// as written, without the '$'.
TEST(Config, AreasAreValidatedAndKeepTheirCase) {
  ScratchDir dir;
  ASSERT_TRUE(make_directory(dir / "Net"));
  BundlerSettings s;
  Read r = read_text(s, "netmail $c:\\max\\net\n");
  EXPECT_EQ("$c:/max/net", s.netmailArea.value_or("none"));
  EXPECT_EQ(std::string("Invalid Squish-Area 'c:\\max\\net'!\n") + kMayFail, r.console);

  r = read_text(s, "NetMailX\n");  // no separator needed behind a keyword
  EXPECT_EQ("X", s.netmailArea.value_or("none"));
  EXPECT_EQ(std::string("Invalid .MSG-Area 'X'!\n") + kMayFail, r.console);

  // Surrounding blanks and the trailing '/' are removed; the directory exists, so no warning is
  // given.
  r = read_text(s, "NetMail   " + dir.path + "/Net/  \n");
  EXPECT_EQ(dir.path + "/Net", s.netmailArea.value_or("none"));
  EXPECT_EQ("", r.console);

  // An empty NetMail value clears the area that the previous read on the same settings had set.
  r = read_text(s, "NetMail    \n");
  EXPECT_FALSE(s.netmailArea);
}

// A separator directly after ':' is kept, and a lone '/' is kept. A name beginning with '$' gets
// no added separator even when addSeparator is set. A text made only of white space gives no name.
TEST(Config, NormalizeAreaName) {
  struct {
    const char* text;
    bool addSeparator;
    const char* want;  // null: none
  } cases[] = {
      {"  c:\\max\\netmail\\  ", false, "c:/max/netmail"},
      {"  c:\\max\\netmail\\  ", true, "c:/max/netmail/"},
      {"/srv/ftn/out", true, "/srv/ftn/out/"},
      {"C:\\", false, "C:/"},
      {"C:\\", true, "C:/"},
      {"/", true, "/"},
      {"$/srv/ftn/netmail", true, "$/srv/ftn/netmail"},
      {"\t ", true, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_area_name(c.text, c.addSeparator, false, nullptr);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      EXPECT_EQ(c.want, got.value_or("none")) << c.text;
    }
  }
}

// Digits and '_' end a run of letters, so "World2abc" becomes "World2Abc" and "SQ_MAIL" becomes
// "Sq_Mail". '$', ':' and '\' are left unchanged.
TEST(Config, CapitalizeWords) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"c:\\max\\netmail", "C:\\Max\\Netmail"},
      {"OUT", "Out"},
      {"hello world2abc", "Hello World2Abc"},
      {"", ""},
      {"$c:\\SQ_MAIL\\net", "$C:\\Sq_Mail\\Net"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    capitalize_words(text);
    EXPECT_EQ(c.want, text);
  }
}

TEST(Config, HoldValuesGiveOutboundAndParent) {
  struct {
    const char* cfg;
    const char* outbound;
    const char* parent;
  } cases[] = {
      {"", "./", ""},
      {"Hold OUT\n", "OUT/", ""},
      {"Hold \\OUT\n", "/OUT/", ""},
      {"Hold C:\\OUT\n", "C:/OUT/", "C:/"},
      {"Hold c:\\bink\\outbound\\  \n", "c:/bink/outbound/", "c:/bink/"},
      {"Hold /srv/ftn/out/\n", "/srv/ftn/out/", "/srv/ftn/"},
      {"Hold C:\\\n", "C:/", "C:"},
      {"Hold a/b\nHold\n", "./", ""},  // an empty Hold restores the default
      {"Hold $C:\\Bink\\Out\n", "$C:/Bink/Out/", "$C:/Bink/"},
  };
  for (const auto& c : cases) {
    BundlerSettings s;
    Read r = read_text(s, c.cfg);
    complete_settings(s);
    EXPECT_EQ("", r.console);
    EXPECT_EQ(c.outbound, s.outboundPath) << c.cfg;
    EXPECT_EQ(c.parent, s.parentDir) << c.cfg;
  }
}

// The fields after the name are the netmail, received and sent areas, and '-' leaves a field
// empty. The text after ';' in the name field is the outbound name. A later line for the same
// entry replaces every area, so the sent area of the first line is gone. A line with areas but
// without an outbound name gives "*" as the netmail area. "Domain lonely", with no outbound, adds
// no entry.
TEST(Config, DomainLines) {
  BundlerSettings s;
  Read r = read_text(s,
                     "Domain fido outbound1 $C:\\Net - $C:\\Sent\n"
                     "Domain fidonet;fnet\t$C:\\Net2 $C:\\Recv\n"
                     "Domain othernet onet\n"
                     "Domain lonely\n");
  EXPECT_EQ(std::string("Invalid Squish-Area 'C:\\Net'!\n") + kMayFail +
                "Invalid Squish-Area 'C:\\Net2'!\n" + kMayFail,
            r.console);
  ASSERT_EQ(2, s.domainCount);
  const DomainEntry& fido = *s.domains[0];
  EXPECT_EQ("fido", fido.name);  // the later fidonet line replaced its areas, not its name
  EXPECT_EQ("fnet", fido.outboundName.value_or("none"));
  EXPECT_EQ("$C:/Net2", fido.netmailArea.value_or("none"));
  EXPECT_EQ("$C:/Recv", fido.receivedArea.value_or("none"));
  EXPECT_FALSE(fido.sentArea);
  EXPECT_FALSE(fido.archiveArea);
  const DomainEntry& othernet = *s.domains[1];
  EXPECT_EQ("onet", othernet.outboundName.value_or("none"));
  EXPECT_EQ("*", othernet.netmailArea.value_or("none"));

  BundlerSettings t;
  read_text(t, "Domain fido outbound1 $C:\\Net - $C:\\Sent\n");
  // "outbound1" is stored as "outbound", its first eight characters.
  EXPECT_EQ("outbound", t.domains[0]->outboundName.value_or("none"));
  EXPECT_FALSE(t.domains[0]->receivedArea);
  EXPECT_EQ("$C:/Sent", t.domains[0]->sentArea.value_or("none"));
  EXPECT_FALSE(t.domains[0]->archiveArea);
}

// Each name ends in 'x', so no name begins with another one (fido and fidonet above end up in one
// entry). Lines beyond the table size are dropped without failing the read.
TEST(Config, DomainTableLimit) {
  BundlerSettings s;
  std::string cfg;
  for (int i = 0; i < 50; ++i) cfg += "Domain d" + std::to_string(i) + "x o" + std::to_string(i) + "\n";
  read_text(s, cfg);
  EXPECT_EQ(kMaxDomains, s.domainCount);
  EXPECT_EQ("d48x", s.domains[48]->name);
}

// The 51st address is left out with a console warning, and the read still succeeds.
TEST(Config, OwnAddressesBeyondFiftyAreIgnoredWithAWarning) {
  BundlerSettings s;
  std::string cfg;
  for (int i = 1; i <= 51; ++i) cfg += "Aka 2:200/" + std::to_string(i) + "\n";
  Read r = read_text(s, cfg);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(kMaxOwnAddresses, s.ownCount);
  EXPECT_EQ(50, s.ownAddresses[49].node);
  EXPECT_EQ("Too many own addresses, `2:200/51' ignored!\n", r.console);
}

// Both -1 and 65535 are refused in an address part. The reading stops at that line, so the refused
// address is not stored and the NoZones line after it is never applied.
TEST(Config, FatalAddresses) {
  struct {
    const char* cfg;
    const char* fatal;
  } cases[] = {
      {"Address 2:200/-1\nNoZones\n", "Address: `-1' not allowed in `2:200/-1'!"},
      {"Boss 2:65535/1\n", "Address: `65535' not allowed in `2:65535/1'!"},
      {"DirectPoint 2:200/-1.*\n", "Address: `-1' not allowed in `2:200/-1.*'!"},
  };
  for (const auto& c : cases) {
    BundlerSettings s;
    Read r = read_text(s, c.cfg);
    EXPECT_FALSE(r.ok) << c.cfg;
    EXPECT_EQ(c.fatal, r.fatal);
    EXPECT_FALSE(s.noZones);  // reading stops at the fatal line
    EXPECT_EQ(0, s.ownCount);
  }
}

// The list file has a CRLF line end, an empty line and a line of blanks, which are skipped.
// "2:200/300.*" is stored with point 65535, and "300.7" takes zone 2 and net 200 from Address
// 2:200/1.
TEST(Config, DirectPoints) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "DIRECTP.DAT", "2:200/300.4\r\n\n2:201/5.6@othernet\n  \n300.7"));
  BundlerSettings s;
  Read r = read_text(s, "Address 2:200/1\nDirectPoint 2:200/300.*\nDirectPoint @" +
                            dir.path + "/DIRECTP.DAT\n");
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(4, s.directPointCount);
  EXPECT_EQ("2:200/300.65535", address_text(s, s.directPoints[0]));
  EXPECT_EQ("2:200/300.4", address_text(s, s.directPoints[1]));
  EXPECT_EQ("2:201/5.6@othernet", address_text(s, s.directPoints[2]));
  EXPECT_EQ("2:200/300.7", address_text(s, s.directPoints[3]));

  // The same settings are read again; a missing @-file is fatal and its message quotes the path as
  // written.
  r = read_text(s, "DirectPoint @" + dir.path + "/missing.dat\n");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ("DirectPoint: @-File " + dir.path + "/missing.dat not found!", r.fatal);
}

// 499 listed points are accepted; a 500th point ends the reading with a fatal message.
TEST(Config, The500thDirectPointIsFatal) {
  ScratchDir dir;
  std::string list;
  for (int i = 1; i <= 499; ++i) list += "2:200/300." + std::to_string(i) + "\n";
  ASSERT_TRUE(write_file(dir / "499.dat", list));
  ASSERT_TRUE(write_file(dir / "500.dat", list + "2:200/300.500\n"));
  BundlerSettings s;
  Read r = read_text(s, "DirectPoint @" + dir.path + "/499.dat\n");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(499, s.directPointCount);

  BundlerSettings t;
  r = read_text(t, "DirectPoint @" + dir.path + "/500.dat\n");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ("Too many `DirectPoint's (use wildcards)!", r.fatal);
}

TEST(Config, LongLinesAreReadInPieces) {
  BundlerSettings s;
  // The second piece of a 310-character line begins with "NoZones".
  std::string line = "; " + std::string(296, 'x') + "NoZones\n";
  // "; " and 296 x's fill the first 298-character piece, which is read as a comment, so the second
  // piece "NoZones" is read as a line of its own.
  Read r = read_text(s, line);
  EXPECT_TRUE(s.noZones);
  EXPECT_EQ("", r.console);
}

// With PrivateNet, a point's primary address becomes net 100 with the point number as its node:
// 2:200/300.4 gives 2:100/4. mainAddress keeps the real address. A missing Boss defaults to the
// node part, 2:200/300. A Boss without a zone takes zone 2, and the domain carries over to it.
// Without any own address, everything falls back to 1:65535/65535, and a zero Boss counts as none.
TEST(CompleteSettings, BossAndPrivateNet) {
  struct {
    const char* cfg;
    const char* primary;
    const char* main;
    const char* boss;
  } cases[] = {
      {"Address 2:200/300.4\nBoss 2:200/300\nPrivateNet 100\n", "2:100/4", "2:200/300.4",
       "2:200/300"},
      {"Address 2:200/300.4\nPrivateNet 100\n", "2:100/4", "2:200/300.4", "2:200/300"},
      {"Address 2:200/300.4\nBoss 200/300\n", "2:200/300.4", "2:200/300.4", "2:200/300"},
      {"Address 2:200/300\nPrivateNet 100\n", "2:200/300", "2:200/300", "2:200/300"},
      {"Address 2:200/300.4@fidonet\n", "2:200/300.4@fidonet", "2:200/300.4@fidonet",
       "2:200/300@fidonet"},
      {"Boss 0:0/0\n", "1:65535/65535", "1:65535/65535", "1:65535/65535"},
  };
  for (const auto& c : cases) {
    BundlerSettings s;
    read_text(s, c.cfg);
    complete_settings(s);
    EXPECT_EQ(c.primary, address_text(s, primary_address(s))) << c.cfg;
    EXPECT_EQ(c.main, address_text(s, s.mainAddress)) << c.cfg;
    EXPECT_EQ(c.boss, address_text(s, s.boss)) << c.cfg;
  }
}

// fidonet, the domain of the primary address, moves to the front. Its Domain line's netmail area
// replaces the NetMail line, and address domain pointers still point at their own entries after
// the move.
TEST(CompleteSettings, MainDomainMovesToTheFrontAndGivesTheNetmailArea) {
  BundlerSettings s;
  read_text(s,
            "Domain othernet onet $/ftn/onet\n"
            "Domain fidonet out $/ftn/fnet - $/ftn/sent\n"
            "Address 2:200/1@fidonet\n"
            "Aka 9:1/1@othernet\n"
            "NetMail $/ftn/plain\n");
  complete_settings(s);
  ASSERT_EQ(2, s.domainCount);
  EXPECT_EQ("fidonet", s.domains[0]->name);
  EXPECT_EQ("$/ftn/sent", s.domains[0]->sentArea.value_or("none"));
  EXPECT_EQ("othernet", s.domains[1]->name);
  EXPECT_EQ(s.domains[0], main_domain(s));
  EXPECT_EQ(s.domains[1], s.ownAddresses[1].domain);  // addresses follow their entries
  EXPECT_EQ("$/ftn/fnet", s.netmailArea.value_or("none"));

  BundlerSettings t;  // a main domain without a Domain line keeps the NetMail area
  read_text(t, "Address 2:200/1@fidonet\nNetMail $/ftn/plain\n");
  complete_settings(t);
  EXPECT_EQ("$/ftn/plain", t.netmailArea.value_or("none"));
}

// Password lines count only when they start in the first column: the indented 301 line and the
// indented '%' line are skipped. The keyword may be in any case and may be followed by a tab.
// "300.4" is completed from Address 2:200/1. The password is the rest of the line with its CR
// removed but its trailing blank kept. A line without a password gives an empty one, and a NetArea
// line is passed over.
TEST(Passwords, PasswordLines) {
  BundlerSettings s;
  read_text(s, "Address 2:200/1\n");
  std::string fatal;
  ASSERT_TRUE(read_passwords_text(s,
                                  "NetArea NETMAIL /ftn/netmail\n"
                                  "Password 2:200/300 secret\n"
                                  "   Password 2:200/301 indented\n"
                                  "PASSWORD\t300.4   two words \r\n"
                                  "; Password 2:200/302 comment\n"
                                  "   %Password 2:200/303 comment\n"
                                  "Password 2:200/304\n"
                                  "Password 5:5/5@othernet x-1\n",
                                  &fatal));
  ASSERT_EQ(4u, s.passwords.size());
  EXPECT_EQ("2:200/300", address_text(s, s.passwords[0].address));
  EXPECT_EQ("secret", s.passwords[0].password);
  EXPECT_EQ("2:200/300.4", address_text(s, s.passwords[1].address));
  EXPECT_EQ("two words ", s.passwords[1].password);
  EXPECT_EQ("", s.passwords[2].password);
  EXPECT_EQ("5:5/5@othernet", address_text(s, s.passwords[3].address));
  EXPECT_EQ("x-1", s.passwords[3].password);

  BundlerSettings t;
  // A refused address in a Password line makes the whole read fail with the same fatal message as
  // in the configuration.
  EXPECT_FALSE(read_passwords_text(t, "Password 2:200/65535 pw\n", &fatal));
  EXPECT_EQ("Address: `65535' not allowed in `2:200/65535'!", fatal);
}

TEST(Passwords, MissingFileOrEmptyNameGivesNone) {
  BundlerSettings s;
  std::string fatal;
  // Neither a missing file nor an empty name is an error; both leave the password list empty.
  s.passwordsName = "/nonexistent/squish.cfg";
  EXPECT_TRUE(read_passwords(s, &fatal));
  s.passwordsName = "";
  EXPECT_TRUE(read_passwords(s, &fatal));
  EXPECT_TRUE(s.passwords.empty());
}

}  // namespace

namespace {

// Reads cfg with notes, completes the settings and checks them as a run does. The notes of the
// reader's own console warnings (areas that do not exist here) are left out.
std::vector<std::string> notes_of(BundlerSettings& s, const std::string& cfg, bool keepGoing) {
  ConfigNotes notes;
  notes.keepGoing = keepGoing;
  notes.file = notes.configFile = "k.cfg";
  std::string console, fatal;
  read_configuration_text(s, cfg, &console, &fatal, &notes);
  complete_settings(s);
  check_settings(s, notes);
  std::vector<std::string> texts;
  for (const ConfigNote& n : notes.notes) {
    // Notes marked inConsole duplicate console warnings, such as areas that do not exist here, and
    // are left out.
    if (!n.inConsole) texts.push_back((n.error ? "E " : "W ") + note_text(n));
  }
  return texts;
}

TEST(ConfigNotes, UnknownKeywordsAreNotedAtTheirLine) {
  BundlerSettings s;
  // A second piece of a long line keeps its line's number; the line after it counts on.
  const std::string cfg = "Address 2:1/1\r\n Indented line\n\tTabbed\n;Comment\n%x\na\n" +
                          std::string(298, 'Z') + "Typo two\nAdress 2:1/2\n";
  EXPECT_EQ(
      (std::vector<std::string>{
          "W k.cfg:7: unknown keyword `ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ', line ignored",
          "W k.cfg:7: unknown keyword `Typo', line ignored",
          "W k.cfg:8: unknown keyword `Adress', line ignored"}),
      notes_of(s, cfg, false));
  EXPECT_EQ(1, s.ownCount);
}

// Worked example of the last two cases: when the Aka with @zzz comes before the Domain lines for b
// and c, the entry for zzz is placed before them. The walk passes b, whose netmail area is "*",
// then stops at zzz, which has no netmail area, so c is never reached. When the Aka comes after
// them, zzz comes after c and nothing is noted.
TEST(ConfigNotes, WholeConfigurationChecks) {
  struct {
    const char* cfg;
    std::vector<std::string> want;
  } cases[] = {
      {"Address 2:1/1@fidonet\nNetMail net\nDomain fidonet out net\n", {}},
      {"Hold out\n", {"E k.cfg: no own address configured (Address, Aka or Point line)"}},
      // SameDirectory lets every own address take part in every domain's area.
      {"Address 2:1/1\nNetMail net\nDomain fidonet out net\nSameDirectory\n", {}},
      {"Address 2:1/1\nAka 1:1/1@zzz\nNetMail net\n",
       {"W k.cfg:1: own address 2:1/1 has no domain while domains are configured: mail to it is "
        "not recognised and would be packed for this system; write 2:1/1@zzz"}},
      // The NetMail area stands in for the first domain's own when the primary has no domain.
      {"Address 2:1/1\nSameDirectory\nNetMail plain\nDomain fidonet out net\n",
       {"W k.cfg:4: netmail area `net' of domain `fidonet' is never packed: the primary address "
        "has no domain, so the NetMail area `plain' is packed in its place"}},
      {"Address 2:1/1@fidonet\nDomain othernet onet net2\n",
       {"W k.cfg:2: netmail area `net2' of domain `othernet' is never packed: there is no NetMail "
        "line and domain `fidonet' of the primary address has no Domain line"}},
      // A domain known from an address ends the walk only where it stands in the table.
      {"Address 2:1/1@fidonet\nDomain fidonet out net\nDomain b bo\nDomain c co net3\n"
       "Aka 1:1/1@zzz\n",
       {}},
      {"Address 2:1/1@fidonet\nDomain fidonet out net\nAka 1:1/1@zzz\nDomain b bo\n"
       "Domain c co net3\n",
       {"W k.cfg:5: netmail area `net3' of domain `c' is never packed: the domains are packed in "
        "table order and domain `zzz' before it, known only from an address, has no netmail "
        "area and ends the walk; give `zzz' a Domain line"}},
  };
  for (const auto& c : cases) {
    BundlerSettings s;
    EXPECT_EQ(c.want, notes_of(s, c.cfg, false)) << c.cfg;
  }
}

TEST(ConfigNotes, KeepGoingNotesEveryErrorAtItsPlace) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "dp.dat", "2:1/1.1\n\n2:1/-1.2\n2:1/1.3\n"));
  BundlerSettings s;
  const std::string list = dir / "dp.dat";
  std::vector<std::string> got = notes_of(
      s,
      "Boss 2:65535/1\nDirectPoint @" + list + "\nDirectPoint @missing.dat\n" + "Address 2:1/1\n",
      true);
  EXPECT_EQ((std::vector<std::string>{"E k.cfg:1: Address: `65535' not allowed in `2:65535/1'!",
                                      "E " + list + ":3: Address: `-1' not allowed in `2:1/-1.2'!",
                                      "E k.cfg:3: DirectPoint: @-File missing.dat not found!"}),
            got);
  EXPECT_EQ(1, s.ownCount);  // read on behind the errors
  EXPECT_EQ(2, s.directPointCount);
}

// The DirectPoint line before the Address line still takes fidonet, because complete_settings runs
// after all lines are read; an explicit domain is kept.
TEST(CompleteSettings, DirectPointsWithoutDomainTakeThePrimaryDomain) {
  BundlerSettings s;
  read_text(s, "DirectPoint 2:200/300.4\nAddress 2:200/1@fidonet\nDirectPoint 1:1/1.1@othernet\n");
  complete_settings(s);
  ASSERT_EQ(2, s.directPointCount);
  EXPECT_EQ("2:200/300.4@fidonet", address_text(s, s.directPoints[0]));
  EXPECT_EQ("1:1/1.1@othernet", address_text(s, s.directPoints[1]));
}

}  // namespace
