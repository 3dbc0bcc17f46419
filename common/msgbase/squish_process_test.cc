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
    *problem = std::string("base does not open: ") + ApiLastError();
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
[[noreturn]] void writer(const std::string& base, uint32_t first, uint32_t count, int fd,
                         int meetSend = -1, int meetWait = -1) {
  ApiOpen(0, 2, 0);
  Area* a = AreaOpen(base.c_str(), kOpenCreate, kAreaSquish);
  if (!a) {
    fprintf(stderr, "writer: base does not open: %s\n", ApiLastError());
    _exit(2);
  }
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
        MessageClose(m) != 0) {
      fprintf(stderr, "writer: message %u not written: %s\n", seq, ApiLastError());
      _exit(4);
    }
    if (fd >= 0 && write(fd, &seq, sizeof seq) != sizeof seq) _exit(5);
    // After the first message, wait until the other writer has written its first too.
    if (seq == first && meetSend >= 0) {
      char c = 1;
      if (write(meetSend, &c, 1) != 1 || read(meetWait, &c, 1) != 1) _exit(6);
    }
  }
  AreaClose(a);
  _exit(0);
}

// Runs work in a child process that stops before its stop-th write to a base (0: never);
// returns 0 when work completed, kStopBeforeWriteStatus when it was stopped, another value
// when it failed.
template <typename F>
int run_stopped(long stop, F&& work) {
  pid_t pid = fork();
  if (pid == 0) {
    ApiOpen(0, 2, 0);
    platform_stop_before_write(stop);
    _exit(work() ? 0 : 3);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A kill stopped before each of its writes in turn, as a kill -9 at that moment would stop it,
// is finished or undone by the next writer: the chains and the index agree again, every frame
// is in one chain, every other message is there once, and the killed one at most once. For the
// first layout the repair is itself stopped before each of its writes, and the writer after it
// finishes the work.
TEST(SquishProcesses, KillStoppedAtEachWriteIsFinishedByTheNextWriter) {
  struct {
    uint32_t count, number;
    bool freeChain;  // a free frame exists, so the killed frame goes behind it
    bool stopRepair;
  } cases[] = {{6, 3, true, true},
               {6, 1, false, false},
               {6, 6, true, false},
               {1, 1, false, false},
               {400, 7, true, false}};
  ScratchDir dir;
  int made = 0;
  for (const auto& c : cases) {
    bool completed = false;
    for (long stop = 1; !completed && stop < 100; ++stop) {
      bool repaired = false;
      for (long repairStop = c.stopRepair ? 1 : 0; !repaired && repairStop < 100; ++repairStop) {
        std::string base = dir / ("k" + std::to_string(made++));
        std::string at = std::to_string(c.count) + "/" + std::to_string(c.number) + " stop " +
                         std::to_string(stop) + " repair stop " + std::to_string(repairStop);
        ApiOpen(0, 2, 0);
        Area* a = AreaOpen(base.c_str(), kOpenCreate, kAreaSquish);
        ASSERT_NE(nullptr, a);
        for (uint32_t seq = 1; seq <= c.count + (c.freeChain ? 1 : 0); ++seq)
          ASSERT_EQ(0, post(a, make_header("Sysop", std::to_string(seq)), "", text_of(seq)));
        if (c.freeChain) {
          ASSERT_EQ(0, MessageKill(a, c.count + 1));
        }
        ApiClose();

        int rc = run_stopped(stop, [&] {
          Area* k = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
          return k && MessageKill(k, c.number) == 0;
        });
        ASSERT_TRUE(rc == 0 || rc == kStopBeforeWriteStatus) << at << ": " << rc;
        completed = rc == 0;
        // A writer that only repairs (its kill of a number beyond the count takes the lock
        // and then fails) and may itself be stopped; then the next writer.
        rc = run_stopped(repairStop, [&] {
          Area* w = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
          return w && MessageKill(w, 1000000) != 0;
        });
        ASSERT_TRUE(rc == 0 || rc == kStopBeforeWriteStatus) << at << ": " << rc;
        repaired = rc == 0;
        ApiOpen(0, 2, 0);
        a = AreaOpen(base.c_str(), kOpenCreate, kAreaSquish);
        ASSERT_NE(nullptr, a) << at << ": " << ApiLastError();
        ASSERT_EQ(0, post(a, make_header("Sysop", "9999"), "", text_of(9999))) << at;
        ApiClose();

        uint64_t lost = 1;
        ASSERT_EQ("", walk_base(base, nullptr, nullptr, &lost)) << at;
        EXPECT_EQ(0u, lost) << at;
        std::string problem;
        auto seen = contents(base, &problem);
        ASSERT_EQ("", problem) << at;
        for (uint32_t seq = 1; seq <= c.count; ++seq)
          EXPECT_TRUE(seq == c.number || seen.count(seq)) << at << " lost " << seq;
        EXPECT_FALSE(completed && seen.count(c.number)) << at;
        EXPECT_TRUE(seen.count(9999)) << at;
        EXPECT_EQ(std::string::npos, slurp(base + ".sqi").find("LLIK")) << at;
      }
      EXPECT_TRUE(repaired) << c.count << "/" << c.number << " stop " << stop;
    }
    EXPECT_TRUE(completed) << c.count << "/" << c.number;
  }
}

// Both writers also create the base at the same moment.
TEST(SquishProcesses, TwoWritersAppendingLoseNothing) {
  ScratchDir dir;
  std::string base = dir / "shared";
  ApiOpen(0, 2, 0);
  const uint32_t kEach = 400;
  // Each writer waits after its first message for the other's first, so that both are
  // writing at the same time.
  int meet[2][2];
  ASSERT_EQ(0, pipe(meet[0]));
  ASSERT_EQ(0, pipe(meet[1]));
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    pids[w] = fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) writer(base, 1 + w * 1000, kEach, -1, meet[w][1], meet[1 - w][0]);
  }
  for (auto& p : meet) close(p[0]), close(p[1]);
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
  for (uint32_t w = 0; w < 2; ++w)
    for (uint32_t seq = 1 + w * 1000; seq < 1 + w * 1000 + kEach; ++seq)
      EXPECT_TRUE(seen.count(seq)) << seq;
  ApiClose();
}

// A writer killed at random moments, dozens of times, on the same base: after each kill the
// base passes the structure walk and holds every message whose MessageClose had returned.
// Between rounds some messages are killed, so that later writers reuse free frames; each round
// writes more than that before its kill, so that the base grows however slow the machine.
TEST(SquishProcesses, WriterKilledAtRandomMomentsLosesNoCompletedMessage) {
  constexpr int kKillsPerRound = 5;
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
    // The clock starts when the writer has completed one message more than the round kills
    // afterwards, so that the kill lands while it is writing and the base keeps messages,
    // however slow the machine.
    uint32_t seq;
    for (int done = 0; done <= kKillsPerRound; ++done) {
      if (read(fds[0], &seq, sizeof seq) != ssize_t(sizeof seq)) {
        int status = 0;
        waitpid(pid, &status, 0);
        FAIL() << "round " << round << ": the writer ended after " << done
               << " messages, status " << status;
      }
      expected.insert(seq);
    }
    useconds_t delay = useconds_t(rng() % 20000);
    usleep(delay);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    while (read(fds[0], &seq, sizeof seq) == sizeof seq) expected.insert(seq);
    close(fds[0]);

    std::string walk = walk_base(base);
    ASSERT_EQ("", walk) << "round " << round;
    std::string problem;
    auto seen = contents(base, &problem);
    ASSERT_EQ("", problem) << "round " << round;
    for (uint32_t s : expected)
      ASSERT_TRUE(seen.count(s)) << "round " << round << " lost " << s << " (killed " << delay
                                 << " us after the clock started; " << seen.size()
                                 << " messages found, " << expected.size() << " expected)";
    // Messages that were written but not reported (killed after the commit) are complete and
    // count from now on.
    for (const auto& [s, n] : seen) expected.insert(s);

    // Free some frames for the next writer to reuse.
    Area* a = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
    ASSERT_NE(nullptr, a);
    for (int k = 0; k < kKillsPerRound && a->numMsg > 0; ++k) {
      uint32_t n = 1 + rng() % a->numMsg;
      ReadBack r;
      ASSERT_TRUE(fetch(a, n, r));
      ASSERT_EQ(0, MessageKill(a, n));
      expected.erase(uint32_t(std::stoul(field_text(r.header.subject))));
    }
    AreaClose(a);
    ASSERT_EQ("", walk_base(base)) << "round " << round << " after kills";
  }
  // Each round adds at least one message more than it kills.
  EXPECT_GE(expected.size(), size_t(rounds));
  ApiClose();
}

// A reader that has read part of a base keeps reading correctly after another process killed a
// message, put a new one into the freed frame and appended more: every number gives a whole
// message as it is now, never the stale bytes of the frame's former message.
TEST(SquishProcesses, ReaderSeesOtherProcessChanges) {
  ScratchDir dir;
  std::string base = dir / "reader";
  ApiOpen(0, 2, 0);
  Area* a = AreaOpen(base.c_str(), kOpenCreate, kAreaSquish);
  for (uint32_t seq = 1; seq <= 20; ++seq)
    ASSERT_EQ(0, post(a, make_header("Sysop", std::to_string(seq)), "", text_of(seq)));
  for (uint32_t n = 1; n <= 20; ++n) {
    ReadBack r;
    ASSERT_TRUE(fetch(a, n, r));
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Area* b = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
    if (MessageKill(b, 3) != 0 || MessageKill(b, 1) != 0) _exit(2);
    // 21 fits the frame freed last, 22 is appended.
    if (post(b, make_header("Sysop", "21"), "", text_of(21)) != 0) _exit(3);
    if (post(b, make_header("Sysop", "22"), "", text_of(22)) != 0) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<uint32_t> order;
  for (uint32_t n = 1; n <= 20; ++n) {
    ReadBack r;
    ASSERT_TRUE(fetch(a, n, r)) << n << ": " << ApiLastError();
    uint32_t seq = uint32_t(std::stoul(field_text(r.header.subject)));
    EXPECT_EQ(text_of(seq), r.text) << n;
    order.push_back(seq);
  }
  std::vector<uint32_t> want = {2};
  for (uint32_t seq = 4; seq <= 22; ++seq) want.push_back(seq);
  EXPECT_EQ(want, order);
  AreaClose(a);
  ApiClose();
}

// A header written back through a handle keeps what another process changed in that header
// since this process read it (through its caches, which a header-only change does not touch):
// the fields and attribute bits this process changed are its own, the others stay as stored.
TEST(SquishProcesses, HeaderWriteKeepsAnotherProcessChange) {
  ScratchDir dir;
  std::string base = dir / "marks";
  ApiOpen(0, 2, 0);
  Area* a = AreaOpen(base.c_str(), kOpenCreate, kAreaSquish);
  for (uint32_t seq = 1; seq <= 5; ++seq)
    ASSERT_EQ(0, post(a, make_header("Sysop", std::to_string(seq)), "", text_of(seq)));
  ReadBack r;
  ASSERT_TRUE(fetch(a, 1, r));  // the caches now hold message 3 as it is
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Area* b = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
    Message* m = b ? MessageOpen(b, kMsgReadWrite, 3) : nullptr;
    MessageHeader h;
    if (!m || MessageRead(m, &h, 0, 0, nullptr, 0, nullptr) != 0) _exit(2);
    h.attr |= kAttrSent;
    set_field(h.to, "Somebody Else");
    if (MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr) != 0 || MessageClose(m) != 0) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Message* m = MessageOpen(a, kMsgReadWrite, 3);
  ASSERT_NE(nullptr, m);
  MessageHeader h;
  ASSERT_EQ(0, MessageRead(m, &h, 0, 0, nullptr, 0, nullptr));
  h.attr |= kAttrReceived;
  set_field(h.subject, "Three, received");
  ASSERT_EQ(0, MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr));
  ASSERT_EQ(0, MessageClose(m));
  AreaClose(a);

  a = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
  ASSERT_TRUE(fetch(a, 3, r));
  EXPECT_EQ(kAttrLocal | kAttrSent | kAttrReceived, r.header.attr);
  EXPECT_EQ("Somebody Else", field_text(r.header.to));
  EXPECT_EQ("Three, received", field_text(r.header.subject));
  EXPECT_EQ(text_of(3), r.text);
  AreaClose(a);
  ApiClose();
}

// A process that kills messages and is itself killed at random moments: after each round the
// base opens, every message reads, every message that was not being killed is still there, and
// every completed kill took its message away. A kill stopped while it moved the index down
// can leave one message named twice; killing one of the two names leaves the other.
// The base stays usable for writing.
TEST(SquishProcesses, KillerKilledAtRandomMomentsLeavesAReadableBase) {
  ScratchDir dir;
  std::string base = dir / "kills";
  ApiOpen(0, 2, 0);
  std::mt19937 rng(1216);
  uint32_t nextSeq = 1;
  std::set<uint32_t> present, twice;
  auto refill = [&](uint32_t upTo) {
    Area* a = AreaOpen(base.c_str(), kOpenCreate, kAreaSquish);
    ASSERT_NE(nullptr, a);
    while (present.size() < upTo) {
      MessageHeader h = make_header("Sysop", std::to_string(nextSeq));
      ASSERT_EQ(0, post(a, h, "", text_of(nextSeq)));
      present.insert(nextSeq++);
    }
    AreaClose(a);
  };
  int rounds = 30;
  if (const char* r = getenv("SQUISH_CRASH_ROUNDS")) rounds = atoi(r);
  for (int round = 0; round < rounds; ++round) {
    refill(400);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      std::mt19937 local{uint32_t(round)};
      Area* a = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
      if (!a) _exit(2);
      while (a->numMsg > 0) {
        uint32_t n = 1 + local() % a->numMsg;
        ReadBack r;
        if (!fetch(a, n, r)) _exit(3);
        uint32_t note[2] = {0, uint32_t(std::stoul(field_text(r.header.subject)))};
        if (write(fds[1], note, sizeof note) != sizeof note) _exit(4);
        if (MessageKill(a, n) != 0) _exit(5);
        note[0] = 1;
        if (write(fds[1], note, sizeof note) != sizeof note) _exit(4);
      }
      _exit(0);
    }
    close(fds[1]);
    // The clock starts when the killer has completed its first kill.
    uint32_t note[2], inFlight = 0;
    std::set<uint32_t> killed;
    for (bool done = false; !done;) {
      ASSERT_EQ(ssize_t(sizeof note), read(fds[0], note, sizeof note)) << "round " << round;
      if (note[0] == 0) {
        inFlight = note[1];
      } else {
        killed.insert(note[1]);
        inFlight = 0;
        done = true;
      }
    }
    usleep(useconds_t(rng() % 15000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    while (read(fds[0], note, sizeof note) == sizeof note) {
      if (note[0] == 0) {
        inFlight = note[1];
      } else {
        killed.insert(note[1]);
        inFlight = 0;
      }
    }
    close(fds[0]);

    std::string problem;
    Area* a = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
    ASSERT_NE(nullptr, a) << "round " << round << ": " << ApiLastError();
    std::set<uint32_t> seen;
    for (uint32_t n = 1; n <= a->numMsg; ++n) {
      ReadBack r;
      ASSERT_TRUE(fetch(a, n, r)) << "round " << round << " message " << n << " of " << a->numMsg
                                  << ": " << ApiLastError();
      uint32_t seq = uint32_t(std::stoul(field_text(r.header.subject)));
      ASSERT_EQ(text_of(seq), r.text);
      if (!seen.insert(seq).second) twice.insert(seq);
    }
    for (uint32_t s : killed) {
      if (!twice.count(s)) {
        EXPECT_FALSE(seen.count(s)) << "round " << round << " killed " << s << " still there";
      }
      present.erase(s);
    }
    for (uint32_t s : present) {
      if (s == inFlight) continue;
      ASSERT_TRUE(seen.count(s)) << "round " << round << " lost " << s;
    }
    present = seen;
    // Writing goes on.
    ASSERT_EQ(0, post(a, make_header("Sysop", std::to_string(nextSeq)), "", text_of(nextSeq)));
    present.insert(nextSeq++);
    AreaClose(a);
  }
  ApiClose();
}

}  // namespace
