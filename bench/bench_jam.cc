// JAM base speed and memory: the same 100,000 messages created in a JAM base and in a Squish
// base, and every message of each read (header, control information and text) through the
// message base operations, side by side in one process. The reads take turns in slices of a
// few thousand messages, the first of each pair alternating, so that a machine busy with other
// work slows both alike; a pass opens both areas (the open counts) and reads them whole, and
// several passes are made. Each pass gives the ratio JAM / Squish of the CPU time spent (which
// leaves out waiting for a CPU on a busy machine) and of the wall-clock time. Printed: messages
// per second of the best pass, the median ratio of CPU time, which counts (goal within 1.5x),
// with its lowest and highest, and the median ratio of wall-clock time. Then the peak resident
// memory of a process that creates and reads a 10,000-message JAM base beside one that does it
// with 100,000 (flat).
//
//   bench_jam [COUNT [PASSES]]      (default 100000 messages, 15 passes)
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base_bench.h"
#include "msgapi.h"
#include "platform.h"

namespace {

constexpr Address kDest{2, 200, 300, 0};
constexpr uint32_t kSlice = 2000;  // messages read from one base before the other takes its turn

// Peak RSS of a fresh process that creates a JAM base of count messages and reads it back.
long peak_rss_for(const std::string& path, int count) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    bench::create_area(path, kAreaJam, count, kDest);
    uint64_t bytes = 0;
    bench::read_area(path, kAreaJam, &bytes);
    long kb = bench::peak_rss_kb();
    if (write(fds[1], &kb, sizeof kb) != sizeof kb) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long kb = -1;
  if (read(fds[0], &kb, sizeof kb) != sizeof kb) kb = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return kb;
}

void remove_base(const std::string& path) {
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr", ".sqd", ".sqi"}) remove_file(path + ext);
}

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Wall-clock and CPU seconds spent in one base during a pass, and the bytes it delivered.
struct Spent {
  double wall = 0, cpu = 0;
  uint64_t bytes = 0;
};

// Adds the time f takes to s.
template <typename F>
void timed(Spent& s, F&& f) {
  double cpu = cpu_seconds();
  auto start = bench::Clock::now();
  f();
  s.wall += bench::seconds_since(start);
  s.cpu += cpu_seconds() - cpu;
}

// Reads messages first..last of the area (header, control information and text). Ends the
// program when one cannot be opened.
void read_range(Area* area, uint32_t first, uint32_t last, uint64_t* bytes) {
  static std::vector<char> text, control;
  for (uint32_t n = first; n <= last; n++) {
    Message* m = MessageOpen(area, kMsgRead, n);
    if (!m) {
      std::fprintf(stderr, "cannot open message %u\n", n);
      std::exit(1);
    }
    uint32_t tl = TextLength(m), cl = ControlLength(m);
    text.resize(tl + 1);
    control.resize(cl + 1);
    MessageHeader h;
    *bytes += uint64_t(MessageRead(m, &h, 0, tl, text.data(), cl, control.data())) + cl +
              kMessageHeaderSize;
    MessageClose(m);
  }
}

// One pass: both bases opened and read whole, slice by slice in turns. [0] JAM, [1] Squish.
void read_pass(const std::string (&path)[2], Spent (&spent)[2]) {
  const int type[2] = {kAreaJam, kAreaSquish};
  ApiOpen(0, 2, 0);
  Area* area[2];
  for (int k = 0; k < 2; k++) {
    timed(spent[k], [&] { area[k] = AreaOpen(path[k].c_str(), kOpenExisting, type[k]); });
    if (!area[k]) {
      std::fprintf(stderr, "cannot open %s\n", path[k].c_str());
      std::exit(1);
    }
  }
  uint32_t high = std::min(area[0]->highMsg, area[1]->highMsg);
  for (uint32_t first = 1, turn = 0; first <= high; first += kSlice, turn++) {
    uint32_t last = std::min(high, first + kSlice - 1);
    for (int i = 0; i < 2; i++) {
      int k = (i + int(turn)) % 2;
      timed(spent[k], [&] { read_range(area[k], first, last, &spent[k].bytes); });
    }
  }
  for (int k = 0; k < 2; k++) timed(spent[k], [&] { AreaClose(area[k]); });
  ApiClose();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (count <= 0) count = 100000;
  int passes = argc > 2 ? std::atoi(argv[2]) : 15;
  if (passes <= 0) passes = 15;
  char tmpl[] = "/tmp/bench_jam.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl, jam = root + "/jam", squish = root + "/squish";

  double tCreateJam = bench::create_area(jam, kAreaJam, count, kDest);
  double tCreateSquish = bench::create_area(squish, kAreaSquish, count, kDest);

  const std::string paths[2] = {jam, squish};
  Spent warm[2];
  read_pass(paths, warm);  // warms the cache
  std::vector<double> cpuRatios, wallRatios;
  double best[2] = {1e9, 1e9};
  for (int pass = 0; pass < passes; pass++) {
    Spent spent[2];
    read_pass(paths, spent);
    if (spent[0].bytes != spent[1].bytes)
      std::fprintf(stderr, "bytes read differ: JAM %llu, Squish %llu\n",
                   (unsigned long long)spent[0].bytes, (unsigned long long)spent[1].bytes);
    for (int k = 0; k < 2; k++) best[k] = std::min(best[k], spent[k].wall);
    cpuRatios.push_back(spent[0].cpu / spent[1].cpu);
    wallRatios.push_back(spent[0].wall / spent[1].wall);
  }

  std::printf(
      "JAM base beside a Squish base, %d messages (%.1f MB .jhr + .jdt), %d passes of reads in "
      "turns of %u messages\n",
      count,
      double(file_size(jam + ".jhr").value_or(0) + file_size(jam + ".jdt").value_or(0)) / 1e6,
      passes, kSlice);
  std::printf("%-28s %12s %12s %8s\n", "operation", "JAM msg/s", "Squish msg/s", "ratio");
  std::printf("%-28s %12.0f %12.0f %7.2fx\n", "create", count / tCreateJam, count / tCreateSquish,
              tCreateJam / tCreateSquish);
  std::printf(
      "%-28s %12.0f %12.0f %7.2fx   goal <= 1.5x (median of CPU time; passes %.2f to %.2f; "
      "wall clock %.2fx)\n",
      "read all (warm)", count / best[0], count / best[1], median(cpuRatios),
      *std::min_element(cpuRatios.begin(), cpuRatios.end()),
      *std::max_element(cpuRatios.begin(), cpuRatios.end()), median(wallRatios));

  int small = count / 10 > 0 ? count / 10 : 1;
  long rssSmall = peak_rss_for(root + "/small", small);
  long rssLarge = peak_rss_for(root + "/large", count);
  std::printf("%-28s %9ld KB %9ld KB %7.2fx   goal flat (%d vs %d messages)\n",
              "peak RSS create+read", rssLarge, rssSmall, double(rssLarge) / double(rssSmall),
              count, small);

  for (const char* name : {"/jam", "/squish", "/small", "/large"}) remove_base(root + name);
  rmdir(root.c_str());
  return 0;
}
