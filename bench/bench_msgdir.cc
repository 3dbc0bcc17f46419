// *.MSG area speed: creating a 10,000-message area and reading every message (header, control
// information and text) through the message base operations, each beside its floor on the same
// files: plain open/write/close for creating, plain open/read/close for reading (warm cache).
// Prints messages per second, the floor and the ratio; the goal for reading is within 3x.
//
//   bench_msgdir [COUNT]      (default 10000)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base_bench.h"
#include "msgapi.h"
#include "platform.h"

namespace {

using bench::Clock;
using bench::seconds_since;

// The floor for creating: the same bytes written into new files with plain calls.
double create_floor(const std::string& from, const std::string& dir, int count) {
  std::filesystem::create_directory(dir);
  std::vector<std::string> contents;
  for (int n = 1; n <= count; n++)
    contents.push_back(*read_file(from + "/" + std::to_string(n) + ".msg"));
  auto start = Clock::now();
  for (int n = 1; n <= count; n++) {
    std::string name = dir + "/" + std::to_string(n) + ".msg";
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || write(fd, contents[n - 1].data(), contents[n - 1].size()) < 0) std::exit(1);
    close(fd);
  }
  return seconds_since(start);
}

// The floor for reading: every file of the area opened, read whole and closed with plain calls.
double read_floor(const std::string& dir, int count, uint64_t* bytes) {
  auto start = Clock::now();
  std::vector<char> buf(1 << 16);
  for (int n = 1; n <= count; n++) {
    std::string name = dir + "/" + std::to_string(n) + ".msg";
    int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ssize_t got;
    while ((got = read(fd, buf.data(), buf.size())) > 0) *bytes += uint64_t(got);
    close(fd);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (count <= 0) count = 10000;
  char tmpl[] = "/tmp/bench_msgdir.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl, ours = root + "/area", plain = root + "/plain";

  double tCreate = bench::create_area(ours, kAreaMsgDir, count, {1, 100, 5, 7});
  double tCreateFloor = create_floor(ours, plain, count);

  uint64_t bytes = 0, floorBytes = 0;
  bench::read_area(ours, kAreaMsgDir, &bytes);  // warm the cache
  read_floor(ours, count, &floorBytes);
  double tRead = 1e9, tFloor = 1e9;
  for (int round = 0; round < 3; round++) {
    bytes = floorBytes = 0;
    tRead = std::min(tRead, bench::read_area(ours, kAreaMsgDir, &bytes));
    tFloor = std::min(tFloor, read_floor(ours, count, &floorBytes));
  }

  std::printf("*.MSG area, %d messages\n", count);
  std::printf("%-28s %12s %12s %8s\n", "operation", "ours msg/s", "floor msg/s", "ratio");
  std::printf("%-28s %12.0f %12.0f %7.2fx\n", "create (open/write/close)", count / tCreate,
              count / tCreateFloor, tCreate / tCreateFloor);
  std::printf("%-28s %12.0f %12.0f %7.2fx   goal <= 3x\n", "read all (warm)", count / tRead,
              count / tFloor, tRead / tFloor);
  std::printf("bytes read %llu, file bytes read by the floor %llu, peak RSS %ld KiB\n",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(floorBytes),
              bench::peak_rss_kb());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
