// Crash consistency end to end: VESKP and KAPLOP are killed with SIGKILL at random moments of a
// run over an area of 1,000 messages. After every kill each base still opens and passes a walk
// over all its messages (and msgdump reads it), every message is still somewhere (its source
// area, its destination area, or a packet of the outbound), and a run without a kill finishes
// the job. A kill may duplicate the one message in flight, never more.
//
// Each kill falls before a random one of the calls by which an uninterrupted run changes its
// files, so the kills hit runs at work on a machine of any speed and load. CRASH_SEED=n repeats
// a sequence of kill points; KEEP_TEST_DIRS keeps the directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 1000;
// Real kills per program and area kind; fewer under AddressSanitizer, where every run of a
// program costs many times as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKillsWanted = 16;
#else
constexpr int kKillsWanted = 50;
#endif

long random_delay(long duration);

// Where the kills fall. A run is killed at the entry of one of its system calls that change a
// file (a write, a rename, a truncation, a removal, an open that creates): before that call
// takes effect, as a crash at that moment would stop it. The first, whole run counts those
// calls; each kill falls at a random one of them. Where a kill falls depends only on the run's
// own progress, never on a clock, so a kill hits a run at work on a machine of any speed and
// load, and the first kill on a fresh copy, which has the same work as the whole run, always
// hits.
struct KillClock {
  long calls = 0;  // calls that change a file in the whole run
  int ended = 0;   // runs that ended by themselves before their kill

  // Runs the program to its end and returns its exit status. wholeRun: the run has the whole
  // job to do, and counts its calls.
  int run(const std::string& program, const std::vector<std::string>& args,
          const std::string& cwd, bool wholeRun) {
    if (!wholeRun) return run_program(program, args, cwd, "", {"SQUISH="}).status;
    TracedRun r(program, args, cwd, {"SQUISH="}, file_changing_calls());
    long n = 0;
    r.run_until([&](const Syscall& call) {
      if (call.entry && changes_files(call)) ++n;
      return false;
    });
    calls = n;
    return r.result().status;
  }

  // Starts the program and kills it at the entry of a random one of the counted calls; true
  // when the kill hit the running process, false when the run ended by itself first.
  bool kill_at_random(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd) {
    long k = 1 + random_delay(calls - 1);
    TracedRun r(program, args, cwd, {"SQUISH="}, file_changing_calls());
    long n = 0;
    bool hit = r.run_until([&](const Syscall& call) {
      return call.entry && changes_files(call) && ++n == k;
    });
    if (hit) {
      r.kill();
    } else {
      ++ended;
    }
    r.result();
    return hit;
  }
};

std::mt19937& random_source() {
  static std::mt19937 rng = [] {
    const char* s = getenv("CRASH_SEED");
    unsigned seed = s ? unsigned(strtoul(s, nullptr, 10)) : std::random_device{}();
    printf("CRASH_SEED=%u\n", seed);
    return std::mt19937(seed);
  }();
  return rng;
}

long random_delay(long duration) {
  return std::uniform_int_distribution<long>(0, duration)(random_source());
}

std::string read_file(const std::string& name) {
  std::string s;
  File f;
  if (!f.open(name, File::kRead)) return s;
  s.resize(f.size().value_or(0));
  s.resize(size_t(std::max(0L, f.read_at(0, s.data(), s.size()))));
  return s;
}

std::string token(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "T%04d", i);
  return buf;
}

// The token of a subject or a text ("T0042"), or "" when it has none.
std::string find_token(const std::string& s) {
  size_t at = s.find('T');
  while (at != std::string::npos) {
    if (at + 5 <= s.size() && std::all_of(s.begin() + long(at) + 1, s.begin() + long(at) + 5,
                                          [](char c) { return c >= '0' && c <= '9'; }))
      return s.substr(at, 5);
    at = s.find('T', at + 1);
  }
  return "";
}

struct Post {
  std::string subject, text;
  uint32_t attr = 0;
  Address orig{2, 240, 3, 0}, dest{2, 240, 1, 0};
};

void write_area(const std::string& path, int type, const std::vector<Post>& posts) {
  fs::create_directories(dir_name(path));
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
    set_field(h.ftsDate, "16 Dec 26  10:00:00");
    h.orig = p.orig;
    h.dest = p.dest;
    h.attr = p.attr;
    uint32_t n = uint32_t(p.text.size() + 1);
    ASSERT_EQ(0, MessageWrite(m, 0, &h, p.text.c_str(), n, n, 0, nullptr));
    ASSERT_EQ(0, MessageClose(m));
  }
  AreaClose(a);
  ApiClose();
}

// One message as a structure walk found it.
struct Seen {
  std::string token;
  uint32_t attr = 0;
};

// Opens the area and reads header, control information and text of every message. For a
// Squish base every number 1..numMsg must open; for a *.MSG directory every message file with
// more than an empty reservation in it. Each message must carry its token in subject and text.
// msgdump must read the area too.
std::vector<Seen> walk(const std::string& cwd, const std::string& path, int type) {
  std::vector<Seen> out;
  // A Squish base whose creator was killed before it wrote the base header holds nothing yet;
  // the next writer makes it anew.
  if ((type & 0x7F) == kAreaSquish && file_size(cwd + "/" + path + ".sqd").value_or(1) == 0)
    return out;
  EXPECT_EQ(0, ApiOpen(0, 2, 0));
  Area* a = AreaOpen((cwd + "/" + path).c_str(), kOpenExisting, type);
  EXPECT_NE(nullptr, a) << path << " does not open";
  if (a == nullptr) {
    ApiClose();
    return out;
  }
  std::vector<uint32_t> numbers;
  if ((type & 0x7F) == kAreaSquish) {
    // A kill interrupted after the index records moved down and before the base header was
    // written leaves the last message named by the last two records, until the next writer
    // finishes that kill. The walk counts it once.
    uint32_t count = a->numMsg;
    if (count >= 2 && NumberToUid(a, count) == NumberToUid(a, count - 1)) --count;
    for (uint32_t n = 1; n <= count; ++n) numbers.push_back(n);
  } else {
    for (const std::string& name : list_directory(cwd + "/" + path, "*.msg")) {
      uint32_t n = uint32_t(strtoul(name.c_str(), nullptr, 10));
      if (file_size(cwd + "/" + path + "/" + name).value_or(0) >= 190) numbers.push_back(n);
    }
  }
  for (uint32_t n : numbers) {
    Message* m = MessageOpen(a, kMsgRead, n);
    EXPECT_NE(nullptr, m) << path << " #" << n << " does not open";
    if (m == nullptr) continue;
    MessageHeader h;
    std::string text(TextLength(m) + 1, '\0'), control(ControlLength(m) + 1, '\0');
    EXPECT_LE(0,
              MessageRead(m, &h, 0, TextLength(m), text.data(), ControlLength(m), control.data()))
        << path << " #" << n;
    Seen s{find_token(field_text(h.subject)), h.attr};
    EXPECT_NE("", s.token) << path << " #" << n << " subject " << field_text(h.subject);
    EXPECT_NE(std::string::npos, text.find(s.token)) << path << " #" << n << " text " << text;
    out.push_back(s);
    MessageClose(m);
  }
  AreaClose(a);
  ApiClose();
  RunResult dump = run_program("msgdump", {std::to_string(type & 0x7F), path}, cwd);
  EXPECT_EQ(0, dump.status) << "msgdump " << path << ": " << dump.error;
  return out;
}

std::map<std::string, int> count_tokens(const std::vector<Seen>& seen) {
  std::map<std::string, int> c;
  for (const Seen& s : seen) c[s.token]++;
  return c;
}

// ---- VESKP --------------------------------------------------------------------------------

// An echomail area SRC of 1,000 messages: a third moved to DST (Forward with Move), a third
// copied to DST2 and killed (Forward with Kill), a third kept by no rule.
class CrashVeskp : public ::testing::Test {
 protected:
  TempDir d;
  std::string group(int i) { return i % 3 == 0 ? "MOVE" : i % 3 == 1 ? "KILL" : "KEEP"; }

  void SetUp() override {
    std::vector<Post> posts;
    for (int i = 0; i < kMessages; ++i) {
      Post p;
      p.subject = group(i) + " " + token(i);
      p.text = "Body of " + token(i) + std::string(i % 7 * 40, 'x') +
               "\r * Origin: Test (2:240/3)\rSEEN-BY: 240/1 3\r\x01PATH: 240/3\r";
      posts.push_back(p);
    }
    write_area(d / "template/echo/src", kAreaSquish | kAreaEcho, posts);
    d.write("template/squish.cfg",
            "Address 2:240/1\nNetArea NETMAIL net/netmail -$\nEchoArea SRC echo/src -$\n"
            "EchoArea DST echo/dst -$\nEchoArea DST2 echo/dst2 -$\n");
    d.write("template/vesk.cfg",
            "Forward {\n Area SRC\n Subj MOVE*\n DestArea DST\n Move\n}\n"
            "Forward {\n Area SRC\n Subj KILL*\n DestArea DST2\n Kill\n}\n");
    make_directory(d / "template/net");
  }

  std::string fresh_round(int round) {
    std::string dir = d / ("round" + std::to_string(round));
    fs::copy(d / "template", dir, fs::copy_options::recursive);
    return dir;
  }

  // Checks the three areas; kills is the number of kills since the round began. With done set
  // every MOVE and KILL message must have left SRC. Returns how many are still in SRC.
  int check(const std::string& dir, int kills, bool done) {
    SCOPED_TRACE(dir + " after " + std::to_string(kills) + " kills" + (done ? ", rerun" : ""));
    auto src = count_tokens(walk(dir, "echo/src", kAreaSquish | kAreaEcho));
    std::map<std::string, int> dst, dst2;
    if (file_exists(dir + "/echo/dst.sqd")) dst = count_tokens(walk(dir, "echo/dst", kAreaSquish));
    if (file_exists(dir + "/echo/dst2.sqd"))
      dst2 = count_tokens(walk(dir, "echo/dst2", kAreaSquish));
    int extra = 0, undone = 0;
    for (int i = 0; i < kMessages; ++i) {
      std::string t = token(i), g = group(i);
      int inSrc = src.count(t) ? src[t] : 0;
      std::map<std::string, int>& dest = g == "MOVE" ? dst : dst2;
      int inDest = g == "KEEP" ? 0 : dest.count(t) ? dest[t] : 0;
      // A kill interrupted in the middle of moving the index records down leaves one message
      // named by two records: it counts as that kill's duplicate.
      EXPECT_LE(inSrc, 2) << t << " three times in SRC";
      EXPECT_GE(inSrc + inDest, 1) << t << " (" << g << ") lost";
      if (g == "KEEP") {
        EXPECT_LE(1, inSrc) << t;
      }
      if (inSrc > 1) extra += inSrc - 1;
      if (g != "KEEP" && inSrc > 0) ++undone;
      if (done && g != "KEEP") {
        EXPECT_EQ(0, inSrc) << t << " not moved by the rerun";
      }
      if (done) {
        EXPECT_LE(inSrc, 1) << t << " still named twice after the rerun";
      }
      if (inDest > 0) extra += inDest - 1;
      if (inSrc > 0 && inDest > 0) ++extra;  // copied, not yet killed: counts when moved again
    }
    // Only tokens of this area, only where the rules send them.
    for (auto& [t, n] : dst) EXPECT_EQ(0, std::stoi(t.substr(1)) % 3) << t << " in DST";
    for (auto& [t, n] : dst2) EXPECT_EQ(1, std::stoi(t.substr(1)) % 3) << t << " in DST2";
    EXPECT_LE(extra, kills) << "more duplicates than kills";
    return undone;
  }
};

TEST_F(CrashVeskp, KilledScansLoseNothingAndARescanFinishes) {
  const std::vector<std::string> args = {"-ssquish.cfg", "-cvesk.cfg", "-lvesk.log"};
  std::vector<std::string> rescan = args;
  rescan.push_back("-r");
  // The length of the work, on a fresh copy; the rules leave 334 messages in SRC.
  std::string first = fresh_round(0);
  KillClock clock;
  ASSERT_EQ(64, clock.run("VESKP", args, first, true));  // the exit bit of moves
  ASSERT_GT(clock.calls, 0) << "the run changed no file";
  check(first, 0, true);
  printf("VESKP over %d messages: %ld calls that change a file\n", kMessages, clock.calls);

  // Rounds of two kills on top of each other, then a rescan without a kill. The lastread mark
  // was moved before the first kill, so it is the rescan (-r) that finishes the job.
  int kills = 0, leftUndone = 0;
  for (int round = 1; kills < kKillsWanted && round <= 4 * kKillsWanted; ++round) {
    std::string dir = fresh_round(round);
    int here = 0;
    for (int k = 0; k < 2; ++k) {
      bool hit = clock.kill_at_random("VESKP", k == 0 ? args : rescan, dir);
      if (k == 0) {
        EXPECT_TRUE(hit) << "the kill on a fresh copy missed its run";
      }
      if (hit) ++here;
      if (check(dir, here, false) > 0 && hit) ++leftUndone;
    }
    int status = clock.run("VESKP", rescan, dir, false);
    EXPECT_TRUE(status == 0 || status == 64) << status;
    check(dir, here, true);
    kills += here;
    if (::testing::Test::HasFailure()) break;
    if (getenv("KEEP_TEST_DIRS") == nullptr) fs::remove_all(dir);
  }
  // The kills hit runs at work: most of them left messages for the rescan to move.
  EXPECT_GE(kills, kKillsWanted);
  EXPECT_GE(leftUndone, kills / 2) << "kills that left work undone";
  printf("%d kills (%d left work undone), %d runs ended before their kill\n", kills, leftUndone,
         clock.ended);
}

// A kill stopped while it moved the index records down, in the state it leaves on disk: the
// record behind the last one marks the kill, the records from the killed number to the end of
// the first page have moved, the rest and the base header have not. Readers see one message
// twice until the next writer finishes the kill.
TEST(CrashSquish, KillStoppedInTheIndexIsFinishedByTheNextWriter) {
  TempDir d;
  constexpr int kCount = 1200;  // an index of 14,400 bytes: four pages
  std::vector<Post> posts;
  for (int i = 0; i < kCount; ++i) posts.push_back({"Subject " + token(i), "Text " + token(i)});
  write_area(d / "base", kAreaSquish, posts);
  std::string sqi = read_file(d / "base.sqi");
  ASSERT_EQ(size_t(kCount) * 12, sqi.size());
  const int killed = 5;  // message number 5, T0004
  std::string mark(12, '\0');
  mark[0] = char(killed);
  memset(mark.data() + 4, 0xFF, 4);
  memcpy(mark.data() + 8, "LLIK", 4);  // 0x4B494C4C little-endian
  // The moved part ends at the page boundary, on whole records.
  size_t movedEnd = 4096 / 12 * 12;
  std::string stopped = sqi.substr(0, (killed - 1) * 12) +
                        sqi.substr(killed * 12, movedEnd - (killed - 1) * 12) +
                        sqi.substr(movedEnd) + mark;
  ASSERT_EQ(sqi.size() + 12, stopped.size());
  write_file(d / "base.sqi", stopped);

  std::map<std::string, int> before = count_tokens(walk(d.path, "base", kAreaSquish));
  EXPECT_EQ(0, before.count(token(killed - 1)));
  EXPECT_EQ(2, before[token(int(movedEnd / 12))]);  // the first record not moved, named twice

  // Any writer finishes the kill first: here one that adds a message.
  write_area(d / "base", kAreaSquish, {{"Subject " + token(kCount), "Text " + token(kCount)}});
  std::map<std::string, int> after = count_tokens(walk(d.path, "base", kAreaSquish));
  EXPECT_EQ(size_t(kCount), after.size());
  for (int i = 0; i <= kCount; ++i) {
    EXPECT_EQ(i == killed - 1 ? 0 : 1, after.count(token(i)) ? after[token(i)] : 0) << token(i);
  }
  // The mark is gone.
  EXPECT_EQ(std::string::npos, read_file(d / "base.sqi").find("LLIK"));
}

// ---- KAPLOP -------------------------------------------------------------------------------

// The subject of every packed message of a packet, after checking that the bytes are a whole
// packet: a 58-byte header, messages that start with 2 0, and the terminator 0 0. Bytes behind
// the terminator are what an append stopped before its last write leaves; tossers read up to
// the terminator, KAPLOP cuts them off when it next opens the packet, and they are not counted.
std::vector<std::string> packet_subjects(const std::string& name, const std::string& p) {
  std::vector<std::string> out;
  auto fail = [&](size_t at, const char* what) {
    ADD_FAILURE() << name << " at " << at << ": " << what << " (" << p.size() << " bytes)";
    return out;
  };
  if (p.size() < 60) return fail(0, "shorter than a header and a terminator");
  size_t at = 58;
  for (;;) {
    if (at + 2 > p.size()) return fail(at, "no terminator");
    if (p[at] == 0 && p[at + 1] == 0) return out;
    if (p[at] != 2 || p[at + 1] != 0) return fail(at, "message does not start with 2 0");
    at += 34;
    std::string fields[4];  // to, from, subject, text
    for (std::string& f : fields) {
      size_t end = p.find('\0', at);
      if (end == std::string::npos) return fail(at, "field without its zero byte");
      f = p.substr(at, end - at);
      at = end + 1;
    }
    if (find_token(fields[3]) != find_token(fields[2])) return fail(at, "text without its token");
    out.push_back(find_token(fields[2]));
  }
}

// Every packet below the outbound and the staging directory. Empty files are counted apart:
// a run killed between creating a packet and writing its header leaves one.
std::map<std::string, int> packed_tokens(const std::string& dir, int* emptyNode, int* emptyNormal) {
  std::map<std::string, int> c;
  *emptyNode = *emptyNormal = 0;
  for (const char* sub : {"out", "out.SQ"}) {
    if (!fs::exists(dir + "/" + sub)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dir + "/" + sub)) {
      std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || ext.size() != 4 || ext.substr(2) != "ut") continue;
      std::string name = e.path().string();
      std::string bytes = read_file(name);
      if (bytes.empty()) {
        ++*(ext == ".out" ? emptyNormal : emptyNode);
        continue;
      }
      for (const std::string& t : packet_subjects(name, bytes)) c[t]++;
    }
  }
  return c;
}

struct KaplopCase {
  const char* name;
  int type;            // of the netmail area
  const char* config;  // kaplo.cfg
  const char* sent;    // the sent area, or null when packed mail stays marked sent
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KaplopCase& c, std::ostream* os) { *os << c.name; }

class CrashKaplop : public ::testing::TestWithParam<KaplopCase> {
 protected:
  TempDir d;

  void SetUp() override {
    const KaplopCase& c = GetParam();
    // Eight nodes, one of them a point, in crash, hold and direct flavour, every eighth message
    // normal flavour (a packet of its own in the staging directory).
    std::vector<Post> posts;
    for (int i = 0; i < kMessages; ++i) {
      Post p;
      p.subject = "Netmail " + token(i);
      p.text = "Text of " + token(i) + "\r" + std::string(i % 5 * 60, 'y') + "\r";
      p.orig = {2, 200, 1, 0};
      p.dest = {2, 200, uint16_t(300 + i % 7), uint16_t(i % 7 == 6 ? 4 : 0)};
      uint32_t flavours[] = {kAttrCrash, kAttrHold, 0x0000, kAttrCrash};
      p.attr = kAttrLocal | flavours[i % 4];
      if (i % 8 == 7) p.attr = kAttrLocal;
      posts.push_back(p);
    }
    write_area(d / "template/net", c.type, posts);
    d.write("template/kaplo.cfg", c.config);
    make_directory(d / "template/out");
  }

  std::string fresh_round(int round) {
    std::string dir = d / ("round" + std::to_string(round));
    fs::copy(d / "template", dir, fs::copy_options::recursive);
    return dir;
  }

  // After a kill: every message is unsent in the netmail area or in a packet (or both, the one
  // in flight); none is marked sent without being packed. With done set every message is packed.
  // Returns how many messages are still unsent.
  int check(const std::string& dir, int kills, bool done) {
    const KaplopCase& c = GetParam();
    SCOPED_TRACE(dir + " after " + std::to_string(kills) + " kills" + (done ? ", rerun" : ""));
    std::vector<Seen> net = walk(dir, "net", c.type);
    std::map<std::string, int> sent;
    if (c.sent && (file_exists(dir + "/sent.sqd") || is_directory(dir + "/sent")))
      sent = count_tokens(walk(dir, "sent", c.type));
    int emptyNode = 0, emptyNormal = 0;
    std::map<std::string, int> packed = packed_tokens(dir, &emptyNode, &emptyNormal);
    std::map<std::string, int> unsent, markedSent;
    for (const Seen& s : net) (s.attr & kAttrSent ? markedSent : unsent)[s.token]++;
    int extra = 0, undone = 0;
    for (int i = 0; i < kMessages; ++i) {
      std::string t = token(i);
      int p = packed.count(t) ? packed[t] : 0;
      int u = unsent.count(t) ? unsent[t] : 0;
      int m = markedSent.count(t) ? markedSent[t] : 0;
      EXPECT_LE(u + m, 2) << t << " three times in the netmail area";
      if (u + m > 1) extra += u + m - 1;  // named twice by an interrupted kill, as in VESKP
      if (u > 0) ++undone;
      EXPECT_GE(p + u, 1) << t << " lost: neither packed nor unsent";
      if (done) {
        EXPECT_GE(p, 1) << t << " not packed by the rerun";
      }
      if (done && c.sent) {
        EXPECT_EQ(0, u + m) << t << " left in the netmail area";
      }
      if (done && c.sent) {
        EXPECT_LE(1, sent.count(t) ? sent[t] : 0) << t << " not in sent";
      }
      if (p > 0) extra += p - 1;
      if (p > 0 && u > 0) ++extra;  // packed, not yet marked: packed again by the rerun
    }
    EXPECT_LE(extra, kills) << "more duplicates than kills";
    // An empty node packet is started afresh by the next run for that node; an empty normal
    // packet holds no mail and stays, one at most per kill.
    if (done) {
      EXPECT_EQ(0, emptyNode) << "empty node packets left";
    }
    EXPECT_LE(emptyNode + emptyNormal, kills) << "more empty packets than kills";
    return undone;
  }

  // Busy flags of a killed run stay behind; the test removes them as the sysop (or the
  // mailer's stale-flag cleanup) would before the next run.
  static int remove_stale_flags(const std::string& dir) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir + "/out")) {
      if (e.path().extension() == ".bsy") {
        fs::remove(e.path());
        ++n;
      }
    }
    return n;
  }
};

TEST_P(CrashKaplop, KilledRunsLoseNothingAndARerunFinishes) {
  const std::vector<std::string> args = {"-ckaplo.cfg"};
  std::string first = fresh_round(0);
  KillClock clock;
  ASSERT_EQ(0, clock.run("KAPLOP", args, first, true));
  ASSERT_GT(clock.calls, 0) << "the run changed no file";
  check(first, 0, true);
  EXPECT_EQ(0, remove_stale_flags(first));
  printf("KAPLOP over %d messages: %ld calls that change a file\n", kMessages, clock.calls);

  int kills = 0, leftUndone = 0;
  for (int round = 1; kills < kKillsWanted && round <= 4 * kKillsWanted; ++round) {
    std::string dir = fresh_round(round);
    int here = 0;
    for (int k = 0; k < 2; ++k) {
      bool hit = clock.kill_at_random("KAPLOP", args, dir);
      if (k == 0) {
        EXPECT_TRUE(hit) << "the kill on a fresh copy missed its run";
      }
      if (hit) ++here;
      if (check(dir, here, false) > 0 && hit) ++leftUndone;
      remove_stale_flags(dir);
    }
    EXPECT_EQ(0, clock.run("KAPLOP", args, dir, false));
    check(dir, here, true);
    EXPECT_EQ(0, remove_stale_flags(dir)) << "a finished run leaves no busy flag";
    kills += here;
    if (::testing::Test::HasFailure()) break;
    if (getenv("KEEP_TEST_DIRS") == nullptr) fs::remove_all(dir);
  }
  // The kills hit runs at work: most of them left messages for the rerun to pack.
  EXPECT_GE(kills, kKillsWanted);
  EXPECT_GE(leftUndone, kills / 2) << "kills that left work undone";
  printf("%d kills (%d left work undone), %d runs ended before their kill\n", kills, leftUndone,
         clock.ended);
}

INSTANTIATE_TEST_SUITE_P(
    Areas, CrashKaplop,
    ::testing::Values(KaplopCase{"MsgMarkedSent", kAreaMsgDir,
                                 "Address 2:200/1\nHold out\nNetMail net\n", nullptr},
                      KaplopCase{
                          "SquishMovedToSent", kAreaSquish,
                          "Address 2:200/1@fidonet\nHold out\nDomain fidonet outb $net - $sent\n",
                          "sent"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
