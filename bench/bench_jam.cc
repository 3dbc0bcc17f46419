// JAM base speed and memory: the same 100,000 messages created in a JAM base and in a Squish
// base, and every message of each read (header, control information and text) through the
// message base operations, side by side in one run. Prints messages per second and the ratio
// JAM / Squish; the goal for reading is within 1.5x. Then the peak resident memory of a process
// that creates and reads a 10,000-message JAM base beside one that does it with 100,000 (flat).
//
//   bench_jam [COUNT]      (default 100000)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base_bench.h"
#include "msgapi.h"
#include "platform.h"

namespace {

constexpr Address kDest{2, 200, 300, 0};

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

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (count <= 0) count = 100000;
  char tmpl[] = "/tmp/bench_jam.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl, jam = root + "/jam", squish = root + "/squish";

  double tCreateJam = bench::create_area(jam, kAreaJam, count, kDest);
  double tCreateSquish = bench::create_area(squish, kAreaSquish, count, kDest);

  uint64_t jamBytes = 0, squishBytes = 0;
  bench::read_area(jam, kAreaJam, &jamBytes);  // warm the cache
  bench::read_area(squish, kAreaSquish, &squishBytes);
  double tJam = 1e9, tSquish = 1e9;
  for (int round = 0; round < 5; round++) {
    jamBytes = squishBytes = 0;
    tJam = std::min(tJam, bench::read_area(jam, kAreaJam, &jamBytes));
    tSquish = std::min(tSquish, bench::read_area(squish, kAreaSquish, &squishBytes));
  }
  if (jamBytes != squishBytes)
    std::fprintf(stderr, "bytes read differ: JAM %llu, Squish %llu\n",
                 (unsigned long long)jamBytes, (unsigned long long)squishBytes);

  std::printf("JAM base beside a Squish base, %d messages (%.1f MB .jhr + .jdt)\n", count,
              double(file_size(jam + ".jhr").value_or(0) + file_size(jam + ".jdt").value_or(0)) /
                  1e6);
  std::printf("%-28s %12s %12s %8s\n", "operation", "JAM msg/s", "Squish msg/s", "ratio");
  std::printf("%-28s %12.0f %12.0f %7.2fx\n", "create", count / tCreateJam, count / tCreateSquish,
              tCreateJam / tCreateSquish);
  std::printf("%-28s %12.0f %12.0f %7.2fx   goal <= 1.5x\n", "read all (warm)", count / tJam,
              count / tSquish, tJam / tSquish);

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
