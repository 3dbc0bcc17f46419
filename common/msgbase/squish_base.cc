// Squish message bases: P.sqd holds a 256-byte base header and the frames (messages and free
// space), P.sqi one 12-byte index record per message. docs/squish.md describes the layout, the
// locking and the order of the writes that keeps a base valid when a writer dies at any point.
//
// Reading goes through the index: record N (at (N - 1) * 12) names the frame of message N.
// Writing a new message happens in two locked sections: the first write reserves a frame (a
// reused free frame at the tail of the free chain, or new space at the end of the file) that no
// chain or index names, the text goes into it without the lock, and MessageClose links it, gives
// it its number and UID and commits the base header. A writer killed before the commit leaves
// an orphan frame (wasted space) and nothing else.
#include "squish_base.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api_error.h"
#include "bytes.h"
#include "msg_header.h"
#include "platform.h"

namespace {

constexpr uint32_t kFrameId = 0xAFAE4453;
constexpr uint32_t kBaseHeaderSize = 256;
constexpr uint32_t kFrameHeaderSize = 28;
constexpr uint32_t kIndexRecordSize = 12;
constexpr uint32_t kMaxMessages = 1000000;
constexpr uint32_t kMaxBaseHeaderLength = 1024;
constexpr uint32_t kMaxFrameHeaderSize = 1024;
constexpr uint16_t kFrameNormal = 0;
constexpr uint16_t kFrameFree = 1;
constexpr uint16_t kFrameUpdate = 3;
constexpr int kLockTimeoutMs = 5000;
constexpr uint32_t kNoUid = 0xFFFFFFFF;
constexpr uint32_t kNoHash = 0xFFFFFFFF;
// Read caches: one window of .sqd bytes and one block of index records per open base. Each is
// read small first and twice as large with each read after it, up to its full size; dropped
// caches start small again. A reader that takes the lock between its reads (a bundler marking
// each message it packs as sent) thus reads little more than each message, and a reader that
// walks the base reads it in large pieces.
constexpr size_t kWindowSize = 128 * 1024;
constexpr size_t kFirstWindowSize = 8 * 1024;
constexpr uint32_t kIndexBlockRecords = 2048;
constexpr uint32_t kFirstIndexBlockRecords = 128;
// Messages larger than this are read without the window.
constexpr size_t kWindowedMessageMax = kWindowSize / 2;

// Offsets of the base header fields.
constexpr int kLenAt = 0, kNumMsgAt = 4, kHighMsgAt = 8, kUidAt = 20, kBaseNameAt = 24,
              kBeginFrameAt = 104, kLastFrameAt = 108, kFreeFrameAt = 112, kLastFreeFrameAt = 116,
              kEndFrameAt = 120, kSzSqhdrAt = 130;
// Offset of the own UID ("reply link 10") in the stored message header.
constexpr int kUidSlotAt = 214;

// The base header. raw keeps every byte as read so that fields this layer does not change
// (skip_msg, high water mark, max_msg, keep_days, reserved bytes) are written back unchanged.
struct BaseHeader {
  uint8_t raw[kBaseHeaderSize] = {};
  uint32_t len = 0, numMsg = 0, highMsg = 0, uid = 0;
  uint32_t beginFrame = 0, lastFrame = 0, freeFrame = 0, lastFreeFrame = 0, endFrame = 0;
  uint32_t frameHeaderSize = kFrameHeaderSize;
};

struct FrameHeader {
  uint32_t id = 0, next = 0, prev = 0, frameLength = 0, msgLength = 0, clen = 0;
  uint16_t type = 0;
};

struct IndexRecord {
  uint32_t ofs = 0, uid = 0, hash = 0;
};


// Every refusal of damaged data goes through here: a base that does not add up is reported,
// never followed.
bool corrupt(const std::string& path, uint64_t offset, const char* what) {
  set_api_error(path + " at " + std::to_string(offset) + ": " + what);
  return false;
}

bool failed(const std::string& path, const char* what) {
  set_api_error(path + ": " + what);
  return false;
}

// ---- The open files of one base, shared by every handle of this process ------------------
// POSIX record locks belong to the process and vanish when any descriptor of the file is
// closed, so each base file is opened once per process however many handles use it.

struct BaseFiles {
  std::string sqdName, sqiName;
  File sqd, sqi;
  int users = 0;
  BaseHeader header;  // as last read by any handle
  // Read caches. Dropped whenever this process takes the lock, so that they never outlive a
  // change made here; a change by another process is seen as a consistent older state.
  std::vector<uint8_t> window;
  uint64_t windowOffset = 0;
  size_t windowLength = 0;
  size_t windowNext = kFirstWindowSize;  // bytes the next read of the window asks for
  std::vector<uint8_t> indexBlock;
  uint32_t indexFirst = 0;                        // record position (0-based) of indexBlock[0]
  uint32_t indexCount = 0;                        // records held
  uint32_t indexNext = kFirstIndexBlockRecords;   // records the next read of the block asks for
  uint64_t knownSize = 0;                         // .sqd size as last seen
  std::vector<Area*> areas;
};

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

// ---- Handles ----------------------------------------------------------------------------

struct SquishMessage;

struct SquishArea : Area {
  BaseFiles* files = nullptr;
  std::string path;
  uint32_t current = 0;     // number of the message opened last
  uint32_t currentUid = 0;  // its UID, 0 when not known
  std::vector<SquishMessage*> open;
};

struct SquishMessage : Message {
  SquishArea* owner = nullptr;
  int mode = 0;
  // An existing message (read, read-write) or the one a create replaces.
  uint32_t uid = 0;
  uint32_t frame = 0;
  FrameHeader fh;
  std::vector<uint8_t> body;  // msgLength bytes after the frame header; empty until loaded
  // A new message (create) or a replacement.
  bool creating = false;
  uint32_t replaceUid = 0;  // UID of the message a create with a number replaces
  bool reserved = false;    // a frame is ours (first write done)
  uint32_t newFrame = 0;
  uint32_t newFrameLength = 0;
  uint32_t textReserve = 0;  // bytes of text room in the new frame
  bool spare = false;        // one byte beyond the text reserved for a NUL
  // Write state common to both kinds.
  bool written = false;      // first write done
  uint32_t clen = 0;         // stored control length
  uint32_t total = 0;        // declared text length
  uint32_t textPos = 0;      // where an appended piece goes
  uint32_t textHigh = 0;     // end of the text written so far
  bool lastByteSet = false;  // the byte at total - 1 was written non-NUL
  bool failedWrite = false;
  MessageHeader header;
};

SquishArea* as_area(Area* area) { return static_cast<SquishArea*>(area); }
SquishMessage* as_message(Message* msg) { return static_cast<SquishMessage*>(msg); }

// ---- Encoding ---------------------------------------------------------------------------

void decode_base(const uint8_t* p, BaseHeader& h) {
  memcpy(h.raw, p, kBaseHeaderSize);
  h.len = get_u16(p + kLenAt);
  h.numMsg = get_u32(p + kNumMsgAt);
  h.highMsg = get_u32(p + kHighMsgAt);
  h.uid = get_u32(p + kUidAt);
  h.beginFrame = get_u32(p + kBeginFrameAt);
  h.lastFrame = get_u32(p + kLastFrameAt);
  h.freeFrame = get_u32(p + kFreeFrameAt);
  h.lastFreeFrame = get_u32(p + kLastFreeFrameAt);
  h.endFrame = get_u32(p + kEndFrameAt);
  h.frameHeaderSize = get_u16(p + kSzSqhdrAt);
}

void encode_base(const BaseHeader& h, uint8_t* p) {
  memcpy(p, h.raw, kBaseHeaderSize);
  put_u32(p + kNumMsgAt, h.numMsg);
  put_u32(p + kHighMsgAt, h.highMsg);
  put_u32(p + kUidAt, h.uid);
  put_u32(p + kBeginFrameAt, h.beginFrame);
  put_u32(p + kLastFrameAt, h.lastFrame);
  put_u32(p + kFreeFrameAt, h.freeFrame);
  put_u32(p + kLastFreeFrameAt, h.lastFreeFrame);
  put_u32(p + kEndFrameAt, h.endFrame);
}

// The checks other Squish software makes before it trusts a base, and the frame header size
// within reason.
bool check_base(const std::string& path, const BaseHeader& h) {
  if (h.len < kBaseHeaderSize || h.len >= kMaxBaseHeaderLength)
    return corrupt(path, kLenAt, "bad base header length");
  if (h.frameHeaderSize < kFrameHeaderSize || h.frameHeaderSize > kMaxFrameHeaderSize)
    return corrupt(path, kSzSqhdrAt, "bad frame header size");
  if (h.numMsg != h.highMsg) return corrupt(path, kNumMsgAt, "message count and highest differ");
  if (h.numMsg > kMaxMessages) return corrupt(path, kNumMsgAt, "too many messages");
  if (uint64_t(h.numMsg) > uint64_t(h.uid) + 1) return corrupt(path, kUidAt, "UID below count");
  if (h.endFrame == 0 || h.endFrame < h.len) return corrupt(path, kEndFrameAt, "bad end of frames");
  if (h.beginFrame > h.endFrame || h.lastFrame > h.endFrame || h.freeFrame > h.endFrame ||
      h.lastFreeFrame > h.endFrame)
    return corrupt(path, kBeginFrameAt, "frame offset past the end of frames");
  return true;
}

void decode_frame(const uint8_t* p, FrameHeader& f) {
  f.id = get_u32(p);
  f.next = get_u32(p + 4);
  f.prev = get_u32(p + 8);
  f.frameLength = get_u32(p + 12);
  f.msgLength = get_u32(p + 16);
  f.clen = get_u32(p + 20);
  f.type = get_u16(p + 24);
}

void encode_frame(const FrameHeader& f, uint8_t* p) {
  put_u32(p, kFrameId);
  put_u32(p + 4, f.next);
  put_u32(p + 8, f.prev);
  put_u32(p + 12, f.frameLength);
  put_u32(p + 16, f.msgLength);
  put_u32(p + 20, f.clen);
  put_u16(p + 24, f.type);
  put_u16(p + 26, 0);
}

// A frame at offset at, checked against the base: id, position and extent within the frames,
// links within the frames.
bool check_frame(const std::string& path, const BaseHeader& h, uint32_t at, const FrameHeader& f) {
  if (at < h.len || at >= h.endFrame) return corrupt(path, at, "frame outside the frames");
  if (f.id != kFrameId) return corrupt(path, at, "bad frame id");
  if (uint64_t(at) + h.frameHeaderSize + f.frameLength > h.endFrame)
    return corrupt(path, at, "frame runs past the end of frames");
  if (f.msgLength > f.frameLength) return corrupt(path, at + 16, "message longer than frame");
  if (f.next > h.endFrame || f.prev > h.endFrame) return corrupt(path, at + 4, "bad frame link");
  return true;
}

bool check_message_frame(const std::string& path, const BaseHeader& h, uint32_t at,
                         const FrameHeader& f) {
  if (!check_frame(path, h, at, f)) return false;
  if (f.type != kFrameNormal) return corrupt(path, at + 24, "not a message frame");
  if (f.msgLength < uint32_t(kMessageHeaderSize))
    return corrupt(path, at + 16, "message shorter than its header");
  if (f.clen > f.msgLength - kMessageHeaderSize)
    return corrupt(path, at + 20, "control information longer than the message");
  return true;
}

// Hash of a to-name for the index: the PJW/ELF variant that Squish software uses, folding
// only A-Z, high nibble ORed back. "All" -> 0x0000682C, "Jane Roe" -> 0x08478055.
uint32_t name_hash(const char* name, size_t width) {
  uint32_t h = 0;
  for (size_t i = 0; i < width && name[i] != '\0'; ++i) {
    uint32_t c = uint8_t(name[i]);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) {
      h |= g >> 24;
      h |= g;
    }
  }
  return h & 0x7FFFFFFFu;
}

uint32_t index_hash(const MessageHeader& m) {
  return name_hash(m.to, sizeof m.to) | ((m.attr & kAttrReceived) ? 0x80000000u : 0);
}

// The stored form of a header: the message's UID in the slot at 214 and attr bit 0x00020000
// set, and an empty FTS date filled from the date written so that no packet carries an empty
// date.
void encode_stored_header(const MessageHeader& given, uint32_t uid, uint8_t* out) {
  MessageHeader h = given;
  h.attr |= kAttrUidValid;
  h.replyLinks[9] = uid;
  bool emptyDate =
      std::all_of(h.ftsDate, h.ftsDate + sizeof h.ftsDate, [](char c) { return c == 0; });
  if (emptyDate) {
    struct tm t = unpack_date(h.dateWritten);
    // Only a date that names a real day is turned into text.
    if (t.tm_mon >= 0 && t.tm_mon < 12 && t.tm_mday >= 1 && t.tm_hour < 24 && t.tm_min < 60 &&
        t.tm_sec < 60)
      set_field(h.ftsDate, fts_date_text(t));
  }
  encode_header(h, out);
}

// ---- Reading and writing the files --------------------------------------------------------

// Test hook: the number of writes left before the process stops (0: never). A test sets it
// to stop a writer at each step of an operation, as a kill -9 at that moment would.
long g_writesBeforeStop = 0;
constexpr int kStopStatus = 86;

// Every write to a base file goes through here.
bool store(File& f, uint64_t at, const void* data, size_t n) {
  if (g_writesBeforeStop > 0 && --g_writesBeforeStop == 0) std::_Exit(kStopStatus);
  return f.write_at(at, data, n);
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

bool write_base(BaseFiles& b) {
  uint8_t raw[kBaseHeaderSize];
  encode_base(b.header, raw);
  if (!store(b.sqd, 0, raw, sizeof raw)) return failed(b.sqdName, "cannot write base header");
  for (Area* a : b.areas) a->numMsg = a->highMsg = b.header.numMsg;
  return true;
}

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
// message it names now. One read of 256 bytes, always from the file, never from a cache.
// (A header-only rewrite leaves the base header alone; writing a header back merges under the
// lock, and a stored UID that differs from the index makes the message be read afresh.)
void refresh(BaseFiles& b) {
  uint8_t raw[kBaseHeaderSize];
  if (!read_exact(b.sqd, 0, raw, sizeof raw) || memcmp(raw, b.header.raw, sizeof raw) == 0) return;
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

bool read_frame(BaseFiles& b, uint32_t at, FrameHeader& f, bool cached) {
  uint8_t raw[kFrameHeaderSize];
  bool ok = cached ? sqd_read(b, at, raw, sizeof raw) : read_exact(b.sqd, at, raw, sizeof raw);
  if (!ok) return corrupt(b.sqdName, at, "frame header cut short");
  decode_frame(raw, f);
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

void decode_index(const uint8_t* p, IndexRecord& r) {
  r.ofs = get_u32(p);
  r.uid = get_u32(p + 4);
  r.hash = get_u32(p + 8);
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

bool write_index(BaseFiles& b, uint32_t number, const IndexRecord& r) {
  uint8_t raw[kIndexRecordSize];
  put_u32(raw, r.ofs);
  put_u32(raw + 4, r.uid);
  put_u32(raw + 8, r.hash);
  if (!store(b.sqi, uint64_t(number - 1) * kIndexRecordSize, raw, sizeof raw))
    return failed(b.sqiName, "cannot write index");
  return true;
}

// ---- The lock ---------------------------------------------------------------------------
// A write lock on byte 0 of the .sqd, as other Squish software on Unix takes it, held only
// while the header, the chains or the index change. Taking it re-reads the base header, since
// another process may have changed the base since we last looked.

// From its first write to its last, a kill keeps a mark in the record behind the last one:
// {number, frame, kKillMarkHash}, the number being killed and its frame (0 when the kill frees
// no frame). Readers and other Squish software take records beyond the count for garbage, as
// they always have. A mark {number, kNoUid, kKillMarkHash} was left by earlier versions, whose
// kills blanked it before unlinking the frame; its frame is found from the chain.
constexpr uint32_t kKillMarkHash = 0x4B494C4C;
constexpr uint32_t kMarkUnknownFrame = kNoUid;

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

bool read_kill_mark(BaseFiles& b, uint32_t place, KillMark& k) {
  uint8_t raw[kIndexRecordSize];
  if (!read_exact(b.sqi, uint64_t(place - 1) * kIndexRecordSize, raw, sizeof raw)) return false;
  IndexRecord r;
  decode_index(raw, r);
  if (r.hash != kKillMarkHash || r.ofs == 0 || r.ofs > place) return false;
  if (r.uid != kMarkUnknownFrame && r.uid != 0 && (r.uid < b.header.len || r.uid >= b.header.endFrame))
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
  KillMark k;
  bool marked = read_kill_mark(b, h.numMsg + 1, k) || read_kill_mark(b, h.numMsg + 2, k);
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
uint32_t locate(BaseFiles& b, uint32_t guess, uint32_t uid) {
  IndexRecord r;
  if (guess >= 1 && guess <= b.header.numMsg && read_index(b, guess, r, false) && r.uid == uid)
    return guess;
  return find_uid(b, uid, kUidExact, false);
}

// ---- Opening and creating -----------------------------------------------------------------

void release_files(BaseFiles* b) {
  if (--b->users > 0) return;
  auto& bases = open_bases();
  bases.erase(std::remove(bases.begin(), bases.end(), b), bases.end());
  delete b;
}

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
  b->users = 1;
  open_bases().push_back(b);
  return b;
}

// ---- Message bodies ------------------------------------------------------------------------

// Loads message number of the area into m: index record, frame header, and the used bytes of
// the frame. False (and nothing kept) for a message that is not there or does not add up.
bool load_message(SquishArea& a, uint32_t number, SquishMessage& m) {
  BaseFiles& b = *a.files;
  const BaseHeader& h = b.header;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) drop_caches(b);
    IndexRecord r;
    if (!read_index(b, number, r, true)) return false;
    if (r.ofs == 0) return failed(b.sqiName, "message is being written");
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

// The stored control block and text block of a loaded message.
uint32_t stored_text_length(const SquishMessage& m) {
  return m.fh.msgLength - kMessageHeaderSize - m.fh.clen;
}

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

// ---- Writing a new message -----------------------------------------------------------------

// First write of a new message: takes a frame of at least need bytes that nothing names any
// more. The tail of the free chain is reused when it is large enough: it leaves the chain with
// one link write and one header write, and a strict walker of the free chain sees a valid
// chain at every moment. Otherwise new space is written at the end of the frames first and
// only then counted in the header.
bool reserve_frame(SquishMessage& m, uint32_t need, const uint8_t* content) {
  BaseFiles& b = *m.owner->files;
  if (!lock_base(b)) return false;
  BaseHeader& h = b.header;
  bool ok = false;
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
  if (reuse) {
    ok = (t.prev == 0 || write_link(b, t.prev, 4, 0));
    if (ok) {
      h.lastFreeFrame = t.prev;
      if (t.prev == 0) h.freeFrame = 0;
      ok = write_base(b);
    }
    if (ok) {
      m.newFrame = tail;
      m.newFrameLength = t.frameLength;
    }
  } else {
    uint64_t end = uint64_t(h.endFrame) + h.frameHeaderSize + need;
    if (end > 0xFFFFFFFFu) {
      failed(b.sqdName, "base is full");
    } else {
      // The whole frame before the header counts it: content with its zeros, then the frame
      // header marked "being updated" (it turns into a message header at the commit).
      std::vector<uint8_t> head(h.frameHeaderSize);
      FrameHeader f;
      f.frameLength = need;
      f.type = kFrameUpdate;
      encode_frame(f, head.data());
      uint32_t at = h.endFrame;
      ok = store(b.sqd, uint64_t(at) + h.frameHeaderSize, content, need) &&
           store(b.sqd, at, head.data(), head.size());
      if (!ok) failed(b.sqdName, "cannot write frame");
      if (ok) {
        h.endFrame = uint32_t(end);
        ok = write_base(b);
      }
      if (ok) {
        m.newFrame = at;
        m.newFrameLength = need;
      }
    }
  }
  unlock_base(b);
  if (ok && reuse) {
    // The frame is ours now; its old bytes are replaced by the content and zeros.
    ok = store(b.sqd, uint64_t(m.newFrame) + h.frameHeaderSize, content, need);
    if (!ok) failed(b.sqdName, "cannot write frame");
  }
  return ok;
}

// Text bytes of a new message as stored: the declared total, and the spare byte as its NUL
// when the last byte written is not one.
uint32_t stored_new_text(const SquishMessage& m) {
  return m.total + (m.spare && m.lastByteSet ? 1 : 0);
}

// MessageClose of a new message: the frame becomes message number num_msg + 1 with the next
// UID. Order: frame header and message header (the frame is still named by nothing), index
// record (beyond the count), link from the old last frame, and last the base header, which
// makes it count.
bool commit_new(SquishMessage& m) {
  BaseFiles& b = *m.owner->files;
  if (!lock_base(b)) return false;
  BaseHeader& h = b.header;
  bool ok = true;
  uint32_t number = h.numMsg + 1;
  uint32_t uid = h.uid;
  if (number > kMaxMessages || uid == 0 || uid == kNoUid) ok = failed(b.sqdName, "base is full");
  uint32_t last = h.lastFrame;
  if (ok && last != 0) {
    FrameHeader l;
    ok = read_frame(b, last, l, false) && check_message_frame(b.sqdName, h, last, l);
  }
  uint32_t textStored = stored_new_text(m);
  if (ok) {
    std::vector<uint8_t> head(h.frameHeaderSize + kMessageHeaderSize);
    if (!read_exact(b.sqd, m.newFrame, head.data(), h.frameHeaderSize)) ok = false;
    FrameHeader f;
    f.prev = last;
    f.next = 0;
    f.frameLength = m.newFrameLength;
    f.msgLength = kMessageHeaderSize + m.clen + textStored;
    f.clen = m.clen;
    f.type = kFrameNormal;
    if (ok) {
      encode_frame(f, head.data());
      encode_stored_header(m.header, uid, head.data() + h.frameHeaderSize);
      ok = store(b.sqd, m.newFrame, head.data(), head.size());
    }
    if (!ok) failed(b.sqdName, "cannot write message header");
  }
  ok = ok && write_index(b, number, {m.newFrame, uid, index_hash(m.header)});
  ok = ok && (last == 0 || write_link(b, last, 4, m.newFrame));
  if (ok) {
    h.numMsg = h.highMsg = number;
    h.uid = uid + 1;
    h.lastFrame = m.newFrame;
    if (last == 0) h.beginFrame = m.newFrame;
    ok = write_base(b);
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

// MessageClose of a create with the number of an existing message: the new frame takes the old
// one's place in the chain and in the index record (same UID), then the old frame is freed.
bool commit_replace(SquishMessage& m) {
  BaseFiles& b = *m.owner->files;
  if (!lock_base(b)) return false;
  BaseHeader& h = b.header;
  uint32_t number = locate(b, m.number, m.replaceUid);
  if (number == 0) {
    // The message went away meanwhile: the new one is appended instead.
    unlock_base(b);
    m.replaceUid = 0;
    return commit_new(m);
  }
  IndexRecord r;
  FrameHeader old;
  bool ok = read_index(b, number, r, false) && r.ofs != 0 && read_frame(b, r.ofs, old, false) &&
            check_message_frame(b.sqdName, h, r.ofs, old);
  uint32_t textStored = stored_new_text(m);
  FrameHeader f;
  if (ok) {
    f.prev = r.ofs == h.beginFrame ? 0 : old.prev;
    f.next = r.ofs == h.lastFrame ? 0 : old.next;
    // Neighbours that do not link back are not patched: the replace fails instead.
    ok = (f.prev == 0 || links_to(b, f.prev, 4, r.ofs)) &&
         (f.next == 0 || links_to(b, f.next, 8, r.ofs));
    if (!ok) corrupt(b.sqdName, r.ofs, "message chain broken");
  }
  if (ok) {
    std::vector<uint8_t> head(h.frameHeaderSize + kMessageHeaderSize);
    f.frameLength = m.newFrameLength;
    f.msgLength = kMessageHeaderSize + m.clen + textStored;
    f.clen = m.clen;
    f.type = kFrameNormal;
    ok = read_exact(b.sqd, m.newFrame, head.data(), h.frameHeaderSize);
    if (ok) {
      encode_frame(f, head.data());
      encode_stored_header(m.header, r.uid, head.data() + h.frameHeaderSize);
      ok = store(b.sqd, m.newFrame, head.data(), head.size());
    }
    ok = ok && (f.prev == 0 || write_link(b, f.prev, 4, m.newFrame));
    ok = ok && (f.next == 0 || write_link(b, f.next, 8, m.newFrame));
    ok = ok && write_index(b, number, {m.newFrame, r.uid, index_hash(m.header)});
    if (ok) {
      if (f.prev == 0) h.beginFrame = m.newFrame;
      if (f.next == 0) h.lastFrame = m.newFrame;
      ok = write_base(b);
    }
    ok = ok && free_frame(b, r.ofs);
  }
  unlock_base(b);
  if (ok) {
    m.number = number;
    m.uid = r.uid;
  }
  return ok;
}

// ---- Rewriting an existing message in place -----------------------------------------------

// A stored header as callers see it: the UID slot and its attribute bit are taken out.
void read_stored_header(const uint8_t* raw, MessageHeader& h) {
  decode_header(raw, h);
  if (h.attr & kAttrUidValid) {
    h.attr &= ~kAttrUidValid;
    h.replyLinks[9] = 0;
  }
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
// message by now. Sets m.number to the number it has now. REQUIRES: the base is locked.
bool still_in_place(BaseFiles& b, SquishMessage& m) {
  uint32_t number = locate(b, m.number, m.uid);
  IndexRecord r;
  if (number == 0 || !read_index(b, number, r, false) || r.ofs != m.frame)
    return failed(b.sqdName, "message is gone");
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
  bool ok = still_in_place(b, m) && read_exact(b.sqd, at, raw, sizeof raw);
  uint32_t number = m.number;
  if (ok) {
    MessageHeader stored, loaded;
    read_stored_header(raw, stored);
    read_stored_header(m.body.data(), loaded);
    m.header = merged_header(stored, loaded, m.header);
    encode_stored_header(m.header, m.uid, raw);
    ok = store(b.sqd, at, raw, sizeof raw) &&
         write_index(b, number, {m.frame, m.uid, index_hash(m.header)});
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
  bool ok = still_in_place(b, m);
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
    uint64_t at =
        uint64_t(m.newFrame) + b.header.frameHeaderSize + kMessageHeaderSize + m.clen + pos;
    if (!store(b.sqd, at, piece, n)) return failed(b.sqdName, "cannot write text");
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
  std::vector<uint8_t> content(static_cast<size_t>(need));
  memcpy(content.data() + kMessageHeaderSize, control.data(), control.size());
  if (pieceLength) memcpy(content.data() + kMessageHeaderSize + control.size(), piece, pieceLength);
  m.clen = uint32_t(control.size());
  m.total = text;
  m.textReserve = text;
  if (!reserve_frame(m, uint32_t(need), content.data())) return -1;
  m.reserved = true;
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

int close_message(SquishMessage* m) {
  int rc = 0;
  if (m->failedWrite) {
    rc = -1;
  } else if (m->creating && m->reserved) {
    bool ok = m->replaceUid ? commit_replace(*m) : commit_new(*m);
    rc = ok ? 0 : -1;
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

}  // namespace

// ---- The operations -----------------------------------------------------------------------

const char* squish_last_error() { return ApiLastError(); }

void squish_stop_before_write(long n) { g_writesBeforeStop = n; }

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

int squish_close_message(Message* msg) {
  if (!msg) return -1;
  return close_message(as_message(msg));
}

int32_t squish_read(Message* msg, MessageHeader* header, uint32_t offset, uint32_t textLength,
                    char* text, uint32_t controlLength, char* control) {
  if (!msg) return -1;
  SquishMessage* m = as_message(msg);
  if (m->creating || m->body.empty() || (m->mode != kMsgRead && m->mode != kMsgReadWrite)) return -1;
  if (header) {
    read_stored_header(m->body.data(), *header);
  }
  if (control && controlLength > 0)
    copy_block(m->body.data() + kMessageHeaderSize, m->fh.clen, 0, controlLength, control);
  if (text && textLength > 0)
    return int32_t(copy_block(m->body.data() + kMessageHeaderSize + m->fh.clen, stored_text_length(*m),
                              offset, std::min<uint32_t>(textLength, 0x7FFFFFFF), text));
  return 0;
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
    squish_validate,
    [](const char* path, int mode, int type, uint16_t) { return squish_open_area(path, mode, type); },
    squish_close_area,
    squish_open_message,
    squish_close_message,
    squish_read,
    squish_write,
    squish_kill,
    squish_number_to_uid,
    squish_uid_to_number,
    squish_text_length,
    squish_control_length,
};
