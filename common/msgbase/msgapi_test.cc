// The message base operations as callers see them: dispatch by area type, ApiClose, and the
// semantics that both back ends share.
#include "msgapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform.h"
#include "testutil.h"

namespace {


// A fresh directory, removed at the end of the test.
using Scratch = TempDir;

MessageHeader header(const char* subject) {
  MessageHeader h;
  h.attr = kAttrLocal;
  set_field(h.from, "John Doe");
  set_field(h.to, "Jane Roe");
  set_field(h.subject, subject);
  h.orig = {2, 200, 1, 0};
  h.dest = {2, 200, 300, 0};
  h.dateWritten = {0x1E21, 0x48A0};
  return h;
}

TEST(MsgApi, UnknownTypesAndMissingHandlesFail) {
  Scratch dir;
  ASSERT_EQ(0, ApiOpen(0, 2, 0));
  for (int type : {0, 3, 0x7F, 0x83}) {
    EXPECT_EQ(nullptr, AreaOpen(dir.path.c_str(), kOpenCreate, type)) << type;
    EXPECT_EQ(0, AreaValidate(type, dir.path.c_str())) << type;
  }
  EXPECT_EQ(nullptr, AreaOpen(nullptr, kOpenCreate, kAreaMsgDir));
  EXPECT_EQ(0, AreaValidate(kAreaMsgDir, nullptr));
  EXPECT_EQ(-1, AreaClose(nullptr));
  EXPECT_EQ(nullptr, MessageOpen(nullptr, kMsgRead, 1));
  EXPECT_EQ(-1, MessageClose(nullptr));
  EXPECT_EQ(-1, MessageRead(nullptr, nullptr, 0, 0, nullptr, 0, nullptr));
  EXPECT_EQ(-1, MessageWrite(nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr));
  EXPECT_EQ(-1, MessageKill(nullptr, 1));
  EXPECT_EQ(0u, NumberToUid(nullptr, 1));
  EXPECT_EQ(0u, UidToNumber(nullptr, 1, kUidExact));
  EXPECT_EQ(0u, TextLength(nullptr));
  EXPECT_EQ(0u, ControlLength(nullptr));
  EXPECT_EQ(0, ApiClose());
}

TEST(MsgApi, ApiCloseClosesAreasLeftOpen) {
  Scratch dir;
  ASSERT_EQ(0, ApiOpen(0, 2, 0));
  Area* a = AreaOpen((dir / "a").c_str(), kOpenCreate, kAreaMsgDir);
  Area* b = AreaOpen((dir / "b").c_str(), kOpenCreate, kAreaMsgDir | kAreaEcho);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(0, AreaClose(a));  // closed by the caller, not again by ApiClose
  EXPECT_EQ(-1, AreaClose(a));  // a second close is refused, not a double free
  Message* m = MessageOpen(b, kMsgCreate, 0);
  ASSERT_NE(nullptr, m);
  MessageHeader h = header("left open");
  ASSERT_EQ(0, MessageWrite(m, 0, &h, "x", 2, 2, 0, nullptr));
  // The message and its area are still open: ApiClose finishes and frees both.
  EXPECT_EQ(0, ApiClose());
  EXPECT_TRUE(file_exists(dir / "b/2.msg"));
  EXPECT_EQ(0, ApiClose());
}

// The semantics that callers rely on, for each kind of area.
class BothTypes : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ApiOpen(0, 2, 0));
    area = AreaOpen((dir / "area").c_str(), kOpenCreate, GetParam());
    if (!area) GTEST_SKIP() << "area type " << GetParam() << " does not open";
  }
  void TearDown() override { ApiClose(); }

  uint32_t create(const char* subject, const std::string& text) {
    Message* m = MessageOpen(area, kMsgCreate, 0);
    if (!m) return 0;
    MessageHeader h = header(subject);
    MessageWrite(m, 0, &h, text.c_str(), uint32_t(text.size() + 1), uint32_t(text.size() + 1),
                 0, nullptr);
    uint32_t n = m->number;
    MessageClose(m);
    return n;
  }
  std::string subject_of(uint32_t n) {
    Message* m = MessageOpen(area, kMsgRead, n);
    if (!m) return "(none)";
    MessageHeader h;
    MessageRead(m, &h, 0, 0, nullptr, 0, nullptr);
    MessageClose(m);
    return field_text(h.subject);
  }

  Scratch dir;
  Area* area = nullptr;
};

TEST_P(BothTypes, WriteInPiecesReadBackInPieces) {
  Message* m = MessageOpen(area, kMsgCreate, 0);
  ASSERT_NE(nullptr, m);
  MessageHeader h = header("pieces");
  const char control[] = "\x01MSGID: 2:200/1 1\x01PID: T";
  // The copy form: a note, then the carried text appended; total counts both and the NUL.
  uint32_t n = m->number;
  ASSERT_EQ(0, MessageWrite(m, 0, &h, "Note\r", 5, 5 + 7, sizeof control, control));
  ASSERT_EQ(0, MessageWrite(m, 1, nullptr, "Text.\r", 7, 0, 0, nullptr));
  ASSERT_EQ(0, MessageClose(m));
  EXPECT_EQ(1u, area->numMsg);
  EXPECT_EQ(n, area->highMsg);

  m = MessageOpen(area, kMsgRead, n);
  ASSERT_NE(nullptr, m);
  ASSERT_EQ(12u, TextLength(m));
  ASSERT_EQ(sizeof control, ControlLength(m));
  char text[16] = {}, ctl[64] = {};
  EXPECT_EQ(12, MessageRead(m, nullptr, 0, 12, text, sizeof control, ctl));
  EXPECT_EQ(std::string("Note\rText.\r", 12), std::string(text, 12));
  EXPECT_STREQ(control, ctl);
  // Reads from an offset, and beyond the end.
  EXPECT_EQ(4, MessageRead(m, nullptr, 5, 4, text, 0, nullptr));
  EXPECT_EQ("Text", std::string(text, 4));
  EXPECT_EQ(2, MessageRead(m, nullptr, 10, 100, text, 0, nullptr));
  EXPECT_EQ(0, MessageRead(m, nullptr, 12, 100, text, 0, nullptr));
  MessageClose(m);
}

TEST_P(BothTypes, HeaderOnlyRewriteKeepsTextAndControl) {
  Message* m = MessageOpen(area, kMsgCreate, 0);
  MessageHeader h = header("before");
  const char control[] = "\x01MSGID: 2:200/1 1";
  uint32_t n = m->number;
  ASSERT_EQ(0, MessageWrite(m, 0, &h, "Body\r", 6, 6, sizeof control, control));
  MessageClose(m);
  m = MessageOpen(area, kMsgReadWrite, n);
  ASSERT_NE(nullptr, m);
  MessageHeader read;
  ASSERT_GE(MessageRead(m, &read, 0, 0, nullptr, 0, nullptr), 0);
  read.attr |= kAttrReceived | kAttrSent;
  set_field(read.subject, "after");
  ASSERT_EQ(0, MessageWrite(m, 0, &read, nullptr, 0, 0, 0, nullptr));
  MessageClose(m);
  m = MessageOpen(area, kMsgRead, n);
  ASSERT_NE(nullptr, m);
  char text[16] = {}, ctl[32] = {};
  ASSERT_EQ(6u, TextLength(m));
  EXPECT_EQ(6, MessageRead(m, &read, 0, 6, text, sizeof ctl, ctl));
  EXPECT_STREQ("Body\r", text);
  EXPECT_STREQ(control, ctl);
  EXPECT_EQ("after", field_text(read.subject));
  EXPECT_EQ(kAttrLocal | kAttrReceived | kAttrSent, read.attr);
  MessageClose(m);
}

TEST_P(BothTypes, KillAndRevisit) {
  uint32_t one = create("one", "x"), two = create("two", "x");
  ASSERT_NE(0u, create("three", "x"));
  ASSERT_NE(0u, one);
  // An open message keeps the UID it was read with while the kill renumbers the base.
  Message* third = MessageOpen(area, kMsgRead, area->highMsg);
  ASSERT_NE(nullptr, third);
  uint32_t thirdUid = NumberToUid(area, area->highMsg);
  EXPECT_EQ(thirdUid, MessageUid(third));
  ASSERT_EQ(0, MessageKill(area, two));
  EXPECT_EQ(thirdUid, MessageUid(third));
  EXPECT_EQ(thirdUid, NumberToUid(area, area->highMsg));
  MessageClose(third);
  EXPECT_EQ(2u, area->numMsg);
  // Revisiting the number gives the former next message in Squish and JAM bases, nothing in
  // *.MSG.
  EXPECT_EQ((GetParam() & 0x7F) != kAreaMsgDir ? "three" : "(none)", subject_of(two));
  EXPECT_EQ("three", subject_of(area->highMsg));
  EXPECT_EQ(area->highMsg, UidToNumber(area, NumberToUid(area, area->highMsg), kUidExact));
  // The killed message's UID: previous mode finds the one below, next the one above.
  uint32_t killedUid = NumberToUid(area, one) + 1;
  EXPECT_EQ(one, UidToNumber(area, killedUid, kUidPrevious));
  EXPECT_EQ(area->highMsg, UidToNumber(area, killedUid, kUidNext));
  EXPECT_EQ(0u, UidToNumber(area, killedUid, kUidExact));
  EXPECT_EQ(0u, UidToNumber(area, 0, kUidPrevious));
}

INSTANTIATE_TEST_SUITE_P(Types, BothTypes,
                         ::testing::Values(kAreaMsgDir, kAreaSquish, kAreaJam,
                                           kAreaMsgDir | kAreaEcho, kAreaSquish | kAreaEcho,
                                           kAreaJam | kAreaEcho),
                         [](const auto& info) { return "type" + std::to_string(info.param); });

}  // namespace
