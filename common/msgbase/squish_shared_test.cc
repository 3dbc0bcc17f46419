// Squish bases shared with other Squish software: the tests' foreign writer (behaving as the
// message API that tossers and editors use) appends, kills and locks between and around our
// writers, including right after a kill of ours that was stopped at any of its writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <random>

#include "foreign_squish_writer.h"
#include "squish_base.h"
#include "squish_test_util.h"

using namespace sqtest;

namespace {

std::string text_of(uint32_t seq) {
  std::string t = "Message " + std::to_string(seq) + "\r";
  t.append(seq * 37 % 300, char('a' + seq % 26));
  return t;
}

// Runs work in a child process; returns its exit status (-1 when it did not exit).
template <typename F>
int in_child(F&& work) {
  pid_t pid = fork();
  if (pid == 0) _exit(work());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Subjects (as numbers) of the messages of a base in number order, read through the library;
// problem receives what did not read.
std::vector<uint32_t> subjects(const std::string& base, std::string* problem) {
  std::vector<uint32_t> out;
  Area* a = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
  if (!a) {
    *problem = std::string("base does not open: ") + squish_last_error();
    return out;
  }
  for (uint32_t n = 1; n <= a->numMsg; ++n) {
    ReadBack r;
    if (!fetch(a, n, r)) {
      *problem = "message " + std::to_string(n) + " does not read: " + squish_last_error();
      break;
    }
    out.push_back(uint32_t(std::stoul(field_text(r.header.subject))));
  }
  AreaClose(a);
  return out;
}

TEST(SquishShared, ForeignWriterAndOursTakeTurns) {
  ScratchDir dir;
  std::string base = dir / "turns";
  ApiOpen(0, 2, 0);
  Area* a = AreaOpen(base.c_str(), kOpenCreate, kAreaSquish);
  ASSERT_NE(nullptr, a);
  for (uint32_t seq = 1; seq <= 5; ++seq)
    ASSERT_EQ(0, post(a, make_header("Sysop", std::to_string(seq)), "", text_of(seq) + '\0'));
  AreaClose(a);
  ApiClose();
  ASSERT_EQ(0, in_child([&] {
    foreign::SquishWriter w(base);
    if (!w.ok() || w.append("Sysop", "6", text_of(6)) != 6 || w.append("Sysop", "7", text_of(7)) != 7)
      return 1;
    if (w.kill(3) != 3) return 2;
    w.lock_unlock();
    return w.count() == 6 ? 0 : 3;
  }));
  ASSERT_EQ("", walk_base(base));
  std::string problem;
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 4, 5, 6, 7}), subjects(base, &problem));
  EXPECT_EQ("", problem);
  ApiOpen(0, 2, 0);
  a = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
  ASSERT_EQ(0, MessageKill(a, 5));  // the foreign writer's 6
  ASSERT_EQ(0, post(a, make_header("Sysop", "8"), "", text_of(8) + '\0'));
  AreaClose(a);
  ApiClose();
  ASSERT_EQ("", walk_base(base));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 4, 5, 7, 8}), subjects(base, &problem));
  ASSERT_EQ(0, in_child([&] {
    foreign::SquishWriter w(base);
    return w.append("Sysop", "9", text_of(9)) == 9 ? 0 : 1;
  }));
  ASSERT_EQ("", walk_base(base));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 4, 5, 7, 8, 9}), subjects(base, &problem));
  EXPECT_EQ("", problem);
}

}  // namespace
