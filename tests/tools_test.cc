// msgpost and msgdump: messages written from text and shown canonically, the area type found on
// disk, damaged messages reported without being touched, bad input refused before anything is
// written; --help and --version of the small tools.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Input for msgpost: each message is headers, a blank line, text lines and a lone "." line, and a
// text line starting with a dot is given doubled, so "..dotted" is stored as ".dotted". The first
// Attr line mixes names, a comma, "|" and a hex value, which kFirstDumped shows merged into
// 0x00400103. The second message gives neither To nor any address.
const char kTwoMessages[] =
    "From: Joe Doe 2:240/5832\n"
    "To: Sysop 2:240/1\n"
    "Subject: Hello\n"
    "Attr: Local private,crash | 0x00400000\n"
    "Date: 2026-12-16 10:00:02\n"
    "Kludge: MSGID: 2:240/5832 6a1b2c3d\n"
    "\n"
    "First line.\n"
    "..dotted\n"
    ".\n"
    "From: Pat Point\n"
    "Subject: Second\n"
    "Attr: pvt\n"
    "Date: 2027-01-02 03:04:05\n"
    "\n"
    "Two.\n"
    ".\n";

// What msgdump prints for the first message of kTwoMessages in every area type: arrived equals
// written, each line end of the text appears as the two characters \r, and a blank line ends the
// block.
const char kFirstDumped[] =
    "message 1 uid 1\n"
    "attr 0x00400103 (pvt crash local)\n"
    "from \"Joe Doe\"\n"
    "to \"Sysop\"\n"
    "subject \"Hello\"\n"
    "orig 2:240/5832.0\n"
    "dest 2:240/1.0\n"
    "written 2026-12-16 10:00:02\n"
    "arrived 2026-12-16 10:00:02\n"
    "utcOffset 0\n"
    "replyTo 0\n"
    "replyLinks 0 0 0 0 0 0 0 0 0 0\n"
    "ftsDate \"16 Dec 26  10:00:02\"\n"
    "control (28) \"^AMSGID: 2:240/5832 6a1b2c3d\"\n"
    "text (21)\n"
    "First line.\\r\n"
    ".dotted\\r\n"
    "\n";

// Runs msgpost in dir with in as its whole standard input.
RunResult post(const TempDir& dir, const std::vector<std::string>& args, const std::string& in) {
  return run_program("msgpost", args, dir.path, in);
}

// The first message's dump must equal kFirstDumped in full, so every header field and the Attr bit
// 0x00400000 survive the Squish base.
TEST(Tools, SquishBaseNamedEveryWay) {
  TempDir dir;
  RunResult p = post(dir, {"squish", "base"}, kTwoMessages);
  ASSERT_EQ(0, p.status) << p.error;
  // The same base named by type number, type name, hex type, base name alone (type found from the
  // files on disk), either file name in either case, and with a trailing zone argument.
  const std::vector<std::vector<std::string>> ways = {
      {"2", "base"}, {"squish", "base"}, {"0x82", "base"}, {"base"}, {"base.sqd"}, {"base.SQI"},
      {"2", "base.sqd", "1"}};
  for (const auto& args : ways) {
    RunResult r = run_program("msgdump", args, dir.path);
    EXPECT_EQ(0, r.status) << args.back() << ": " << r.error;
    // Position 0 means the dump starts with the count line and message 1 comes first, the same
    // whichever way the base was named.
    EXPECT_EQ(0u, r.output.find(std::string("messages 2, highest 2\n\n") + kFirstDumped))
        << args.back() << ":\n" << r.output;
    // The second message carried only "pvt", so its attr is 0x00000001.
    EXPECT_NE(std::string::npos, r.output.find("attr 0x00000001 (pvt)\nfrom \"Pat Point\"\n"))
        << r.output;
  }
}

// A JAM base shows every field msgpost wrote, as the Squish base does, by every name.
TEST(Tools, JamBaseNamedEveryWay) {
  TempDir dir;
  RunResult p = post(dir, {"jam", "base"}, kTwoMessages);
  ASSERT_EQ(0, p.status) << p.error;
  const std::vector<std::vector<std::string>> ways = {
      {"8", "base"}, {"JAM", "base"}, {"0x88", "base"}, {"base"}, {"base.jhr"}, {"base.JDX"}};
  for (const auto& args : ways) {
    RunResult r = run_program("msgdump", args, dir.path);
    EXPECT_EQ(0, r.status) << args.back() << ": " << r.error;
    // kFirstDumped is compared whole, so the 0x00400000 bit is kept by JAM as well.
    EXPECT_EQ(0u, r.output.find(std::string("messages 2, highest 2\n\n") + kFirstDumped))
        << args.back() << ":\n" << r.output;
  }
}

// A *.MSG directory is found as one; its addresses without zone kludges take zone 2 unless
// another zone is given.
TEST(Tools, MsgDirectoryAndDefaultZone) {
  TempDir dir;
  ASSERT_EQ(0, post(dir, {"1", "net"}, kTwoMessages).status);
  RunResult r = run_program("msgdump", {"net"}, dir.path);
  EXPECT_EQ(0, r.status) << r.error;
  // Neither message of kTwoMessages gives a zone, so the default 2 shows here; the trailing "3"
  // below changes both addresses.
  EXPECT_NE(std::string::npos, r.output.find("orig 2:240/5832.0\ndest 2:240/1.0\n")) << r.output;
  // A *.MSG header holds the low 16 bits only.
  EXPECT_NE(std::string::npos, r.output.find("attr 0x00000103 (pvt crash local)\n")) << r.output;
  r = run_program("msgdump", {"msg", "net", "3"}, dir.path);
  EXPECT_EQ(0, r.status) << r.error;
  EXPECT_NE(std::string::npos, r.output.find("orig 3:240/5832.0\ndest 3:240/1.0\n")) << r.output;

  // Numbers far apart: the walk goes from one message to the next, not through every number.
  dir.write("net/2000000000.msg", dir.read("net/1.msg"));
  r = run_program("msgdump", {"net"}, dir.path);
  EXPECT_EQ(0, r.status) << r.error;
  EXPECT_EQ(0u, r.output.find("messages 3, highest 2000000000\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("\nmessage 2000000000 uid 2000000000\nattr "))
      << r.output;
}

// Every name msgdump prints is read back by msgpost.
TEST(Tools, AttributeNamesRoundTrip) {
  TempDir dir;
  const std::string all = "pvt crash rcvd sent file transit orphan kill local hold freq rrq cpt "
                          "arq urq scanned";
  // The input is one message: an Attr line, the blank line, the text "x" and the end dot.
  ASSERT_EQ(0, post(dir, {"2", "base"}, "Attr: " + all + "\n\nx\n.\n").status);
  RunResult r = run_program("msgdump", {"base"}, dir.path);
  // Sixteen names give sixteen set bits: 0x0001fbff is the low 16 bits except 0x0400, plus
  // 0x00010000, and the names come back in the same order.
  EXPECT_NE(std::string::npos, r.output.find("attr 0x0001fbff (" + all + ")\n")) << r.output;
}

// A message whose frame says it is longer than the frame is shown as unreadable, the others are
// dumped, the reason goes to standard error, the exit status says so and the base is unchanged.
TEST(Tools, DamagedMessageIsReportedAndLeftAlone) {
  TempDir dir;
  // Posting kTwoMessages twice gives four messages, uids 1 to 4.
  ASSERT_EQ(0, post(dir, {"2", "base"}, kTwoMessages + std::string(kTwoMessages)).status);
  std::string sqd = dir.read("base.sqd");
  // The search for the four-byte frame mark starts at offset 256, so its first hit is message 1's
  // frame and the next find reaches message 2.
  size_t frame = sqd.find("\x53\x44\xae\xaf", 256);
  frame = sqd.find("\x53\x44\xae\xaf", frame + 1);  // message 2
  ASSERT_NE(std::string::npos, frame);
  // The field is overwritten with a length far beyond the file's size.
  sqd.replace(frame + 16, 4, "\xff\xff\xff\x7f");  // msg_length
  dir.write("base.sqd", sqd);
  // The index is read before the dump so both files can be compared byte for byte afterwards.
  std::string sqi = dir.read("base.sqi");

  RunResult r = run_program("msgdump", {"base"}, dir.path);
  // Status 2 marks a dump that ran to the end past an unreadable message; msgdump's argument
  // errors in BadArguments exit with 1 instead.
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.output.find("message 2 uid 2\nunreadable\n\nmessage 3 uid 3\n"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find(kFirstDumped));
  EXPECT_NE(std::string::npos, r.output.find("message 4 uid 4\nattr 0x00000001 (pvt)\n"));
  EXPECT_NE(std::string::npos, r.error.find("message 2 of area `base' cannot be read: "))
      << r.error;
  EXPECT_EQ(sqd, dir.read("base.sqd"));
  EXPECT_EQ(sqi, dir.read("base.sqi"));

  // In a *.MSG area: a directory where message 2 should be.
  ASSERT_EQ(0, post(dir, {"1", "net"}, kTwoMessages).status);
  // The second post appends, so net holds 1.msg to 4.msg.
  ASSERT_EQ(0, post(dir, {"1", "net"}, kTwoMessages).status);
  ASSERT_EQ(0, std::remove((dir / "net/2.msg").c_str()));
  // TempDir::write creates net/2.msg as a directory to hold the empty file, so message 2's name
  // exists but is no file.
  dir.write("net/2.msg/inside", "");
  r = run_program("msgdump", {"net"}, dir.path);
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.output.find("message 2 uid 2\nunreadable\n\nmessage 3 uid 3\n"))
      << r.output;
  EXPECT_NE(std::string::npos, r.error.find("message 2 of area `net' cannot be read"))
      << r.error;
}

TEST(Tools, MsgpostRefusesBadInputAndWritesNothing) {
  const struct {
    const char* header;
    const char* complaint;
  } cases[] = {
      {"Attr: local prvt", "line 1: unknown attribute `prvt'"},
      {"Attr: 0x10g", "line 1: unknown attribute `0x10g'"},
      {"Date: 2026-02-29 10:00:00", "line 1: bad date `2026-02-29 10:00:00'"},
      {"Date: 1979-12-31 23:59:59", "line 1: bad date"},
      {"Date: 2026-12-16 24:00:00", "line 1: bad date"},
      {"Date: 2026-12-16", "line 1: bad date"},
      {"Date: 2026-12-16 10:00:00 PM", "line 1: bad date"},
      {"Date: yesterday", "line 1: bad date"},
      {"Colour: blue", "line 1: unknown header `Colour'"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A good message first: it must not be written either.
    std::string in = std::string(c.header) + "\n\nbad\n.\n" + kTwoMessages;
    RunResult r = post(dir, {"2", "base"}, in);
    EXPECT_EQ(1, r.status) << c.header;
    EXPECT_NE(std::string::npos, r.error.find(c.complaint)) << r.error;
    EXPECT_NE(std::string::npos, r.error.find("nothing written")) << r.error;
    // Not even the data file of the base is created when the input is refused.
    EXPECT_FALSE(dir.exists("base.sqd")) << c.header;
  }
}

// msgdump exits with 1 on bad arguments and msgpost with 2; in every case standard output stays
// empty.
TEST(Tools, BadArguments) {
  TempDir dir;
  ASSERT_EQ(0, post(dir, {"2", "base"}, kTwoMessages).status);
  const struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* complaint;
  } cases[] = {
      {"msgdump", {}, 1, "usage: msgdump"},
      {"msgdump", {"nothing"}, 1, "cannot open area `nothing'"},
      {"msgdump", {"3", "base"}, 1, "unknown area type `3'"},
      {"msgdump", {"2", "base", "x"}, 1, "bad zone `x'"},
      {"msgdump", {"base", "70000"}, 1, "bad zone `70000'"},
      {"msgdump", {"1", "base"}, 1, "cannot open area `base'"},
      {"msgpost", {"2"}, 2, "usage: msgpost"},
      {"msgpost", {"squash", "base"}, 2, "unknown area type `squash'"},
      {"msgpost", {"2", "base", "-1"}, 2, "bad zone `-1'"},
  };
  for (const auto& c : cases) {
    // The same small message is offered on standard input to every case.
    RunResult r = run_program(c.program, c.args, dir.path, "Subject: x\n\nx\n.\n");
    EXPECT_EQ(c.status, r.status) << c.complaint;
    EXPECT_EQ("", r.output) << c.complaint;
    EXPECT_NE(std::string::npos, r.error.find(c.complaint)) << r.error;
  }
  // The base posted at the start still reads as two messages after all the refused runs.
  EXPECT_EQ(0u, run_program("msgdump", {"base"}, dir.path).output.find("messages 2, highest 2"));
}

TEST(Tools, HelpAndVersion) {
  TempDir dir;
  // PIKREP is held to the same --version and --help form as the two small tools.
  for (const char* program : {"msgdump", "msgpost", "PIKREP"}) {
    RunResult r = run_program(program, {"--version"}, dir.path, "never read\n");
    EXPECT_EQ(0, r.status) << program;
    // FIDO_VERSION is a string literal pasted into the expected line: program name, "(fidosuite)",
    // that version and a newline, nothing more.
    EXPECT_EQ(std::string(program) + " (fidosuite) " FIDO_VERSION "\n", r.output);
    r = run_program(program, {"--help"}, dir.path, "never read\n");
    EXPECT_EQ(0, r.status) << program;
    EXPECT_EQ(0u, r.output.find(std::string("usage: ") + program)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Exit status")) << r.output;
    EXPECT_EQ("", r.error);
  }
}

}  // namespace
