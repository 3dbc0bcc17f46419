// A Squish writer of the tests' own that treats a base the way other Squish software on Unix
// does (the message API most tossers and editors use), byte for byte where that matters to a
// base shared with us: the record of a message opened for creation is written behind the last
// record before its frame exists; a Lock/Unlock pair cuts the index back to the message count;
// a kill moves every later record of the index file down, to the end of the file; every base
// header it writes is built afresh, reserved bytes zero; its kill reports success when it
// cannot get the lock; its hash of a to-name that fills all 36 bytes runs on into the subject.
// It shares no code with the library under test.
//
// Use it from a process that has no base of the library open (a forked child): POSIX record
// locks belong to the process, so closing this writer's descriptors would drop the library's
// locks on the same files.
//
//   foreign::SquishWriter w(base);      // base path without extension
//   uint32_t uid = w.append("Sysop", "subject", "text\r");
//   uint32_t last = w.append_n(10);     // subjects "Foreign 1" .. "Foreign 10"
//   uint32_t killed = w.kill(3);        // UID of the message killed, 0 when none
//   w.lock(); ... w.unlock();           // explicit pair, as a tosser holds an area
//   w.lock_unlock();
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "msg_header.h"

namespace foreign {

class SquishWriter {
 public:
  explicit SquishWriter(const std::string& base) {
    sqd_ = ::open((base + ".sqd").c_str(), O_RDWR);
    sqi_ = ::open((base + ".sqi").c_str(), O_RDWR);
  }
  ~SquishWriter() {
    if (locked_) unlock();
    if (sqd_ >= 0) ::close(sqd_);
    if (sqi_ >= 0) ::close(sqi_);
  }
  SquishWriter(const SquishWriter&) = delete;
  SquishWriter& operator=(const SquishWriter&) = delete;

  bool ok() const { return sqd_ >= 0 && sqi_ >= 0; }
  uint32_t count() {
    Header h;
    return read_header(h) ? h.num : 0;
  }

  // The explicit Lock: held until unlock(); appends and kills in between take no lock of their
  // own. Waits up to 5 seconds.
  bool lock() {
    if (locked_) return true;
    locked_ = take_lock();
    explicit_ = locked_;
    return locked_;
  }
  // The explicit Unlock: the index is cut to the message count, then the lock goes.
  void unlock() {
    if (!locked_) return;
    Header h;
    if (read_header(h)) (void)!ftruncate(sqi_, off_t(h.num) * 12);
    drop_lock();
    explicit_ = false;
  }
  void lock_unlock() {
    if (lock()) unlock();
  }

  // Creates a message as the API does: open for creation (number, UID and the record behind
  // the last, counted at once), then one write (frame taken first fit from the free chain or at
  // the end, linked at the tail of the message chain; header, control and text; the index
  // record completed). Control and text are stored exactly as given, with no NUL added.
  // Returns the new UID, 0 on failure.
  uint32_t append(const std::string& to, const std::string& subject, const std::string& text,
                  const std::string& control = "") {
    // Open for creation.
    if (!section_begin()) return 0;
    Header h;
    if (!read_header(h)) return section_end(), 0;
    uint32_t number = h.num + 1, uid = h.uid;
    put_record(number, {0, uid, 0xFFFFFFFFu});
    h.num = h.high = number;
    h.uid = uid + 1;
    write_header(h);
    section_end();

    // The first write.
    uint8_t head[238];
    MessageHeader m;
    m.attr = kAttrLocal;
    set_field(m.from, "Foreign Writer");
    set_field(m.to, to);
    set_field(m.subject, subject);
    m.orig = {2, 200, 9, 0};
    m.dest = {2, 200, 300, 0};
    m.dateWritten = m.dateArrived = {0x1E21, 0x48A0};
    m.attr |= kAttrUidValid;
    m.replyLinks[9] = uid;
    encode_header(m, head);
    uint32_t need = uint32_t(238 + control.size() + text.size());
    if (!section_begin()) return 0;
    if (!read_header(h)) return section_end(), 0;
    uint32_t at = 0, length = need;
    Frame f;
    for (uint32_t walk = h.freeFrame, prev = 0; walk != 0;) {
      if (!read_frame(walk, f) || f.type != 1 || f.prev != prev || f.next == walk)
        return section_end(), 0;  // a free chain that does not add up: the write fails
      if (f.length >= need) {
        at = walk;
        length = f.length;
        if (f.prev) put_link(f.prev, 4, f.next); else h.freeFrame = f.next;
        if (f.next) put_link(f.next, 8, f.prev); else h.lastFreeFrame = f.prev;
        break;
      }
      prev = walk;
      walk = f.next;
    }
    if (at == 0) {
      at = h.endFrame;
      uint8_t zero = 0;
      (void)!pwrite(sqd_, &zero, 1, off_t(at) + 28 + need - 1);
      h.endFrame = at + 28 + need;
    }
    Frame n{h.lastFrame, 0, length, need, uint32_t(control.size()), 0};  // prev, next, ...
    if (h.lastFrame) put_link(h.lastFrame, 4, at);
    if (h.beginFrame == 0) h.beginFrame = at;
    h.lastFrame = at;
    write_frame(at, n);
    write_header(h);
    section_end();
    std::string body(reinterpret_cast<char*>(head), 238);
    body += control;
    body += text;
    (void)!pwrite(sqd_, body.data(), body.size(), off_t(at) + 28);
    put_record(number, {at, uid, hash(head)});
    return uid;
  }

  // Appends n messages to `to`, one after another as above, with the subjects prefix + "1" ...
  // prefix + n and a line of text each. Returns the UID of the last, 0 when one failed.
  uint32_t append_n(uint32_t n, const std::string& to = "Sysop",
                    const std::string& prefix = "Foreign ") {
    uint32_t uid = 0;
    for (uint32_t i = 1; i <= n; ++i) {
      uid = append(to, prefix + std::to_string(i), "Text of " + prefix + std::to_string(i) + "\r");
      if (uid == 0) return 0;
    }
    return uid;
  }

  // Kills message number k as the API does: index record and frame read first, then under the
  // lock the neighbours' links, the later records of the index file one place down (to the end
  // of the file, a blank record last), the base header, the frame to the tail of the free
  // chain. Returns the UID stored in the message whose frame it freed (which a damaged index
  // record may not name); 0 when there was none or the lock could not be had (the API reports
  // success then).
  uint32_t kill(uint32_t k) {
    Header h;
    if (!read_header(h) || k == 0 || k > h.num) return 0;
    Record r = get_record(k);
    Frame f;
    if (r.ofs == 0 || !read_frame(r.ofs, f)) return 0;
    uint8_t slot[4] = {};
    (void)!pread(sqd_, slot, 4, off_t(r.ofs) + 28 + 214);
    if (!section_begin()) return 0;
    if (!read_header(h) || k > h.num) return section_end(), 0;
    if (f.prev) put_link(f.prev, 4, f.next);
    if (f.next) put_link(f.next, 8, f.prev);
    struct stat st;
    fstat(sqi_, &st);
    off_t end = st.st_size - st.st_size % 12;
    if (off_t(k) * 12 < end) {
      std::vector<uint8_t> rest(size_t(end - off_t(k) * 12));
      (void)!pread(sqi_, rest.data(), rest.size(), off_t(k) * 12);
      (void)!pwrite(sqi_, rest.data(), rest.size(), off_t(k - 1) * 12);
    }
    uint8_t blank[12];
    put_u32(blank, 0);
    put_u32(blank + 4, 0xFFFFFFFFu);
    put_u32(blank + 8, 0xFFFFFFFFu);
    if (end >= 12) (void)!pwrite(sqi_, blank, 12, end - 12);
    if (k == 1) h.beginFrame = f.next;
    if (k == h.num) h.lastFrame = f.prev;
    h.num = h.high = h.num - 1;
    f.type = 1;
    f.msgLength = f.clen = 0;
    f.prev = h.lastFreeFrame;
    f.next = 0;
    write_frame(r.ofs, f);
    if (h.lastFreeFrame) put_link(h.lastFreeFrame, 4, r.ofs); else h.freeFrame = r.ofs;
    h.lastFreeFrame = r.ofs;
    write_header(h);
    section_end();
    return get_u32(slot);
  }

 private:
  struct Header {
    uint8_t raw[256];
    uint32_t num, high, uid, beginFrame, lastFrame, freeFrame, lastFreeFrame, endFrame;
  };
  struct Frame {
    uint32_t prev, next, length, msgLength, clen;
    uint16_t type;
  };
  struct Record {
    uint32_t ofs, uid, hash;
  };

  bool read_header(Header& h) {
    if (pread(sqd_, h.raw, 256, 0) != 256) return false;
    h.num = get_u32(h.raw + 4);
    h.high = get_u32(h.raw + 8);
    h.uid = get_u32(h.raw + 20);
    h.beginFrame = get_u32(h.raw + 104);
    h.lastFrame = get_u32(h.raw + 108);
    h.freeFrame = get_u32(h.raw + 112);
    h.lastFreeFrame = get_u32(h.raw + 116);
    h.endFrame = get_u32(h.raw + 120);
    return true;
  }
  // Built afresh from the fields this writer knows: the reserved bytes become zeros.
  void write_header(const Header& h) {
    uint8_t out[256] = {};
    put_u16(out, get_u16(h.raw));
    put_u32(out + 4, h.num);
    put_u32(out + 8, h.high);
    memcpy(out + 12, h.raw + 12, 8);  // skip_msg, high water mark
    put_u32(out + 20, h.uid);
    memcpy(out + 24, h.raw + 24, 80);  // base name
    put_u32(out + 104, h.beginFrame);
    put_u32(out + 108, h.lastFrame);
    put_u32(out + 112, h.freeFrame);
    put_u32(out + 116, h.lastFreeFrame);
    put_u32(out + 120, h.endFrame);
    memcpy(out + 124, h.raw + 124, 8);  // max_msg, keep_days, sz_sqhdr
    (void)!pwrite(sqd_, out, 256, 0);
  }
  bool read_frame(uint32_t at, Frame& f) {
    uint8_t raw[28];
    if (pread(sqd_, raw, 28, at) != 28 || get_u32(raw) != 0xAFAE4453u) return false;
    f = {get_u32(raw + 8), get_u32(raw + 4), get_u32(raw + 12),
         get_u32(raw + 16), get_u32(raw + 20), get_u16(raw + 24)};
    return true;
  }
  void write_frame(uint32_t at, const Frame& f) {
    uint8_t raw[28] = {};
    put_u32(raw, 0xAFAE4453u);
    put_u32(raw + 4, f.next);
    put_u32(raw + 8, f.prev);
    put_u32(raw + 12, f.length);
    put_u32(raw + 16, f.msgLength);
    put_u32(raw + 20, f.clen);
    put_u16(raw + 24, f.type);
    (void)!pwrite(sqd_, raw, 28, at);
  }
  void put_link(uint32_t at, int field, uint32_t value) {
    uint8_t raw[4];
    put_u32(raw, value);
    (void)!pwrite(sqd_, raw, 4, off_t(at) + field);
  }
  Record get_record(uint32_t number) {
    uint8_t raw[12] = {};
    (void)!pread(sqi_, raw, 12, off_t(number - 1) * 12);
    return {get_u32(raw), get_u32(raw + 4), get_u32(raw + 8)};
  }
  void put_record(uint32_t number, const Record& r) {
    uint8_t raw[12];
    put_u32(raw, r.ofs);
    put_u32(raw + 4, r.uid);
    put_u32(raw + 8, r.hash);
    (void)!pwrite(sqi_, raw, 12, off_t(number - 1) * 12);
  }
  // The to-name hash, run from the to field until a NUL, into the subject when the name fills
  // all 36 bytes; bit 31 for a received message.
  static uint32_t hash(const uint8_t* head) {
    uint32_t h = 0;
    for (size_t i = 40; i < 238 && head[i]; ++i) {
      uint32_t c = head[i];
      if (c >= 'A' && c <= 'Z') c += 32;
      h = (h << 4) + c;
      if (uint32_t g = h & 0xF0000000u) h |= (g >> 24) | g;
    }
    return (h & 0x7FFFFFFFu) | ((get_u32(head) & kAttrReceived) ? 0x80000000u : 0);
  }

  bool take_lock() {
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fcntl(sqd_, F_SETLK, &l) != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void drop_lock() {
    struct flock l = {};
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    fcntl(sqd_, F_SETLK, &l);
    locked_ = false;
  }
  // One exclusive section: its own lock unless the explicit Lock is held.
  bool section_begin() {
    if (explicit_) return true;
    locked_ = take_lock();
    return locked_;
  }
  void section_end() {
    if (!explicit_) drop_lock();
  }

  int sqd_ = -1, sqi_ = -1;
  bool locked_ = false, explicit_ = false;
};

}  // namespace foreign
