#include "housekeeping.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform.h"

namespace {

// A netmail area of four messages "S1" to "S4"; while KAPLOP holds S2, another writer kills
// messages in it (a second area handle stands for the other process). Whatever happened, the
// held message is acted on as itself or not at all.
class HousekeepingTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kaplo-hk-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = GetParam() == kAreaMsgDir ? dir_ + "/msgs" : dir_ + "/net";
    ASSERT_EQ(0, ApiOpen(0, 2, 0));
    Area* area = AreaOpen(path_.c_str(), kOpenCreate, GetParam());
    ASSERT_NE(nullptr, area);
    for (int i = 1; i <= 4; ++i) {
      Message* msg = MessageOpen(area, kMsgCreate, 0);
      ASSERT_NE(nullptr, msg);
      MessageHeader h;
      h.attr = kAttrLocal;
      set_field(h.subject, "S" + std::to_string(i));
      const char text[] = "Text\r";
      ASSERT_EQ(0, MessageWrite(msg, 0, &h, text, sizeof text, sizeof text, 0, nullptr));
      ASSERT_EQ(0, MessageClose(msg));
    }
    AreaClose(area);
  }
  void TearDown() override {
    ApiClose();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  // Opens message 2 as the packing loop holds it, marked sent and kill/sent as when packed.
  void hold(HeldMessage& m) {
    m.area = AreaOpen(path_.c_str(), kOpenExisting, GetParam());
    ASSERT_NE(nullptr, m.area);
    m.number = 2;
    m.displayNumber = 2;
    m.msg = MessageOpen(m.area, kMsgReadWrite, 2);
    ASSERT_NE(nullptr, m.msg);
    ASSERT_LE(0, MessageRead(m.msg, &m.header, 0, 0, nullptr, 0, nullptr));
    m.header.attr |= kAttrSent | kAttrKillSent;
  }
  // The other writer kills these messages (by subject).
  void kill_elsewhere(std::initializer_list<const char*> subjects) {
    Area* other = AreaOpen(path_.c_str(), kOpenExisting, GetParam());
    ASSERT_NE(nullptr, other);
    for (const char* subject : subjects) {
      for (uint32_t n = 1; n <= other->highMsg; ++n) {
        Message* msg = MessageOpen(other, kMsgRead, n);
        if (msg == nullptr) continue;
        MessageHeader h;
        MessageRead(msg, &h, 0, 0, nullptr, 0, nullptr);
        MessageClose(msg);
        if (field_text(h.subject) == subject) {
          ASSERT_EQ(0, MessageKill(other, n));
          break;
        }
      }
    }
    AreaClose(other);
  }
  // "S1 S3+" for the messages in the area, "+" marking sent.
  std::string contents() {
    Area* area = AreaOpen(path_.c_str(), kOpenExisting, GetParam());
    std::string out;
    for (uint32_t n = 1; area != nullptr && n <= area->highMsg; ++n) {
      Message* msg = MessageOpen(area, kMsgRead, n);
      if (msg == nullptr) continue;
      MessageHeader h;
      MessageRead(msg, &h, 0, 0, nullptr, 0, nullptr);
      MessageClose(msg);
      out += (out.empty() ? "" : " ") + field_text(h.subject) + ((h.attr & kAttrSent) ? "+" : "");
    }
    if (area != nullptr) AreaClose(area);
    return out;
  }
  void finish(HeldMessage& m) {
    if (m.msg != nullptr) MessageClose(m.msg);
    AreaClose(m.area);
  }
  std::string dir_, path_;
};

TEST_P(HousekeepingTest, KillFindsTheHeldMessageAfterRenumbering) {
  HeldMessage m;
  hold(m);
  kill_elsewhere({"S1"});  // S2 is number 1 now in a Squish or JAM base
  BundlerCounters c;
  testing::internal::CaptureStdout();
  move_after_sending(nullptr, m, c);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(m.removed);
  finish(m);
  EXPECT_EQ("S3 S4", contents());
}

TEST_P(HousekeepingTest, HeldMessageKilledElsewhereIsReportedAndNothingElseChanges) {
  HeldMessage m;
  hold(m);
  kill_elsewhere({"S1", "S2"});  // S3 has the held message's number now (Squish, JAM)
  BundlerCounters c;
  testing::internal::CaptureStdout();
  move_after_sending(nullptr, m, c);
  EXPECT_EQ("Error: Message #2 is gone from the netmail area!\n",
            testing::internal::GetCapturedStdout());
  EXPECT_FALSE(m.removed);
  finish(m);
  EXPECT_EQ("S3 S4", contents());
}

TEST_P(HousekeepingTest, MarkSentReachesTheHeldMessageOrNone) {
  HeldMessage m;
  hold(m);
  m.header.attr &= ~kAttrKillSent;
  kill_elsewhere({"S1"});
  mark_sent_in_place(m);
  finish(m);
  EXPECT_EQ("S2+ S3 S4", contents());

  hold(m);                 // S3 now
  kill_elsewhere({"S3"});  // S4 has its number now in a Squish or JAM base
  testing::internal::CaptureStdout();
  mark_sent_in_place(m);
  std::string console = testing::internal::GetCapturedStdout();
  finish(m);
  EXPECT_EQ("S2+ S4", contents());
  // A *.MSG file removed under an open handle takes the mark with it; a base says so.
  if (GetParam() != kAreaMsgDir) {
    EXPECT_EQ("Error: Message #2 is gone from the netmail area!\n", console);
  }
}

INSTANTIATE_TEST_SUITE_P(Areas, HousekeepingTest,
                         ::testing::Values(kAreaSquish, kAreaMsgDir, kAreaJam),
                         [](const auto& info) {
                           return std::string(info.param == kAreaSquish ? "Squish"
                                              : info.param == kAreaJam  ? "Jam"
                                                                        : "Msg");
                         });

}  // namespace
