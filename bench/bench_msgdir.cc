// *.MSG area speed: creating a 10,000-message area and reading every message (header, control
// information and text) through the message base operations, each beside its floor on the same
// files: plain open/write/close for creating, plain open/read/close for reading (warm cache).
// Prints messages per second, the floor and the ratio; the goal for reading is within 3x.
//
//   bench_msgdir [COUNT]      (default 10000)
#include <fcntl.h>
#include <sys/resource.h>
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

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string body_text() {
  std::string text;
  for (int i = 0; i < 16; i++) text += "This is line " + std::to_string(i) + " of a typical message body.\r";
  text += "--- \r * Origin: A benchmark (2:200/1)\r";
  return text;
}

double create_area(const std::string& dir, int count) {
  ApiOpen(0, 2, 0);
  auto start = Clock::now();
  Area* area = AreaOpen(dir.c_str(), kOpenCreate, kAreaMsgDir);
  if (!area) {
    std::fprintf(stderr, "cannot create %s\n", dir.c_str());
    std::exit(1);
  }
  std::string text = body_text();
  const char control[] = "\x01MSGID: 2:200/1 12345678\x01PID: bench";
  for (int i = 0; i < count; i++) {
    MessageHeader h;
    h.attr = kAttrLocal;
    set_field(h.from, "John Doe");
    set_field(h.to, "Jane Roe");
    set_field(h.subject, "Message " + std::to_string(i));
    h.orig = {2, 200, 1, 0};
    h.dest = {1, 100, 5, 7};
    h.dateWritten = {0x1E21, 0x48A0};
    Message* m = MessageOpen(area, kMsgCreate, 0);
    MessageWrite(m, 0, &h, text.c_str(), uint32_t(text.size() + 1), uint32_t(text.size() + 1),
                 sizeof control, control);
    MessageClose(m);
  }
  AreaClose(area);
  ApiClose();
  return seconds_since(start);
}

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

// Reads every message; returns seconds and adds the text bytes to *bytes.
double read_area(const std::string& dir, uint64_t* bytes) {
  ApiOpen(0, 2, 0);
  auto start = Clock::now();
  Area* area = AreaOpen(dir.c_str(), kOpenExisting, kAreaMsgDir);
  std::vector<char> text, control;
  for (uint32_t n = 1; n <= area->highMsg; n++) {
    Message* m = MessageOpen(area, kMsgRead, n);
    if (!m) continue;
    uint32_t tl = TextLength(m), cl = ControlLength(m);
    text.resize(tl + 1);
    control.resize(cl + 1);
    MessageHeader h;
    *bytes += uint64_t(MessageRead(m, &h, 0, tl, text.data(), cl, control.data()));
    MessageClose(m);
  }
  AreaClose(area);
  ApiClose();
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

  double tCreate = create_area(ours, count);
  double tCreateFloor = create_floor(ours, plain, count);

  uint64_t bytes = 0, floorBytes = 0;
  read_area(ours, &bytes);  // warm the cache
  read_floor(ours, count, &floorBytes);
  double tRead = 1e9, tFloor = 1e9;
  for (int round = 0; round < 3; round++) {
    bytes = floorBytes = 0;
    tRead = std::min(tRead, read_area(ours, &bytes));
    tFloor = std::min(tFloor, read_floor(ours, count, &floorBytes));
  }

  std::printf("*.MSG area, %d messages\n", count);
  std::printf("%-28s %12s %12s %8s\n", "operation", "ours msg/s", "floor msg/s", "ratio");
  std::printf("%-28s %12.0f %12.0f %7.2fx\n", "create (open/write/close)", count / tCreate,
              count / tCreateFloor, tCreate / tCreateFloor);
  std::printf("%-28s %12.0f %12.0f %7.2fx   goal <= 3x\n", "read all (warm)", count / tRead,
              count / tFloor, tRead / tFloor);
  std::printf("text bytes read %llu, file bytes read by the floor %llu, peak RSS %ld KiB\n",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(floorBytes),
              peak_rss_kb());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
