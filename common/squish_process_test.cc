// Squish bases shared by real processes: two writers appending at once, and a writer killed
// at random moments while it appends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <random>

#include "squish_base.h"
#include "squish_test_util.h"

using namespace sqtest;

namespace {

// Text of message seq: recognisable and of varying length, so that frames of many sizes are
// freed and reused.
std::string text_of(uint32_t seq) {
  std::string t = "Message " + std::to_string(seq) + "\r";
  t.append(seq * 37 % 700, char('a' + seq % 26));
  t.push_back('\0');
  return t;
}

// Every message of the base by subject number, checking that each text is the one written.
std::map<uint32_t, uint32_t> contents(const std::string& base, std::string* problem) {
  std::map<uint32_t, uint32_t> seen;  // seq -> number
  Area* a = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
  if (!a) {
    *problem = std::string("base does not open: ") + squish_last_error();
    return seen;
  }
  for (uint32_t n = 1; n <= a->numMsg; ++n) {
    ReadBack r;
    if (!fetch(a, n, r)) {
      *problem = "message " + std::to_string(n) + " does not read";
      break;
    }
    uint32_t seq = uint32_t(std::stoul(field_text(r.header.subject)));
    if (r.text != text_of(seq)) *problem = "text of " + std::to_string(seq) + " differs";
    if (!seen.emplace(seq, n).second) *problem = "message " + std::to_string(seq) + " twice";
  }
  AreaClose(a);
  return seen;
}

// Appends messages first, first + 1, ... to base until killed or count is reached; after each
// MessageClose that succeeded writes the number to fd.
[[noreturn]] void writer(const std::string& base, uint32_t first, uint32_t count, int fd) {
  ApiOpen(0, 2, 0);
  Area* a = AreaOpen(base.c_str(), kOpenCreate, kAreaSquish);
  if (!a) _exit(2);
  for (uint32_t seq = first; seq < first + count; ++seq) {
    MessageHeader h = make_header("Sysop", std::to_string(seq));
    std::string text = text_of(seq);
    Message* m = MessageOpen(a, kMsgCreate, 0);
    if (!m) _exit(3);
    // As the programs write: a first piece with a total that counts the rest, then the rest.
    size_t half = text.size() / 2;
    std::string ctrl = "\x01MSGID: 2:200/1 " + std::to_string(seq);
    if (MessageWrite(m, 0, &h, text.data(), uint32_t(half), uint32_t(text.size()),
                     uint32_t(ctrl.size() + 1), ctrl.c_str()) != 0 ||
        MessageWrite(m, 1, nullptr, text.data() + half, uint32_t(text.size() - half), 0, 0,
                     nullptr) != 0 ||
        MessageClose(m) != 0)
      _exit(4);
    if (fd >= 0 && write(fd, &seq, sizeof seq) != sizeof seq) _exit(5);
  }
  AreaClose(a);
  _exit(0);
}

TEST(SquishProcesses, TwoWritersAppendingLoseNothing) {
  ScratchDir dir;
  std::string base = dir / "shared";
  ApiOpen(0, 2, 0);
  AreaClose(AreaOpen(base.c_str(), kOpenCreate, kAreaSquish));
  const uint32_t kEach = 400;
  // Both start when the parent closes the gate, so that their writes interleave.
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    pids[w] = fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) {
      close(gate[1]);
      char c;
      if (read(gate[0], &c, 1) != 0) _exit(6);
      writer(base, 1 + w * 1000, kEach, -1);
    }
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ("", walk_base(base));
  std::string problem;
  auto seen = contents(base, &problem);
  EXPECT_EQ("", problem);
  EXPECT_EQ(2 * kEach, seen.size());
  // Interleaved: the second writer's messages do not all follow the first's.
  EXPECT_LT(seen[1000 + 1], seen[kEach]);
  for (uint32_t w = 0; w < 2; ++w)
    for (uint32_t seq = 1 + w * 1000; seq < 1 + w * 1000 + kEach; ++seq)
      EXPECT_TRUE(seen.count(seq)) << seq;
  ApiClose();
}

// A writer killed at random moments, dozens of times, on the same base: after each kill the
// base passes the structure walk and holds every message whose MessageClose had returned.
// Between rounds some messages are killed, so that later writers reuse free frames.
TEST(SquishProcesses, WriterKilledAtRandomMomentsLosesNoCompletedMessage) {
  ScratchDir dir;
  std::string base = dir / "crash";
  ApiOpen(0, 2, 0);
  AreaClose(AreaOpen(base.c_str(), kOpenCreate, kAreaSquish));
  std::mt19937 rng(20261216);
  std::set<uint32_t> expected;
  int rounds = 40;
  if (const char* r = getenv("SQUISH_CRASH_ROUNDS")) rounds = atoi(r);
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer(base, uint32_t(round + 1) * 100000, 99999, fds[1]);
    }
    close(fds[1]);
    usleep(useconds_t(rng() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    uint32_t seq;
    while (read(fds[0], &seq, sizeof seq) == sizeof seq) expected.insert(seq);
    close(fds[0]);

    std::string walk = walk_base(base);
    ASSERT_EQ("", walk) << "round " << round;
    std::string problem;
    auto seen = contents(base, &problem);
    ASSERT_EQ("", problem) << "round " << round;
    for (uint32_t s : expected) ASSERT_TRUE(seen.count(s)) << "round " << round << " lost " << s;
    // Messages that were written but not reported (killed after the commit) are complete and
    // count from now on.
    for (const auto& [s, n] : seen) expected.insert(s);

    // Free some frames for the next writer to reuse.
    Area* a = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
    ASSERT_NE(nullptr, a);
    for (int k = 0; k < 5 && a->numMsg > 0; ++k) {
      uint32_t n = 1 + rng() % a->numMsg;
      ReadBack r;
      ASSERT_TRUE(fetch(a, n, r));
      ASSERT_EQ(0, MessageKill(a, n));
      expected.erase(uint32_t(std::stoul(field_text(r.header.subject))));
    }
    AreaClose(a);
    ASSERT_EQ("", walk_base(base)) << "round " << round << " after kills";
  }
  EXPECT_GT(expected.size(), 0u);
  ApiClose();
}

}  // namespace
