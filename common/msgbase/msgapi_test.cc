// The message base operations as callers see them: dispatch by area type, ApiClose, and the
// semantics that every back end must share.
#include "msgapi.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "area_kind.h"
#include "bytes.h"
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

// ---- Every back end ----------------------------------------------------------------------
// One suite that every kind of area must pass, written against msgapi.h alone. Where the kinds
// rightly differ (a *.MSG directory keeps its numbers after a kill), the kind's traits say what
// to expect; the only code per kind damages a message on disk.

// Damages message number n of the area at path (created by the suite, so named exactly) the way
// a disk or a broken writer would: a *.MSG file cut inside its header, a Squish frame and a JAM
// message header whose first bytes are no longer their signature.
void damage(AreaKind kind, const std::string& path, uint32_t n) {
  File f;
  uint8_t raw[4];
  switch (kind) {
    case AreaKind::kMsgDir:
      ASSERT_TRUE(f.open(path + "/" + std::to_string(n) + ".msg", File::kReadWrite));
      ASSERT_TRUE(f.truncate(100));
      return;
    case AreaKind::kSquish: {  // index record: frame offset, UID, hash (12 bytes)
      File index;
      ASSERT_TRUE(index.open(path + ".sqi", File::kRead));
      ASSERT_EQ(4, index.read_at(uint64_t(n - 1) * 12, raw, 4));
      ASSERT_TRUE(f.open(path + ".sqd", File::kReadWrite));
      break;
    }
    case AreaKind::kJam: {  // index record: name CRC, header offset (8 bytes)
      File index;
      ASSERT_TRUE(index.open(path + ".jdx", File::kRead));
      ASSERT_EQ(4, index.read_at(uint64_t(n - 1) * 8 + 4, raw, 4));
      ASSERT_TRUE(f.open(path + ".jhr", File::kReadWrite));
      break;
    }
  }
  ASSERT_TRUE(f.write_at(get_u32(raw), "XXXX", 4));
}

class EveryBackEnd : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ApiOpen(0, 2, 0));
    std::optional<AreaKind> k = area_kind_of_type(GetParam());
    ASSERT_TRUE(k);
    kind = *k;
    traits = area_kind_traits(kind);
    fresh("area");
  }
  void TearDown() override { ApiClose(); }

  // Creates an area of the test's kind under name in the test's directory, as `area`.
  void fresh(const std::string& name) {
    if (area) AreaClose(area);
    path = dir / name;
    area = AreaOpen(path.c_str(), kOpenCreate, GetParam());
    ASSERT_NE(nullptr, area) << ApiLastError();
  }
  // Closes the area and opens it again as the next run would.
  void reopen() {
    if (area) AreaClose(area);
    area = AreaOpen(path.c_str(), kOpenExisting, GetParam());
    ASSERT_NE(nullptr, area) << path << ": " << ApiLastError();
  }

  // A new message written as the programs write one: header, control information and a first
  // piece with a total that counts the rest, then the rest appended. Its number, 0 on failure.
  // With a number, created over that message.
  uint32_t create(Area* a, const std::string& subject, uint32_t number = 0) {
    std::string text = "Text of " + subject + ".\r";
    std::string control = "\x01MSGID: 2:200/1 " + std::to_string(subject.size());
    Message* m = MessageOpen(a, kMsgCreate, number);
    if (!m) return 0;
    MessageHeader h = header(subject.c_str());
    size_t half = text.size() / 2;
    uint32_t n = m->number;
    bool ok = MessageWrite(m, 0, &h, text.data(), uint32_t(half), uint32_t(text.size() + 1),
                           uint32_t(control.size() + 1), control.c_str()) == 0 &&
              MessageWrite(m, 1, nullptr, text.c_str() + half, uint32_t(text.size() - half + 1), 0,
                           0, nullptr) == 0;
    return MessageClose(m) == 0 && ok ? n : 0;
  }
  uint32_t create(const std::string& subject) { return create(area, subject); }

  // The subject of message n as it reads, "(none)" when it does not open or read.
  std::string subject_of(uint32_t n) {
    Message* m = MessageOpen(area, kMsgRead, n);
    MessageHeader h;
    bool ok = m && MessageRead(m, &h, 0, 0, nullptr, 0, nullptr) >= 0;
    if (m) MessageClose(m);
    return ok ? field_text(h.subject) : "(none)";
  }

  // The messages of the area in number order, each read whole: its subject, or a note of what
  // did not add up (a text or control information other than create wrote, fewer messages
  // readable than the area counts).
  std::vector<std::string> subjects() {
    std::vector<std::string> out;
    uint32_t read = 0;
    for (uint32_t n = 1; n <= area->highMsg; ++n) {
      Message* m = MessageOpen(area, kMsgRead, n);
      if (!m) continue;  // a gap of a *.MSG directory; a counted message shows in the count
      MessageHeader h;
      std::string text(TextLength(m), '\0'), control(ControlLength(m), '\0');
      int32_t got = MessageRead(m, &h, 0, uint32_t(text.size()), text.data(),
                                uint32_t(control.size()), control.data());
      MessageClose(m);
      std::string subject = field_text(h.subject);
      auto written = texts.find(subject);
      std::string want = written != texts.end() ? written->second : "Text of " + subject + ".\r";
      if (got < 0 || text != want + '\0' || control.find("\x01MSGID: 2:200/1 ") != 0)
        subject = "(" + subject + " damaged at " + std::to_string(n) + ")";
      out.push_back(subject);
      read++;
    }
    if (read != area->numMsg)
      out.push_back("(" + std::to_string(read) + " of " + std::to_string(area->numMsg) + " read)");
    return out;
  }

  // Gives message n a new subject and the attributes attr by a header-only rewrite.
  bool rewrite_header(Area* a, uint32_t n, const std::string& subject, uint32_t attr) {
    Message* m = MessageOpen(a, kMsgReadWrite, n);
    MessageHeader h;
    bool ok = m && MessageRead(m, &h, 0, 0, nullptr, 0, nullptr) >= 0;
    set_field(h.subject, subject);
    h.attr |= attr;
    ok = ok && MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr) == 0;
    return m && MessageClose(m) == 0 && ok;
  }

  Scratch dir;
  AreaKind kind = AreaKind::kMsgDir;
  AreaKindTraits traits{};
  std::string path;
  Area* area = nullptr;
  // Texts of messages whose subject a test changed, by their new subject.
  std::map<std::string, std::string> texts;
};

TEST_P(EveryBackEnd, CreateAndOpenAgain) {
  EXPECT_NE(0, AreaValidate(GetParam(), path.c_str()));
  EXPECT_EQ(0u, area->numMsg);
  EXPECT_EQ(0u, area->highMsg);
  EXPECT_EQ(nullptr, MessageOpen(area, kMsgRead, 1));
  for (int mode : {kUidExact, kUidNext, kUidPrevious}) EXPECT_EQ(0u, UidToNumber(area, 1, mode));
  uint32_t one = create("one"), two = create("two");
  ASSERT_NE(0u, one);
  EXPECT_EQ(one + 1, two);
  EXPECT_EQ(2u, area->numMsg);
  EXPECT_EQ(two, area->highMsg);
  reopen();
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), subjects());
  EXPECT_EQ(two, area->highMsg);
  std::string missing = dir / "missing";
  EXPECT_EQ(nullptr, AreaOpen(missing.c_str(), kOpenExisting, GetParam()));
  EXPECT_EQ(0, AreaValidate(GetParam(), missing.c_str()));
}

TEST_P(EveryBackEnd, WriteInPiecesReadBackInPieces) {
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

// A header-only rewrite changes subject and attributes and keeps number, UID, text and control
// information, for a subject of the same length and for one that needs more room (a JAM
// header then moves), seen at once and after the area is opened again.
TEST_P(EveryBackEnd, RewriteHeaderKeepsTheRest) {
  uint32_t one = create("one"), two = create("two");
  ASSERT_NE(0u, create("three"));
  uint32_t uid = NumberToUid(area, two);
  const struct {
    const char* subject;
    uint32_t attr;
  } rewrites[] = {
      {"TWO", kAttrSent},
      {"two, with a subject that needs a good deal more room than before", kAttrReceived},
  };
  for (const auto& r : rewrites) {
    texts[r.subject] = "Text of two.\r";
    ASSERT_TRUE(rewrite_header(area, two, r.subject, r.attr)) << r.subject << ApiLastError();
    for (bool again : {false, true}) {
      if (again) reopen();
      EXPECT_EQ((std::vector<std::string>{"one", r.subject, "three"}), subjects());
      EXPECT_EQ(uid, NumberToUid(area, two));
      EXPECT_EQ(two, UidToNumber(area, uid, kUidExact));
      EXPECT_EQ("one", subject_of(one));
    }
  }
  Message* m = MessageOpen(area, kMsgRead, two);
  ASSERT_NE(nullptr, m);
  MessageHeader h;
  ASSERT_GE(MessageRead(m, &h, 0, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(kAttrLocal | kAttrSent | kAttrReceived, h.attr);
  MessageClose(m);
}

// Kills of the first, a middle, the last and every message of five, one after another from the
// highest: the count, the highest number, what each number holds, and UidToNumber in every
// mode for the UIDs of the killed and of the kept messages, below and above them all.
TEST_P(EveryBackEnd, KillRenumbersAndUidLookupsFollow) {
  const struct {
    const char* name;
    std::vector<int> killed;  // indexes into the five, highest first
  } cases[] = {
      {"first", {0}}, {"middle", {2}}, {"last", {4}}, {"two", {3, 1}}, {"all", {4, 3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(std::string("kill-") + c.name);
    std::vector<uint32_t> number, uid;
    for (int i = 0; i < 5; ++i) {
      number.push_back(create("m" + std::to_string(i)));
      ASSERT_NE(0u, number.back());
      uid.push_back(NumberToUid(area, number.back()));
    }
    for (int i : c.killed) ASSERT_EQ(0, MessageKill(area, number[i])) << i;
    EXPECT_EQ(-1, MessageKill(area, area->highMsg + 1));

    // The model: the kept messages in order, and the number each of them has now.
    std::vector<int> kept;
    for (int i = 0; i < 5; ++i)
      if (std::find(c.killed.begin(), c.killed.end(), i) == c.killed.end()) kept.push_back(i);
    auto number_now = [&](int i) {
      auto at = std::find(kept.begin(), kept.end(), i);
      if (at == kept.end()) return 0u;
      return traits.renumbersAfterKill ? uint32_t(at - kept.begin() + 1) : number[i];
    };
    EXPECT_EQ(kept.size(), area->numMsg);
    EXPECT_EQ(kept.empty() ? 0u : number_now(kept.back()), area->highMsg);
    std::vector<std::string> want;
    for (int i : kept) want.push_back("m" + std::to_string(i));
    EXPECT_EQ(want, subjects());
    // Revisiting a number: the message that holds it now (the next one, in an area that
    // renumbers), or none.
    for (uint32_t n = number[0]; n <= number[4]; ++n) {
      std::string holds = "(none)";
      for (int i : kept)
        if (number_now(i) == n) holds = "m" + std::to_string(i);
      EXPECT_EQ(holds, subject_of(n)) << "number " << n;
    }
    for (int i : kept) EXPECT_EQ(uid[i], NumberToUid(area, number_now(i))) << i;

    std::vector<uint32_t> asked = {0, uid[0] - 1, uid[4] + 1, uid[4] + 100};
    asked.insert(asked.end(), uid.begin(), uid.end());
    for (uint32_t u : asked) {
      uint32_t exact = 0, next = 0, previous = 0;
      for (int i : kept) {
        if (u == 0) break;
        if (uid[i] == u) exact = number_now(i);
        if (uid[i] >= u && !next) next = number_now(i);
        if (uid[i] <= u) previous = number_now(i);
      }
      EXPECT_EQ(exact, UidToNumber(area, u, kUidExact)) << "exact " << u;
      EXPECT_EQ(next, UidToNumber(area, u, kUidNext)) << "next " << u;
      EXPECT_EQ(previous, UidToNumber(area, u, kUidPrevious)) << "previous " << u;
    }
  }
}

// An open message keeps the UID it was read with while a kill renumbers the area around it.
TEST_P(EveryBackEnd, OpenMessageKeepsItsUidAcrossAKill) {
  ASSERT_NE(0u, create("one"));
  uint32_t two = create("two");
  ASSERT_NE(0u, create("three"));
  Message* third = MessageOpen(area, kMsgRead, area->highMsg);
  ASSERT_NE(nullptr, third);
  uint32_t thirdUid = NumberToUid(area, area->highMsg);
  EXPECT_EQ(thirdUid, MessageUid(third));
  ASSERT_EQ(0, MessageKill(area, two));
  EXPECT_EQ(thirdUid, MessageUid(third));
  EXPECT_EQ(thirdUid, NumberToUid(area, area->highMsg));
  MessageClose(third);
}

// Create with the number of a message replaces it in place (number and UID stay); with a number
// beyond the highest, an area that renumbers adds the message at the end, and a *.MSG
// directory, whose numbers are names, takes the number as given.
TEST_P(EveryBackEnd, CreateWithANumber) {
  ASSERT_NE(0u, create("one"));
  uint32_t two = create("two");
  ASSERT_NE(0u, create("three"));
  uint32_t uid = NumberToUid(area, two);
  Message* m = MessageOpen(area, kMsgCreate, two);
  ASSERT_NE(nullptr, m) << ApiLastError();
  EXPECT_EQ(two, m->number);
  MessageHeader h = header("replaced");
  std::string text = "A text longer than the one it replaces, so that it needs more room.\r";
  texts["replaced"] = text;
  const char control[] = "\x01MSGID: 2:200/1 99";
  ASSERT_EQ(0, MessageWrite(m, 0, &h, text.c_str(), uint32_t(text.size() + 1),
                            uint32_t(text.size() + 1), sizeof control, control));
  ASSERT_EQ(0, MessageClose(m)) << ApiLastError();
  EXPECT_EQ(3u, area->numMsg);
  EXPECT_EQ((std::vector<std::string>{"one", "replaced", "three"}), subjects());
  EXPECT_EQ(uid, NumberToUid(area, two));

  uint32_t high = area->highMsg;
  m = MessageOpen(area, kMsgCreate, high + 5);
  ASSERT_NE(nullptr, m) << ApiLastError();
  uint32_t beyond = m->number;
  EXPECT_EQ(traits.renumbersAfterKill ? high + 1 : high + 5, beyond);
  h = header("beyond");
  ASSERT_EQ(0, MessageWrite(m, 0, &h, "Text of beyond.\r", 17, 17, sizeof control, control));
  ASSERT_EQ(0, MessageClose(m)) << ApiLastError();
  reopen();
  EXPECT_EQ(4u, area->numMsg);
  EXPECT_EQ(beyond, area->highMsg);
  EXPECT_EQ((std::vector<std::string>{"one", "replaced", "three", "beyond"}), subjects());
}

// A damaged message is refused as damaged, with a reason that names the file, and the others
// still read.
TEST_P(EveryBackEnd, DamagedMessageIsRefusedWithItsPath) {
  uint32_t one = create("one"), two = create("two"), three = create("three");
  ASSERT_NE(0u, three);
  AreaClose(area);
  area = nullptr;
  damage(kind, path, two);
  reopen();
  Message* m = MessageOpen(area, kMsgRead, two);
  char text[64];
  MessageHeader h;
  bool refused = !m || MessageRead(m, &h, 0, sizeof text, text, 0, nullptr) < 0;
  std::string why = ApiLastError();
  ApiErrorKind whyKind = ApiLastErrorKind();
  if (m) MessageClose(m);
  EXPECT_TRUE(refused);
  EXPECT_NE(std::string::npos, why.find(path)) << why;
  EXPECT_EQ(ApiErrorKind::kDamaged, whyKind) << why;
  EXPECT_EQ("one", subject_of(one));
  EXPECT_EQ("three", subject_of(three));
}

// A writer that finds the area held by another process's write waits for it, where the kind
// locks (a *.MSG directory has no lock: each message is a file of its own, and the second writer
// goes ahead), and then neither loses what the other wrote. The holder creates, rewrites a
// header or kills, and is held at its first change on disk by the platform layer's test hook.
TEST_P(EveryBackEnd, WriterWaitsForAnotherProcessHoldingTheArea) {
  const std::string rewritten = "first, rewritten with a subject that needs more room";
  texts[rewritten] = "Text of first.\r";
  // What the holder does; hold() arms the hook, before the first change the write makes.
  const struct {
    const char* name;
    std::function<bool(Area*, const std::function<void()>&)> write;
    std::vector<std::string> after;
  } cases[] = {
      {"create",
       [&](Area* a, const std::function<void()>& hold) {
         // A new message goes to disk in its MessageClose (a *.MSG number's empty file aside).
         Message* m = MessageOpen(a, kMsgCreate, 0);
         MessageHeader h = header("held");
         const char text[] = "Text of held.\r", control[] = "\x01MSGID: 2:200/1 4";
         if (!m ||
             MessageWrite(m, 0, &h, text, sizeof text, sizeof text, sizeof control, control) != 0)
           return false;
         hold();
         return MessageClose(m) == 0;
       },
       {"first", "held", "waited"}},
      {"rewrite header",
       [&](Area* a, const std::function<void()>& hold) {
         hold();
         return rewrite_header(a, a->highMsg, rewritten, kAttrSent);
       },
       {rewritten, "waited"}},
      {"kill",
       [&](Area* a, const std::function<void()>& hold) {
         hold();
         return MessageKill(a, a->highMsg) == 0;
       },
       {"waited"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(std::string("held-") + c.name);
    ASSERT_NE(0u, create("first"));
    AreaClose(area);
    area = nullptr;
    int holding[2], go[2];
    ASSERT_EQ(0, pipe(holding));
    ASSERT_EQ(0, pipe(go));
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ApiClose();
      ApiOpen(0, 2, 0);
      Area* a = AreaOpen(path.c_str(), kOpenExisting, GetParam());
      if (!a) _exit(2);
      auto hold = [&] {
        platform_stop_before_write(1, [&] {
          char c = 1;
          if (write(holding[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(4);
        });
      };
      _exit(c.write(a, hold) && AreaClose(a) == 0 ? 0 : 3);
    }
    close(holding[1]);
    close(go[0]);
    char c0 = 0;
    ASSERT_EQ(1, read(holding[0], &c0, 1)) << "the holder ended before its write";
    SharedCounter atClose;
    pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
      ApiClose();
      ApiOpen(0, 2, 0);
      Area* a = AreaOpen(path.c_str(), kOpenExisting, GetParam());
      Message* m = a ? MessageOpen(a, kMsgCreate, 0) : nullptr;
      MessageHeader h = header("waited");
      const char text[] = "Text of waited.\r", control[] = "\x01MSGID: 2:200/1 6";
      if (!m ||
          MessageWrite(m, 0, &h, text, sizeof text, sizeof text, sizeof control, control) != 0)
        _exit(3);
      atClose.set(1);
      _exit(MessageClose(m) == 0 && AreaClose(a) == 0 ? 0 : 4);
    }
    ASSERT_TRUE(wait_for([&] { return atClose.get() == 1; }));
    int status = 0;
    if (traits.directory) {
      EXPECT_EQ(waiter, waitpid(waiter, &status, 0));
    } else {
      // Whatever the waiter has done by now, it cannot have written while the area is held.
      EXPECT_EQ(0, waitpid(waiter, &status, WNOHANG));
    }
    ASSERT_EQ(1, write(go[1], &c0, 1));
    close(go[1]);
    close(holding[0]);
    int holderStatus = 0;
    ASSERT_EQ(holder, waitpid(holder, &holderStatus, 0));
    EXPECT_TRUE(WIFEXITED(holderStatus) && WEXITSTATUS(holderStatus) == 0) << holderStatus;
    if (!traits.directory) {
      ASSERT_EQ(waiter, waitpid(waiter, &status, 0));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    reopen();
    EXPECT_EQ(c.after, subjects());
  }
}

// A write stopped before each of its changes on disk in turn, as a kill -9 at that moment would
// stop it: the area opens and reads whole with the state before or after the write, never a
// broken message, and the next write goes in. The writes: a new message, a header rewrite that
// needs more room, a create over a message with a longer text, a kill.
TEST_P(EveryBackEnd, WriteStoppedAtEveryStep) {
  const std::string longer = "kept, with a subject that needs more room";
  texts[longer] = "Text of kept.\r";
  const struct {
    const char* name;
    std::function<bool(Area*)> write;
    std::vector<std::string> after;
  } cases[] = {
      {"create", [&](Area* a) { return create(a, "new") != 0; }, {"kept", "victim", "new"}},
      {"rewrite header",
       [&](Area* a) { return rewrite_header(a, a->highMsg - 1, longer, kAttrSent); },
       {longer, "victim"}},
      {"replace",
       [&](Area* a) { return create(a, "replacing", a->highMsg - 1) != 0; },
       {"replacing", "victim"}},
      {"kill", [&](Area* a) { return MessageKill(a, a->highMsg - 1) == 0; }, {"victim"}},
  };
  const std::vector<std::string> before = {"kept", "victim"};
  for (const auto& c : cases) {
    bool completed = false;
    for (long stop = 1; !completed; ++stop) {
      ASSERT_LT(stop, 100) << c.name;
      std::string at = std::string(c.name) + ", stop " + std::to_string(stop);
      fresh(std::string(c.name) + "-" + std::to_string(stop));
      ASSERT_NE(0u, create("kept"));
      ASSERT_NE(0u, create("victim"));
      AreaClose(area);
      area = nullptr;
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ApiClose();
        ApiOpen(0, 2, 0);
        Area* a = AreaOpen(path.c_str(), kOpenExisting, GetParam());
        if (!a) _exit(2);
        platform_stop_before_write(stop);
        _exit(c.write(a) ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFEXITED(status)) << at;
      int rc = WEXITSTATUS(status);
      ASSERT_TRUE(rc == 0 || rc == kStopBeforeWriteStatus) << at << ": " << rc;
      completed = rc == 0;
      reopen();
      std::vector<std::string> got = subjects();
      EXPECT_TRUE(got == before || got == c.after) << at << ": " << ::testing::PrintToString(got);
      if (completed) {
        EXPECT_EQ(c.after, got) << at;
      }
      ASSERT_NE(0u, create("next")) << at << ": " << ApiLastError();
      got.push_back("next");
      EXPECT_EQ(got, subjects()) << at;
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryBackEnd,
                         ::testing::Values(kAreaMsgDir, kAreaSquish, kAreaJam,
                                           kAreaMsgDir | kAreaEcho, kAreaSquish | kAreaEcho,
                                           kAreaJam | kAreaEcho),
                         [](const auto& info) {
                           std::string name = area_kind_name(*area_kind_of_type(info.param));
                           if (name == "*.MSG") name = "MsgDir";
                           return name + (info.param & kAreaEcho ? "Echo" : "");
                         });

}  // namespace
