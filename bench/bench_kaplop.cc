// KAPLOP packing speed: 100,000 netmail messages to 100 nodes from a *.MSG area, once for each
// flavour mix (all normal, all crash, all hold, all direct, and the four mixed), beside
// crashmail's export of the same area to the same outbound in the same run; the mixed area also
// from a Squish base. Goal: KAPLOP at least as fast as crashmail for every mix. Peak memory of
// KAPLOP over 10,000 and 100,000 mixed messages shows whether it stays flat (goal: within
// 1.25 times). Each time is the best of three runs over a fresh copy of the area (warm file
// cache); BENCH_RUNS=n in the environment sets another number of runs.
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

void fresh_copy(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

void clean_outbound(const fs::path& dir) {
  for (const char* d : {"out", "out.SQ", "out.sq"}) fs::remove_all(dir / d);
  fs::create_directory(dir / "out");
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

// The best time of kRuns runs, each over a fresh copy of pristine at area, and the peak memory
// of the last; seconds -1 when a run fails or does not print expect.
Run best_of(const fs::path& dir, const fs::path& area, const fs::path& pristine,
            const std::string& command, const std::string& expect) {
  Run best;
  for (int run = 0; run < kRuns; ++run) {
    fresh_copy(pristine, area);
    clean_outbound(dir);
    Run r = timed(dir, command);
    if (r.seconds < 0 || !output_holds(dir, expect)) {
      std::optional<std::string> out = read_file((dir / "run.out").string());
      fprintf(stderr, "run failed in %s: %s\n%s\n", dir.c_str(), command.c_str(),
              out ? out->c_str() : "");
      return Run{};
    }
    if (best.seconds < 0 || r.seconds < best.seconds) best.seconds = r.seconds;
    best.maxRssKb = r.maxRssKb;
  }
  return best;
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
  if (!fs::exists(kaplop)) {
    fprintf(stderr, "KAPLOP not found at %s\n", kaplop.c_str());
    return 1;
  }
  if (!before.empty() && !fs::exists(before)) {
    fprintf(stderr, "KAPLOP before the rework not found at %s\n", before.c_str());
    return 1;
  }
  const bool haveCrashmail = fs::exists("/usr/bin/crashmail");
  char tmpl[] = "/tmp/bench-kaplop-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  fs::path dir = tmpl;
  std::string d = dir.string();
  write_file((dir / "msg.cfg").string(), "Address 2:200/1\nHold out\nNetMail net\n");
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

  printf("KAPLOP packing %d netmail messages to %d nodes from a *.MSG area, best of %d\n",
         kMessages, kNodes, kRuns);
  printf("  %-8s %12s %12s %12s %14s %12s\n", "flavour", "KAPLOP s", "crashmail s", "before s",
         "KAPLOP msgs/s", "vs before");
  bool failed = false;
  Run mixedLarge, cmMixed;
  std::string verdicts;
  for (const Mix& mix : kMixes) {
    fs::remove_all(dir / "msg.orig");
    if (!make_area((dir / "msg.orig").string(), kAreaMsgDir, kMessages, mix.kinds)) {
      fprintf(stderr, "cannot build the area in %s\n", dir.c_str());
      return 1;
    }
    Run ours = best_of(dir, dir / "net", dir / "msg.orig", "'" + kaplop + "' -cmsg.cfg -p",
                       packed_text(kMessages));
    Run old;
    if (!before.empty())
      old = best_of(dir, dir / "net", dir / "msg.orig", "'" + before + "' -cmsg.cfg -p",
                    packed_text(kMessages));
    Run cm;
    if (haveCrashmail)
      cm = best_of(dir, dir / "net", dir / "msg.orig", "/usr/bin/crashmail SETTINGS cm.prefs SCAN",
                   std::to_string(kMessages) + " messages exported");
    failed = failed || ours.seconds < 0;
    if (std::string(mix.name) == "mixed") {
      mixedLarge = ours;
      cmMixed = cm;
    }
    printf("  %-8s %12.3f %12.3f %12.3f %14.0f %11.2fx\n", mix.name, ours.seconds, cm.seconds,
           old.seconds, rate(kMessages, ours.seconds),
           ours.seconds > 0 && old.seconds > 0 ? ours.seconds / old.seconds : 0.0);
    if (cm.seconds > 0 && ours.seconds > 0) {
      char line[160];
      snprintf(line, sizeof line, "  KAPLOP *.MSG / crashmail, %s: %.2f (speed; goal >= 1)\n",
               mix.name, rate(kMessages, ours.seconds) / rate(kMessages, cm.seconds));
      verdicts += line;
    }
  }
  fs::remove_all(dir / "net");
  if (!haveCrashmail) printf("  crashmail not installed: no floor measured\n");
  printf("%s", verdicts.c_str());

  // The mixed area from a Squish base, against crashmail's export of the *.MSG area above.
  fs::create_directory(dir / "sqd.orig");
  if (!make_area((dir / "sqd.orig/sq").string(), kAreaSquish, kMessages, "nchd")) return 1;
  Run squish = best_of(dir, dir / "sqd", dir / "sqd.orig", "'" + kaplop + "' -csq.cfg -p",
                       packed_text(kMessages));
  fs::remove_all(dir / "sqd");
  fs::remove_all(dir / "sqd.orig");
  failed = failed || squish.seconds < 0;
  printf("  KAPLOP from a Squish base, mixed: %.3f s, %.0f msgs/s\n", squish.seconds,
         rate(kMessages, squish.seconds));
  if (cmMixed.seconds > 0 && squish.seconds > 0)
    printf("  KAPLOP Squish / crashmail, mixed: %.2f (speed; goal >= 1)\n",
           rate(kMessages, squish.seconds) / rate(kMessages, cmMixed.seconds));

  // Peak memory: the mixed area of 10,000 messages against that of 100,000.
  fs::remove_all(dir / "msg.orig");
  if (!make_area((dir / "msg.orig").string(), kAreaMsgDir, kSmall, "nchd")) return 1;
  Run small = best_of(dir, dir / "net", dir / "msg.orig", "'" + kaplop + "' -cmsg.cfg -p",
                      packed_text(kSmall));
  failed = failed || small.seconds < 0;
  if (small.maxRssKb > 0 && mixedLarge.maxRssKb > 0)
    printf("  peak memory of KAPLOP: %ld KiB for %d messages, %ld KiB for %d messages "
           "(ratio %.2f; goal <= 1.25)\n",
           small.maxRssKb, kSmall, mixedLarge.maxRssKb, kMessages,
           double(mixedLarge.maxRssKb) / double(small.maxRssKb));
  ApiClose();
  if (getenv("KEEP_BENCH_DIR") == nullptr) fs::remove_all(dir);
  return failed ? 1 : 0;
}
