// Reading Squish bases. Reading goes through the index: record N (at (N - 1) * 12) names the
// frame of message N. Readers take no lock; the base header is compared with the one last read
// before every open of a message and every lookup, and the caches go when it differs.
//
// Map: errors (corrupt, failed) - the open bases and their caches - reading the files through
//      the window and the index block - lookups by UID - loading a message and handing out its
//      blocks - the read-side operations and the table of functions.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api_error.h"
#include "squish_base.h"

namespace squish {

std::vector<BaseFiles*>& open_bases() {
  static std::vector<BaseFiles*> bases;
  return bases;
}

void drop_caches(BaseFiles& b) {
  b.windowLength = 0;
  b.windowNext = kFirstWindowSize;
  b.indexCount = 0;
  b.indexNext = kFirstIndexBlockRecords;
}

bool read_exact(const File& f, uint64_t at, void* buf, size_t n) {
  return f.read_at(at, buf, n) == long(n);
}

bool read_base(BaseFiles& b, const std::string& path) {
  uint8_t raw[kBaseHeaderSize];
  if (!read_exact(b.sqd, 0, raw, sizeof raw)) return corrupt(path, 0, "base header cut short");
  BaseHeader h;
  decode_base(raw, h);
  if (!check_base(path, h)) return false;
  b.header = h;
  for (Area* a : b.areas) a->numMsg = a->highMsg = h.numMsg;
  return true;
}

namespace {

// True when the .sqd reaches at least to end; asks the file system only when the size seen
// last is too small.
bool sqd_reaches(BaseFiles& b, uint64_t end) {
  if (end <= b.knownSize) return true;
  b.knownSize = b.sqd.size().value_or(0);
  return end <= b.knownSize;
}

// Looks at the base header again before every open of a message and every lookup by number
// or UID: every change of messages or chains, by this library or by other Squish software,
// rewrites the base header, so comparing it with the one last read cannot miss a change. When
// it differs the caches are dropped and the new header taken, so that a number names the
// message it names now. The bytes come from the shared mapping of the .sqd's first page, which
// shows every write by any process at once, so the check costs no system call; without the
// mapping they are read from the file. Never from a cache.
// (A header-only rewrite leaves the base header alone; writing a header back merges under the
// lock, and a stored UID that differs from the index makes the message be read afresh.)
// A .sqd truncated to 0 bytes under an open base makes the look at the mapping raise SIGBUS
// and ends the process: no Squish software shortens a .sqd below its base header, and a
// handler for the signal would hide the damage rather than report it.
void refresh(BaseFiles& b) {
  uint8_t raw[kBaseHeaderSize];
  if (const uint8_t* now = b.sqdHead.data()) {
    if (memcmp(now, b.header.raw, sizeof raw) == 0) return;
    memcpy(raw, now, sizeof raw);
  } else if (!read_exact(b.sqd, 0, raw, sizeof raw) || memcmp(raw, b.header.raw, sizeof raw) == 0) {
    return;
  }
  drop_caches(b);
  BaseHeader h;
  decode_base(raw, h);
  if (!check_base(b.sqdName, h)) return;
  b.header = h;
  for (Area* a : b.areas) a->numMsg = a->highMsg = h.numMsg;
}

// Reads n bytes of the .sqd at offset at; small reads come from the window.
bool sqd_read(BaseFiles& b, uint64_t at, void* buf, size_t n) {
  if (n > kWindowedMessageMax) return read_exact(b.sqd, at, buf, n);
  if (b.windowLength == 0 || at < b.windowOffset || at + n > b.windowOffset + b.windowLength) {
    if (b.window.size() != kWindowSize) b.window.resize(kWindowSize);
    b.windowOffset = at & ~uint64_t(4095);
    // Invariant: a windowed read fits the window (n <= kWindowSize / 2, the offset is rounded
    // down by less than 4096).
    size_t want = std::max(b.windowNext, size_t(at + n - b.windowOffset));
    assert(want <= kWindowSize);
    long got = b.sqd.read_at(b.windowOffset, b.window.data(), want);
    b.windowLength = got > 0 ? size_t(got) : 0;
    b.windowNext = std::min(b.windowNext * 2, kWindowSize);
    if (at + n > b.windowOffset + b.windowLength) return false;
  }
  memcpy(buf, b.window.data() + (at - b.windowOffset), n);
  return true;
}

}  // namespace

bool read_sqd(BaseFiles& b, uint64_t at, void* buf, size_t n, bool cached) {
  return cached ? sqd_read(b, at, buf, n) : read_exact(b.sqd, at, buf, n);
}

bool read_frame(BaseFiles& b, uint32_t at, FrameHeader& f, bool cached) {
  uint8_t raw[kFrameHeaderSize];
  bool ok = cached ? sqd_read(b, at, raw, sizeof raw) : read_exact(b.sqd, at, raw, sizeof raw);
  if (!ok) return corrupt(b.sqdName, at, "frame header cut short");
  decode_frame(raw, f);
  return true;
}

// Index record of message number (1-based), through the block cache when cached.
bool read_index(BaseFiles& b, uint32_t number, IndexRecord& r, bool cached) {
  uint32_t pos = number - 1;
  if (!cached) {
    uint8_t raw[kIndexRecordSize];
    if (!read_exact(b.sqi, uint64_t(pos) * kIndexRecordSize, raw, sizeof raw))
      return corrupt(b.sqiName, uint64_t(pos) * kIndexRecordSize, "index cut short");
    decode_index(raw, r);
    return true;
  }
  if (b.indexCount == 0 || pos < b.indexFirst || pos >= b.indexFirst + b.indexCount) {
    if (b.indexBlock.size() != size_t(kIndexBlockRecords) * kIndexRecordSize)
      b.indexBlock.resize(size_t(kIndexBlockRecords) * kIndexRecordSize);
    b.indexFirst = pos - pos % b.indexNext;
    long got = b.sqi.read_at(uint64_t(b.indexFirst) * kIndexRecordSize, b.indexBlock.data(),
                             size_t(b.indexNext) * kIndexRecordSize);
    b.indexCount = got > 0 ? uint32_t(got / kIndexRecordSize) : 0;
    b.indexNext = std::min(b.indexNext * 2, kIndexBlockRecords);
    if (pos >= b.indexFirst + b.indexCount)
      return corrupt(b.sqiName, uint64_t(pos) * kIndexRecordSize, "index cut short");
  }
  decode_index(b.indexBlock.data() + size_t(pos - b.indexFirst) * kIndexRecordSize, r);
  return true;
}

// Number of the message with this UID in the current index (binary search over the
// ascending UIDs), or 0. Locked callers pass cached = false.
uint32_t find_uid(BaseFiles& b, uint32_t uid, int mode, bool cached) {
  if (uid == 0) return 0;
  uint32_t lo = 1, hi = b.header.numMsg + 1;  // first record with UID >= uid in [lo, hi)
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    IndexRecord r;
    if (!read_index(b, mid, r, cached)) return 0;
    if (r.uid < uid)
      lo = mid + 1;
    else
      hi = mid;
  }
  bool exact = false;
  if (lo <= b.header.numMsg) {
    IndexRecord r;
    if (!read_index(b, lo, r, cached)) return 0;
    exact = r.uid == uid;
  }
  switch (mode) {
    case kUidExact:
      return exact ? lo : 0;
    case kUidNext:
      return lo <= b.header.numMsg ? lo : 0;
    case kUidPrevious:
      return exact ? lo : lo - 1;
    default:
      return 0;
  }
}

// Where message uid stands now: the number the handle knew if the UID is still there (the
// usual case), else a search, since another process may have killed an earlier message.
// found (if given) receives its index record as read. 0 when the UID is gone.
uint32_t locate(BaseFiles& b, uint32_t guess, uint32_t uid, IndexRecord* found) {
  IndexRecord r;
  if (guess >= 1 && guess <= b.header.numMsg && read_index(b, guess, r, false) && r.uid == uid) {
    if (found) *found = r;
    return guess;
  }
  uint32_t number = find_uid(b, uid, kUidExact, false);
  if (number != 0 && found && !read_index(b, number, *found, false)) return 0;
  return number;
}

namespace {

// Loads message number of the area into m: index record, frame header, and the used bytes of
// the frame. False (and nothing kept) for a message that is not there or does not add up.
bool load_message(SquishArea& a, uint32_t number, SquishMessage& m) {
  BaseFiles& b = *a.files;
  const BaseHeader& h = b.header;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) drop_caches(b);
    IndexRecord r;
    if (!read_index(b, number, r, true)) return false;
    if (r.ofs == 0) return failed(b.sqiName, "message is being written", ApiErrorKind::kLocked);
    FrameHeader f;
    if (!read_frame(b, r.ofs, f, true)) return false;
    if (!check_message_frame(b.sqdName, h, r.ofs, f)) continue;
    if (!sqd_reaches(b, uint64_t(r.ofs) + h.frameHeaderSize + f.msgLength)) {
      corrupt(b.sqdName, r.ofs, "message runs past the end of the file");
      continue;
    }
    std::vector<uint8_t> body(f.msgLength);
    if (!sqd_read(b, uint64_t(r.ofs) + h.frameHeaderSize, body.data(), f.msgLength)) {
      corrupt(b.sqdName, r.ofs, "message cut short");
      continue;
    }
    // The stored UID must be the index's; a mismatch means the cache saw an older state.
    uint32_t attr = get_u32(body.data());
    if ((attr & kAttrUidValid) && get_u32(body.data() + kUidSlotAt) != r.uid && attempt == 0)
      continue;
    m.body = std::move(body);
    m.uid = r.uid;
    m.frame = r.ofs;
    m.fh = f;
    return true;
  }
  return false;
}

}  // namespace

// The stored control block and text block of a loaded message.
uint32_t stored_text_length(const SquishMessage& m) {
  return m.fh.msgLength - kMessageHeaderSize - m.fh.clen;
}

namespace {

// A block is reported with one more byte (a NUL that MessageRead supplies) when it holds no
// NUL at all: Squish writers differ on whether they store the terminating NUL.
uint32_t reported_length(const uint8_t* block, uint32_t stored) {
  if (stored == 0) return 0;
  return memchr(block, 0, stored) ? stored : stored + 1;
}

// Copies up to n bytes of a block from offset into out, with the supplied NUL where the
// stored block has none. Returns the bytes delivered.
uint32_t copy_block(const uint8_t* block, uint32_t stored, uint32_t offset, uint32_t n, char* out) {
  uint32_t reported = reported_length(block, stored);
  if (offset >= reported) return 0;
  uint32_t k = std::min(n, reported - offset);
  uint32_t fromStore = offset < stored ? std::min(k, stored - offset) : 0;
  if (fromStore) memcpy(out, block + offset, fromStore);
  if (k > fromStore) out[fromStore] = '\0';
  return k;
}

}  // namespace

}  // namespace squish

using namespace squish;

int squish_validate(const char* path) {
  if (!path) return 0;
  return file_exists(resolve_existing(std::string(path) + ".sqd")) &&
         file_exists(resolve_existing(std::string(path) + ".sqi"));
}

Area* squish_open_area(const char* path, int mode, int type) {
  if (!path || !*path) return nullptr;
  // Everything that may run out of memory comes before the files are counted as used.
  auto a = std::make_unique<SquishArea>();
  a->type = type;
  a->path = path;
  BaseFiles* b = open_files(path, mode);
  if (!b) return nullptr;
  if (b->areas.capacity() == b->areas.size()) {
    try {
      b->areas.reserve(b->areas.size() + 1);
    } catch (const std::bad_alloc&) {
      release_files(b);
      throw;
    }
  }
  a->files = b;
  a->numMsg = a->highMsg = b->header.numMsg;
  b->areas.push_back(a.get());
  return a.release();
}

int squish_close_area(Area* area) {
  if (!area) return -1;
  SquishArea* a = as_area(area);
  int rc = 0;
  while (!a->open.empty())
    if (close_message(a->open.back()) != 0) rc = -1;
  BaseFiles* b = a->files;
  b->areas.erase(std::remove(b->areas.begin(), b->areas.end(), area), b->areas.end());
  release_files(b);
  delete a;
  return rc;
}

Message* squish_open_message(Area* area, int mode, uint32_t number) {
  if (!area) return nullptr;
  SquishArea* a = as_area(area);
  BaseFiles& b = *a->files;
  if (mode != kMsgCreate) refresh(b);
  // Numbers relative to the message opened last: current, previous, next.
  if (number == 0xFFFFFFFFu)
    number = a->current;
  else if (number == 0xFFFFFFFEu)
    number = a->current ? a->current - 1 : 0;
  else if (number == 0xFFFFFFFDu)
    number = a->current + 1;
  if (mode == kMsgCreate && number > b.header.numMsg) number = 0;
  if (mode != kMsgCreate && (number == 0 || number > b.header.numMsg)) {
    if (number == 0) a->current = a->currentUid = 0;
    failed(ApiErrorKind::kNotFound);
    return nullptr;
  }
  if (mode < kMsgCreate || mode > kMsgReadWrite) return nullptr;
  auto* m = new SquishMessage;
  m->area = area;
  m->owner = a;
  m->mode = mode;
  if (mode == kMsgCreate) {
    m->creating = true;
    m->number = number ? number : b.header.numMsg + 1;
    if (number) {
      IndexRecord r;
      if (!read_index(b, number, r, true) || r.uid == 0) {
        delete m;
        return nullptr;
      }
      m->replaceUid = r.uid;
    }
  } else {
    m->number = number;
    if (!load_message(*a, number, *m)) {
      delete m;
      return nullptr;
    }
    a->current = number;
    a->currentUid = m->uid;
  }
  a->open.push_back(m);
  return m;
}

int32_t squish_read(Message* msg, MessageHeader* header, uint32_t offset, uint32_t textLength,
                    char* text, uint32_t controlLength, char* control) {
  if (!msg) return -1;
  SquishMessage* m = as_message(msg);
  if (m->creating || m->body.empty() || (m->mode != kMsgRead && m->mode != kMsgReadWrite))
    return -1;
  if (header) {
    read_stored_header(m->body.data(), *header);
  }
  if (control && controlLength > 0)
    copy_block(m->body.data() + kMessageHeaderSize, m->fh.clen, 0, controlLength, control);
  if (text && textLength > 0)
    return int32_t(copy_block(m->body.data() + kMessageHeaderSize + m->fh.clen,
                              stored_text_length(*m), offset,
                              std::min<uint32_t>(textLength, 0x7FFFFFFF), text));
  return 0;
}

uint32_t squish_number_to_uid(Area* area, uint32_t number) {
  if (!area) return 0;
  BaseFiles& b = *as_area(area)->files;
  refresh(b);
  IndexRecord r;
  if (number == 0 || number > b.header.numMsg || !read_index(b, number, r, true)) return 0;
  return r.uid;
}

uint32_t squish_uid_to_number(Area* area, uint32_t uid, int mode) {
  if (!area) return 0;
  BaseFiles& b = *as_area(area)->files;
  refresh(b);
  return find_uid(b, uid, mode, true);
}

uint32_t squish_text_length(Message* msg) {
  if (!msg) return 0;
  SquishMessage* m = as_message(msg);
  if (m->body.empty()) return 0;
  return reported_length(m->body.data() + kMessageHeaderSize + m->fh.clen, stored_text_length(*m));
}

uint32_t squish_control_length(Message* msg) {
  if (!msg) return 0;
  SquishMessage* m = as_message(msg);
  if (m->body.empty()) return 0;
  return reported_length(m->body.data() + kMessageHeaderSize, m->fh.clen);
}

const BackEnd kSquishBackEnd = {
    .traits =
        {
            .renumbersAfterKill = true,
            .marksByUid = true,  // UIDs only grow; lastread in the .sql
            .namesEveryDamage = true,
            .directory = false,
        },
    .validate = squish_validate,
    .open_area = [](const char* path, int mode, int type,
                    uint16_t) { return squish_open_area(path, mode, type); },
    .close_area = squish_close_area,
    .open_message = squish_open_message,
    .close_message = squish_close_message,
    .read = squish_read,
    .write = squish_write,
    .kill = squish_kill,
    .number_to_uid = squish_number_to_uid,
    .uid_to_number = squish_uid_to_number,
    .message_uid = [](Message* msg) -> uint32_t {
      SquishMessage* m = as_message(msg);
      return m->creating ? 0 : m->uid;
    },
    .text_length = squish_text_length,
    .control_length = squish_control_length,
};
