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
    *problem = std::string("base does not open: ") + ApiLastError();
    return out;
  }
  for (uint32_t n = 1; n <= a->numMsg; ++n) {
    ReadBack r;
    if (!fetch(a, n, r)) {
      *problem = "message " + std::to_string(n) + " does not read: " + ApiLastError();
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
    return w.append("Sysop", "9", text_of(9)) == 9 && w.append_n(2, "Sysop", "10") == 11 ? 0 : 1;
  }));
  ASSERT_EQ("", walk_base(base));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 4, 5, 7, 8, 9, 101, 102}), subjects(base, &problem));
  EXPECT_EQ("", problem);
}

// The first place (1-based) of two neighbouring records with one UID within the count, as a
// kill stopped while it moved the index leaves them; 0 when there is none.
uint32_t named_twice(const std::string& base) {
  std::string sqd = slurp(base + ".sqd"), sqi = slurp(base + ".sqi");
  auto u32 = [](const std::string& s, size_t at) {
    return get_u32(reinterpret_cast<const uint8_t*>(s.data()) + at);
  };
  uint32_t count = u32(sqd, 4);
  for (uint32_t n = 1; n < count && size_t(n + 1) * 12 <= sqi.size(); ++n)
    if (u32(sqi, (n - 1) * 12 + 4) == u32(sqi, n * 12 + 4)) return n;
  return 0;
}

// A kill of ours stopped before each of its writes in turn (as a kill -9 at that moment would
// stop it), then the foreign writer appends, kills or locks and unlocks, then our next writer
// appends. Afterwards every index record names a message frame, the message chain holds exactly
// those frames in index order, every other frame is in the free chain and no space is lost, UIDs
// ascend, no note is left, and every message is there once: all that were there, less the one
// the foreign writer killed and ours (when its kill had taken the index record away), with the
// new ones. The index moves in pieces of the given size, also ones that cut records, so that a
// stop can leave the index half moved with a message named twice or a torn record.
TEST(SquishShared, StoppedKillThenForeignWriterThenOurs) {
  struct Layout {
    uint32_t count, number;
    bool freeChain;  // a free frame exists, so the killed frame goes behind it
    size_t chunk;    // bytes per index move, 0 for the normal size
  } layouts[] = {{6, 3, true, 0},      {6, 1, false, 0},     {6, 6, true, 0},  {1, 1, false, 0},
                 {400, 7, true, 1000}, {400, 200, false, 1200}, {40, 39, true, 12}};
  enum Op { kAppend, kKillSame, kKillBefore, kKillLast, kKillTwiceFirst, kKillTwiceSecond,
            kLockUnlock };
  const char* opNames[] = {"append", "kill same number", "kill the one before", "kill the last",
                           "kill first of a pair", "kill second of a pair", "lock+unlock"};
  ScratchDir dir;
  int made = 0;
  for (const Layout& c : layouts) {
    // The base as it is before our kill, kept as a template.
    std::string tmpl = dir / ("t" + std::to_string(made++));
    ApiOpen(0, 2, 0);
    Area* a = AreaOpen(tmpl.c_str(), kOpenCreate, kAreaSquish);
    ASSERT_NE(nullptr, a);
    for (uint32_t seq = 1; seq <= c.count + (c.freeChain ? 1 : 0); ++seq)
      ASSERT_EQ(0, post(a, make_header("Sysop", std::to_string(seq)), "", text_of(seq) + '\0'));
    if (c.freeChain) {
      ASSERT_EQ(0, MessageKill(a, c.count + 1));
    }
    AreaClose(a);
    ApiClose();
    std::string tmplSqd = slurp(tmpl + ".sqd"), tmplSqi = slurp(tmpl + ".sqi");
    bool completed = false;
    for (long stop = 1; !completed && stop < 200; ++stop) {
      for (int op = kAppend; op <= kLockUnlock; ++op) {
        std::string base = dir / ("b" + std::to_string(made++));
        std::string at = std::to_string(c.count) + "/" + std::to_string(c.number) + " chunk " +
                         std::to_string(c.chunk) + " stop " + std::to_string(stop) + ", " +
                         opNames[op];
        spill(base + ".sqd", tmplSqd);
        spill(base + ".sqi", tmplSqi);
        int rc = in_child([&] {
          ApiOpen(0, 2, 0);
          squish_index_move_chunk(c.chunk);
          platform_stop_before_write(stop);
          Area* k = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
          return k && MessageKill(k, c.number) == 0 ? 0 : 3;
        });
        ASSERT_TRUE(rc == 0 || rc == kStopBeforeWriteStatus) << at << ": " << rc;
        completed = rc == 0;

        // The foreign writer, in this process, which has no base of the library open now; its
        // appends take subjects 1001 and 1002.
        uint32_t twice = named_twice(base);
        std::set<uint32_t> foreignKilled;
        {
          foreign::SquishWriter w(base);
          ASSERT_TRUE(w.ok()) << at;
          uint32_t count = w.count(), k = 0;
          switch (op) {
            case kAppend:
              ASSERT_NE(0u, w.append("Sysop", "1001", text_of(1001))) << at;
              ASSERT_NE(0u, w.append("Sysop", "1002", text_of(1002))) << at;
              break;
            case kLockUnlock: w.lock_unlock(); break;
            case kKillSame: k = c.number; break;
            case kKillBefore: k = c.number > 1 ? c.number - 1 : 2; break;
            case kKillLast: k = count; break;
            case kKillTwiceFirst: k = twice ? twice : c.number; break;
            case kKillTwiceSecond: k = twice ? twice + 1 : c.number + 1; break;
          }
          if (k >= 1 && k <= count) foreignKilled.insert(w.kill(k));
        }

        // Our next writer.
        ApiOpen(0, 2, 0);
        squish_index_move_chunk(c.chunk);
        a = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
        ASSERT_NE(nullptr, a) << at << ": " << ApiLastError();
        ASSERT_EQ(0, post(a, make_header("Sysop", "2001"), "", text_of(2001) + '\0')) << at << ": " << ApiLastError();
        AreaClose(a);
        squish_index_move_chunk(0);
        ApiClose();

        uint64_t lost = 1;
        ASSERT_EQ("", walk_base(base, nullptr, nullptr, &lost)) << at;
        EXPECT_EQ(0u, lost) << at;
        EXPECT_FALSE(path_exists(base + ".sqk")) << at;
        std::string problem;
        std::vector<uint32_t> seen = subjects(base, &problem);
        ASSERT_EQ("", problem) << at;
        std::multiset<uint32_t> have(seen.begin(), seen.end());
        std::set<uint32_t> want;
        for (uint32_t seq = 1; seq <= c.count; ++seq)
          if (!foreignKilled.count(seq)) want.insert(seq);
        if (op == kAppend) want.insert({1001, 1002});
        want.insert(2001);
        for (uint32_t seq : have) EXPECT_EQ(1u, have.count(seq)) << at << ": " << seq << " twice";
        for (uint32_t seq : want)
          EXPECT_TRUE(have.count(seq) || seq == c.number) << at << ": lost " << seq;
        for (uint32_t seq : have) EXPECT_TRUE(want.count(seq)) << at << ": " << seq << " is back";
        EXPECT_FALSE(completed && have.count(c.number)) << at << ": killed one still there";
        if (HasFailure()) return;
      }
    }
    EXPECT_TRUE(completed) << c.count << "/" << c.number;
  }
}

// A process that kills messages one after another (moving the index in small pieces, so that a
// kill -9 often lands in the middle of a move) is killed at a random moment counted from its
// first completed kill; then the foreign writer appends two messages (after killing one, or
// after a Lock/Unlock, in two rounds of three); then our next writer appends one. Each round the base passes the structure walk with no space lost, and holds every
// message once: all but those whose kill completed (the one in flight may be there or not), with
// the new ones.
TEST(SquishShared, KillLoopKilledThenForeignAppend) {
  ScratchDir dir;
  std::string base = dir / "loop";
  std::mt19937 rng(20261217);
  uint32_t nextSeq = 1;
  std::set<uint32_t> present;
  int rounds = 30;
  if (const char* r = getenv("SQUISH_CRASH_ROUNDS")) rounds = atoi(r);
  for (int round = 0; round < rounds; ++round) {
    std::string at = "round " + std::to_string(round);
    ApiOpen(0, 2, 0);
    Area* a = AreaOpen(base.c_str(), kOpenCreate, kAreaSquish);
    ASSERT_NE(nullptr, a);
    while (present.size() < 300) {
      ASSERT_EQ(0, post(a, make_header("Sysop", std::to_string(nextSeq)), "",
                        text_of(nextSeq) + '\0'));
      present.insert(nextSeq++);
    }
    AreaClose(a);
    ApiClose();

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      ApiOpen(0, 2, 0);
      squish_index_move_chunk(96 + 12 * (round % 5) + 4 * (round % 3));
      std::mt19937 local{uint32_t(round)};
      Area* k = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
      if (!k) _exit(2);
      while (k->numMsg > 0) {
        uint32_t n = 1 + local() % k->numMsg;
        ReadBack r;
        if (!fetch(k, n, r)) _exit(3);
        uint32_t note[2] = {0, uint32_t(std::stoul(field_text(r.header.subject)))};
        if (write(fds[1], note, sizeof note) != sizeof note) _exit(4);
        if (MessageKill(k, n) != 0) _exit(5);
        note[0] = 1;
        if (write(fds[1], note, sizeof note) != sizeof note) _exit(4);
      }
      _exit(0);
    }
    close(fds[1]);
    uint32_t note[2], inFlight = 0;
    std::set<uint32_t> killed;
    auto take = [&] {
      if (note[0] == 0) {
        inFlight = note[1];
      } else {
        killed.insert(note[1]);
        inFlight = 0;
      }
    };
    // The clock starts when the killer has completed its first kill.
    while (killed.empty()) {
      ASSERT_EQ(ssize_t(sizeof note), read(fds[0], note, sizeof note)) << at;
      take();
    }
    usleep(useconds_t(rng() % 8000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    while (read(fds[0], note, sizeof note) == sizeof note) take();
    close(fds[0]);

    // The foreign writer, in this process (no base of the library is open here now). Every
    // third round it first kills a message (UIDs here are the subjects), every third it locks
    // and unlocks first.
    uint32_t foreignKilled = 0;
    {
      foreign::SquishWriter w(base);
      ASSERT_TRUE(w.ok()) << at;
      if (round % 3 == 1) foreignKilled = w.kill(std::min(1 + uint32_t(rng() % 300), w.count()));
      if (round % 3 == 2) w.lock_unlock();
      ASSERT_NE(0u, w.append("Sysop", std::to_string(nextSeq), text_of(nextSeq))) << at;
      ASSERT_NE(0u, w.append("Sysop", std::to_string(nextSeq + 1), text_of(nextSeq + 1))) << at;
    }
    killed.insert(foreignKilled);
    present.insert({nextSeq, nextSeq + 1});
    nextSeq += 2;
    ApiOpen(0, 2, 0);
    a = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
    ASSERT_NE(nullptr, a) << at << ": " << ApiLastError();
    ASSERT_EQ(0, post(a, make_header("Sysop", std::to_string(nextSeq)), "",
                      text_of(nextSeq) + '\0')) << at << ": " << ApiLastError();
    present.insert(nextSeq++);
    AreaClose(a);
    ApiClose();

    uint64_t lost = 1;
    ASSERT_EQ("", walk_base(base, nullptr, nullptr, &lost)) << at;
    EXPECT_EQ(0u, lost) << at;
    EXPECT_FALSE(path_exists(base + ".sqk")) << at;
    std::string problem;
    std::vector<uint32_t> seen = subjects(base, &problem);
    ASSERT_EQ("", problem) << at;
    std::multiset<uint32_t> have(seen.begin(), seen.end());
    for (uint32_t seq : have) ASSERT_EQ(1u, have.count(seq)) << at << ": " << seq << " twice";
    for (uint32_t seq : killed) ASSERT_FALSE(have.count(seq)) << at << ": killed " << seq;
    for (uint32_t seq : present)
      ASSERT_TRUE(have.count(seq) || killed.count(seq) || seq == inFlight) << at << ": lost " << seq;
    present = std::set<uint32_t>(seen.begin(), seen.end());
  }
}

// A kill of an earlier version kept its mark {number, frame, "KILL"} in the record behind the
// last one. A base left with such a mark (here: the kill of message 2 stopped after moving the
// index, the count not yet lowered) is finished by our first writer: message 2 gone, the chains
// and the index in step, the mark blanked.
TEST(SquishShared, EarlierVersionsKillMarkIsFinished) {
  ScratchDir dir;
  std::string base = dir / "old";
  std::vector<RawMessage> msgs;
  for (uint32_t seq = 1; seq <= 5; ++seq)
    msgs.push_back({make_header("Sysop", std::to_string(seq)), "", text_of(seq) + '\0'});
  std::string sqd, sqi;
  build_base(msgs, sqd, sqi);
  uint32_t frame2 = get_u32(reinterpret_cast<const uint8_t*>(sqi.data()) + 12);
  std::string moved = sqi.substr(0, 12) + sqi.substr(24) + sqi.substr(48, 12);
  std::string mark(12, '\0');
  put_u32(reinterpret_cast<uint8_t*>(mark.data()), 2);
  put_u32(reinterpret_cast<uint8_t*>(mark.data()) + 4, frame2);
  put_u32(reinterpret_cast<uint8_t*>(mark.data()) + 8, 0x4B494C4C);
  spill(base + ".sqd", sqd);
  spill(base + ".sqi", moved + mark);
  ApiOpen(0, 2, 0);
  Area* a = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(0, post(a, make_header("Sysop", "6"), "", text_of(6) + '\0'));
  AreaClose(a);
  ApiClose();
  uint64_t lost = 1;
  ASSERT_EQ("", walk_base(base, nullptr, nullptr, &lost));
  EXPECT_EQ(0u, lost);
  std::string problem;
  EXPECT_EQ((std::vector<uint32_t>{1, 3, 4, 5, 6}), subjects(base, &problem));
  EXPECT_EQ(std::string::npos, slurp(base + ".sqi").find("LLIK"));
}

}  // namespace
