// Squish base speed and memory: creating a 100,000-message base and reading every message
// (header, control information and text) through the message base operations, each beside its
// floor on the same bytes: plain write() of the finished .sqd and .sqi for creating, plain
// read() of both files for reading (warm cache). Prints messages per second, the floor and the
// ratio; the goal for reading is within 3x. Then the peak resident memory of a process that
// creates and reads a 10,000-message base beside one that does it with 100,000 (flat).
//
//   bench_squish [COUNT]      (default 100000)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base_bench.h"
#include "msgapi.h"
#include "platform.h"

namespace {

using bench::Clock;
using bench::seconds_since;

double create_base(const std::string& path, int count) {
  return bench::create_area(path, kAreaSquish, count, {2, 200, 300, 0});
}

double read_base(const std::string& path, uint64_t* bytes) {
  return bench::read_area(path, kAreaSquish, bytes);
}

// The floor for reading: both files read through with plain read().
double read_floor(const std::string& path, uint64_t* bytes) {
  auto start = Clock::now();
  std::vector<char> buf(1 << 16);
  for (const char* ext : {".sqi", ".sqd"}) {
    int fd = open((path + ext).c_str(), O_RDONLY);
    if (fd < 0) std::exit(1);
    ssize_t got;
    while ((got = read(fd, buf.data(), buf.size())) > 0) *bytes += uint64_t(got);
    close(fd);
  }
  return seconds_since(start);
}

// The floor for creating: the finished files written anew with plain write().
double create_floor(const std::string& from, const std::string& to) {
  std::string sqd = *read_file(from + ".sqd"), sqi = *read_file(from + ".sqi");
  auto start = Clock::now();
  for (auto [ext, data] : {std::pair{".sqd", &sqd}, std::pair{".sqi", &sqi}}) {
    int fd = open((to + ext).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) std::exit(1);
    for (size_t at = 0; at < data->size(); at += 1 << 16) {
      size_t n = std::min(data->size() - at, size_t(1) << 16);
      if (write(fd, data->data() + at, n) != ssize_t(n)) std::exit(1);
    }
    close(fd);
  }
  return seconds_since(start);
}

// Peak RSS of a fresh process that creates a base of count messages and reads it back.
long peak_rss_for(const std::string& path, int count) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    create_base(path, count);
    uint64_t bytes = 0;
    read_base(path, &bytes);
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

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (count <= 0) count = 100000;
  char tmpl[] = "/tmp/bench_squish.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl, ours = root + "/base", plain = root + "/plain";

  double tCreate = create_base(ours, count);
  double tCreateFloor = create_floor(ours, plain);

  uint64_t bytes = 0, floorBytes = 0;
  read_base(ours, &bytes);  // warm the cache
  read_floor(ours, &floorBytes);
  double tRead = 1e9, tFloor = 1e9;
  for (int round = 0; round < 3; round++) {
    bytes = floorBytes = 0;
    tRead = std::min(tRead, read_base(ours, &bytes));
    tFloor = std::min(tFloor, read_floor(ours, &floorBytes));
  }

  std::printf("Squish base, %d messages (%.1f MB .sqd)\n", count,
              double(file_size(ours + ".sqd").value_or(0)) / 1e6);
  std::printf("%-28s %12s %12s %8s\n", "operation", "ours msg/s", "floor msg/s", "ratio");
  std::printf("%-28s %12.0f %12.0f %7.2fx\n", "create", count / tCreate, count / tCreateFloor,
              tCreate / tCreateFloor);
  std::printf("%-28s %12.0f %12.0f %7.2fx   goal <= 3x\n", "read all (warm)", count / tRead,
              count / tFloor, tRead / tFloor);

  int small = count / 10 > 0 ? count / 10 : 1;
  long rssSmall = peak_rss_for(root + "/small", small);
  long rssLarge = peak_rss_for(root + "/large", count);
  std::printf("%-28s %9ld KB %9ld KB %7.2fx   goal flat (%d vs %d messages)\n",
              "peak RSS create+read", rssLarge, rssSmall, double(rssLarge) / double(rssSmall),
              count, small);

  for (const char* name : {"/base", "/plain", "/small", "/large"})
    for (const char* ext : {".sqd", ".sqi"}) remove_file(root + name + ext);
  rmdir(root.c_str());
  return 0;
}
