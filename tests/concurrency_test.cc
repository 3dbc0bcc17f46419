// Concurrency end to end: VESKP scans a Squish area while another process appends messages to
// it and kills messages in it through the library; KAPLOP packs while a mailer (another
// process, and binkd where it is installed) takes nodes' busy flags, sends their packets and
// removes them; two KAPLOP runs share one outbound. Afterwards every base passes a walk over all
// its messages and nothing is lost. Each program starts only when its counterpart has shown that
// it is at work, and is then held (under ptrace) in the middle of its work until the counterpart
// has done something more, so that the two overlap in every round on a machine of any speed and
// load, and a test cannot turn into one that checks a single process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> lines_of(const std::string& name) {
  std::set<std::string> out;
  std::istringstream in(slurp(name));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

// Creates one message; false on any error.
bool post(Area* a, const std::string& subject, const std::string& text, uint32_t attr, Address orig,
          Address dest) {
  Message* m = MessageOpen(a, kMsgCreate, 0);
  if (m == nullptr) return false;
  MessageHeader h;
  set_field(h.from, "Joe Doe");
  set_field(h.to, "All");
  set_field(h.subject, subject);
  set_field(h.ftsDate, "16 Dec 26  10:00:00");
  h.orig = orig;
  h.dest = dest;
  h.attr = attr;
  uint32_t n = uint32_t(text.size() + 1);
  bool ok = MessageWrite(m, 0, &h, text.c_str(), n, n, 0, nullptr) == 0;
  return MessageClose(m) == 0 && ok;
}

struct Seen {
  std::string token;
  uint32_t attr = 0;
};

// Every message 1..numMsg opens and gives header, control information and text, with its
// token in subject and text; msgdump reads the area too.
std::vector<Seen> walk(const std::string& cwd, const std::string& path, int type) {
  std::vector<Seen> out;
  EXPECT_EQ(0, ApiOpen(0, 2, 0));
  Area* a = AreaOpen((cwd + "/" + path).c_str(), kOpenExisting, type);
  EXPECT_NE(nullptr, a) << path << " does not open";
  if (a == nullptr) return out;
  for (uint32_t n = 1; n <= a->numMsg; ++n) {
    Message* m = MessageOpen(a, kMsgRead, n);
    EXPECT_NE(nullptr, m) << path << " #" << n;
    if (m == nullptr) continue;
    MessageHeader h;
    std::string text(TextLength(m) + 1, '\0'), control(ControlLength(m) + 1, '\0');
    EXPECT_LE(0,
              MessageRead(m, &h, 0, TextLength(m), text.data(), ControlLength(m), control.data()));
    Seen s{find_token(field_text(h.subject)), h.attr};
    EXPECT_NE(std::string::npos, text.find(s.token)) << path << " #" << n;
    out.push_back(s);
    MessageClose(m);
  }
  AreaClose(a);
  ApiClose();
  RunResult dump = run_program("msgdump", {std::to_string(type & 0x7F), path}, cwd);
  EXPECT_EQ(0, dump.status) << dump.error;
  return out;
}

std::map<std::string, int> count_tokens(const std::vector<Seen>& seen) {
  std::map<std::string, int> c;
  for (const Seen& s : seen) c[s.token]++;
  return c;
}

// ---- VESKP against a writer ----------------------------------------------------------------

constexpr int kEcho = 1000;
// Operations the writer may do before VESKP is held, and again from then on.
constexpr long kWriterOps = 2500;

// A tosser and a reader at work on SRC while VESKP scans it: appends new messages and kills
// random ones, through the library, until the stop file appears, counting each operation done
// in ops and waiting while ops has reached allowed. Writes the tokens it appended and the
// tokens it killed (one per line) into two files.
[[noreturn]] void writer(const std::string& dir, unsigned seed, SharedCounter& ops,
                         const SharedCounter& allowed) {
  std::mt19937 rng(seed);
  std::vector<std::string> appended, killed;
  std::string failures;  // what the library refused, for the test's message
  ApiOpen(0, 2, 0);
  Area* a = AreaOpen((dir + "/echo/src").c_str(), kOpenExisting, kAreaSquish | kAreaEcho);
  if (a == nullptr) _exit(2);
  int serial = 0;
  while (!file_exists(dir + "/stop")) {
    if (ops.get() >= allowed.get()) {
      usleep(200);
      continue;
    }
    std::string t = token('A', serial++);
    std::string subject = (serial % 2 ? "MOVE " : "KEEP ") + t;
    if (post(a, subject, "Body of " + t + "\r * Origin: Tosser (2:240/9)\r", 0, {2, 240, 9, 0},
             {2, 240, 1, 0}))
      appended.push_back(t);
    else
      failures += "append " + t + ": " + ApiLastError() + "\n";
    ops.add();
    // Kill one message in three rounds: read it, note its token, kill it.
    if (serial % 3 == 0 && a->numMsg > 0) {
      uint32_t n = std::uniform_int_distribution<uint32_t>(1, a->numMsg)(rng);
      if (Message* m = MessageOpen(a, kMsgRead, n)) {
        MessageHeader h;
        MessageRead(m, &h, 0, 0, nullptr, 0, nullptr);
        MessageClose(m);
        std::string victim = find_token(field_text(h.subject));
        if (MessageKill(a, n) == 0)
          killed.push_back(victim);
        else
          failures += "kill " + victim + " #" + std::to_string(n) + ": " + ApiLastError() + "\n";
      }
    }
  }
  write_file(dir + "/writer-failures", failures);
  AreaClose(a);
  ApiClose();
  std::string out;
  for (const auto& t : appended) out += t + "\n";
  write_file(dir + "/appended", out);
  out.clear();
  for (const auto& t : killed) out += t + "\n";
  write_file(dir + "/killed", out);
  _exit(0);
}

TEST(Concurrency, VeskpScansWhileAnotherProcessAppendsAndKills) {
  TempDir d;
  for (int round = 0; round < 8; ++round) {
    std::string dir = d / ("round" + std::to_string(round));
    SCOPED_TRACE(dir);
    fs::create_directories(dir + "/echo");
    fs::create_directories(dir + "/net");
    ASSERT_EQ(0, ApiOpen(0, 2, 0));
    Area* a = AreaOpen((dir + "/echo/src").c_str(), kOpenCreate, kAreaSquish | kAreaEcho);
    ASSERT_NE(nullptr, a);
    for (int i = 0; i < kEcho; ++i) {
      std::string t = token('T', i);
      ASSERT_TRUE(post(a, (i % 2 ? "KEEP " : "MOVE ") + t,
                       "Body of " + t + "\r * Origin: Test (2:240/3)\r", 0, {2, 240, 3, 0},
                       {2, 240, 1, 0}));
    }
    AreaClose(a);
    ApiClose();
    write_file(dir + "/squish.cfg",
               "Address 2:240/1\nNetArea NETMAIL net/netmail -$\nEchoArea SRC echo/src -$\n"
               "EchoArea DST echo/dst -$\n");
    write_file(dir + "/vesk.cfg", "Forward {\n Area SRC\n Subj MOVE*\n DestArea DST\n Move\n}\n");

    SharedCounter ops, allowed;
    allowed.set(kWriterOps);
    pid_t child = fork();
    if (child == 0) writer(dir, unsigned(round * 7919 + 1), ops, allowed);
    // VESKP starts when the writer has done its first operation. Once VESKP has begun to
    // change the areas it is held at a moment when it holds no lock on a base, and the writer
    // is given more operations; VESKP goes on when the writer has done one of them, and the
    // writer goes on beside it until it has ended.
    bool working = wait_for([&] { return ops.get() > 0; });
    TracedRun veskp("VESKP", {"-ssquish.cfg", "-cvesk.cfg"}, dir, {"SQUISH="});
    bool changed = false;
    bool held = veskp.run_until([&](const Syscall& call) {
      if (call.entry) return false;
      // DST is created with the first message VESKP moves.
      changed = changed || veskp.created_name(call).find("echo/dst") != std::string::npos;
      return changed && call.nr == SYS_fcntl && holds_no_record_lock(veskp.pid());
    });
    long before = ops.get();
    allowed.set(before + kWriterOps);
    bool overlapped = held && wait_for([&] { return ops.get() > before; });
    veskp.finish();
    RunResult r = veskp.result();
    write_file(dir + "/stop", "");
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    ASSERT_TRUE(working) << "the writer did nothing";
    EXPECT_TRUE(held) << "VESKP changed nothing: " << r.output;
    EXPECT_TRUE(overlapped) << "the writer did nothing while VESKP was held";
    EXPECT_TRUE(r.status == 0 || r.status == 64) << r.status << r.output;
    EXPECT_EQ("", r.error);

    std::set<std::string> appended = lines_of(dir + "/appended");
    std::set<std::string> killed = lines_of(dir + "/killed");
    EXPECT_LT(0u, appended.size());
    auto src = count_tokens(walk(dir, "echo/src", kAreaSquish | kAreaEcho));
    std::map<std::string, int> dst;
    if (file_exists(dir + "/echo/dst.sqd")) dst = count_tokens(walk(dir, "echo/dst", kAreaSquish));
    std::vector<std::string> all;
    for (int i = 0; i < kEcho; ++i) all.push_back(token('T', i));
    all.insert(all.end(), appended.begin(), appended.end());
    for (const std::string& t : all) {
      int inSrc = src.count(t) ? src[t] : 0, inDst = dst.count(t) ? dst[t] : 0;
      bool keep = std::stoi(t.substr(1)) % 2 == 1;
      EXPECT_LE(inSrc, 1) << t << " twice in SRC";
      EXPECT_LE(inDst, 1) << t << " copied twice";
      if (keep) {
        EXPECT_EQ(0, inDst) << t << " moved though no rule moves it";
      }
      if (!killed.count(t)) {
        EXPECT_EQ(1, inSrc + inDst) << t << " lost or both moved and kept (SRC " << inSrc
                                    << ", DST " << inDst << ")";
      }
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "VESKP ended with " << r.status << "; its output:\n"
                    << r.output << "its errors:\n"
                    << r.error << "the writer did " << ops.get() << " operations ("
                    << appended.size() << " appended, " << killed.size()
                    << " killed); what the library refused it:\n"
                    << slurp(dir + "/writer-failures");
      break;
    }
  }
}

// ---- KAPLOP beside a mailer ----------------------------------------------------------------

constexpr int kNet = 600;
constexpr int kNodes = 6;

// The mailer: picks a node, takes its busy flag when nobody holds it, sends its crash packet
// (reads it, checks it is whole, removes it), keeps the flag a little longer and removes it;
// until the stop file appears. Counts the flags it took in flags. Writes the tokens it sent,
// and "BAD name why" for any packet that was not whole.
[[noreturn]] void mailer(const std::string& dir, unsigned seed, SharedCounter& flags) {
  std::mt19937 rng(seed);
  std::string sent;
  while (!file_exists(dir + "/stop")) {
    int node = std::uniform_int_distribution<int>(0, kNodes - 1)(rng);
    char base[16];
    snprintf(base, sizeof base, "00c8%04x", 300 + node);
    std::string flag = dir + "/out/" + base + ".bsy";
    File f;
    if (!f.open(flag, File::kCreateExclusive)) {
      usleep(200);
      continue;
    }
    f.close();
    flags.add();
    std::string packet = dir + "/out/" + base + ".cut";
    if (file_exists(packet)) {
      std::string why;
      for (const auto& t : packet_tokens(slurp(packet), &why)) sent += t + "\n";
      if (!why.empty()) sent += "BAD " + packet + " " + why + "\n";
      remove_file(packet);
    }
    usleep(useconds_t(std::uniform_int_distribution<int>(0, 3000)(rng)));
    remove_file(flag);
    usleep(useconds_t(std::uniform_int_distribution<int>(0, 1000)(rng)));
  }
  write_file(dir + "/sent", sent);
  _exit(0);
}

void write_netmail(const std::string& path, int type, char prefix, int count) {
  ASSERT_EQ(0, ApiOpen(0, 2, 0));
  Area* a = AreaOpen(path.c_str(), kOpenCreate, type);
  ASSERT_NE(nullptr, a) << path;
  for (int i = 0; i < count; ++i) {
    std::string t = token(prefix, i);
    ASSERT_TRUE(post(a, "Netmail " + t, "Text of " + t + "\r", kAttrLocal | kAttrCrash,
                     {2, 200, 1, 0}, {2, 200, uint16_t(300 + i % kNodes), 0}));
  }
  AreaClose(a);
  ApiClose();
}

// Tokens in the packets left in the outbound; a packet that is not whole fails the test.
std::map<std::string, int> outbound_tokens(const std::string& dir) {
  std::map<std::string, int> c;
  for (const auto& e : fs::recursive_directory_iterator(dir + "/out")) {
    if (e.path().extension() != ".cut") continue;
    std::string why;
    for (const auto& t : packet_tokens(slurp(e.path().string()), &why)) c[t]++;
    EXPECT_EQ("", why) << e.path();
  }
  return c;
}

TEST(Concurrency, KaplopPacksWhileAMailerSendsAndHoldsBusyFlags) {
  TempDir d;
  for (int round = 0; round < 4; ++round) {
    std::string dir = d / ("round" + std::to_string(round));
    SCOPED_TRACE(dir);
    fs::create_directories(dir + "/out");
    write_netmail(dir + "/net", kAreaSquish, 'T', kNet);
    write_file(dir + "/kaplo.cfg", "Address 2:200/1\nHold out\nNetMail $net\n");

    SharedCounter flags;
    pid_t child = fork();
    if (child == 0) mailer(dir, unsigned(round * 104729 + 3), flags);
    // KAPLOP starts when the mailer has taken its first flag. It is held just after it has
    // claimed its first node until the mailer has taken another flag, so that the mailer is
    // at work in the middle of every run; then both go on at their own pace.
    bool working = wait_for([&] { return flags.get() > 0; });
    TracedRun kaplop("KAPLOP", {"-ckaplo.cfg"}, dir);
    bool held = kaplop.run_until([&](const Syscall& call) {
      std::string flag = kaplop.created_name(call);
      return flag.size() > 4 && flag.compare(flag.size() - 4, 4, ".bsy") == 0;
    });
    long before = flags.get();
    bool overlapped = held && wait_for([&] { return flags.get() > before; });
    kaplop.finish();
    RunResult first = kaplop.result();
    EXPECT_EQ(0, first.status) << first.output;
    write_file(dir + "/stop", "");
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(working) << "the mailer did nothing";
    EXPECT_TRUE(held) << "KAPLOP claimed no node";
    EXPECT_TRUE(overlapped) << "the mailer took no flag while KAPLOP was held";
    std::set<std::string> sentByMailer = lines_of(dir + "/sent");
    for (const auto& line : sentByMailer) EXPECT_NE(0u, line.rfind("BAD", 0)) << line;

    // After the first run: each message sent by the mailer, in a packet, or still unsent (its
    // node was busy). The busy ones go out with the second run.
    auto check = [&](bool all) {
      std::map<std::string, int> packed = outbound_tokens(dir);
      std::map<std::string, int> unsent;
      for (const Seen& s : walk(dir, "net", kAreaSquish))
        if (!(s.attr & kAttrSent)) unsent[s.token]++;
      int passedOver = 0;
      for (int i = 0; i < kNet; ++i) {
        std::string t = token('T', i);
        int n = int(sentByMailer.count(t)) + (packed.count(t) ? packed[t] : 0);
        EXPECT_LE(n, 1) << t << " packed twice";
        EXPECT_EQ(1, n + (unsent.count(t) ? unsent[t] : 0)) << t << (all ? " after the rerun" : "");
        passedOver += unsent.count(t) ? 1 : 0;
      }
      return passedOver;
    };
    int passedOver = check(false);
    for (const auto& e : fs::directory_iterator(dir + "/out"))
      EXPECT_NE(".bsy", e.path().extension()) << "flag left behind";
    RunResult second = run_program("KAPLOP", {"-ckaplo.cfg"}, dir);
    EXPECT_EQ(0, second.status);
    EXPECT_EQ(0, check(true));
    printf("round %d: %zu sent by the mailer during the run, %d left for the second run\n", round,
           sentByMailer.size(), passedOver);
    if (::testing::Test::HasFailure()) break;
  }
}

// The number of messages a KAPLOP run packed, from its last line "N of M messages packed".
long packed_count(const std::string& output) {
  size_t at = output.rfind("\n", output.find(" messages packed"));
  return at == std::string::npos ? -1 : strtol(output.c_str() + at + 1, nullptr, 10);
}

// A KAPLOP run in a child process that waits for the word to start; ends with KAPLOP's status.
struct HeldRun {
  pid_t pid = -1;
  int go[2] = {-1, -1};
  HeldRun(const std::string& dir, const std::string& config) {
    if (pipe(go) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(126);
      _exit(run_program("KAPLOP", {"-c" + config}, dir).status);
    }
    close(go[0]);
  }
  void start() {
    if (write(go[1], "g", 1) != 1) ADD_FAILURE() << "cannot start the run";
    close(go[1]);
  }
  int wait() {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  }
};

// Two KAPLOP runs at once, each with a netmail area of its own, on one outbound: a node is
// claimed by one run at a time, so every packet is whole and every message in it once; what a
// run found busy goes out with a later run. In even rounds the two start together and race for
// every node. In odd rounds the first run is held just after it has claimed its first node, and
// the second runs from start to end meanwhile: it must find that node busy and leave its mail
// for a later run, so the later runs pack something in every odd round.
TEST(Concurrency, TwoKaplopRunsNeverShareANode) {
  TempDir d;
  for (int round = 0; round < 6; ++round) {
    std::string dir = d / ("round" + std::to_string(round));
    SCOPED_TRACE(dir);
    fs::create_directories(dir + "/out");
    write_netmail(dir + "/net1", kAreaSquish, 'T', kNet);
    write_netmail(dir + "/net2", kAreaMsgDir, 'A', kNet / 2);
    write_file(dir + "/k1.cfg", "Address 2:200/1\nHold out\nNetMail $net1\n");
    write_file(dir + "/k2.cfg", "Address 2:200/1\nHold out\nNetMail net2\n");
    if (round % 2 == 0) {
      HeldRun run1(dir, "k1.cfg"), run2(dir, "k2.cfg");
      run1.start();
      run2.start();
      EXPECT_EQ(0, run1.wait());
      EXPECT_EQ(0, run2.wait());
    } else {
      TracedRun run1("KAPLOP", {"-ck1.cfg"}, dir);
      std::string flag;
      ASSERT_TRUE(run1.run_until([&](const Syscall& call) {
        flag = run1.created_name(call);
        return flag.size() > 4 && flag.compare(flag.size() - 4, 4, ".bsy") == 0;
      })) << "the first run claimed no node: " << run1.result().output;
      RunResult run2 = run_program("KAPLOP", {"-ck2.cfg"}, dir);
      EXPECT_EQ(0, run2.status) << run2.output;
      run1.finish();
      RunResult first = run1.result();
      EXPECT_EQ(0, first.status) << first.output;
    }
    // Later runs, one at a time, pack what was passed over as busy.
    RunResult later1 = run_program("KAPLOP", {"-ck1.cfg"}, dir);
    RunResult later2 = run_program("KAPLOP", {"-ck2.cfg"}, dir);
    EXPECT_EQ(0, later1.status);
    EXPECT_EQ(0, later2.status);
    bool met = packed_count(later1.output) > 0 || packed_count(later2.output) > 0;
    if (round % 2 == 1) {
      EXPECT_TRUE(met) << "the second run packed for the node the first one held";
    }
    std::map<std::string, int> packed = outbound_tokens(dir);
    for (int i = 0; i < kNet; ++i) EXPECT_EQ(1, packed[token('T', i)]) << token('T', i);
    for (int i = 0; i < kNet / 2; ++i) EXPECT_EQ(1, packed[token('A', i)]) << token('A', i);
    for (const Seen& s : walk(dir, "net1", kAreaSquish)) EXPECT_TRUE(s.attr & kAttrSent) << s.token;
    for (const Seen& s : walk(dir, "net2", kAreaMsgDir)) EXPECT_TRUE(s.attr & kAttrSent) << s.token;
    printf("round %d: the later runs packed %ld and %ld\n", round, packed_count(later1.output),
           packed_count(later2.output));
    if (::testing::Test::HasFailure()) break;
  }
}

// ---- KAPLOP beside binkd ------------------------------------------------------------------

const char kBinkd[] = "/usr/sbin/binkd";
const char kTimeout[] = "/usr/bin/timeout";

std::string binkd_config(const std::string& dir, const char* self, int iport,
                         const std::string& nodeLine) {
  return "domain fidonet " + dir +
         "/out 2\n"
         "address " +
         std::string(self) +
         "@fidonet\n"
         "sysname \"Test\"\nsysop \"Test\"\nlocation \"Test\"\nnodeinfo 115200,TCP,BINKP\n"
         "iport " +
         std::to_string(iport) +
         "\n"
         "inbound " +
         dir + "/in\ninbound-nonsecure " + dir +
         "/in\n"
         "log " +
         dir +
         "/binkd.log\nloglevel 4\nconlog 0\n"
         "pid-file " +
         dir + "/binkd.pid\n" + nodeLine + "\n";
}

// Our node's binkd answers on 127.0.0.1 and sends the outbound; the second node polls it again
// and again, while KAPLOP packs batch after batch into the same outbound. Every message ends
// up delivered once: in a packet that reached the second node, or (for the node nobody polls)
// in the outbound.
TEST(Concurrency, KaplopPacksWhileBinkdPollsTheOutbound) {
  if (!file_exists(kBinkd) || !file_exists(kTimeout)) GTEST_SKIP() << "binkd not installed";
  TempDir d;
  int portA = free_port(), portB = free_port();
  ASSERT_GT(portA, 0);
  ASSERT_GT(portB, 0);
  std::string a = d / "a", b = d / "b";
  for (const std::string& dir : {a + "/out", a + "/in", b + "/out", b + "/in"})
    fs::create_directories(dir);
  write_file(d / "a.cfg", binkd_config(a, "2:200/1", portA, "node 2:200/300@fidonet - -"));
  write_file(d / "b.cfg",
             binkd_config(b, "2:200/300", portB,
                          "node 2:200/1@fidonet 127.0.0.1:" + std::to_string(portA) + " -"));
  write_file(d / "kaplo.cfg", "Address 2:200/1\nHold a/out\nNetMail $net\n");

  pid_t server = fork();
  if (server == 0) {
    if (chdir(d.path.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execl(kBinkd, kBinkd, "-s", (d / "a.cfg").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(wait_for_port(portA, server)) << "binkd does not answer on port " << portA;
  // timeout only ends a hung binkd.
  auto poll = [&] {
    return run_program(kTimeout, {std::to_string(kHungAfter.count()), kBinkd, "-p", "-P",
                                  "2:200/1@fidonet", "b.cfg"},
                       d.path);
  };
  SharedCounter polls;
  pid_t poller = fork();
  if (poller == 0) {
    while (!file_exists(d / "stop")) {
      poll();
      polls.add();
    }
    _exit(0);
  }

  // Batches of netmail to the polled node 300 and to node 301, each packed at once. The next
  // batch waits for a poll that ended after this one was packed, so that packing and sending
  // overlap in every batch on a machine of any speed.
  constexpr int kBatches = 20, kPerBatch = 50;
  int serial = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    ASSERT_EQ(0, ApiOpen(0, 2, 0));
    Area* area = AreaOpen((d / "net").c_str(), kOpenCreate, kAreaSquish);
    ASSERT_NE(nullptr, area);
    for (int i = 0; i < kPerBatch; ++i, ++serial) {
      std::string t = token('T', serial);
      ASSERT_TRUE(post(area, "Netmail " + t, "Text of " + t + "\r", kAttrLocal | kAttrCrash,
                       {2, 200, 1, 0}, {2, 200, uint16_t(300 + serial % 2), 0}));
    }
    AreaClose(area);
    ApiClose();
    long pollsBefore = polls.get();
    RunResult r = run_program("KAPLOP", {"-ckaplo.cfg"}, d.path);
    EXPECT_EQ(0, r.status) << r.output;
    ASSERT_TRUE(wait_for([&] { return polls.get() > pollsBefore; })) << "the poller hangs";
  }
  write_file(d / "stop", "");
  waitpid(poller, nullptr, 0);
  // The server may still be ending the last session, with its busy flag for the node.
  EXPECT_TRUE(wait_for([&] { return list_directory(a + "/out", "*.bsy").empty(); }))
      << "binkd keeps its busy flag";
  // Whatever was left behind busy goes out now: a last KAPLOP run and a last poll.
  EXPECT_EQ(0, run_program("KAPLOP", {"-ckaplo.cfg"}, d.path).status);
  EXPECT_EQ(0, poll().status);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);

  std::map<std::string, int> delivered, left;
  for (const std::string& name : list_directory(b + "/in", "*.pkt")) {
    std::string why;
    for (const auto& t : packet_tokens(slurp(b + "/in/" + name), &why)) delivered[t]++;
    EXPECT_EQ("", why) << name;
  }
  left = outbound_tokens(a);
  for (const Seen& s : walk(d.path, "net", kAreaSquish))
    EXPECT_TRUE(s.attr & kAttrSent) << s.token << " not packed";
  for (int i = 0; i < serial; ++i) {
    std::string t = token('T', i);
    if (i % 2 == 0) {
      EXPECT_EQ(1, delivered[t]) << t << " not delivered once";
      EXPECT_EQ(0, left[t]) << t;
    } else {
      EXPECT_EQ(1, left[t]) << t << " not in the outbound once";
    }
  }
  printf("%zu packets delivered by binkd in %ld polls\n",
         list_directory(b + "/in", "*.pkt").size(), polls.get());
}

}  // namespace
