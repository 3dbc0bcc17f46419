// Helpers for the Squish base tests: a temporary directory, messages written and read through
// the message base operations, a base built byte by byte by a writer of the tests' own, and a
// walk that checks a base's structure independently of the code under test.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bytes.h"
#include "msgapi.h"

namespace sqtest {

struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/squish_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    if (getenv("KEEP_TEST_DIRS")) return;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
          unlink((path + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(path.c_str());
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spill(const std::string& name, const std::string& data) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

inline MessageHeader make_header(const std::string& to, const std::string& subject,
                                 uint32_t attr = kAttrLocal) {
  MessageHeader h;
  h.attr = attr;
  set_field(h.from, "John Doe");
  set_field(h.to, to);
  set_field(h.subject, subject);
  h.orig = {2, 200, 1, 0};
  h.dest = {2, 200, 300, 0};
  h.dateWritten = h.dateArrived = {0x1E21, 0x48A0};  // 1995-01-01 09:05:00
  return h;
}

// Creates a message: header, control and the whole text (NUL included when it has one) in one
// write. 0 on success.
inline int post(Area* area, const MessageHeader& h, const std::string& control,
                const std::string& text) {
  Message* m = MessageOpen(area, kMsgCreate, 0);
  if (!m) return -1;
  int rc = MessageWrite(m, 0, &h, text.data(), uint32_t(text.size()), uint32_t(text.size()),
                        uint32_t(control.size()), control.empty() ? nullptr : control.data());
  int rc2 = MessageClose(m);
  return rc != 0 ? rc : rc2;
}

struct ReadBack {
  MessageHeader header;
  std::string control, text;  // as delivered, the terminating NUL included
  uint32_t controlLength = 0, textLength = 0;
  int32_t delivered = 0;
};

inline bool fetch(Area* area, uint32_t number, ReadBack& out) {
  Message* m = MessageOpen(area, kMsgRead, number);
  if (!m) return false;
  out.textLength = TextLength(m);
  out.controlLength = ControlLength(m);
  std::string text(out.textLength, '\x7f'), control(out.controlLength, '\x7f');
  out.delivered = MessageRead(m, &out.header, 0, out.textLength, text.data(), out.controlLength,
                              control.data());
  out.text = text;
  out.control = control;
  MessageClose(m);
  return out.delivered >= 0;
}

// A base written byte by byte, independently of the code under test: messages in order,
// frames one after another, UIDs 1, 2, ...
struct RawMessage {
  MessageHeader header;
  std::string control, text;  // stored exactly as given
};

inline uint32_t to_hash(const char* name) {
  uint32_t h = 0;
  for (size_t i = 0; i < 36 && name[i]; ++i) {
    uint32_t c = uint8_t(name[i]);
    if (c >= 'A' && c <= 'Z') c += 32;
    h = (h << 4) + c;
    if (uint32_t g = h & 0xF0000000u) h |= (g >> 24) | g;
  }
  return h & 0x7FFFFFFF;
}

inline void build_base(const std::vector<RawMessage>& msgs, std::string& sqd, std::string& sqi) {
  sqd.assign(256, '\0');
  sqi.clear();
  uint8_t* p = reinterpret_cast<uint8_t*>(sqd.data());
  put_u16(p, 256);
  put_u16(p + 130, 28);
  uint32_t at = 256, prev = 0, uid = 1;
  std::vector<uint32_t> frames;
  for (const auto& m : msgs) {
    uint32_t n = uint32_t(238 + m.control.size() + m.text.size());
    std::string frame(28 + n, '\0');
    uint8_t* f = reinterpret_cast<uint8_t*>(frame.data());
    put_u32(f, 0xAFAE4453);
    put_u32(f + 8, prev);
    put_u32(f + 12, n);
    put_u32(f + 16, n);
    put_u32(f + 20, uint32_t(m.control.size()));
    MessageHeader h = m.header;
    h.attr |= kAttrUidValid;
    h.replyLinks[9] = uid;
    encode_header(h, f + 28);
    memcpy(f + 28 + 238, m.control.data(), m.control.size());
    memcpy(f + 28 + 238 + m.control.size(), m.text.data(), m.text.size());
    if (prev) put_u32(reinterpret_cast<uint8_t*>(sqd.data()) + prev + 4, at);
    sqd += frame;
    std::string rec(12, '\0');
    uint8_t* r = reinterpret_cast<uint8_t*>(rec.data());
    put_u32(r, at);
    put_u32(r + 4, uid);
    put_u32(r + 8, to_hash(m.header.to) | ((m.header.attr & kAttrReceived) ? 0x80000000u : 0));
    sqi += rec;
    frames.push_back(at);
    prev = at;
    at += 28 + n;
    ++uid;
  }
  p = reinterpret_cast<uint8_t*>(sqd.data());
  put_u32(p + 4, uint32_t(msgs.size()));
  put_u32(p + 8, uint32_t(msgs.size()));
  put_u32(p + 20, uid);
  put_u32(p + 104, frames.empty() ? 0 : frames.front());
  put_u32(p + 108, frames.empty() ? 0 : frames.back());
  put_u32(p + 120, at);
}

// Checks the structure of the base at path (without extension) from its bytes: the header
// as other Squish software checks it; index records that name message frames, UIDs ascending
// below the next UID; a message chain from begin_frame to last_frame that holds exactly the
// indexed frames in number order; a free chain of free frames with matching back links; no
// frame in two places and no two frames overlapping. Returns "" or the first problem; frames
// (in number order) and uids receive the messages found; lost the bytes between the base header
// and end_frame that no frame of either chain holds (space a stopped writer left behind).
inline std::string walk_base(const std::string& path, std::vector<uint32_t>* framesOut = nullptr,
                             std::vector<uint32_t>* uidsOut = nullptr,
                             uint64_t* lost = nullptr) {
  std::string sqd = slurp(path + ".sqd"), sqi = slurp(path + ".sqi");
  if (sqd.size() < 256) return "sqd shorter than its header";
  auto u8 = [](const std::string& s, size_t at) {
    return reinterpret_cast<const uint8_t*>(s.data()) + at;
  };
  const uint8_t* h = u8(sqd, 0);
  uint32_t len = get_u16(h), num = get_u32(h + 4), high = get_u32(h + 8), uid = get_u32(h + 20);
  uint32_t begin = get_u32(h + 104), last = get_u32(h + 108), freeHead = get_u32(h + 112),
           freeTail = get_u32(h + 116), end = get_u32(h + 120), sz = get_u16(h + 130);
  if (len != 256 || sz != 28) return "header sizes";
  if (num != high || num > uid) return "counts";
  if (end > sqd.size()) return "end_frame past the file";
  if (begin > end || last > end || freeHead > end || freeTail > end) return "frame offsets";
  if (sqi.size() < size_t(num) * 12) return "index short";
  struct Frame {
    uint32_t next, prev, frameLength, msgLength, clen;
    uint16_t type;
  };
  auto frame = [&](uint32_t at, Frame& f) -> bool {
    if (at < 256 || uint64_t(at) + 28 > end) return false;
    const uint8_t* p = u8(sqd, at);
    if (get_u32(p) != 0xAFAE4453) return false;
    f = {get_u32(p + 4),  get_u32(p + 8),  get_u32(p + 12),
         get_u32(p + 16), get_u32(p + 20), get_u16(p + 24)};
    return uint64_t(at) + 28 + f.frameLength <= end && f.msgLength <= f.frameLength;
  };
  std::vector<uint32_t> indexed, uids;
  for (uint32_t n = 1; n <= num; ++n) {
    const uint8_t* r = u8(sqi, (n - 1) * 12);
    uint32_t ofs = get_u32(r), id = get_u32(r + 4);
    Frame f;
    if (!frame(ofs, f) || f.type != 0 || f.msgLength < 238 + f.clen)
      return "index record " + std::to_string(n) + " names no message frame";
    if (id == 0 || id >= uid || (!uids.empty() && id <= uids.back()))
      return "UID order at record " + std::to_string(n);
    const uint8_t* mh = u8(sqd, ofs + 28);
    if ((get_u32(mh) & kAttrUidValid) && get_u32(mh + 214) != id) return "UID slot differs";
    indexed.push_back(ofs);
    uids.push_back(id);
  }
  std::vector<uint32_t> chain;
  uint32_t prev = 0;
  for (uint32_t at = num ? begin : 0; at != 0;) {
    Frame f;
    if (!frame(at, f) || f.type != 0) return "bad frame in message chain";
    if (f.prev != prev) return "message chain back link";
    chain.push_back(at);
    if (chain.size() > num) return "message chain longer than the count";
    if (at == last) break;
    prev = at;
    at = f.next;
  }
  if (chain != indexed) return "message chain differs from the index";
  std::vector<std::pair<uint32_t, uint32_t>> extents;
  for (uint32_t at : chain) {
    Frame f;
    frame(at, f);
    extents.push_back({at, at + 28 + f.frameLength});
  }
  prev = 0;
  size_t steps = 0;
  for (uint32_t at = freeHead; at != 0; ++steps) {
    Frame f;
    if (steps > sqd.size() / 28) return "free chain loops";
    if (!frame(at, f) || f.type != 1) return "bad frame in free chain";
    if (f.prev != prev) return "free chain back link";
    extents.push_back({at, at + 28 + f.frameLength});
    prev = at;
    at = f.next;
  }
  std::sort(extents.begin(), extents.end());
  for (size_t i = 1; i < extents.size(); ++i)
    if (extents[i].first < extents[i - 1].second) return "frames overlap";
  if (lost) {
    *lost = 0;
    uint32_t covered = 256;
    for (const auto& [from, to] : extents) {
      *lost += from - covered;
      covered = to;
    }
    *lost += end - covered;
  }
  if (framesOut) *framesOut = indexed;
  if (uidsOut) *uidsOut = uids;
  return "";
}

}  // namespace sqtest
