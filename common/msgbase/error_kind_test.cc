// The kind of a failure as every back end reports it beside its text: no such message, a base
// held by another process, and a full disk. Damage is checked where each back end's damaged
// files are (squish_base_test.cc, msg_dir_test.cc, jam_base_test.cc).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

void PrintTo(ApiErrorKind kind, std::ostream* os) {
  static const char* const kNames[] = {"kNone", "kNotFound", "kDamaged",        "kLocked",
                                       "kFull", "kIo",       "kInvalidArgument"};
  size_t i = size_t(kind);
  *os << (i < std::size(kNames) ? kNames[i] : "?");
}

namespace {

struct Kind {
  int type;
  const char* name;
  const char* lockFile;  // the file whose byte 0 a writer locks; null: none
};
const Kind kKinds[] = {
    {kAreaSquish, "Squish", ".sqd"},
    {kAreaMsgDir, "*.MSG", nullptr},
    {kAreaJam, "JAM", ".jhr"},
};

MessageHeader header(const char* subject) {
  MessageHeader h;
  h.attr = kAttrLocal;
  set_field(h.from, "John Doe");
  set_field(h.to, "Jane Roe");
  set_field(h.subject, subject);
  h.orig = {2, 200, 1, 0};
  h.dest = {2, 200, 300, 0};
  return h;
}

// A new message with text; MessageClose's result.
int post(Area* a, const char* subject, const std::string& text) {
  Message* m = MessageOpen(a, kMsgCreate, 0);
  if (m == nullptr) return -1;
  MessageHeader h = header(subject);
  uint32_t total = uint32_t(text.size() + 1);
  if (MessageWrite(m, 0, &h, text.c_str(), total, total, 0, nullptr) != 0) {
    MessageClose(m);
    return -1;
  }
  return MessageClose(m);
}

// The exit status of a forked child that ran body and exited with its result.
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class ErrorKind : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, ApiOpen(0, 2, 0)); }
  void TearDown() override { ApiClose(); }
  std::string path(const Kind& k) { return dir / (k.type == kAreaMsgDir ? "msgs" : "base"); }
  // An area of three messages "one" to "three", message 2 killed.
  Area* three_less_one(const Kind& k) {
    Area* a = AreaOpen(path(k).c_str(), kOpenCreate, k.type);
    if (a == nullptr) return nullptr;
    for (const char* s : {"one", "two", "three"}) EXPECT_EQ(0, post(a, s, "Text\r")) << k.name;
    EXPECT_EQ(0, MessageKill(a, 2)) << k.name;
    return a;
  }
  TempDir dir;
};

// Numbers and UIDs that name no message, and areas that are not there, fail as not found with
// no words (callers pass them over); a success after a failure clears the kind.
TEST_F(ErrorKind, NoSuchMessageIsNotFound) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Area* a = three_less_one(k);
    ASSERT_NE(nullptr, a);
    const uint32_t beyond = a->highMsg + 1;
    struct {
      const char* what;
      std::function<bool()> fails;
      bool noWords;  // an open that finds no message says nothing (callers pass it over)
    } cases[] = {
        {"open beyond the end", [&] { return MessageOpen(a, kMsgRead, beyond) == nullptr; }, true},
        {"open number 0", [&] { return MessageOpen(a, kMsgReadWrite, 0) == nullptr; }, true},
        {"kill beyond the end", [&] { return MessageKill(a, beyond + 5) != 0; }, false},
        {"killed UID", [&] { return UidToNumber(a, 2, kUidExact) == 0; }, false},
        {"area not there",
         [&] { return AreaOpen((dir / "none").c_str(), kOpenExisting, k.type) == nullptr; },
         false},
    };
    for (const auto& c : cases) {
      EXPECT_TRUE(c.fails()) << c.what;
      EXPECT_EQ(ApiErrorKind::kNotFound, ApiLastErrorKind()) << c.what;
      if (c.noWords) {
        EXPECT_STREQ("", ApiLastError()) << c.what;
      }
      Message* m = MessageOpen(a, kMsgRead, 1);
      ASSERT_NE(nullptr, m);
      EXPECT_EQ(ApiErrorKind::kNone, ApiLastErrorKind()) << c.what;
      MessageClose(m);
    }
    AreaClose(a);
  }
}

// A *.MSG message whose file another process removed after the area was listed is not found,
// by an open and by a kill.
TEST_F(ErrorKind, MsgFileRemovedIsNotFound) {
  const Kind& k = kKinds[1];
  Area* a = AreaOpen(path(k).c_str(), kOpenCreate, k.type);
  ASSERT_NE(nullptr, a);
  for (const char* s : {"one", "two"}) ASSERT_EQ(0, post(a, s, "Text\r"));
  ASSERT_TRUE(remove_file(path(k) + "/1.msg"));
  ASSERT_TRUE(remove_file(path(k) + "/2.msg"));
  EXPECT_EQ(nullptr, MessageOpen(a, kMsgRead, 1));
  EXPECT_EQ(ApiErrorKind::kNotFound, ApiLastErrorKind());
  EXPECT_EQ(-1, MessageKill(a, 2));
  EXPECT_EQ(ApiErrorKind::kNotFound, ApiLastErrorKind());
  AreaClose(a);
}

// A writer that cannot have the base's lock (held by another process beyond the wait) fails as
// locked. Both bases are tried at once, each in a child of its own, against locks held here.
TEST_F(ErrorKind, BaseHeldByAnotherProcessIsLocked) {
  std::vector<File> locks;
  std::vector<pid_t> children;
  for (const Kind& k : kKinds) {
    if (k.lockFile == nullptr) continue;
    Area* a = AreaOpen(path(k).c_str(), kOpenCreate, k.type);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, post(a, "one", "Text\r"));
    AreaClose(a);
    locks.emplace_back();
    ASSERT_TRUE(locks.back().open(path(k) + k.lockFile, File::kReadWrite));
    ASSERT_TRUE(locks.back().lock(0, 1, true, 0));
    pid_t pid = fork();
    if (pid == 0) {
      ApiOpen(0, 2, 0);
      Area* b = AreaOpen(path(k).c_str(), kOpenExisting, k.type);
      if (b == nullptr) _exit(100);
      if (MessageKill(b, 1) == 0) _exit(101);
      _exit(int(ApiLastErrorKind()));
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(int(ApiErrorKind::kLocked), WEXITSTATUS(status));
  }
  // Nothing was killed.
  for (const Kind& k : kKinds) {
    if (k.lockFile == nullptr) continue;
    Area* a = AreaOpen(path(k).c_str(), kOpenExisting, k.type);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(1u, a->numMsg) << k.name;
    AreaClose(a);
  }
}

// A message that does not fit below the file size limit (as a full disk or quota would refuse
// it) fails as full, and the message written before it stays readable. The limit is set in a
// child, with SIGXFSZ ignored so that the write fails with EFBIG instead of ending the process.
TEST_F(ErrorKind, WritePastTheFileSizeLimitIsFull) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Area* a = AreaOpen(path(k).c_str(), kOpenCreate, k.type);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, post(a, "before", "Text\r"));
    AreaClose(a);
    ApiClose();
    int status = in_child([&] {
      ApiOpen(0, 2, 0);
      Area* b = AreaOpen(path(k).c_str(), kOpenExisting, k.type);
      if (b == nullptr) return 100;
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {16384, 16384};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 101;
      if (post(b, "large", std::string(65536, 'x')) == 0) return 102;
      return int(ApiLastErrorKind());
    });
    EXPECT_EQ(int(ApiErrorKind::kFull), status);
    ASSERT_EQ(0, ApiOpen(0, 2, 0));
    a = AreaOpen(path(k).c_str(), kOpenExisting, k.type);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(1u, a->numMsg);
    Message* m = MessageOpen(a, kMsgRead, a->highMsg);
    ASSERT_NE(nullptr, m) << ApiLastError();
    MessageHeader h;
    ASSERT_EQ(0, MessageRead(m, &h, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ("before", field_text(h.subject));
    MessageClose(m);
    AreaClose(a);
  }
}

}  // namespace
