// KAPLOP packing speed: 100,000 netmail messages to 100 nodes from a *.MSG area, once for each
// flavour mix (all normal, all crash, all hold, all direct, and the four mixed), beside
// crashmail's export of the same area to the same outbound in the same run; the all-normal area
// also with "NormalMail Outbound" (normal mail appended to each node's packet, as crashmail
// does, instead of a new packet for every message in the staging directory), and the mixed
// area also from a Squish base. Goal: KAPLOP at least as fast as crashmail for every mix, shown
// beside each figure. Peak memory of KAPLOP over 10,000 and 100,000 mixed messages shows
// whether it stays flat (goal: within 1.25 times).
//
// Each area is written once and restored in place between runs (only what a run changed is
// written back); the outbound is emptied and the file system synced before each run, and only
// the program is timed. The programs take turns in every round, so that a change in the
// machine's load falls on all of them alike. Each time is the best of three rounds; BENCH_RUNS=n
// in the environment sets another number. The areas go to BENCH_DIR, else to /dev/shm (a file
// system in memory: the programs' own work is timed, not the disk's), else to TMPDIR or /tmp.
//
// KAPLOP is looked for beside this program's build (<build>/bin/KAPLOP), or given as the first
// argument. A second argument names the KAPLOP of the code before the plain-code rework: it
// then runs on the same areas too, and its times are shown beside ours.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "msgapi.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 100000;
constexpr int kSmall = 10000;
constexpr int kNodes = 100;
int kRuns = 3;

// A flavour mix: the flavour of message i is kinds[i % kinds.size()].
struct Mix {
  const char* name;
  const char* kinds;  // 'n' normal, 'c' crash, 'h' hold, 'd' direct (FLAGS DIR)
};
constexpr Mix kMixes[] = {
    {"normal", "n"}, {"crash", "c"}, {"hold", "h"}, {"direct", "d"}, {"mixed", "nchd"},
};

// Writes the area: message 1 is an old sent message (crashmail keeps 1.msg for itself), then
// count messages from 2:200/1 to 2:200/1000 ... 2:200/1099.
bool make_area(const std::string& path, int type, int count, const char* kinds) {
  Area* area = AreaOpen(path.c_str(), kOpenCreate, type);
  if (area == nullptr) return false;
  std::string text;
  for (int line = 0; line < 12; ++line) {
    text += "A line of netmail text, as long as most of them are.\r";
  }
  size_t kindCount = strlen(kinds);
  for (int i = -1; i < count; ++i) {
    Message* msg = MessageOpen(area, kMsgCreate, 0);
    if (msg == nullptr) return false;
    MessageHeader h;
    h.attr = kAttrLocal | kAttrPrivate;
    std::string control = "\x01MSGID: 2:200/1 " + std::to_string(10000000 + i);
    switch (i < 0 ? 's' : kinds[size_t(i) % kindCount]) {
      case 's':
        h.attr |= kAttrSent;
        break;
      case 'c':
        h.attr |= kAttrCrash;
        break;
      case 'h':
        h.attr |= kAttrHold;
        break;
      case 'd':
        control += "\x01" "FLAGS DIR";
        break;
    }
    set_field(h.from, "Joe Sysop");
    set_field(h.to, "Node Sysop");
    set_field(h.subject, "Message " + std::to_string(i));
    h.orig = {2, 200, 1, 0};
    h.dest = {2, 200, uint16_t(1000 + (i < 0 ? 0 : i % kNodes)), 0};
    memcpy(h.ftsDate, "16 Dec 26  10:00:00", 20);
    if (MessageWrite(msg, 0, &h, text.c_str(), uint32_t(text.size() + 1),
                     uint32_t(text.size() + 1), uint32_t(control.size() + 1),
                     control.c_str()) != 0) {
      return false;
    }
    MessageClose(msg);
  }
  AreaClose(area);
  return true;
}

// Puts the area back to the bytes of its pristine copy, so that every run starts from the same
// untouched input: the parts of a file that a run changed are written back in place, a file it
// removed is written anew, one it added is removed. Files are compared in blocks, with two
// buffers of fixed size, so that the area is neither copied nor held in memory (the runs are
// forked from this process, and its memory would count in theirs). A fresh copy of 100,000
// *.MSG files takes longer than most runs; this restore only writes the headers that were
// marked sent.
bool restore(const fs::path& pristine, const fs::path& area) {
  static char want[1 << 16], have[1 << 16];
  std::error_code ec;
  fs::create_directories(area, ec);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(pristine)) {
    const fs::path to = area / fs::relative(e.path(), pristine);
    if (e.is_directory()) {
      fs::create_directories(to, ec);
      continue;
    }
    int in = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    off_t at = 0;
    while (ok) {
      ssize_t n = pread(in, want, sizeof want, at);
      if (n <= 0) {
        ok = n == 0 && ftruncate(out, at) == 0;
        break;
      }
      ssize_t m = pread(out, have, size_t(n), at);
      if (m != n || memcmp(want, have, size_t(n)) != 0) ok = pwrite(out, want, size_t(n), at) == n;
      at += n;
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (!ok) return false;
  }
  for (const fs::directory_entry& e : fs::directory_iterator(area)) {
    if (!fs::exists(pristine / e.path().filename())) fs::remove_all(e.path(), ec);
  }
  return true;
}

void clean_outbound(const fs::path& dir) {
  for (const char* d : {"out", "out.SQ", "out.sq", "cm/pkt", "cm/tmp"}) fs::remove_all(dir / d);
  for (const char* d : {"out", "cm/pkt", "cm/tmp"}) fs::create_directories(dir / d);
}

// Writes what the file system holds for dir to disk, so that no run pays for the writes of the
// restore or of the run before it.
void settle(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

struct Run {
  double seconds = -1;  // -1: the run failed
  long maxRssKb = 0;
};

// Runs a command line in dir with its output to run.out: time and peak memory.
Run timed(const fs::path& dir, const std::string& command) {
  std::string line = "cd '" + dir.string() + "' && exec " + command + " > run.out 2>&1";
  Run r;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage ru = {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return r;
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return r;
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.maxRssKb = ru.ru_maxrss;
  return r;
}

bool output_holds(const fs::path& dir, const std::string& text) {
  std::optional<std::string> out = read_file((dir / "run.out").string());
  return out && out->find(text) != std::string::npos;
}

// One program measured on an area: its command line, what its output says when all went well,
// and its best run so far.
struct Contender {
  Contender(std::string c, std::string e) : command(std::move(c)), expect(std::move(e)) {}
  std::string command;
  std::string expect;
  Run best;
  bool failed = false;
};

// kRuns rounds; in each, every contender takes its turn on the area restored from pristine, so
// that a change in the machine's load falls on all of them alike. Only the program is timed.
// Keeps each contender's best time and the peak memory of its last run; a run that fails or
// does not print what is expected marks the contender failed (seconds -1).
void take_turns(const fs::path& dir, const fs::path& area, const fs::path& pristine,
                std::vector<Contender*> contenders) {
  for (int run = 0; run < kRuns; ++run) {
    for (Contender* c : contenders) {
      if (c->failed) continue;
      if (!restore(pristine, area)) {
        fprintf(stderr, "cannot restore %s from %s\n", area.c_str(), pristine.c_str());
        c->failed = true;
        continue;
      }
      clean_outbound(dir);
      settle(dir);
      Run r = timed(dir, c->command);
      if (r.seconds < 0 || !output_holds(dir, c->expect)) {
        std::optional<std::string> out = read_file((dir / "run.out").string());
        fprintf(stderr, "run failed in %s: %s\n%s\n", dir.c_str(), c->command.c_str(),
                out ? out->c_str() : "");
        c->failed = true;
        c->best = Run{};
        continue;
      }
      if (c->best.seconds < 0 || r.seconds < c->best.seconds) c->best.seconds = r.seconds;
      c->best.maxRssKb = r.maxRssKb;
    }
  }
}

std::string packed_text(int count) {
  return "\n" + std::to_string(count) + " of " + std::to_string(count + 1) + " messages packed";
}

double rate(int count, double seconds) { return seconds > 0 ? count / seconds : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is measured
  if (const char* runs = getenv("BENCH_RUNS"); runs != nullptr && atoi(runs) > 0)
    kRuns = atoi(runs);
  fs::path self = fs::read_symlink("/proc/self/exe");
  std::string kaplop =
      argc > 1 ? argv[1] : (self.parent_path().parent_path() / "bin" / "KAPLOP").string();
  std::string before = argc > 2 ? argv[2] : "";
  // The programs run in the bench directory: a relative name is taken from here.
  kaplop = fs::absolute(kaplop).string();
  if (!before.empty()) before = fs::absolute(before).string();
  if (!fs::exists(kaplop)) {
    fprintf(stderr, "KAPLOP not found at %s\n", kaplop.c_str());
    return 1;
  }
  if (!before.empty() && !fs::exists(before)) {
    fprintf(stderr, "KAPLOP before the rework not found at %s\n", before.c_str());
    return 1;
  }
  const bool haveCrashmail = fs::exists("/usr/bin/crashmail");
  // The areas and outbounds go to BENCH_DIR, else to the memory file system /dev/shm, else to
  // TMPDIR or /tmp. On a disk each restore, and the removal of each run's 100,000 normal
  // packets, waits for the disk (minutes per run where every freed block is discarded), and
  // the disk's writes from the last run fall into the next one's time.
  const char* parent = getenv("BENCH_DIR");
  if ((parent == nullptr || *parent == '\0') && fs::is_directory("/dev/shm") &&
      access("/dev/shm", W_OK) == 0)
    parent = "/dev/shm";
  if (parent == nullptr || *parent == '\0') parent = getenv("TMPDIR");
  if (parent == nullptr || *parent == '\0') parent = "/tmp";
  std::string tmpl = std::string(parent) + "/bench-kaplop-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    fprintf(stderr, "cannot make a directory in %s\n", parent);
    return 1;
  }
  fs::path dir = tmpl;
  std::string d = dir.string();
  write_file((dir / "msg.cfg").string(), "Address 2:200/1\nHold out\nNetMail net\n");
  write_file((dir / "msg-out.cfg").string(),
             "Address 2:200/1\nHold out\nNetMail net\nNormalMail Outbound\n");
  write_file((dir / "sq.cfg").string(), "Address 2:200/1\nHold out\nNetMail $sqd/sq\n");
  fs::create_directories(dir / "cm");
  for (const char* sub : {"in", "tmp", "pkt"}) fs::create_directories(dir / "cm" / sub);
  write_file((dir / "cm.prefs").string(),
             "SYSOP \"Joe\"\nLOGFILE \"" + d + "/cm/log\"\nLOGLEVEL 3\n"
             "DUPEFILE \"" + d + "/cm/dupes\" 200\nDEFAULTZONE 2\n"
             "INBOUND \"" + d + "/cm/in\"\nOUTBOUND \"" + d + "/out\"\n"
             "TEMPDIR \"" + d + "/cm/tmp\"\nCREATEPKTDIR \"" + d + "/cm/tmp\"\n"
             "PACKETDIR \"" + d + "/cm/pkt\"\nSTATSFILE \"" + d + "/cm/stats\"\n"
             "AKA 2:200/1.0\nDOMAIN \"FidoNet\"\n"
             "ROUTE \"*:*/*.*\" \"*:*/*.0\" 2:200/1.0\n"
             "NETMAIL \"NETMAIL\" 2:200/1.0 MSG \"" + d + "/net\"\n"
             "AREA \"BAD\" 2:200/1.0 MSG \"" + d + "/cm/bad\"\n");
  if (ApiOpen(0, 2, 0) != 0) return 1;

  printf("KAPLOP packing %d netmail messages to %d nodes from a *.MSG area, best of %d runs,\n"
         "taking turns with crashmail%s on the same area, restored between runs, in %s\n",
         kMessages, kNodes, kRuns, before.empty() ? "" : " and KAPLOP before the rework", parent);
  printf("  %-18s %10s %12s %10s %14s %10s %10s  %s\n", "flavour", "KAPLOP s", "crashmail s",
         "before s", "KAPLOP msgs/s", "vs before", "speed/cm", "goal >= 1");
  bool failed = false;
  Run mixedLarge, cmMixed;
  std::string verdicts;
  // One row of the table: KAPLOP with config against crashmail (and the code before the
  // rework) on the same area.
  auto row = [&](const char* name, const Contender& ours, const Contender* old,
                 const Contender& cm) {
    failed = failed || ours.failed;
    double speed = cm.best.seconds > 0 && ours.best.seconds > 0
                       ? rate(kMessages, ours.best.seconds) / rate(kMessages, cm.best.seconds)
                       : 0.0;
    double oldSeconds = old != nullptr ? old->best.seconds : -1;
    printf("  %-18s %10.3f %12.3f %10.3f %14.0f %9.2fx %10.2f  %s\n", name, ours.best.seconds,
           cm.best.seconds, oldSeconds, rate(kMessages, ours.best.seconds),
           ours.best.seconds > 0 && oldSeconds > 0 ? ours.best.seconds / oldSeconds : 0.0, speed,
           speed <= 0 ? "-" : speed >= 1 ? "met" : "MISSED");
    if (speed > 0) {
      char line[160];
      snprintf(line, sizeof line, "  KAPLOP *.MSG / crashmail, %s: %.2f (speed; goal >= 1)\n",
               name, speed);
      verdicts += line;
    }
  };
  const std::string packed = packed_text(kMessages);
  for (const Mix& mix : kMixes) {
    fs::remove_all(dir / "msg.orig");
    if (!make_area((dir / "msg.orig").string(), kAreaMsgDir, kMessages, mix.kinds)) {
      fprintf(stderr, "cannot build the area in %s\n", dir.c_str());
      return 1;
    }
    fs::remove_all(dir / "net");
    Contender ours{"'" + kaplop + "' -cmsg.cfg -p", packed};
    // Normal mail appended to each node's packet in the outbound, as a node with a mailer
    // alone has it, beside the default of a new packet for every message in the staging
    // directory.
    Contender toOutbound{"'" + kaplop + "' -cmsg-out.cfg -p", packed};
    Contender old{"'" + before + "' -cmsg.cfg -p", packed};
    Contender cm{"/usr/bin/crashmail SETTINGS cm.prefs SCAN",
                 std::to_string(kMessages) + " messages exported"};
    const bool normal = std::string(mix.name) == "normal";
    std::vector<Contender*> all = {&ours};
    if (normal) all.push_back(&toOutbound);
    if (!before.empty()) all.push_back(&old);
    if (haveCrashmail) all.push_back(&cm);
    take_turns(dir, dir / "net", dir / "msg.orig", all);
    row(mix.name, ours, before.empty() ? nullptr : &old, cm);
    if (normal) {
      row("normal outbound", toOutbound, nullptr, cm);
    }
    if (std::string(mix.name) == "mixed") {
      mixedLarge = ours.best;
      cmMixed = cm.best;
    }
  }
  fs::remove_all(dir / "net");
  if (!haveCrashmail) printf("  crashmail not installed: no floor measured\n");
  printf("%s", verdicts.c_str());

  // The mixed area from a Squish base, against crashmail's export of the *.MSG area above.
  fs::create_directory(dir / "sqd.orig");
  if (!make_area((dir / "sqd.orig/sq").string(), kAreaSquish, kMessages, "nchd")) return 1;
  Contender squish{"'" + kaplop + "' -csq.cfg -p", packed};
  take_turns(dir, dir / "sqd", dir / "sqd.orig", {&squish});
  fs::remove_all(dir / "sqd");
  fs::remove_all(dir / "sqd.orig");
  failed = failed || squish.failed;
  printf("  KAPLOP from a Squish base, mixed: %.3f s, %.0f msgs/s\n", squish.best.seconds,
         rate(kMessages, squish.best.seconds));
  if (cmMixed.seconds > 0 && squish.best.seconds > 0)
    printf("  KAPLOP Squish / crashmail, mixed: %.2f (speed; goal >= 1)\n",
           rate(kMessages, squish.best.seconds) / rate(kMessages, cmMixed.seconds));

  // Peak memory: the mixed area of 10,000 messages against that of 100,000.
  fs::remove_all(dir / "msg.orig");
  if (!make_area((dir / "msg.orig").string(), kAreaMsgDir, kSmall, "nchd")) return 1;
  Contender small{"'" + kaplop + "' -cmsg.cfg -p", packed_text(kSmall)};
  take_turns(dir, dir / "net", dir / "msg.orig", {&small});
  failed = failed || small.failed;
  if (small.best.maxRssKb > 0 && mixedLarge.maxRssKb > 0)
    printf("  peak memory of KAPLOP: %ld KiB for %d messages, %ld KiB for %d messages "
           "(ratio %.2f; goal <= 1.25)\n",
           small.best.maxRssKb, kSmall, mixedLarge.maxRssKb, kMessages,
           double(mixedLarge.maxRssKb) / double(small.best.maxRssKb));
  ApiClose();
  if (getenv("KEEP_BENCH_DIR") == nullptr) fs::remove_all(dir);
  return failed ? 1 : 0;
}
