// The Squish base format, shared by the reader (squish_read.cc) and the writer
// (squish_write.cc): sizes and offsets of the base header, frame headers and index records,
// their encoders and decoders, the checks a record must pass before it is used, the to-name
// hash, and the stored form of a message header. docs/squish.md has the tables and a worked
// example. No I/O here; a check that fails reports through corrupt().
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "api_error.h"
#include "bytes.h"
#include "msg_header.h"

namespace squish {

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
constexpr uint32_t kNoUid = 0xFFFFFFFF;
constexpr uint32_t kNoHash = 0xFFFFFFFF;

// Offsets of the base header fields.
constexpr int kLenAt = 0, kNumMsgAt = 4, kHighMsgAt = 8, kUidAt = 20, kBaseNameAt = 24,
              kBeginFrameAt = 104, kLastFrameAt = 108, kFreeFrameAt = 112, kLastFreeFrameAt = 116,
              kEndFrameAt = 120, kSzSqhdrAt = 130;

// Offset of the own UID ("reply link 10") in the stored message header.
constexpr int kUidSlotAt = 214;

// Earlier versions kept the note of a kill in progress in the index record behind the last one
// (or one further): {number, frame, kKillMarkHash}, the frame kNoUid when not known. Other Squish
// writers write, cut and move those records, so kills now keep their note in a file of their own
// (squish_write.cc); such a mark is still finished when found.
constexpr uint32_t kKillMarkHash = 0x4B494C4C;
constexpr uint32_t kMarkUnknownFrame = kNoUid;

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
inline void decode_base(const uint8_t* p, BaseHeader& h) {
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

inline void encode_base(const BaseHeader& h, uint8_t* p) {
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
inline bool check_base(const std::string& path, const BaseHeader& h) {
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

inline void decode_frame(const uint8_t* p, FrameHeader& f) {
  f.id = get_u32(p);
  f.next = get_u32(p + 4);
  f.prev = get_u32(p + 8);
  f.frameLength = get_u32(p + 12);
  f.msgLength = get_u32(p + 16);
  f.clen = get_u32(p + 20);
  f.type = get_u16(p + 24);
}

inline void encode_frame(const FrameHeader& f, uint8_t* p) {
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
inline bool check_frame(const std::string& path, const BaseHeader& h, uint32_t at,
                        const FrameHeader& f) {
  if (at < h.len || at >= h.endFrame) return corrupt(path, at, "frame outside the frames");
  if (f.id != kFrameId) return corrupt(path, at, "bad frame id");
  if (uint64_t(at) + h.frameHeaderSize + f.frameLength > h.endFrame)
    return corrupt(path, at, "frame runs past the end of frames");
  if (f.msgLength > f.frameLength) return corrupt(path, at + 16, "message longer than frame");
  if (f.next > h.endFrame || f.prev > h.endFrame) return corrupt(path, at + 4, "bad frame link");
  return true;
}

inline bool check_message_frame(const std::string& path, const BaseHeader& h, uint32_t at,
                                const FrameHeader& f) {
  if (!check_frame(path, h, at, f)) return false;
  if (f.type != kFrameNormal) return corrupt(path, at + 24, "not a message frame");
  if (f.msgLength < uint32_t(kMessageHeaderSize))
    return corrupt(path, at + 16, "message shorter than its header");
  if (f.clen > f.msgLength - kMessageHeaderSize)
    return corrupt(path, at + 20, "control information longer than the message");
  return true;
}

inline void decode_index(const uint8_t* p, IndexRecord& r) {
  r.ofs = get_u32(p);
  r.uid = get_u32(p + 4);
  r.hash = get_u32(p + 8);
}

// Hash of a to-name for the index: the PJW/ELF variant that Squish software uses, folding
// only A-Z, high nibble ORed back. "All" -> 0x0000682C, "Jane Roe" -> 0x08478055.
inline uint32_t name_hash(const char* name, size_t width) {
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

inline uint32_t index_hash(const MessageHeader& m) {
  return name_hash(m.to, sizeof m.to) | ((m.attr & kAttrReceived) ? 0x80000000u : 0);
}

// The stored form of a header: the message's UID in the slot at 214 and attr bit 0x00020000
// set, and an empty FTS date filled from the date written so that no packet carries an empty
// date.
inline void encode_stored_header(const MessageHeader& given, uint32_t uid, uint8_t* out) {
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

// A stored header as callers see it: the UID slot and its attribute bit are taken out.
inline void read_stored_header(const uint8_t* raw, MessageHeader& h) {
  decode_header(raw, h);
  if (h.attr & kAttrUidValid) {
    h.attr &= ~kAttrUidValid;
    h.replyLinks[9] = 0;
  }
}

}  // namespace squish
