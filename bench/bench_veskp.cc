// VESKP scanning speed: a Squish echomail area of 100,000 messages and a rule file of 20 rules,
// of which only the last matches (1 message in 100, forwarded to another area). The floor is
// the library's plain read of the same area (header, text and control of every message), in
// the same run; VESKP should stay within 5 times that. Console output goes to a file. Peak
// memory of VESKP over 10,000 and 100,000 messages shows whether it stays flat. Each time is
// the best of three runs (warm file cache). Runs with the last rule alone and with one rule
// that never matches split the time beyond the floor into the other 19 rules, the copies, and
// what VESKP costs without either.
//
// VESKP is looked for beside this program's build (<build>/bin/VESKP), or given as the first
// argument. A second argument names the VESKP of the code before the plain-code rework: it then
// scans the same area with the same rules, its runs taking turns with ours, and the ratio of
// the two is the figure to watch (goal: within 1.3 times). With BENCH_LARGE=1 in the
// environment the two also take turns over an area of 1,000,000 messages (opt-in: that area
// takes minutes to build and about 1 GB of disk).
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
#include <vector>

#include "msgapi.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 3;
constexpr int kHitEvery = 100;

bool make_area(const std::string& path, int count) {
  Area* area = AreaOpen(path.c_str(), kOpenCreate, kAreaSquish | kAreaEcho);
  if (area == nullptr) return false;
  std::string body;
  for (int line = 0; line < 8; ++line)
    body += "A line of echomail text, about as long as most lines are.\r";
  for (int i = 0; i < count; ++i) {
    Message* msg = MessageOpen(area, kMsgCreate, 0);
    if (msg == nullptr) return false;
    MessageHeader h;
    set_field(h.from, "Poster " + std::to_string(i % 50));
    set_field(h.to, "All");
    set_field(h.subject, (i % kHitEvery == kHitEvery - 1 ? "hit " : "topic ") + std::to_string(i));
    h.orig = {2, 240, uint16_t(1 + i % 50), 0};
    h.dest = {2, 240, 1, 0};
    memcpy(h.ftsDate, "16 Dec 26  10:00:00", 20);
    std::string text = body + "--- Editor\r * Origin: A BBS somewhere (2:240/" +
                       std::to_string(1 + i % 50) +
                       ")\rSEEN-BY: 240/1 2 3 4 5 6 7 8\r\x01PATH: 240/1\r";
    std::string control =
        "\x01MSGID: 2:240/" + std::to_string(1 + i % 50) + " " + std::to_string(10000000 + i);
    if (MessageWrite(msg, 0, &h, text.c_str(), uint32_t(text.size() + 1), uint32_t(text.size() + 1),
                     uint32_t(control.size() + 1), control.c_str()) != 0)
      return false;
    MessageClose(msg);
  }
  AreaClose(area);
  return true;
}

// The floor: every message opened and read as the scanner reads it. Seconds, or -1.
double plain_read(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  Area* area = AreaOpen(path.c_str(), kOpenExisting, kAreaSquish | kAreaEcho);
  if (area == nullptr) return -1;
  uint64_t bytes = 0;
  for (uint32_t n = 1; n <= area->highMsg; ++n) {
    Message* msg = MessageOpen(area, kMsgReadWrite, n);
    if (msg == nullptr) continue;
    uint32_t tl = TextLength(msg), cl = ControlLength(msg);
    char* text = static_cast<char*>(malloc(tl + 1));
    char* control = static_cast<char*>(malloc(cl + 1));
    MessageHeader h;
    bytes += uint64_t(MessageRead(msg, &h, 0, tl, text, cl, control));
    free(text);
    free(control);
    MessageClose(msg);
  }
  AreaClose(area);
  auto end = std::chrono::steady_clock::now();
  return bytes > 0 ? std::chrono::duration<double>(end - start).count() : -1;
}

struct Run {
  double seconds = -1;
  long maxRssKb = 0;
  int status = -1;
};

// Runs VESKP in dir with stdout and stderr to run.out; time, peak memory and exit status.
Run run_veskp(const fs::path& dir, const std::string& veskp, const std::vector<std::string>& args) {
  Run r;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int fd = open("run.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv{const_cast<char*>(veskp.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    unsetenv("SQUISH");
    execv(veskp.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru = {};
  if (wait4(pid, &status, 0, &ru) != pid) return r;
  auto end = std::chrono::steady_clock::now();
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.maxRssKb = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// 19 rules that match nothing in the area, then the Forward that takes every 100th message.
std::string rule_file() {
  std::string rules;
  const char* subjects[] = {"*viagra*", "*casino*", "\"FREE *", "*lottery*", "*[Ww]inner*"};
  for (const char* s : subjects) rules += std::string("Kill {\n Subj ") + s + "\n}\n";
  const char* froms[] = {"Spammer*", "Bot *", "*Robot*", "Nobody", "Mailer-Daemon"};
  for (const char* f : froms) rules += std::string("Twit {\n From ") + f + "\n File twits.csv\n}\n";
  for (int i = 0; i < 5; ++i)
    rules += "Forward {\n Area OTHER." + std::to_string(i) + "\n DestArea DEST\n}\n";
  rules +=
      "Notify {\n To Sysop\n}\nKill {\n Attrib Crash Hold\n}\nForward {\n From * 1:*/*.*\n "
      "DestArea DEST\n}\n";
  rules += "Kill {\n Text *unsubscribe*\n}\n";
  rules += "Forward {\n Subj hit *\n DestArea DEST\n Quiet\n}\n";
  return rules;
}

Run best_scan(const fs::path& dir, const std::string& veskp, const std::string& tag, int count,
              double* best, const std::string& ruleFile = "vesk.cfg", int wantStatus = 1,
              int runs = kRuns) {
  Run kept;
  for (int i = 0; i < runs; ++i) {
    fs::remove(dir / "dest.sqd");
    fs::remove(dir / "dest.sqi");
    Run r = run_veskp(dir, veskp, {"-ssquish.cfg", "-c" + ruleFile, "-r", "-f" + tag});
    std::optional<std::string> out = read_file((dir / "run.out").string());
    std::string want =
        "\n" + std::to_string(count) + " msgs (0 net, " + std::to_string(count) + " echo).";
    if (r.status != wantStatus || !out || out->find(want) == std::string::npos) {
      fprintf(stderr, "VESKP run failed (status %d):\n%s\n", r.status, out ? out->c_str() : "");
      return Run{};
    }
    if (*best < 0 || r.seconds < *best) *best = r.seconds;
    kept = r;
  }
  return kept;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::read_symlink("/proc/self/exe");
  std::string veskp =
      argc > 1 ? argv[1] : (self.parent_path().parent_path() / "bin" / "VESKP").string();
  std::string before = argc > 2 ? argv[2] : "";
  for (const std::string& program : {veskp, before}) {
    if (!program.empty() && !fs::exists(program)) {
      fprintf(stderr, "VESKP not found at %s\n", program.c_str());
      return 1;
    }
  }
  char tmpl[] = "/tmp/bench-veskp-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  fs::path dir = tmpl;
  const int kSmall = 10000, kLarge = 100000;
  if (ApiOpen(0, 2, 0) != 0 || !make_area((dir / "big").string(), kLarge) ||
      !make_area((dir / "small").string(), kSmall)) {
    fprintf(stderr, "cannot build the areas in %s\n", dir.c_str());
    return 1;
  }
  const char* largeEnv = getenv("BENCH_LARGE");
  bool large = largeEnv != nullptr && strcmp(largeEnv, "") != 0 && strcmp(largeEnv, "0") != 0;
  const int kHuge = 1000000;
  write_file((dir / "squish.cfg").string(),
             "Address 2:240/1\nNetArea NETMAIL netmail -$\nEchoArea BIG big -$\n"
             "EchoArea SMALL small -$\nEchoArea DEST dest -$\nEchoArea HUGE huge -$\n");
  write_file((dir / "vesk.cfg").string(), rule_file());
  write_file((dir / "last.cfg").string(), "Forward {\n Subj hit *\n DestArea DEST\n Quiet\n}\n");
  // One rule that never matches: what VESKP costs beside the library without rules or copies.
  write_file((dir / "none.cfg").string(), "Forward {\n Subj zzz *\n DestArea DEST\n Quiet\n}\n");

  double floor = -1;
  for (int i = 0; i < kRuns; ++i) {
    double t = plain_read((dir / "big").string());
    if (t > 0 && (floor < 0 || t < floor)) floor = t;
  }
  ApiClose();
  double scan = -1, small = -1, lastOnly = -1, noMatch = -1;
  Run big = best_scan(dir, veskp, "BIG", kLarge, &scan);
  best_scan(dir, veskp, "BIG", kLarge, &lastOnly, "last.cfg");
  best_scan(dir, veskp, "BIG", kLarge, &noMatch, "none.cfg", 0);
  Run little = best_scan(dir, veskp, "SMALL", kSmall, &small);
  // Ours and the one before the rework take turns, so that a machine busy with other work
  // slows both alike.
  double ours = -1, old = -1;
  for (int i = 0; !before.empty() && i < kRuns; ++i) {
    best_scan(dir, veskp, "BIG", kLarge, &ours, "vesk.cfg", 1, 1);
    best_scan(dir, before, "BIG", kLarge, &old, "vesk.cfg", 1, 1);
  }

  // The same over 1,000,000 messages, in turns, when asked for.
  double oursHuge = -1, oldHuge = -1;
  if (large && !before.empty()) {
    if (ApiOpen(0, 2, 0) != 0 || !make_area((dir / "huge").string(), kHuge)) {
      fprintf(stderr, "cannot build the area of %d messages in %s\n", kHuge, dir.c_str());
      return 1;
    }
    ApiClose();
    for (int i = 0; i < kRuns; ++i) {
      best_scan(dir, veskp, "HUGE", kHuge, &oursHuge, "vesk.cfg", 1, 1);
      best_scan(dir, before, "HUGE", kHuge, &oldHuge, "vesk.cfg", 1, 1);
    }
  }

  auto rate = [](int n, double t) { return t > 0 ? n / t : 0.0; };
  printf(
      "VESKP scan of a Squish echomail area, %d messages, 20 rules, the last forwarding 1 in %d\n",
      kLarge, kHitEvery);
  printf("  %-40s %8.3f s %10.0f msgs/s\n", "library plain read (floor)", floor,
         rate(kLarge, floor));
  printf("  %-40s %8.3f s %10.0f msgs/s\n", "VESKP -r, console to a file", scan,
         rate(kLarge, scan));
  printf("  %-40s %8.3f s %10.0f msgs/s\n", "VESKP -r, only the last rule", lastOnly,
         rate(kLarge, lastOnly));
  printf("  %-40s %8.3f s %10.0f msgs/s\n", "VESKP -r, one rule that never matches", noMatch,
         rate(kLarge, noMatch));
  printf(
      "  VESKP with 20 rules over 100,000 messages: %.2fx the library's plain read (goal <= 5x);"
      " with the last rule alone: %.2fx\n",
      floor > 0 ? scan / floor : 0.0, floor > 0 ? lastOnly / floor : 0.0);
  printf(
      "  of the whole scan beyond the floor: %.0f%% the 19 rules that do not match, %.0f%% the "
      "1,000 copies, %.0f%% VESKP's own run without either\n",
      scan > floor ? 100 * (scan - lastOnly) / (scan - floor) : 0.0,
      scan > floor ? 100 * (lastOnly - noMatch) / (scan - floor) : 0.0,
      scan > floor ? 100 * (noMatch - floor) / (scan - floor) : 0.0);
  if (!before.empty()) {
    printf("  %-40s %8.3f s %10.0f msgs/s\n", "VESKP before the rework, 20 rules", old,
           rate(kLarge, old));
    if (ours > 0 && old > 0)
      printf(
          "  VESKP / VESKP before the rework, 20 rules over 100,000 messages: %.2fx "
          "(goal <= 1.3x)\n",
          ours / old);
  }
  if (large && before.empty()) printf("  BENCH_LARGE needs VESKP before the rework\n");
  if (oursHuge > 0 && oldHuge > 0) {
    printf("  %-40s %8.3f s %10.0f msgs/s\n", "VESKP -r, 1,000,000 messages", oursHuge,
           rate(kHuge, oursHuge));
    printf("  %-40s %8.3f s %10.0f msgs/s\n", "VESKP before the rework, 1,000,000", oldHuge,
           rate(kHuge, oldHuge));
    printf(
        "  VESKP / VESKP before the rework, 20 rules over 1,000,000 messages: %.2fx "
        "(goal <= 1.3x)\n",
        oursHuge / oldHuge);
  }
  printf("  peak memory of VESKP: %ld KiB for %d messages, %ld KiB for %d messages (ratio %.2f)\n",
         little.maxRssKb, kSmall, big.maxRssKb, kLarge,
         little.maxRssKb > 0 ? double(big.maxRssKb) / double(little.maxRssKb) : 0.0);
  if (getenv("KEEP_BENCH_DIR") == nullptr) fs::remove_all(dir);
  return floor > 0 && scan > 0 && small > 0 ? 0 : 1;
}
