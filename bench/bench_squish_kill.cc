// Squish kills: 2,000 kills spread over a base of 100,000 and of 1,000,000 messages through the
// message base operations, each beside a plain read() of the same base's two files (warm cache).
// A kill moves every index record behind the killed one down by one place, as the format asks
// of every writer, so its cost grows with the base; what must not grow is the number of calls
// per kill beyond the size of the move, and the memory. Prints the seconds, the ratio to the
// plain read, the read and write calls per kill (from /proc/self/io) and the peak resident
// memory of the process that kills, and the memory at the largest size against the smallest.
//
//   bench_squish_kill [COUNT...]      (default 100000 1000000)
//   bench_squish_kill --build PATH COUNT   writes such a base of COUNT messages at PATH
//   bench_squish_kill --kill PATH N        one kill of message N of the base PATH, to watch
//                                          under strace: strace bench_squish_kill --kill PATH 1
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base_bench.h"
#include "msgapi.h"
#include "platform.h"
#include "squish_format.h"

namespace {

using bench::Clock;
using bench::seconds_since;

constexpr int kKills = 2000;

// Writes a base of count short messages, frames one after another, with plain write() calls
// through a buffer of bounded size, so that the process stays small before it forks.
void build_base(const std::string& path, uint32_t count) {
  int sqd = open((path + ".sqd").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  int sqi = open((path + ".sqi").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (sqd < 0 || sqi < 0) std::exit(1);
  std::vector<uint8_t> data, index;
  auto flush = [&](bool all) {
    if ((all || data.size() > (1 << 20)) && !data.empty()) {
      if (write(sqd, data.data(), data.size()) != ssize_t(data.size())) std::exit(1);
      data.clear();
    }
    if ((all || index.size() > (1 << 20)) && !index.empty()) {
      if (write(sqi, index.data(), index.size()) != ssize_t(index.size())) std::exit(1);
      index.clear();
    }
  };
  MessageHeader h;
  h.attr = kAttrLocal;
  set_field(h.from, "John Doe");
  set_field(h.to, "Jane Roe");
  h.orig = {2, 200, 1, 0};
  h.dest = {2, 200, 300, 0};
  h.dateWritten = h.dateArrived = {0x1E21, 0x48A0};
  uint32_t hash = squish::index_hash(h);
  data.resize(squish::kBaseHeaderSize);  // written last, with the final offsets
  uint32_t at = squish::kBaseHeaderSize, prev = 0;
  for (uint32_t uid = 1; uid <= count; ++uid) {
    std::string text = "Message " + std::to_string(uid) + "\r";
    text.push_back('\0');
    uint32_t n = uint32_t(kMessageHeaderSize + text.size());
    uint32_t next = uid == count ? 0 : at + squish::kFrameHeaderSize + n;
    squish::FrameHeader f;
    f.next = next;
    f.prev = prev;
    f.frameLength = f.msgLength = n;
    size_t base = data.size();
    data.resize(base + squish::kFrameHeaderSize + n);
    squish::encode_frame(f, &data[base]);
    set_field(h.subject, std::to_string(uid));
    squish::encode_stored_header(h, uid, &data[base + squish::kFrameHeaderSize]);
    memcpy(&data[base + squish::kFrameHeaderSize + kMessageHeaderSize], text.data(), text.size());
    uint8_t rec[12];
    put_u32(rec, at);
    put_u32(rec + 4, uid);
    put_u32(rec + 8, hash);
    index.insert(index.end(), rec, rec + 12);
    prev = at;
    at = next;
    if (uid != count) flush(false);
  }
  flush(true);
  uint8_t head[squish::kBaseHeaderSize] = {};
  put_u16(head, squish::kBaseHeaderSize);
  put_u32(head + 4, count);
  put_u32(head + 8, count);
  put_u32(head + 20, count + 1);
  put_u32(head + 104, squish::kBaseHeaderSize);
  put_u32(head + 108, prev);
  put_u32(head + 120, uint32_t(lseek(sqd, 0, SEEK_END)));
  put_u16(head + 130, squish::kFrameHeaderSize);
  if (pwrite(sqd, head, sizeof head, 0) != ssize_t(sizeof head)) std::exit(1);
  close(sqd);
  close(sqi);
}

// Reads both files of the base with plain read() calls of 1 MiB; returns the seconds.
double plain_read(const std::string& path) {
  auto start = Clock::now();
  std::vector<char> buf(1 << 20);
  for (const char* ext : {".sqd", ".sqi"}) {
    int fd = open((path + ext).c_str(), O_RDONLY);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  }
  return seconds_since(start);
}

// Read and write calls this process has made so far.
long io_calls() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long value = 0, calls = 0;
  while (in >> key >> value)
    if (key == "syscr:" || key == "syscw:") calls += value;
  return calls;
}

struct KillRun {
  double seconds = 0;
  long calls = 0;   // read and write calls of the kills
  long peakKb = 0;  // peak resident memory of the process
};

// kKills kills spread over the base, in a fresh process.
KillRun kill_run(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ApiOpen(0, 2, 0);
    Area* a = AreaOpen(path.c_str(), kOpenExisting, kAreaSquish);
    if (!a) _exit(1);
    KillRun r;
    long before = io_calls();
    auto start = Clock::now();
    for (int k = 0; k < kKills; ++k) {
      uint32_t n = 1 + uint32_t((uint64_t(k) * 7919) % a->numMsg);
      if (MessageKill(a, n) != 0) _exit(2);
    }
    r.seconds = seconds_since(start);
    r.calls = io_calls() - before;
    AreaClose(a);
    ApiClose();
    r.peakKb = bench::peak_rss_kb();
    if (write(fds[1], &r, sizeof r) != sizeof r) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  KillRun r;
  if (read(fds[0], &r, sizeof r) != sizeof r) r.seconds = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--build") {
    build_base(argv[2], uint32_t(std::atol(argv[3])));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--kill") {
    ApiOpen(0, 2, 0);
    Area* a = AreaOpen(argv[2], kOpenExisting, kAreaSquish);
    int rc = a && MessageKill(a, uint32_t(std::atol(argv[3]))) == 0 ? 0 : 1;
    if (a) AreaClose(a);
    ApiClose();
    return rc;
  }
  std::vector<uint32_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(uint32_t(std::atol(argv[i])));
  if (counts.empty()) counts = {100000, 1000000};
  char tmpl[] = "/tmp/bench_squish_kill.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;

  std::printf("Squish kills: %d kills spread over the base, beside a plain read() of its files "
              "(warm cache)\n",
              kKills);
  std::printf("%-10s %9s %10s %10s %8s %11s %12s\n", "messages", ".sqd MB", "kills s",
              "read s", "ratio", "calls/kill", "peak RSS KB");
  std::vector<long> peaks;
  std::vector<double> calls;
  for (uint32_t count : counts) {
    std::string path = root + "/base" + std::to_string(count);
    build_base(path, count);
    plain_read(path);  // warm the cache
    KillRun r = kill_run(path);
    // The plain read of the base as the kills left it, best of three.
    double tRead = 1e9;
    for (int i = 0; i < 3; ++i) tRead = std::min(tRead, plain_read(path));
    std::printf("%-10u %9.1f %10.3f %10.3f %7.2fx %11.1f %12ld\n", count,
                double(file_size(path + ".sqd").value_or(0)) / 1e6, r.seconds, tRead,
                r.seconds / tRead, double(r.calls) / kKills, r.peakKb);
    peaks.push_back(r.peakKb);
    calls.push_back(double(r.calls) / kKills);
    for (const char* ext : {".sqd", ".sqi", ".sqk"}) remove_file(path + ext);
  }
  if (!calls.empty())
    std::printf("read and write calls per kill at %u messages: %.1f   (one per 4 KB page of the "
                "index would be %.0f)\n",
                counts.back(), calls.back(), double(counts.back()) * 12 / 2 / 4096);
  if (peaks.size() >= 2)
    std::printf("peak RSS kills: %.2fx   goal flat (%u vs %u messages)\n",
                double(peaks.back()) / double(peaks.front()), counts.back(), counts.front());
  rmdir(root.c_str());
  return 0;
}
