// Writing Squish bases: P.sqd holds a 256-byte base header and the frames (messages and free
// space), P.sqi one 12-byte index record per message. docs/squish.md describes the layout, the
// locking and the order of the writes that keeps a base valid when a writer dies at any point.
//
// A new message is built in memory by its writes and goes to disk at MessageClose in one
// locked section: a frame is taken (the tail of the free chain, or new space at end_frame),
// written whole, and then linked, indexed and counted by the base header written last. A
// writer killed before the close leaves nothing; one killed within it at most a lost frame.
//
// Map: the one write function (and its test hook) - encoded writes of header, frames, links
//      and index records - the kill mark and the repair of a stopped kill - the lock - opening
//      and creating a base - reserving and committing new messages, freeing frames, replacing -
//      rewriting in place - closing a message - the write-side operations.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api_error.h"
#include "squish_base.h"

namespace squish {

namespace {

// Test hook: the number of writes left before the process stops (0: never). A test sets it
// to stop a writer at each step of an operation, as a kill -9 at that moment would.
long g_writesBeforeStop = 0;

constexpr int kStopStatus = 86;

// Every write to a base file goes through here.
bool store(File& f, uint64_t at, const void* data, size_t n) {
  if (g_writesBeforeStop > 0 && --g_writesBeforeStop == 0) std::_Exit(kStopStatus);
  return f.write_at(at, data, n);
}

bool write_base(BaseFiles& b) {
  uint8_t raw[kBaseHeaderSize];
  encode_base(b.header, raw);
  if (!store(b.sqd, 0, raw, sizeof raw)) return failed(b.sqdName, "cannot write base header");
  for (Area* a : b.areas) a->numMsg = a->highMsg = b.header.numMsg;
  return true;
}

bool write_frame(BaseFiles& b, uint32_t at, const FrameHeader& f) {
  uint8_t raw[kFrameHeaderSize];
  encode_frame(f, raw);
  if (!store(b.sqd, at, raw, sizeof raw)) return failed(b.sqdName, "cannot write frame header");
  return true;
}

// Patches one link of a frame: next (field 4) or prev (field 8).
bool write_link(BaseFiles& b, uint32_t at, int field, uint32_t value) {
  uint8_t raw[4];
  put_u32(raw, value);
  if (!store(b.sqd, uint64_t(at) + field, raw, 4)) return failed(b.sqdName, "cannot write link");
  return true;
}

bool write_index(BaseFiles& b, uint32_t number, const IndexRecord& r) {
  uint8_t raw[kIndexRecordSize];
  put_u32(raw, r.ofs);
  put_u32(raw + 4, r.uid);
  put_u32(raw + 8, r.hash);
  if (!store(b.sqi, uint64_t(number - 1) * kIndexRecordSize, raw, sizeof raw))
    return failed(b.sqiName, "cannot write index");
  return true;
}

bool links_to(BaseFiles& b, uint32_t at, int field, uint32_t expect);

bool free_frame(BaseFiles& b, uint32_t at);

// The last message named by the last two records: the count goes down by one.
bool finish_tail_of_kill(BaseFiles& b) {
  BaseHeader& h = b.header;
  if (h.numMsg < 2) return true;
  uint8_t raw[2 * kIndexRecordSize];
  if (!read_exact(b.sqi, uint64_t(h.numMsg - 2) * kIndexRecordSize, raw, sizeof raw)) return true;
  if (memcmp(raw, raw + kIndexRecordSize, kIndexRecordSize) != 0 || get_u32(raw) == 0) return true;
  uint32_t count = h.numMsg;
  h.numMsg = h.highMsg = count - 1;
  return write_base(b) && write_index(b, count, {0, kNoUid, kNoHash});
}

// A kill that stopped while it moved the index records down leaves one message named by two
// neighbouring records at or above the killed number: the records behind the pair move down
// one place, which leaves the last message named by the last two records.
bool close_index_gap(BaseFiles& b, uint32_t from) {
  size_t n = size_t(b.header.numMsg - from + 1) * kIndexRecordSize;
  uint64_t base = uint64_t(from - 1) * kIndexRecordSize;
  std::vector<uint8_t> records(n);
  if (!read_exact(b.sqi, base, records.data(), n)) return true;
  for (size_t at = 0; at + 2 * kIndexRecordSize <= n; at += kIndexRecordSize) {
    const uint8_t* r = records.data() + at;
    if (memcmp(r, r + kIndexRecordSize, kIndexRecordSize) != 0 || get_u32(r) == 0) continue;
    size_t rest = n - at - 2 * kIndexRecordSize;
    if (rest > 0 && !store(b.sqi, base + at + kIndexRecordSize, r + 2 * kIndexRecordSize, rest))
      return failed(b.sqiName, "cannot write index");
    return true;
  }
  return true;
}

// A kill mark at place, as found: the number killed, its frame, and whether the record is one.
struct KillMark {
  uint32_t place = 0, number = 0, frame = 0;
};

bool is_kill_mark(const BaseHeader& h, uint32_t place, const IndexRecord& r, KillMark& k) {
  if (r.hash != kKillMarkHash || r.ofs == 0 || r.ofs > place) return false;
  if (r.uid != kMarkUnknownFrame && r.uid != 0 &&
      (r.uid < h.len || r.uid >= h.endFrame))
    return false;
  k = {place, r.ofs, r.uid};
  return true;
}

// True when some index record of the counted ones names the frame at.
bool indexed(BaseFiles& b, uint32_t at, bool* named) {
  size_t n = size_t(b.header.numMsg) * kIndexRecordSize;
  std::vector<uint8_t> records(n);
  if (n && !read_exact(b.sqi, 0, records.data(), n))
    return corrupt(b.sqiName, 0, "index shorter than the message count");
  *named = false;
  for (size_t i = 0; i < n; i += kIndexRecordSize)
    if (get_u32(records.data() + i) == at) *named = true;
  return true;
}

// The frame an earlier version's kill left in the chain: the one between the frames of records
// number - 1 and number, once the index is finished. 0 when there is none.
uint32_t frame_left_in_chain(BaseFiles& b, uint32_t number) {
  const BaseHeader& h = b.header;
  uint32_t cand = h.beginFrame;
  IndexRecord r;
  if (number >= 2) {
    FrameHeader p;
    if (!read_index(b, number - 1, r, false) || !read_frame(b, r.ofs, p, false) ||
        !check_message_frame(b.sqdName, h, r.ofs, p))
      return 0;
    cand = r.ofs == h.lastFrame ? 0 : p.next;
  }
  uint32_t follower = 0;
  if (number <= h.numMsg && read_index(b, number, r, false)) follower = r.ofs;
  return cand == follower ? 0 : cand;
}

// Takes frame at, which no index record names, out of the message chain (if it is still in
// it) and puts it on the free chain (if it is not there yet). Each step looks before it writes,
// so that running it again after a stop in the middle does what is left.
bool release_frame(BaseFiles& b, uint32_t at) {
  BaseHeader& h = b.header;
  FrameHeader f;
  if (!read_frame(b, at, f, false) || !check_frame(b.sqdName, h, at, f)) return false;
  if (f.type == kFrameNormal) {
    uint32_t prev = at == h.beginFrame ? 0 : f.prev;
    uint32_t next = at == h.lastFrame ? 0 : f.next;
    uint32_t begin = h.beginFrame, last = h.lastFrame;
    if (at == h.beginFrame) h.beginFrame = next;
    if (at == h.lastFrame) h.lastFrame = prev;
    if (h.numMsg == 0) h.beginFrame = h.lastFrame = 0;
    if ((begin != h.beginFrame || last != h.lastFrame) && !write_base(b)) return false;
    // The neighbours skip the frame; a neighbour that does not link back is left alone.
    if (prev != 0 && links_to(b, prev, 4, at) && !write_link(b, prev, 4, next)) return false;
    if (next != 0 && links_to(b, next, 8, at) && !write_link(b, next, 8, prev)) return false;
    return free_frame(b, at);
  }
  if (f.type != kFrameFree || at == h.lastFreeFrame) return true;
  // Freed already, but the free chain does not end with it yet: linked behind the tail it
  // names, it becomes the tail. Any other free frame outside the chain stays lost space.
  uint32_t tail = h.lastFreeFrame;
  if (f.next != 0 || f.prev != tail) return true;
  if (tail != 0) {
    FrameHeader t;
    if (!read_frame(b, tail, t, false) || !check_frame(b.sqdName, h, tail, t) ||
        t.type != kFrameFree || (t.next != 0 && t.next != at))
      return true;
    if (t.next == 0 && !write_link(b, tail, 4, at)) return false;
  }
  h.lastFreeFrame = at;
  if (tail == 0) h.freeFrame = at;
  return write_base(b);
}

// The next writer finishes a kill that another writer began and did not end: the index, the
// message chain and the free chain, so that every frame is in one chain and every message frame
// has its index record. The mark stands right behind the last record while the base header does
// not yet count the kill, one further once it does. A kill stopped before its index records
// moved (the record still names the frame) is dropped: the message stays.
bool finish_interrupted_kill(BaseFiles& b) {
  BaseHeader& h = b.header;
  // One read covers the last two records and the two places a mark can stand; with no mark and
  // no last message named twice (every lock but one after a stopped kill) that is all.
  uint32_t first = h.numMsg >= 2 ? h.numMsg - 2 : 0;  // position (0-based) of tail[0]
  uint8_t tail[4 * kIndexRecordSize];
  long got = b.sqi.read_once_at(uint64_t(first) * kIndexRecordSize, tail,
                           size_t(h.numMsg + 2 - first) * kIndexRecordSize);
  uint32_t have = got > 0 ? uint32_t(got / kIndexRecordSize) : 0;
  auto record = [&](uint32_t number, IndexRecord& r) {
    if (number - 1 < first || number - 1 >= first + have) return false;
    decode_index(tail + size_t(number - 1 - first) * kIndexRecordSize, r);
    return true;
  };
  KillMark k;
  IndexRecord r1, r2;
  bool marked = (record(h.numMsg + 1, r1) && is_kill_mark(h, h.numMsg + 1, r1, k)) ||
                (record(h.numMsg + 2, r2) && is_kill_mark(h, h.numMsg + 2, r2, k));
  bool lastTwice = h.numMsg >= 2 && have >= 2 && get_u32(tail) != 0 &&
                   memcmp(tail, tail + kIndexRecordSize, kIndexRecordSize) == 0;
  if (!marked && !lastTwice) return true;
  uint32_t frame = marked ? k.frame : 0;
  if (marked && k.place == h.numMsg + 1) {
    IndexRecord r;
    bool untouched = frame != kMarkUnknownFrame && frame != 0 && k.number <= h.numMsg &&
                     read_index(b, k.number, r, false) && r.ofs == frame;
    if (untouched) return write_index(b, k.place, {0, kNoUid, kNoHash});
    if (k.number < h.numMsg && !close_index_gap(b, k.number)) return false;
  }
  if (!finish_tail_of_kill(b)) return false;
  if (!marked) return true;
  if (k.place == h.numMsg + 1) {
    // The count did not go down: the kill took no record away. Nothing more to finish.
    return write_index(b, k.place, {0, kNoUid, kNoHash});
  }
  // The count went down: the old last place gets its blank record.
  if (!write_index(b, h.numMsg + 1, {0, kNoUid, kNoHash})) return false;
  if (frame == kMarkUnknownFrame) frame = frame_left_in_chain(b, k.number);
  bool named = true;
  if (frame != 0 && indexed(b, frame, &named) && !named && !release_frame(b, frame)) return false;
  return write_index(b, h.numMsg + 2, {0, kNoUid, kNoHash});
}

// A write lock on byte 0 of the .sqd, as other Squish software on Unix takes it, held only
// while the header, the chains or the index change. Taking it re-reads the base header, since
// another process may have changed the base since we last looked.

bool lock_base(BaseFiles& b) {
  if (!b.sqd.lock(0, 1, true, kLockTimeoutMs)) return failed(b.sqdName, "base is locked");
  drop_caches(b);
  if (!read_base(b, b.sqdName) || !finish_interrupted_kill(b)) {
    b.sqd.unlock(0, 1);
    return false;
  }
  return true;
}

void unlock_base(BaseFiles& b) {
  drop_caches(b);
  b.sqd.unlock(0, 1);
}

}  // namespace

void release_files(BaseFiles* b) {
  if (--b->users > 0) return;
  auto& bases = open_bases();
  bases.erase(std::remove(bases.begin(), bases.end(), b), bases.end());
  delete b;
}

namespace {

// A new, empty base: header only, empty index.
bool write_new_base(BaseFiles& b, const std::string& path) {
  uint8_t raw[kBaseHeaderSize] = {};
  put_u16(raw + kLenAt, kBaseHeaderSize);
  put_u32(raw + kUidAt, 1);
  size_t n = std::min(path.size(), size_t(79));
  memcpy(raw + kBaseNameAt, path.data(), n);
  put_u32(raw + kEndFrameAt, kBaseHeaderSize);
  put_u16(raw + kSzSqhdrAt, kFrameHeaderSize);
  if (!b.sqi.truncate(0)) return failed(b.sqiName, "cannot empty index");
  if (!store(b.sqd, 0, raw, sizeof raw)) return failed(b.sqdName, "cannot write base header");
  return true;
}

}  // namespace

BaseFiles* open_files(const std::string& path, int mode) {
  std::string sqd = resolve_existing(path + ".sqd");
  std::string sqi = resolve_existing(path + ".sqi");
  for (BaseFiles* b : open_bases()) {
    if (b->sqdName == sqd) {
      ++b->users;
      return b;
    }
  }
  auto* b = new BaseFiles;
  b->sqdName = sqd;
  b->sqiName = sqi;
  bool haveSqd = file_exists(sqd), haveSqi = file_exists(sqi);
  if (haveSqd && haveSqi) {
    if (!b->sqd.open(sqd, File::kReadWrite) || !b->sqi.open(sqi, File::kReadWrite)) {
      failed(path, "cannot open base files");
      delete b;
      return nullptr;
    }
    // An empty .sqd beside an empty .sqi is a base whose creator stopped before writing the
    // header: made anew when the caller may create, refused (not read as an empty area) when
    // it may not. Beside an index that holds records it is a damaged base, whose index must
    // not be emptied: refused either way.
    if (b->sqd.size().value_or(1) == 0) {
      bool locked = mode != kOpenExisting && b->sqd.lock(0, 1, true, kLockTimeoutMs);
      bool ok;
      if (mode != kOpenExisting && !locked)
        ok = failed(b->sqdName, "base is locked");
      else if (b->sqd.size().value_or(1) != 0)
        ok = true;  // its creator finished meanwhile
      else if (b->sqi.size().value_or(1) != 0)
        ok = corrupt(b->sqdName, 0, "empty data file beside a non-empty index");
      else if (!locked)
        ok = corrupt(b->sqdName, 0, "empty data file: the base was never finished");
      else
        ok = write_new_base(*b, path);
      if (locked) b->sqd.unlock(0, 1);
      if (!ok) {
        delete b;
        return nullptr;
      }
    }
  } else {
    // A .sqd with messages but no index is not emptied: that would lose the messages.
    if (mode == kOpenExisting || (haveSqd && file_size(sqd).value_or(0) > 0)) {
      failed(path, haveSqd ? "index missing" : "no such base");
      delete b;
      return nullptr;
    }
    // Created as named, in the directory as it exists. The .sqd is created exclusively and
    // locked while the base header is written; a second process creating the same base at
    // the same moment waits for the lock and then finds the header written.
    std::string dir = dir_name(path);
    std::string name = join_path(dir.empty() ? dir : resolve_existing(dir), base_name(path));
    b->sqdName = name + ".sqd";
    b->sqiName = name + ".sqi";
    if (!b->sqd.open(b->sqdName, File::kCreateExclusive) &&
        !b->sqd.open(b->sqdName, File::kReadWrite)) {
      failed(path, "cannot create base");
      delete b;
      return nullptr;
    }
    if (!b->sqd.lock(0, 1, true, kLockTimeoutMs)) {
      failed(path, "base is locked");
      delete b;
      return nullptr;
    }
    bool ok = b->sqi.open(b->sqiName, File::kCreate);
    if (!ok) failed(path, "cannot create index");
    if (ok && b->sqd.size().value_or(0) == 0) ok = write_new_base(*b, path);
    b->sqd.unlock(0, 1);
    if (!ok) {
      delete b;
      return nullptr;
    }
  }
  if (!read_base(*b, b->sqdName)) {
    delete b;
    return nullptr;
  }
  // Every record that the count names must be there.
  uint64_t sqiSize = b->sqi.size().value_or(0);
  if (sqiSize < uint64_t(b->header.numMsg) * kIndexRecordSize) {
    corrupt(b->sqiName, sqiSize, "index shorter than the message count");
    delete b;
    return nullptr;
  }
  // The base header has been read whole, so the file holds at least its 256 bytes and the
  // mapped page lies within it. If the system refuses the mapping, refresh reads the file.
  b->sqdHead.map_shared(b->sqd, kBaseHeaderSize);
  b->users = 1;
  open_bases().push_back(b);
  return b;
}

namespace {

// Takes a frame of at least need bytes that nothing names any more for a new message, under
// the lock. The tail of the free chain is reused when it is large enough: it leaves the chain
// with one link write and one header write, and a strict walker of the free chain sees a valid
// chain at every moment. Otherwise the frame goes at end_frame, which the caller moves in the
// base header after writing the frame and before anything names it. Sets m.newFrame and
// m.newFrameLength; *reused tells which.
bool take_frame(SquishMessage& m, uint32_t need, bool* reused) {
  BaseFiles& b = *m.owner->files;
  BaseHeader& h = b.header;
  uint32_t tail = h.lastFreeFrame;
  FrameHeader t, p;
  bool reuse = false;
  if (tail != 0 && read_frame(b, tail, t, false) && check_frame(b.sqdName, h, tail, t) &&
      t.type == kFrameFree && t.next == 0 && t.frameLength >= need) {
    if (t.prev == 0)
      reuse = h.freeFrame == tail;
    else
      reuse = read_frame(b, t.prev, p, false) && check_frame(b.sqdName, h, t.prev, p) &&
              p.type == kFrameFree && p.next == tail;
  }
  *reused = reuse;
  if (reuse) {
    if (t.prev != 0 && !write_link(b, t.prev, 4, 0)) return false;
    h.lastFreeFrame = t.prev;
    if (t.prev == 0) h.freeFrame = 0;
    if (!write_base(b)) return false;
    m.newFrame = tail;
    m.newFrameLength = t.frameLength;
    return true;
  }
  if (uint64_t(h.endFrame) + h.frameHeaderSize + need > 0xFFFFFFFFu)
    return failed(b.sqdName, "base is full");
  m.newFrame = h.endFrame;
  m.newFrameLength = need;
  return true;
}

// Text bytes of a new message as stored: the declared total, and the spare byte as its NUL
// when the last byte written is not one.
uint32_t stored_new_text(const SquishMessage& m) {
  return m.total + (m.spare && m.lastByteSet ? 1 : 0);
}

// Writes a new message's whole frame in one write, f as its frame header: the frame header,
// the message header, control information and text. A reused frame keeps the bytes of its
// frame header beyond the 28 this module writes (bases with a larger sz_sqhdr); new space has
// zeros there.
bool write_new_frame(SquishMessage& m, const FrameHeader& f, uint32_t uid, bool reused) {
  BaseFiles& b = *m.owner->files;
  uint32_t headSize = b.header.frameHeaderSize;
  if (reused && headSize > kFrameHeaderSize &&
      !read_exact(b.sqd, m.newFrame, m.content.data(), headSize))
    return corrupt(b.sqdName, m.newFrame, "frame header cut short");
  encode_frame(f, m.content.data());
  encode_stored_header(m.header, uid, m.content.data() + headSize);
  if (!store(b.sqd, m.newFrame, m.content.data(), m.content.size()))
    return failed(b.sqdName, "cannot write frame");
  return true;
}

// MessageClose of a new message, in one locked section. What the frame will link to is checked
// before a frame is taken. A new message becomes number num_msg + 1 with the next UID: its frame
// (named by nothing yet), the base header if end_frame moved, the index record (beyond the
// count, so unseen), the link from the old last frame, and last the base header, which makes it
// count. A create with the number of an existing message replaces it: the new frame takes the
// old one's place in the chain (the neighbours' links) and in the index record (same UID), and
// the old frame goes to the free chain; if that message went away meanwhile the new one is
// appended instead.
bool commit_created(SquishMessage& m) {
  BaseFiles& b = *m.owner->files;
  if (!lock_base(b)) return false;
  BaseHeader& h = b.header;
  bool ok = true;
  if (h.frameHeaderSize + uint64_t(kMessageHeaderSize) > m.content.size())
    ok = corrupt(b.sqdName, kSzSqhdrAt, "frame header size changed");
  uint32_t need = ok ? uint32_t(m.content.size() - h.frameHeaderSize) : 0;
  FrameHeader f;
  f.msgLength = kMessageHeaderSize + m.clen + stored_new_text(m);
  f.clen = m.clen;
  f.type = kFrameNormal;
  IndexRecord old;
  uint32_t number = 0, uid = 0;
  if (ok && m.replaceUid) number = locate(b, m.number, m.replaceUid, &old);
  bool replace = number != 0;
  if (ok && replace) {
    FrameHeader o;
    ok = old.ofs != 0 && read_frame(b, old.ofs, o, false) &&
         check_message_frame(b.sqdName, h, old.ofs, o);
    if (ok) {
      f.prev = old.ofs == h.beginFrame ? 0 : o.prev;
      f.next = old.ofs == h.lastFrame ? 0 : o.next;
      // Neighbours that do not link back are not patched: the replace fails instead.
      ok = (f.prev == 0 || links_to(b, f.prev, 4, old.ofs)) &&
           (f.next == 0 || links_to(b, f.next, 8, old.ofs));
      if (!ok) corrupt(b.sqdName, old.ofs, "message chain broken");
    }
    uid = old.uid;
  } else if (ok) {
    number = h.numMsg + 1;
    uid = h.uid;
    if (number > kMaxMessages || uid == 0 || uid == kNoUid) ok = failed(b.sqdName, "base is full");
    f.prev = h.lastFrame;
    FrameHeader l;
    if (ok && f.prev != 0)
      ok = read_frame(b, f.prev, l, false) && check_message_frame(b.sqdName, h, f.prev, l);
  }
  bool reused = false;
  ok = ok && take_frame(m, need, &reused);
  f.frameLength = m.newFrameLength;
  ok = ok && write_new_frame(m, f, uid, reused);
  if (ok && !reused) {
    h.endFrame = m.newFrame + h.frameHeaderSize + need;
    ok = write_base(b);
  }
  IndexRecord r{m.newFrame, uid, index_hash(m.header)};
  if (ok && replace) {
    ok = (f.prev == 0 || write_link(b, f.prev, 4, m.newFrame)) &&
         (f.next == 0 || write_link(b, f.next, 8, m.newFrame)) && write_index(b, number, r);
    if (ok) {
      if (f.prev == 0) h.beginFrame = m.newFrame;
      if (f.next == 0) h.lastFrame = m.newFrame;
      ok = write_base(b) && free_frame(b, old.ofs);
    }
  } else if (ok) {
    ok = write_index(b, number, r) && (f.prev == 0 || write_link(b, f.prev, 4, m.newFrame));
    if (ok) {
      h.numMsg = h.highMsg = number;
      h.uid = uid + 1;
      h.lastFrame = m.newFrame;
      if (f.prev == 0) h.beginFrame = m.newFrame;
      ok = write_base(b);
    }
  }
  unlock_base(b);
  if (ok) {
    m.number = number;
    m.uid = uid;
  }
  return ok;
}

// True when the frame at `at` is a message frame whose link field (4 next, 8 prev) is expect.
bool links_to(BaseFiles& b, uint32_t at, int field, uint32_t expect) {
  FrameHeader f;
  if (!read_frame(b, at, f, false) || !check_frame(b.sqdName, b.header, at, f) ||
      f.type != kFrameNormal)
    return false;
  return (field == 4 ? f.next : f.prev) == expect;
}

// Puts a frame that nothing names any more at the tail of the free chain: the frame first
// (free, linked behind the tail), then the tail's link, then the header. A tail that is not a
// proper free frame is not followed; the chain starts anew with this frame (the old free
// frames are wasted, never reused as messages).
bool free_frame(BaseFiles& b, uint32_t at) {
  BaseHeader& h = b.header;
  FrameHeader f;
  if (!read_frame(b, at, f, false)) return false;
  uint32_t tail = h.lastFreeFrame;
  FrameHeader t;
  bool goodTail = tail != 0 && tail != at && read_frame(b, tail, t, false) &&
                  check_frame(b.sqdName, h, tail, t) && t.type == kFrameFree && t.next == 0;
  if (!goodTail) tail = 0;
  f.type = kFrameFree;
  f.prev = tail;
  f.next = 0;
  f.msgLength = 0;
  f.clen = 0;
  if (!write_frame(b, at, f)) return false;
  if (tail != 0 && !write_link(b, tail, 4, at)) return false;
  h.lastFreeFrame = at;
  if (tail == 0) h.freeFrame = at;
  return write_base(b);
}

// The header to store when the caller made wanted out of loaded, the header as it was read,
// and the header now stored may differ from loaded: another process may have rewritten it
// since, which this reader's caches do not show (a header-only rewrite leaves the base header
// as it was). Each field the caller changed is the caller's, every other field stays as
// stored, and the attribute bits are taken one by one the same way, so that neither side's
// change is lost. Example: loaded Local, wanted Local|Sent, stored Local|Received gives
// Local|Sent|Received.
MessageHeader merged_header(const MessageHeader& stored, const MessageHeader& loaded,
                            const MessageHeader& wanted) {
  MessageHeader out = stored;
  uint32_t changed = loaded.attr ^ wanted.attr;
  out.attr = (stored.attr & ~changed) | (wanted.attr & changed);
  auto take = [](auto& field, const auto& before, const auto& after) {
    if (memcmp(&before, &after, sizeof after) != 0) memcpy(&field, &after, sizeof field);
  };
  take(out.from, loaded.from, wanted.from);
  take(out.to, loaded.to, wanted.to);
  take(out.subject, loaded.subject, wanted.subject);
  take(out.orig, loaded.orig, wanted.orig);
  take(out.dest, loaded.dest, wanted.dest);
  take(out.dateWritten, loaded.dateWritten, wanted.dateWritten);
  take(out.dateArrived, loaded.dateArrived, wanted.dateArrived);
  take(out.utcOffset, loaded.utcOffset, wanted.utcOffset);
  take(out.replyTo, loaded.replyTo, wanted.replyTo);
  take(out.replyLinks, loaded.replyLinks, wanted.replyLinks);
  take(out.ftsDate, loaded.ftsDate, wanted.ftsDate);
  return out;
}

// True when the message is still where it was loaded: its UID in the index, at its frame. A
// message killed by another process since it was opened may have left its frame to another
// message by now. Sets m.number to the number it has now and r to its index record.
// REQUIRES: the base is locked.
bool still_in_place(BaseFiles& b, SquishMessage& m, IndexRecord& r) {
  uint32_t number = locate(b, m.number, m.uid, &r);
  if (number == 0 || r.ofs != m.frame) return failed(b.sqdName, "message is gone");
  m.number = number;
  return true;
}

// Writes the header of an existing message and refreshes its index hash and read bit. The
// fields the caller left as they were read keep what is stored now (see merged_header).
bool rewrite_header(SquishMessage& m) {
  BaseFiles& b = *m.owner->files;
  if (!lock_base(b)) return false;
  const BaseHeader& h = b.header;
  uint8_t raw[kMessageHeaderSize];
  uint64_t at = uint64_t(m.frame) + h.frameHeaderSize;
  IndexRecord r;
  bool ok = still_in_place(b, m, r) && read_exact(b.sqd, at, raw, sizeof raw);
  if (ok) {
    MessageHeader stored, loaded;
    read_stored_header(raw, stored);
    read_stored_header(m.body.data(), loaded);
    m.header = merged_header(stored, loaded, m.header);
    encode_stored_header(m.header, m.uid, raw);
    ok = store(b.sqd, at, raw, sizeof raw);
    // The index record changes only when the to-name or the received bit did (a message
    // marked sent keeps its record as it is).
    uint32_t hash = index_hash(m.header);
    if (ok && r.hash != hash) ok = write_index(b, m.number, {m.frame, m.uid, hash});
  }
  unlock_base(b);
  if (ok) memcpy(m.body.data(), raw, sizeof raw);
  return ok;
}

// Writes n bytes at offset at of the .sqd inside an existing message's frame, under the lock
// and only while the message is still in place.
bool write_in_place(SquishMessage& m, uint64_t at, const void* data, size_t n, const char* what) {
  BaseFiles& b = *m.owner->files;
  if (!lock_base(b)) return false;
  IndexRecord r;
  bool ok = still_in_place(b, m, r);
  if (ok && !store(b.sqd, at, data, n)) ok = failed(b.sqdName, what);
  unlock_base(b);
  return ok;
}

// Writes a piece of text at pos of the message's text area (clipped to its room), for new and
// existing messages alike.
bool write_text(SquishMessage& m, const char* piece, uint32_t length) {
  BaseFiles& b = *m.owner->files;
  uint32_t room = m.creating ? m.textReserve : m.total;
  uint32_t pos = std::min(m.textPos, room);
  uint32_t n = std::min(length, room - pos);
  if (n == 0) return true;
  if (m.creating) {
    memcpy(m.content.data() + m.headSize + kMessageHeaderSize + m.clen + pos, piece, n);
  } else {
    uint64_t at =
        uint64_t(m.frame) + b.header.frameHeaderSize + kMessageHeaderSize + m.fh.clen + pos;
    if (!write_in_place(m, at, piece, n, "cannot write text")) return false;
    memcpy(m.body.data() + kMessageHeaderSize + m.fh.clen + pos, piece, n);
  }
  m.textPos = pos + n;
  m.textHigh = std::max(m.textHigh, m.textPos);
  if (m.total > 0 && pos + n == m.total) m.lastByteSet = piece[n - 1] != '\0';
  return true;
}

// The stored form of control information: up to and including its first NUL (a NUL is added
// when the given block has none); an empty string stores nothing.
std::string stored_control(const char* control, uint32_t length) {
  if (!control || length == 0 || int32_t(length) < 0) return {};
  size_t n = strnlen(control, length);
  if (n == 0) return {};
  std::string s(control, n);
  s.push_back('\0');
  return s;
}

int write_first_new(SquishMessage& m, const char* piece, uint32_t pieceLength, uint32_t total,
                    const std::string& control) {
  // The frame is sized once, here: header, control information and the declared text; a
  // first piece longer than the declared total widens it rather than losing text. When more
  // pieces are to come, one spare byte holds the NUL if the last piece does not end in one.
  uint32_t text = std::max(total, pieceLength);
  m.lastByteSet = text > 0 && pieceLength == text && piece[pieceLength - 1] != '\0';
  m.spare = pieceLength < text || m.lastByteSet;
  uint64_t need = uint64_t(kMessageHeaderSize) + control.size() + text + (m.spare ? 1 : 0);
  if (need > 0x7FFFFFFF) return failed(m.owner->files->sqdName, "message too large"), -1;
  // The whole frame is kept here until MessageClose writes it: frame header, message header,
  // control information, text, spare byte.
  m.headSize = m.owner->files->header.frameHeaderSize;
  m.content.assign(m.headSize + size_t(need), 0);
  uint8_t* at = m.content.data() + m.headSize + kMessageHeaderSize;
  memcpy(at, control.data(), control.size());
  if (pieceLength) memcpy(at + control.size(), piece, pieceLength);
  m.clen = uint32_t(control.size());
  m.total = text;
  m.textReserve = text;
  m.textPos = m.textHigh = pieceLength;
  return 0;
}

int write_first_existing(SquishMessage& m, const char* piece, uint32_t pieceLength, uint32_t total,
                         const std::string& control) {
  BaseFiles& b = *m.owner->files;
  // In place nothing grows: header, control and declared text must fit the used bytes, and
  // the text its old place.
  uint32_t text = std::max(total, pieceLength);
  uint64_t need = uint64_t(kMessageHeaderSize) + text + control.size();
  if (need > m.fh.msgLength || text > stored_text_length(m))
    return failed(b.sqdName, "message too big for its frame"), -1;
  m.total = text;
  if (!control.empty() && m.fh.clen > 0) {
    // Over the old block, cut to its length; the rest of the old block becomes NULs.
    std::vector<uint8_t> block(m.fh.clen);
    memcpy(block.data(), control.data(), std::min<size_t>(control.size(), m.fh.clen));
    uint64_t at = uint64_t(m.frame) + b.header.frameHeaderSize + kMessageHeaderSize;
    if (!write_in_place(m, at, block.data(), block.size(), "cannot write control information"))
      return -1;
    memcpy(m.body.data() + kMessageHeaderSize, block.data(), block.size());
  }
  m.textPos = 0;
  if (pieceLength && !write_text(m, piece, pieceLength)) return -1;
  return 0;
}

// Fills what the declared text of an in-place rewrite never received with NULs.
bool finish_existing(SquishMessage& m) {
  if (m.textHigh >= m.total) return true;
  std::vector<uint8_t> zeros(m.total - m.textHigh);
  m.textPos = m.textHigh;
  return write_text(m, reinterpret_cast<const char*>(zeros.data()), uint32_t(zeros.size()));
}

void free_message(SquishMessage* m) {
  SquishArea* a = m->owner;
  a->open.erase(std::remove(a->open.begin(), a->open.end(), m), a->open.end());
  delete m;
}

}  // namespace

int close_message(SquishMessage* m) {
  int rc = 0;
  if (m->failedWrite) {
    rc = -1;
  } else if (m->creating && m->written) {
    rc = commit_created(*m) ? 0 : -1;
  } else if (!m->creating && m->written) {
    rc = finish_existing(*m) ? 0 : -1;
  }
  if (rc == 0 && m->number) {
    m->owner->current = m->number;
    m->owner->currentUid = m->uid;
  }
  free_message(m);
  return rc;
}

}  // namespace squish

using namespace squish;

void squish_stop_before_write(long n) { g_writesBeforeStop = n; }

int squish_close_message(Message* msg) {
  if (!msg) return -1;
  return close_message(as_message(msg));
}

int squish_write(Message* msg, int append, const MessageHeader* header, const char* piece,
                 uint32_t pieceLength, uint32_t total, uint32_t controlLength,
                 const char* control) {
  if (!msg) return -1;
  SquishMessage* m = as_message(msg);
  if (m->mode == kMsgRead || m->failedWrite) return -1;
  // A length that is negative as a signed number counts as none.
  if (int32_t(total) < 0) total = 0;
  if (int32_t(pieceLength) < 0 || !piece) pieceLength = 0;
  if (!m->written) {
    if (!header) return failed(m->owner->files->sqdName, "first write without header"), -1;
    m->header = *header;
    std::string ctrl = stored_control(control, controlLength);
    int rc = m->creating ? write_first_new(*m, piece, pieceLength, total, ctrl)
                         : write_first_existing(*m, piece, pieceLength, total, ctrl);
    if (rc != 0) {
      m->failedWrite = m->creating;
      return -1;
    }
    m->written = true;
    if (!m->creating && !rewrite_header(*m)) return -1;
    return 0;
  }
  // Later writes: control information is not written again; a header replaces the header.
  if (header) {
    m->header = *header;
    if (!m->creating && !rewrite_header(*m)) return -1;
  }
  if (pieceLength) {
    if (!append) m->textPos = 0;
    if (!write_text(*m, piece, pieceLength)) return -1;
  }
  return 0;
}

int squish_kill(Area* area, uint32_t number) {
  if (!area || number == 0) return -1;
  SquishArea* a = as_area(area);
  BaseFiles& b = *a->files;
  if (!lock_base(b)) return -1;
  BaseHeader& h = b.header;
  // The message this handle opened last is killed by its UID: another process may have killed
  // an earlier message since it was read, and its number would now name the next message.
  if (a->currentUid != 0 && number == a->current) {
    number = locate(b, number, a->currentUid);
    if (number == 0) {
      unlock_base(b);
      return failed(b.sqdName, "message is gone"), -1;
    }
  }
  uint32_t count = h.numMsg;
  IndexRecord r;
  FrameHeader f;
  bool ok = number <= count && read_index(b, number, r, false);
  bool hasFrame = ok && r.ofs != 0;
  // The frame is unlinked and freed only when it is certainly this record's message: a valid
  // message frame that holds this UID, named by no neighbouring record (a kill that was itself
  // interrupted can leave a message named twice). Otherwise only the record goes; the frame
  // stays where it is.
  for (uint32_t other : {number - 1, number + 1}) {
    IndexRecord o;
    if (hasFrame && other >= 1 && other <= count && read_index(b, other, o, false) &&
        o.ofs == r.ofs)
      hasFrame = false;
  }
  if (hasFrame) {
    uint8_t stored[kMessageHeaderSize];
    hasFrame = read_frame(b, r.ofs, f, false) && check_message_frame(b.sqdName, h, r.ofs, f) &&
               read_exact(b.sqd, uint64_t(r.ofs) + h.frameHeaderSize, stored, sizeof stored) &&
               (!(get_u32(stored) & kAttrUidValid) || get_u32(stored + kUidSlotAt) == r.uid);
  }
  // 0. The mark behind the last record tells the next writer what to finish if this kill
  //    stops anywhere before its last step.
  uint32_t frame = hasFrame ? r.ofs : 0;
  ok = ok && write_index(b, count + 1, {number, frame, kKillMarkHash});
  // 1. The index loses record number: the later records move down one place. The old last
  //    place keeps its record for now, so until the header is written the last message is
  //    named twice and every other message is still found, UIDs still ascending. The writes
  //    end at page boundaries, so that a writer killed in between leaves whole records.
  if (ok && number < count) {
    uint64_t from = uint64_t(number) * kIndexRecordSize;
    size_t n = size_t(count - number) * kIndexRecordSize;
    std::vector<uint8_t> moved(n);
    ok = read_exact(b.sqi, from, moved.data(), n);
    if (!ok) corrupt(b.sqiName, from, "index cut short");
    uint64_t to = from - kIndexRecordSize;
    for (size_t done = 0; ok && done < n;) {
      uint64_t at = to + done;
      uint64_t pageEnd = (at | 4095) + 1;
      size_t part = size_t(std::min<uint64_t>(n - done, pageEnd - at));
      part -= part % kIndexRecordSize;
      if (part == 0) part = kIndexRecordSize;  // the one record that straddles the boundary
      ok = store(b.sqi, at, moved.data() + done, part);
      done += part;
    }
    if (!ok) failed(b.sqiName, "cannot write index");
  }
  // 2. The header counts one message less and no longer starts or ends the chain at the frame.
  //    3. The old last place gets the blank record.
  if (ok) {
    h.numMsg = h.highMsg = count - 1;
    if (hasFrame) {
      if (frame == h.beginFrame) h.beginFrame = f.next;
      if (frame == h.lastFrame) h.lastFrame = f.prev;
      if (h.numMsg == 0) h.beginFrame = h.lastFrame = 0;
    }
    ok = write_base(b) && write_index(b, count, {0, kNoUid, kNoHash});
  }
  // 4. The frame leaves the message chain (header, then neighbours) and goes to the free chain.
  if (ok && hasFrame) ok = release_frame(b, frame);
  // 5. The mark is blanked: the kill is complete.
  ok = ok && write_index(b, count + 1, {0, kNoUid, kNoHash});
  unlock_base(b);
  if (ok && a->current >= number && a->current > 0) {
    --a->current;
    a->currentUid = 0;
  }
  return ok ? 0 : -1;
}
