// Writing Squish bases: P.sqd holds a 256-byte base header and the frames (messages and free
// space), P.sqi one 12-byte index record per message. docs/squish.md describes the layout, the
// locking and the order of the writes that keeps a base valid when a writer dies at any point.
//
// A new message is built in memory by its writes and goes to disk at MessageClose in one
// locked section: a frame is taken (the tail of the free chain, or new space at end_frame),
// written whole, and then linked, indexed and counted by the base header written last. A
// writer killed before the close leaves nothing; one killed within it at most a lost frame.
//
// Map: the one write function - encoded writes of header, frames, links and index records -
//      moving index records (and their test hook) - the note of a kill (P.sqk) and the repair
//      of a stopped kill - the lock - opening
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

// Every write to a base file or a kill's note goes through here.
bool store(File& f, uint64_t at, const void* data, size_t n) { return f.write_at(at, data, n); }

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

// ---- Moving index records ----

// Test hook: bytes moved per read and write when index records move (0: kMoveChunk).
size_t g_moveChunk = 0;

size_t move_chunk() { return g_moveChunk ? g_moveChunk : kMoveChunk; }

// The records number + 1 .. count move one place down, front to back, in a few large reads and
// writes through one buffer of bounded size that the open base keeps. Until the last write the
// record at the boundary of what has moved stands twice; a write cut short by a kill -9 ends at a
// page boundary, so that one record may hold the first fields of its successor.
bool move_index_down(BaseFiles& b, uint32_t number, uint32_t count) {
  uint64_t from = uint64_t(number) * kIndexRecordSize, end = uint64_t(count) * kIndexRecordSize;
  if (from >= end) return true;
  size_t chunk = size_t(std::min<uint64_t>(move_chunk(), end - from));
  if (b.moveBuffer.size() < chunk) b.moveBuffer.resize(chunk);
  for (uint64_t at = from; at < end; at += chunk) {
    size_t n = size_t(std::min<uint64_t>(chunk, end - at));
    if (!read_exact(b.sqi, at, b.moveBuffer.data(), n))
      return corrupt(b.sqiName, at, "index cut short");
    if (!store(b.sqi, at - kIndexRecordSize, b.moveBuffer.data(), n))
      return failed(b.sqiName, "cannot write index");
  }
  return true;
}

// Blank records at places first .. last (1-based), in writes of bounded size.
bool blank_records(BaseFiles& b, uint32_t first, uint32_t last) {
  if (first > last) return true;
  size_t per = std::max<size_t>(1, move_chunk() / kIndexRecordSize);
  std::vector<uint8_t> blank(std::min<size_t>(per, size_t(last - first) + 1) * kIndexRecordSize);
  for (size_t i = 0; i < blank.size(); i += kIndexRecordSize) {
    put_u32(&blank[i], 0);
    put_u32(&blank[i] + 4, kNoUid);
    put_u32(&blank[i] + 8, kNoHash);
  }
  for (uint64_t n = first; n <= last;) {
    size_t k = size_t(std::min<uint64_t>(blank.size() / kIndexRecordSize, last - n + 1));
    if (!store(b.sqi, (n - 1) * kIndexRecordSize, blank.data(), k * kIndexRecordSize))
      return failed(b.sqiName, "cannot write index");
    n += k;
  }
  return true;
}

// ---- The note of a kill ----
//
// A kill keeps a note of what it kills in a small file of its own beside the base (P.sqk), from
// before its first write to the base until after its last: no other Squish software writes
// there. The next writer of ours that takes the lock and finds a note finishes the kill from what
// the base itself proves, as it finds it, however other software has changed it meanwhile: by UID
// and frame, never by number or place.

constexpr uint32_t kNoteMagic = 0x314B5153;  // "SQK1"
constexpr size_t kNoteSize = 20;

struct KillNote {
  uint32_t uid = 0;      // UID of the message killed
  uint32_t ofs = 0;      // the frame its index record named
  uint32_t freeing = 0;  // 1 when the kill frees that frame (it certainly held the message)
  uint32_t nextUid = 0;  // the base's next UID then; a base with a lower one is another base
};

bool write_note(BaseFiles& b, const KillNote& k) {
  uint8_t raw[kNoteSize];
  put_u32(raw, kNoteMagic);
  put_u32(raw + 4, k.uid);
  put_u32(raw + 8, k.ofs);
  put_u32(raw + 12, k.freeing);
  put_u32(raw + 16, k.nextUid);
  File f;
  if (!f.open(b.sqkName, File::kTruncate) || !store(f, 0, raw, sizeof raw))
    return failed(b.sqkName, "cannot write the note of a kill");
  return true;
}

bool remove_note(BaseFiles& b) {
  if (!remove_file(b.sqkName) && path_exists(b.sqkName))
    return failed(b.sqkName, "cannot remove the note of a kill");
  return true;
}

// 1 and the note when there is one that belongs to this base, 0 when there is none, -1 when
// there is one that tells nothing (cut short before its kill wrote anything to the base, or
// left beside another base of the same name).
int read_note(BaseFiles& b, KillNote& k) {
  File f;
  if (!f.open(b.sqkName, File::kRead)) return 0;
  uint8_t raw[kNoteSize];
  if (!read_exact(f, 0, raw, sizeof raw) || get_u32(raw) != kNoteMagic) return -1;
  k = {get_u32(raw + 4), get_u32(raw + 8), get_u32(raw + 12), get_u32(raw + 16)};
  if (k.nextUid > b.header.uid || k.uid >= k.nextUid) return -1;
  return 1;
}

// A frame header and the stored message header's attributes and UID slot, read without the
// checks that report corruption: the repair only looks, and leaves alone what it cannot read.
struct FrameLook {
  bool valid = false;  // a frame of the base (id, place, extent)
  FrameHeader f;
  bool hasUid = false;
  uint32_t uid = 0;  // the UID stored in the message header (message frames with the slot set)
};

FrameLook look_at(BaseFiles& b, uint32_t at, bool cached) {
  FrameLook l;
  const BaseHeader& h = b.header;
  if (at < h.len || at >= h.endFrame) return l;
  uint8_t raw[kMaxFrameHeaderSize + kMessageHeaderSize];
  size_t n = h.frameHeaderSize + size_t(kMessageHeaderSize);
  if (uint64_t(at) + n > h.endFrame) n = h.frameHeaderSize;
  if (!read_sqd(b, at, raw, n, cached)) return l;
  decode_frame(raw, l.f);
  l.valid = l.f.id == kFrameId &&
            uint64_t(at) + h.frameHeaderSize + l.f.frameLength <= h.endFrame &&
            l.f.msgLength <= l.f.frameLength;
  if (l.valid && l.f.type == kFrameNormal && n > h.frameHeaderSize &&
      l.f.msgLength >= uint32_t(kMessageHeaderSize)) {
    const uint8_t* m = raw + h.frameHeaderSize;
    l.hasUid = (get_u32(m) & kAttrUidValid) != 0;
    l.uid = get_u32(m + kUidSlotAt);
  }
  return l;
}

// False when the record's frame provably no longer holds the record's message: the frame is
// free, or holds a message that carries another UID. A record of a message being created (frame
// 0), one whose frame cannot be read and one whose message carries no UID are given the benefit.
bool record_holds(BaseFiles& b, const IndexRecord& r) {
  if (r.ofs == 0) return true;
  FrameLook l = look_at(b, r.ofs, true);
  if (!l.valid) return true;
  if (l.f.type == kFrameFree) return false;
  return !l.hasUid || l.uid == r.uid;
}

// True when the frame at is a free frame whose next link is expect.
bool free_links_to(BaseFiles& b, uint32_t at, uint32_t expect) {
  FrameLook l = look_at(b, at, false);
  return l.valid && l.f.type == kFrameFree && l.f.next == expect;
}

// True when the link in field (4 next, 8 prev) of the message frame at names a frame that is
// not a message frame linking back to it: a link that a kill stopped half way through its two
// link writes left behind, carried over by another writer's kill of the neighbour since.
bool link_broken(BaseFiles& b, uint32_t at, int field) {
  FrameLook l = look_at(b, at, false);
  if (!l.valid || l.f.type != kFrameNormal) return false;
  uint32_t to = field == 4 ? l.f.next : l.f.prev;
  return to != 0 && !links_to(b, to, field == 4 ? 8 : 4, at);
}

// Takes frame at, which no index record names, out of the message chain (if it is still in
// it) and puts it on the free chain (if it is not there yet). The neighbours are found through
// the frame's own links, which other writers' kills keep up to date: a neighbour that links to
// the frame is made to skip it; one whose link is broken (see link_broken) is made to link to
// the frame's other neighbour if that one links to the frame or is broken too; any other link
// is left alone. Each step looks before it writes, so that running it again after a stop in the
// middle does what is left.
bool release_frame(BaseFiles& b, uint32_t at) {
  BaseHeader& h = b.header;
  FrameLook l = look_at(b, at, false);
  if (!l.valid) return true;
  const FrameHeader& f = l.f;
  if (f.type == kFrameNormal) {
    uint32_t prev = at == h.beginFrame ? 0 : f.prev;
    uint32_t next = at == h.lastFrame ? 0 : f.next;
    uint32_t begin = h.beginFrame, last = h.lastFrame;
    if (at == h.beginFrame) h.beginFrame = next;
    if (at == h.lastFrame) h.lastFrame = prev;
    if (h.numMsg == 0) h.beginFrame = h.lastFrame = 0;
    if ((begin != h.beginFrame || last != h.lastFrame) && !write_base(b)) return false;
    if (prev != 0 && (links_to(b, prev, 4, at) ||
                      (next != 0 && link_broken(b, prev, 4) &&
                       (links_to(b, next, 8, at) || link_broken(b, next, 8)))) &&
        !write_link(b, prev, 4, next))
      return false;
    if (next != 0 && (links_to(b, next, 8, at) ||
                      (prev != 0 && link_broken(b, next, 8) && links_to(b, prev, 4, next))) &&
        !write_link(b, next, 8, prev))
      return false;
    return free_frame(b, at);
  }
  if (f.type != kFrameFree) return true;
  // Free already. In the free chain when the header starts it there or its predecessor links to
  // it; otherwise (a kill stopped before the old tail linked to it, and another writer took that
  // tail since) it goes to the tail of the chain as it is now.
  if (at != h.freeFrame && !(f.prev != 0 && free_links_to(b, f.prev, at))) return free_frame(b, at);
  // Linked behind the tail the header names, it becomes the tail.
  if (at == h.lastFreeFrame || f.next != 0 || f.prev != h.lastFreeFrame) return true;
  h.lastFreeFrame = at;
  return write_base(b);
}

// Takes out of the index the killed message's record (its UID at its frame), the records whose
// frame no longer holds their message (another writer killed it through the other record of a
// pair and may have given the frame to a new message), and of two neighbouring records with one
// UID the first (a move that stopped half way names a message twice; the later record is the
// one that did not move). The records behind move down front to back, in one pass of bounded
// memory; then the count goes down and the places behind the new last record are blanked.
// Running it again after a stop in the middle finds what is left.
// 1 when done, 0 when a write failed, -1 when the index could not be read (left as it is).
int compact_index(BaseFiles& b, const KillNote& k) {
  BaseHeader& h = b.header;
  uint32_t count = h.numMsg;
  size_t per = std::max<size_t>(1, move_chunk() / kIndexRecordSize);
  std::vector<uint8_t> in(std::min<size_t>(per, std::max<uint32_t>(count, 1)) * kIndexRecordSize);
  std::vector<uint8_t> out(in.size());
  size_t outFill = 0;
  uint32_t outFirst = 0, kept = 0;  // place (0-based) of out[0]; records kept so far
  auto flush = [&] {
    if (outFill == 0) return true;
    bool ok = store(b.sqi, uint64_t(outFirst) * kIndexRecordSize, out.data(), outFill);
    outFill = 0;
    return ok || failed(b.sqiName, "cannot write index");
  };
  auto emit = [&](const uint8_t* rec, uint32_t from) {
    uint32_t to = kept++;
    if (to == from) return true;  // nothing taken out before it: it stays where it is
    if (outFill == 0) outFirst = to;
    memcpy(out.data() + outFill, rec, kIndexRecordSize);
    outFill += kIndexRecordSize;
    return outFill < out.size() || flush();
  };
  uint8_t pending[kIndexRecordSize];
  uint32_t pendingFrom = 0;
  bool havePending = false;
  for (uint32_t first = 0; first < count;) {
    uint32_t n = uint32_t(std::min<uint64_t>(per, count - first));
    if (!read_exact(b.sqi, uint64_t(first) * kIndexRecordSize, in.data(), size_t(n) * kIndexRecordSize))
      return flush() ? -1 : 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* rec = in.data() + size_t(i) * kIndexRecordSize;
      IndexRecord r;
      decode_index(rec, r);
      if ((r.uid == k.uid && r.ofs == k.ofs) || !record_holds(b, r)) continue;
      if (havePending && get_u32(pending + 4) != r.uid && !emit(pending, pendingFrom)) return 0;
      memcpy(pending, rec, kIndexRecordSize);
      pendingFrom = first + i;
      havePending = true;
    }
    first += n;
  }
  if ((havePending && !emit(pending, pendingFrom)) || !flush()) return 0;
  drop_caches(b);
  if (kept == count) return 1;
  h.numMsg = h.highMsg = kept;
  return write_base(b) && blank_records(b, kept + 1, count) ? 1 : 0;
}

// The ends of the message chain that the base header names, when one is no message frame at
// that end of the chain: another writer's kill through the first of two records naming one
// message frees that frame and, thinking it killed a message in the middle, leaves the header
// naming it. The frame of the first or last record takes its place when it is a message frame
// at that end.
bool fix_chain_ends(BaseFiles& b) {
  BaseHeader& h = b.header;
  BaseHeader before = h;
  auto at_end = [&](uint32_t at, bool last) {
    FrameLook l = look_at(b, at, false);
    return l.valid && l.f.type == kFrameNormal && (last ? l.f.next : l.f.prev) == 0;
  };
  IndexRecord r;
  if (h.numMsg == 0) {
    h.beginFrame = h.lastFrame = 0;
  } else {
    if (!at_end(h.lastFrame, true) && read_index(b, h.numMsg, r, false) && at_end(r.ofs, true))
      h.lastFrame = r.ofs;
    if (!at_end(h.beginFrame, false) && read_index(b, 1, r, false) && at_end(r.ofs, false))
      h.beginFrame = r.ofs;
  }
  if (h.beginFrame == before.beginFrame && h.lastFrame == before.lastFrame) return true;
  return write_base(b);
}

// Finishes a kill that a writer of ours began and did not end (its note is there): the index
// as compact_index leaves it; then the frame, if the kill was to free it and it still holds the
// killed message (no record names it any more), leaves the message chain and joins the free
// chain, or, already free, is made sure to be in the free chain. A frame that holds another
// message by now is left alone. Last the note goes.
bool finish_noted_kill(BaseFiles& b, const KillNote& k) {
  // The record still there, at its frame: the kill had not begun to take it away (its first
  // write to the index replaces that record), nor anything else. It did not happen.
  IndexRecord r;
  uint32_t at = find_uid(b, k.uid, kUidExact, false);
  if (at != 0 && read_index(b, at, r, false) && r.ofs == k.ofs) return remove_note(b);
  int done = compact_index(b, k);
  if (done == 0) return false;
  if (done > 0 && k.freeing && k.ofs != 0) {
    FrameLook l = look_at(b, k.ofs, false);
    bool mine = l.valid && ((l.f.type == kFrameNormal && l.hasUid && l.uid == k.uid) ||
                            l.f.type == kFrameFree);
    if (mine && !release_frame(b, k.ofs)) return false;
  }
  if (done > 0 && !fix_chain_ends(b)) return false;
  return remove_note(b);
}

// Earlier versions kept the note of a kill in the index record behind the last one (or one
// further): {number, frame, kKillMarkHash}. Such a mark, found at the first lock of a base
// opened here, is finished like a note and blanked.
bool finish_old_mark(BaseFiles& b) {
  const BaseHeader& h = b.header;
  uint8_t raw[2 * kIndexRecordSize];
  long got = b.sqi.read_once_at(uint64_t(h.numMsg) * kIndexRecordSize, raw, sizeof raw);
  for (long at = 0; at + long(kIndexRecordSize) <= got; at += kIndexRecordSize) {
    IndexRecord r;
    decode_index(raw + at, r);
    uint32_t place = h.numMsg + 1 + uint32_t(at / kIndexRecordSize);
    if (r.hash != kKillMarkHash || r.ofs == 0 || r.ofs > place) continue;
    KillNote k;
    FrameLook l = r.uid == kMarkUnknownFrame ? FrameLook{} : look_at(b, r.uid, false);
    if (l.valid && l.hasUid) k = {l.uid, r.uid, 1, h.uid};
    int done = compact_index(b, k);
    if (done == 0 || (done > 0 && k.freeing && !release_frame(b, k.ofs)) ||
        (done > 0 && !fix_chain_ends(b)))
      return false;
    return blank_records(b, place, place);
  }
  return true;
}

// A write lock on byte 0 of the .sqd, as other Squish software on Unix takes it, held only
// while the header, the chains or the index change. Taking it re-reads the base header, since
// another process may have changed the base since we last looked.

// A kill that a writer of ours began and did not end is finished first (its note is there;
// an earlier version's mark is looked for at the first lock of an opened base).
bool finish_kills(BaseFiles& b) {
  if (!b.oldMarksChecked) {
    b.oldMarksChecked = true;
    if (!finish_old_mark(b)) return false;
  }
  KillNote k;
  int found = read_note(b, k);
  if (found == 0) return true;
  if (found < 0) return remove_note(b);
  return finish_noted_kill(b, k);
}

bool lock_base(BaseFiles& b) {
  if (!b.sqd.lock(0, 1, true, kLockTimeoutMs))
    return failed(b.sqdName, "base is locked", ApiErrorKind::kLocked);
  drop_caches(b);
  if (!read_base(b, b.sqdName) || !finish_kills(b)) {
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
        ok = failed(b->sqdName, "base is locked", ApiErrorKind::kLocked);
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
      if (haveSqd)
        failed(path, "index missing", ApiErrorKind::kDamaged);
      else
        failed(path, "no such base", ApiErrorKind::kNotFound);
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
      failed(path, "base is locked", ApiErrorKind::kLocked);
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
  b->sqkName = b->sqdName.substr(0, b->sqdName.size() - 4) + ".sqk";
  // A kill of ours that was stopped (its note is beside the base) can leave the last message
  // named twice in the index, until a writer finishes the kill. The open finishes it, so that a
  // reader never takes that message for two. When the lock does not come (another writer holds
  // it), the base opens as it is and that writer finishes the kill.
  if (path_exists(b->sqkName)) {
    if (lock_base(*b)) unlock_base(*b);
    clear_api_error();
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
    return failed(b.sqdName, "base is full", ApiErrorKind::kFull);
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
    if (number > kMaxMessages || uid == 0 || uid == kNoUid)
      ok = failed(b.sqdName, "base is full", ApiErrorKind::kFull);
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
  if (number == 0 || r.ofs != m.frame)
    return failed(b.sqdName, "message is gone", ApiErrorKind::kNotFound);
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
    ok = store(b.sqd, at, raw, sizeof raw) || failed(errno_kind());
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
  if (need > 0x7FFFFFFF)
    return failed(m.owner->files->sqdName, "message too large", ApiErrorKind::kInvalidArgument), -1;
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
    return failed(b.sqdName, "message too big for its frame", ApiErrorKind::kInvalidArgument), -1;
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

void squish_index_move_chunk(size_t bytes) { g_moveChunk = bytes; }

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
    if (!header) {
      return failed(m->owner->files->sqdName, "first write without header",
                    ApiErrorKind::kInvalidArgument),
             -1;
    }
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
      return failed(b.sqdName, "message is gone", ApiErrorKind::kNotFound), -1;
    }
  }
  uint32_t count = h.numMsg;
  if (number > count) {
    unlock_base(b);
    return failed(ApiErrorKind::kNotFound), -1;
  }
  // The record and its neighbours in one read.
  uint32_t first = number > 1 ? number - 1 : number, last = std::min(number + 1, count);
  uint8_t near[3 * kIndexRecordSize];
  bool ok = read_exact(b.sqi, uint64_t(first - 1) * kIndexRecordSize, near,
                       size_t(last - first + 1) * kIndexRecordSize);
  if (!ok) corrupt(b.sqiName, uint64_t(first - 1) * kIndexRecordSize, "index cut short");
  IndexRecord r;
  decode_index(near + size_t(number - first) * kIndexRecordSize, r);
  // The frame is unlinked and freed only when it is certainly this record's message: a valid
  // message frame that holds this UID, named by no neighbouring record. Otherwise only the
  // record goes; the frame stays where it is.
  bool hasFrame = ok && r.ofs != 0;
  for (uint32_t other = first; hasFrame && other <= last; ++other)
    if (other != number && get_u32(near + size_t(other - first) * kIndexRecordSize) == r.ofs)
      hasFrame = false;
  FrameHeader f;
  if (hasFrame) {
    uint8_t raw[kMaxFrameHeaderSize + kMessageHeaderSize];
    hasFrame = read_exact(b.sqd, r.ofs, raw, h.frameHeaderSize + size_t(kMessageHeaderSize));
    if (hasFrame) decode_frame(raw, f);
    const uint8_t* stored = raw + h.frameHeaderSize;
    hasFrame = hasFrame && check_message_frame(b.sqdName, h, r.ofs, f) &&
               (!(get_u32(stored) & kAttrUidValid) || get_u32(stored + kUidSlotAt) == r.uid);
  }
  // 0. The note, beside the base, says what this kill takes away until it is complete.
  uint32_t frame = hasFrame ? r.ofs : 0;
  ok = ok && write_note(b, {r.uid, r.ofs, hasFrame ? 1u : 0u, h.uid});
  // 1. The index loses record number: the later records move down one place. The old last
  //    place keeps its record for now, so until the header is written the last message is
  //    named twice and every other message is still found, UIDs still ascending.
  ok = ok && move_index_down(b, number, count);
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
  // 4. The frame leaves the message chain (the neighbours' links) and goes to the free chain.
  if (ok && hasFrame) ok = release_frame(b, frame);
  // 5. The note goes: the kill is complete. A kill that failed on the way keeps it, and the
  //    next writer finishes what it proves.
  ok = ok && remove_note(b);
  unlock_base(b);
  if (ok && a->current >= number && a->current > 0) {
    --a->current;
    a->currentUid = 0;
  }
  return ok ? 0 : -1;
}
