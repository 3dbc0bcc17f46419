// The programs on JAM areas: VESKP scans, forwards, moves and kills in JAM echomail and netmail
// areas and keeps its mark in the .jlr; KAPLOP packs from a JAM netmail area and moves into JAM
// received, sent and archive areas; --check and --dry-run name JAM areas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jam_lastread.h"
#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

struct Post {
  std::string subject;
  uint32_t attr = kAttrLocal;
  Address dest{2, 240, 1, 0};
};

void post(const std::string& path, int type, const std::vector<Post>& posts) {
  ASSERT_EQ(0, ApiOpen(0, 2, 0));
  Area* a = AreaOpen(path.c_str(), kOpenCreate, type);
  ASSERT_NE(nullptr, a) << path;
  for (const Post& p : posts) {
    Message* m = MessageOpen(a, kMsgCreate, 0);
    ASSERT_NE(nullptr, m);
    MessageHeader h;
    set_field(h.from, "Joe Doe");
    set_field(h.to, "All");
    set_field(h.subject, p.subject);
    set_field(h.ftsDate, "01 Jan 95  09:05:07");
    h.orig = {2, 240, 3, 0};
    h.dest = p.dest;
    h.attr = p.attr;
    std::string text = "Text of " + p.subject + "\r";
    ASSERT_EQ(0, MessageWrite(m, 0, &h, text.c_str(), uint32_t(text.size() + 1),
                              uint32_t(text.size() + 1), 0, nullptr));
    MessageClose(m);
  }
  AreaClose(a);
  ApiClose();
}

// "subject attr" of every message in the area, in number order; "<none>" without the area.
std::vector<std::string> subjects(const std::string& path, int type) {
  std::vector<std::string> out;
  EXPECT_EQ(0, ApiOpen(0, 2, 0));
  Area* a = AreaOpen(path.c_str(), kOpenExisting, type);
  if (a == nullptr) {
    ApiClose();
    return {"<none>"};
  }
  for (uint32_t n = 1; n <= a->highMsg; ++n) {
    Message* m = MessageOpen(a, kMsgRead, n);
    if (m == nullptr) continue;
    MessageHeader h;
    MessageRead(m, &h, 0, 0, nullptr, 0, nullptr);
    char attr[16];
    snprintf(attr, sizeof attr, " %04x", unsigned(h.attr & 0xFFFF));
    out.push_back(field_text(h.subject) + attr);
    MessageClose(m);
  }
  AreaClose(a);
  ApiClose();
  return out;
}

uint32_t jam_mark(const std::string& path, uint32_t user) {
  JamLastRead r;
  return jam_lastread_get(path, user, &r) ? r.lastRead : 0xFFFFFFFF;
}

TEST(JamPrograms, VeskpScansForwardsMovesAndKillsInJamAreas) {
  TempDir d;
  make_directory(d / "jam");
  post(d / "jam/fido", kAreaJam | kAreaEcho,
       {{"fwd one"}, {"kill two"}, {"kill three"}, {"keep four"}, {"move five"}});
  d.write("squish.cfg",
          "Address 2:240/1\nNetArea NETMAIL jam/net -!\nNetArea ARCHIVE jam/arch -!\n"
          "EchoArea FIDO.TEST jam/fido -!\nEchoArea BOTH jam/both -$ -!\n");
  d.write("vesk.cfg",
          "Forward {\n Subj fwd*\n Quiet\n}\nKill {\n Subj kill*\n}\n"
          "Forward {\n Subj move*\n Move\n DestArea ARCHIVE\n}\n");
  const std::vector<std::string> args = {"-ssquish.cfg", "-cvesk.cfg", "-u3"};

  RunResult check =
      run_program("VESKP", {"-ssquish.cfg", "-cvesk.cfg", "--check"}, d.path, "", {"SQUISH="});
  EXPECT_NE(std::string::npos,
            check.output.find("Primary netmail area: jam/net (JAM, does not exist yet"))
      << check.output;
  EXPECT_NE(std::string::npos, check.output.find("echo JAM    jam/fido")) << check.output;
  EXPECT_NE(std::string::npos,
            check.output.find("Warning: squish.cfg: Area BOTH is marked both -$ and -!, taken "
                              "as Squish!"))
      << check.output;

  std::vector<std::string> dryArgs = args;
  dryArgs.push_back("--dry-run");
  RunResult dry = run_program("VESKP", dryArgs, d.path, "", {"SQUISH="});
  EXPECT_NE(std::string::npos, dry.output.find("#2 rule 2")) << dry.output;
  EXPECT_EQ(5u, subjects(d / "jam/fido", kAreaJam | kAreaEcho).size());
  EXPECT_FALSE(file_exists(d / "jam/net.jhr"));  // a dry run creates nothing

  RunResult r = run_program("VESKP", args, d.path, "", {"SQUISH="});
  EXPECT_EQ("", r.error);
  // A kill moves the next message down to the same number, which is looked at next.
  EXPECT_NE(std::string::npos, r.output.find("Scanning: FIDO.TEST")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("5 msgs (0 net, 5 echo)")) << r.output;
  EXPECT_EQ((std::vector<std::string>{"fwd one 0100", "keep four 0100"}),
            subjects(d / "jam/fido", kAreaJam | kAreaEcho));
  EXPECT_EQ(std::vector<std::string>{"fwd one 0100"}, subjects(d / "jam/net", kAreaJam));
  EXPECT_EQ(std::vector<std::string>{"move five 0100"}, subjects(d / "jam/arch", kAreaJam));
  // The mark of user 3 is the JAM number of the last message when the scan began.
  EXPECT_EQ(5u, jam_mark(d / "jam/fido", 3));
  EXPECT_EQ(0xFFFFFFFFu, jam_mark(d / "jam/fido", 1));

  // A new message is the only one of FIDO.TEST the next run looks at (the netmail areas show
  // for the first time the copies the last run wrote).
  post(d / "jam/fido", kAreaJam | kAreaEcho, {{"kill six"}});
  r = run_program("VESKP", args, d.path, "", {"SQUISH="});
  EXPECT_NE(std::string::npos,
            r.output.find("Scanning: FIDO.TEST                      (0002-0003)"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("3 msgs (2 net, 1 echo)")) << r.output;
  EXPECT_EQ((std::vector<std::string>{"fwd one 0100", "keep four 0100"}),
            subjects(d / "jam/fido", kAreaJam | kAreaEcho));
  EXPECT_EQ(6u, jam_mark(d / "jam/fido", 3));
}

TEST(JamPrograms, KaplopPacksFromJamNetmailIntoJamAreas) {
  TempDir d;
  make_directory(d / "out");
  make_directory(d / "jam");
  post(d / "jam/net", kAreaJam,
       {{"received", kAttrReceived, {2, 200, 1, 0}},
        {"crash", kAttrLocal | kAttrCrash, {2, 200, 300, 0}},
        {"killsent", kAttrLocal | kAttrKillSent, {2, 200, 300, 0}},
        {"unread", 0, {2, 200, 1, 0}}});
  d.write("kaplo.cfg",
          "Address 2:200/1@fidonet\nHold out\n"
          "Domain fidonet outb !jam/net !jam/recv !jam/sent !jam/arch\n");
  RunResult dry = run_program("KAPLOP", {"-ckaplo.cfg", "-p", "--dry-run"}, d.path);
  EXPECT_EQ(0, dry.status) << dry.output;
  EXPECT_NE(std::string::npos, dry.output.find("jam/net")) << dry.output;
  EXPECT_EQ(4u, subjects(d / "jam/net", kAreaJam).size());

  RunResult r = run_program("KAPLOP", {"-ckaplo.cfg", "-p"}, d.path);
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("\nPacking messages in jam/net\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("2 of 4 messages packed, 3 moved")) << r.output;
  EXPECT_EQ(std::vector<std::string>{"unread 0000"}, subjects(d / "jam/net", kAreaJam));
  EXPECT_EQ(std::vector<std::string>{"received 0004"}, subjects(d / "jam/recv", kAreaJam));
  EXPECT_EQ(std::vector<std::string>{"crash 010a"}, subjects(d / "jam/sent", kAreaJam));
  EXPECT_EQ(std::vector<std::string>{"killsent 0108"}, subjects(d / "jam/arch", kAreaJam));
  EXPECT_TRUE(file_exists(d / "out/00c8012c.cut"));
}

}  // namespace
