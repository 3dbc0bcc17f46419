// What the message base benchmarks (Squish, *.MSG, JAM) share: the clock, the peak resident
// memory, and creating and reading an area of typical messages through the message base
// operations. Each benchmark adds the floor of its own format.
#ifndef FIDO_BENCH_BASE_BENCH_H
#define FIDO_BENCH_BASE_BENCH_H

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msgapi.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The largest resident memory this process has had so far.
inline long peak_rss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A message text of the usual size: 16 lines, tear line and Origin line (about 700 bytes).
inline std::string body_text() {
  std::string text;
  for (int i = 0; i < 16; i++)
    text += "This is line " + std::to_string(i) + " of a typical message body.\r";
  text += "--- \r * Origin: A benchmark (2:200/1)\r";
  return text;
}

// Creates an area of type (kAreaSquish, kAreaMsgDir, kAreaJam) at path and writes count messages to
// dest into it, each with header, control information and text; returns the seconds taken.
// Ends the program when a write fails.
inline double create_area(const std::string& path, int type, int count, Address dest) {
  ApiOpen(0, 2, 0);
  auto start = Clock::now();
  Area* area = AreaOpen(path.c_str(), kOpenCreate, type);
  if (!area) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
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
    h.dest = dest;
    h.dateWritten = {0x1E21, 0x48A0};
    Message* m = MessageOpen(area, kMsgCreate, 0);
    if (!m ||
        MessageWrite(m, 0, &h, text.c_str(), uint32_t(text.size() + 1), uint32_t(text.size() + 1),
                     sizeof control, control) != 0 ||
        MessageClose(m) != 0) {
      std::fprintf(stderr, "write failed at %d\n", i);
      std::exit(1);
    }
  }
  AreaClose(area);
  ApiClose();
  return seconds_since(start);
}

// Reads every message of the area (header, control information and text); returns the
// seconds taken and adds the bytes delivered to *bytes. Ends the program when the area or
// one of its messages cannot be opened.
inline double read_area(const std::string& path, int type, uint64_t* bytes) {
  ApiOpen(0, 2, 0);
  auto start = Clock::now();
  Area* area = AreaOpen(path.c_str(), kOpenExisting, type);
  if (!area) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  std::vector<char> text, control;
  for (uint32_t n = 1; n <= area->highMsg; n++) {
    Message* m = MessageOpen(area, kMsgRead, n);
    if (!m) {
      std::fprintf(stderr, "cannot open message %u of %s\n", n, path.c_str());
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
  AreaClose(area);
  ApiClose();
  return seconds_since(start);
}

}  // namespace bench

#endif  // FIDO_BENCH_BASE_BENCH_H
