// The JAM base format, shared by the reader (jam_read.cc) and the writer (jam_write.cc): sizes
// and offsets of the base header, message headers, subfields and index records, their encoders
// and decoders, the CRC of names and message ids, the dates, and the attribute bits of both
// worlds. docs/jam.md has the tables and a worked example. No I/O here.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "api_error.h"
#include "bytes.h"
#include "msg_header.h"

namespace jam {

constexpr uint32_t kBaseHeaderSize = 1024;
constexpr uint32_t kHeaderSize = 76;       // fixed part of a message header
constexpr uint32_t kSubfieldHeadSize = 8;  // u16 LoID, u16 HiID, u32 DatLen
constexpr uint32_t kIndexRecordSize = 8;
constexpr uint32_t kLastReadRecordSize = 16;
constexpr uint32_t kNone = 0xFFFFFFFF;  // no CRC, no password, no message in an index record
// Limits within which a base is believed: more index records than this, or subfields longer
// than this, are damage.
constexpr uint32_t kMaxIndexRecords = 4000000;
constexpr uint32_t kMaxSubfieldLen = 1 << 20;

// Base header fields.
constexpr int kDateCreatedAt = 4, kModCounterAt = 8, kActiveMsgsAt = 12, kPasswordCrcAt = 16,
              kBaseMsgNumAt = 20;
// Message header fields.
constexpr int kRevisionAt = 4, kSubfieldLenAt = 8, kTimesReadAt = 12, kMsgIdCrcAt = 16,
              kReplyCrcAt = 20, kReplyToAt = 24, kReply1stAt = 28, kReplyNextAt = 32,
              kDateWrittenAt = 36, kDateReceivedAt = 40, kDateProcessedAt = 44, kMsgNumAt = 48,
              kAttributeAt = 52, kAttribute2At = 56, kTxtOffsetAt = 60, kTxtLenAt = 64,
              kMsgPasswordCrcAt = 68, kCostAt = 72;

// Subfield ids.
enum SubfieldId : uint16_t {
  kOAddress = 0,
  kDAddress = 1,
  kSenderName = 2,
  kReceiverName = 3,
  kMsgId = 4,
  kReplyId = 5,
  kSubject = 6,
  kPid = 7,
  kTrace = 8,
  kFtsKludge = 2000,
  kSeenBy2D = 2001,
  kPath2D = 2002,
  kFlags = 2003,
  kTzUtcInfo = 2004,
};

// JAM attribute bits that have no FTS counterpart.
constexpr uint32_t kJamTypeLocal = 0x00800000;
constexpr uint32_t kJamTypeEcho = 0x01000000;
constexpr uint32_t kJamTypeNet = 0x02000000;
constexpr uint32_t kJamDeleted = 0x80000000;

// FTS attribute bit <-> JAM attribute bit.
struct AttrPair {
  uint32_t fts, jam;
};
inline constexpr AttrPair kAttrMap[] = {
    {kAttrPrivate, 0x00000004},      {kAttrCrash, 0x00000100},
    {kAttrReceived, 0x00000008},     {kAttrSent, 0x00000010},
    {kAttrFileAttached, 0x00002000}, {kAttrInTransit, 0x00000002},
    {kAttrOrphan, 0x00040000},       {kAttrKillSent, 0x00000020},
    {kAttrLocal, 0x00000001},        {kAttrHold, 0x00000080},
    {kAttrFileRequest, 0x00001000},  {kAttrReturnReceiptRequest, 0x00010000},
};

// The FTS bits that have a JAM bit, and the JAM bits that stand for one.
constexpr uint32_t mapped_fts_bits() {
  uint32_t m = 0;
  for (const AttrPair& p : kAttrMap) m |= p.fts;
  return m;
}
constexpr uint32_t mapped_jam_bits() {
  uint32_t m = 0;
  for (const AttrPair& p : kAttrMap) m |= p.jam;
  return m;
}

inline uint32_t jam_attr_of(uint32_t fts) {
  uint32_t j = 0;
  for (const AttrPair& p : kAttrMap)
    if (fts & p.fts) j |= p.jam;
  return j;
}
inline uint32_t fts_attr_of(uint32_t jamAttr) {
  uint32_t f = 0;
  for (const AttrPair& p : kAttrMap)
    if (jamAttr & p.jam) f |= p.fts;
  return f;
}

// CRC-32 of JAM: reflected polynomial 0xEDB88320, start 0xFFFFFFFF, no final inversion, over
// the bytes with A-Z folded to lower case. "All" -> 0xC4E78E22; the empty string -> 0xFFFFFFFF.
inline uint32_t jam_crc(std::string_view s) {
  static const auto table = [] {
    struct T {
      uint32_t v[256];
    } t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : s) {
    uint8_t c = uint8_t(ch);
    if (c >= 'A' && c <= 'Z') c = uint8_t(c + ('a' - 'A'));
    crc = table.v[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

// The CRC of a MSGID or REPLY value: blanks around it trimmed.
inline uint32_t id_crc(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return jam_crc(v);
}

// Dates: seconds since 1970 holding the local wall-clock time as if it were UTC; 0 = none.
// Converted to and from the packed DOS date with a plain calendar, no time zone.
inline int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

inline uint32_t jam_date_of(PackedDate p) {
  if (p.date == 0 && p.time == 0) return 0;
  struct tm t = unpack_date(p);
  int64_t days = days_from_civil(t.tm_year + 1900, unsigned(t.tm_mon + 1), unsigned(t.tm_mday));
  int64_t s = days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
  return s < 0 || s > int64_t(0xFFFFFFFF) ? 0 : uint32_t(s);
}

inline struct tm civil_of(uint32_t seconds) {
  struct tm t;
  memset(&t, 0, sizeof t);
  int64_t z = seconds / 86400 + 719468;
  uint32_t rest = seconds % 86400;
  const int64_t era = z / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = int64_t(yoe) + era * 400 + (m <= 2);
  t.tm_year = int(y - 1900);
  t.tm_mon = int(m) - 1;
  t.tm_mday = int(d);
  t.tm_hour = int(rest / 3600);
  t.tm_min = int(rest / 60 % 60);
  t.tm_sec = int(rest % 60);
  t.tm_isdst = -1;
  return t;
}

inline PackedDate packed_of(uint32_t seconds) {
  if (seconds == 0) return {};
  return pack_date(civil_of(seconds));
}

// The base header. raw keeps every byte as read, so that fields this layer does not change are
// written back as they were.
struct BaseHeader {
  uint8_t raw[kBaseHeaderSize] = {};
  uint32_t modCounter = 0, activeMsgs = 0, baseMsgNum = 1;
};

inline bool decode_base(const std::string& path, const uint8_t* p, BaseHeader& h) {
  if (memcmp(p, "JAM", 4) != 0) return corrupt(path, 0, "not a JAM base header");
  memcpy(h.raw, p, kBaseHeaderSize);
  h.modCounter = get_u32(p + kModCounterAt);
  h.activeMsgs = get_u32(p + kActiveMsgsAt);
  h.baseMsgNum = get_u32(p + kBaseMsgNumAt);
  if (h.baseMsgNum == 0) return corrupt(path, kBaseMsgNumAt, "base message number 0");
  return true;
}

// The fixed part of a message header.
struct FixedHeader {
  uint16_t revision = 1;
  uint32_t subfieldLen = 0, timesRead = 0, msgIdCrc = kNone, replyCrc = kNone;
  uint32_t replyTo = 0, reply1st = 0, replyNext = 0;
  uint32_t dateWritten = 0, dateReceived = 0, dateProcessed = 0, msgNum = 0;
  uint32_t attribute = 0, attribute2 = 0, txtOffset = 0, txtLen = 0;
  uint32_t passwordCrc = kNone, cost = 0;
};

inline bool decode_fixed(const std::string& path, uint64_t at, const uint8_t* p, FixedHeader& h) {
  if (memcmp(p, "JAM", 4) != 0) return corrupt(path, at, "bad message header signature");
  h.revision = get_u16(p + kRevisionAt);
  h.subfieldLen = get_u32(p + kSubfieldLenAt);
  h.timesRead = get_u32(p + kTimesReadAt);
  h.msgIdCrc = get_u32(p + kMsgIdCrcAt);
  h.replyCrc = get_u32(p + kReplyCrcAt);
  h.replyTo = get_u32(p + kReplyToAt);
  h.reply1st = get_u32(p + kReply1stAt);
  h.replyNext = get_u32(p + kReplyNextAt);
  h.dateWritten = get_u32(p + kDateWrittenAt);
  h.dateReceived = get_u32(p + kDateReceivedAt);
  h.dateProcessed = get_u32(p + kDateProcessedAt);
  h.msgNum = get_u32(p + kMsgNumAt);
  h.attribute = get_u32(p + kAttributeAt);
  h.attribute2 = get_u32(p + kAttribute2At);
  h.txtOffset = get_u32(p + kTxtOffsetAt);
  h.txtLen = get_u32(p + kTxtLenAt);
  h.passwordCrc = get_u32(p + kMsgPasswordCrcAt);
  h.cost = get_u32(p + kCostAt);
  if (h.subfieldLen > kMaxSubfieldLen)
    return corrupt(path, at + kSubfieldLenAt, "subfields too long");
  return true;
}

inline void encode_fixed(const FixedHeader& h, uint8_t* p) {
  memcpy(p, "JAM", 4);
  put_u16(p + kRevisionAt, h.revision);
  put_u16(p + 6, 0);
  put_u32(p + kSubfieldLenAt, h.subfieldLen);
  put_u32(p + kTimesReadAt, h.timesRead);
  put_u32(p + kMsgIdCrcAt, h.msgIdCrc);
  put_u32(p + kReplyCrcAt, h.replyCrc);
  put_u32(p + kReplyToAt, h.replyTo);
  put_u32(p + kReply1stAt, h.reply1st);
  put_u32(p + kReplyNextAt, h.replyNext);
  put_u32(p + kDateWrittenAt, h.dateWritten);
  put_u32(p + kDateReceivedAt, h.dateReceived);
  put_u32(p + kDateProcessedAt, h.dateProcessed);
  put_u32(p + kMsgNumAt, h.msgNum);
  put_u32(p + kAttributeAt, h.attribute);
  put_u32(p + kAttribute2At, h.attribute2);
  put_u32(p + kTxtOffsetAt, h.txtOffset);
  put_u32(p + kTxtLenAt, h.txtLen);
  put_u32(p + kMsgPasswordCrcAt, h.passwordCrc);
  put_u32(p + kCostAt, h.cost);
}

// One subfield as stored.
struct Subfield {
  uint16_t id = 0;
  std::string data;
};

// Appends a subfield in its stored form to out.
inline void put_subfield(std::string& out, uint16_t id, std::string_view data) {
  uint8_t head[kSubfieldHeadSize];
  put_u16(head, id);
  put_u16(head + 2, 0);
  put_u32(head + 4, uint32_t(data.size()));
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  out.append(data);
}

// Calls f(id, data) for each whole subfield of the n bytes at p. A subfield whose length runs
// past the end stops the walk: writers have stored SubfieldLen too large, and the bytes behind
// the last whole subfield are then not subfields. Subfields with a HiID are not ours to read.
template <typename F>
void for_each_subfield(const uint8_t* p, uint32_t n, F&& f) {
  uint32_t at = 0;
  while (n - at >= kSubfieldHeadSize) {
    uint16_t lo = get_u16(p + at), hi = get_u16(p + at + 2);
    uint32_t len = get_u32(p + at + 4);
    if (len > n - at - kSubfieldHeadSize) return;
    if (hi == 0) f(lo, std::string_view(reinterpret_cast<const char*>(p + at + 8), len));
    at += kSubfieldHeadSize + len;
  }
}

// The text of an address subfield: "2:200/1", "2:200/1.3".
inline std::string address_subfield(const Address& a) {
  std::string s =
      std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
  if (a.point) s += "." + std::to_string(a.point);
  return s;
}

}  // namespace jam
