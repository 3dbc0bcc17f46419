// The 238-byte message header record, encoded and decoded field by field.

#include "msg_header.h"

#include <cstdio>
#include <cstring>

#include "bytes.h"

namespace {

// Offsets of the stored record; each field follows the one before it.
constexpr int kAttrAt = 0;
// from starts right after the 4-byte attr; adding the widths 36, 36, 72, 8, 8, 4, 4, 2, 4 and 40
// puts orig at 148, dateWritten at 164, utcOffset at 172, replyLinks at 178 and ftsDate at 218.
constexpr int kFromAt = 4;
constexpr int kToAt = kFromAt + 36;
constexpr int kSubjectAt = kToAt + 36;
constexpr int kOrigAt = kSubjectAt + 72;
constexpr int kDestAt = kOrigAt + 8;
constexpr int kWrittenAt = kDestAt + 8;
constexpr int kArrivedAt = kWrittenAt + 4;
constexpr int kUtcOffsetAt = kArrivedAt + 4;
constexpr int kReplyToAt = kUtcOffsetAt + 2;
constexpr int kReplyLinksAt = kReplyToAt + 4;
constexpr int kFtsDateAt = kReplyLinksAt + 40;
// The assertion ties this offset chain to the size declared in the header, so a field added or
// resized here without changing kMessageHeaderSize stops the build.
static_assert(kFtsDateAt + 20 == kMessageHeaderSize);

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An address takes 8 bytes: zone, net, node and point as little-endian 16-bit words, in that
// order; 2:200/300.0 becomes 02 00 c8 00 2c 01 00 00.
void put_address(uint8_t* p, const Address& a) {
  put_u16(p, a.zone);
  put_u16(p + 2, a.net);
  put_u16(p + 4, a.node);
  put_u16(p + 6, a.point);
}

Address get_address(const uint8_t* p) {
  Address a;
  a.zone = get_u16(p);
  a.net = get_u16(p + 2);
  a.node = get_u16(p + 4);
  a.point = get_u16(p + 6);
  return a;
}

// The date word comes before the time word, each little-endian.
void put_date(uint8_t* p, const PackedDate& d) {
  put_u16(p, d.date);
  put_u16(p + 2, d.time);
}

PackedDate get_date(const uint8_t* p) {
  PackedDate d;
  d.date = get_u16(p);
  d.time = get_u16(p + 2);
  return d;
}

}  // namespace

// Text fields are copied at their full width, so whatever h holds after a string's NUL reaches the
// record unchanged.
void encode_header(const MessageHeader& h, uint8_t* out) {
  put_u32(out + kAttrAt, h.attr);
  memcpy(out + kFromAt, h.from, sizeof h.from);
  memcpy(out + kToAt, h.to, sizeof h.to);
  memcpy(out + kSubjectAt, h.subject, sizeof h.subject);
  put_address(out + kOrigAt, h.orig);
  put_address(out + kDestAt, h.dest);
  put_date(out + kWrittenAt, h.dateWritten);
  put_date(out + kArrivedAt, h.dateArrived);
  put_s16(out + kUtcOffsetAt, h.utcOffset);
  put_u32(out + kReplyToAt, h.replyTo);
  for (int i = 0; i < 10; ++i) put_u32(out + kReplyLinksAt + 4 * i, h.replyLinks[i]);
  memcpy(out + kFtsDateAt, h.ftsDate, sizeof h.ftsDate);
}

void decode_header(const uint8_t* in, MessageHeader& h) {
  h.attr = get_u32(in + kAttrAt);
  memcpy(h.from, in + kFromAt, sizeof h.from);
  memcpy(h.to, in + kToAt, sizeof h.to);
  memcpy(h.subject, in + kSubjectAt, sizeof h.subject);
  h.orig = get_address(in + kOrigAt);
  h.dest = get_address(in + kDestAt);
  h.dateWritten = get_date(in + kWrittenAt);
  h.dateArrived = get_date(in + kArrivedAt);
  h.utcOffset = get_s16(in + kUtcOffsetAt);
  h.replyTo = get_u32(in + kReplyToAt);
  for (int i = 0; i < 10; ++i) h.replyLinks[i] = get_u32(in + kReplyLinksAt + 4 * i);
  memcpy(h.ftsDate, in + kFtsDateAt, sizeof h.ftsDate);
}

// The scan stops after width bytes, so a field filled without a NUL, such as a 72-character
// subject, ends at its width instead of reading into the next field.
std::string field_text(const char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return std::string(field, n);
}

void set_field(char* field, size_t width, const std::string& text) {
  if (width == 0) return;
  // Clearing the whole field first leaves nothing of an earlier, longer text behind the new one.
  memset(field, 0, width);
  memcpy(field, text.data(), text.size() < width - 1 ? text.size() : width - 1);
}

PackedDate pack_date(const struct tm& t) {
  // The year field holds 1980 to 2107; a date outside is pinned to the nearest end rather
  // than wrapped into a wrong century.
  int year = t.tm_year + 1900 - 1980;
  if (year < 0) year = 0;
  if (year > 127) year = 127;
  PackedDate d;
  // Example: 5 March 2021 14:03:06 gives year 41, so date = 5 | 3 << 5 | 41 << 9 = 0x5265 and time
  // = 3 | 3 << 5 | 14 << 11 = 0x7063. Seconds are halved, so 59 is stored as 29 and comes back as
  // 58.
  d.date = uint16_t((t.tm_mday & 31) | (((t.tm_mon + 1) & 15) << 5) | (year << 9));
  d.time = uint16_t(((t.tm_sec / 2) & 31) | ((t.tm_min & 63) << 5) | ((t.tm_hour & 31) << 11));
  return d;
}

struct tm unpack_date(PackedDate d) {
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_mday = d.date & 31;
  t.tm_mon = ((d.date >> 5) & 15) - 1;
  // The year field counts from 1980, which is 80 in tm_year terms; a month field of 0 gives tm_mon
  // -1.
  t.tm_year = (d.date >> 9) + 80;
  t.tm_sec = (d.time & 31) * 2;
  t.tm_min = (d.time >> 5) & 63;
  t.tm_hour = d.time >> 11;
  t.tm_isdst = -1;
  return t;
}

std::string fts_date_text(const struct tm& t) {
  const char* month = (t.tm_mon >= 0 && t.tm_mon < 12) ? kMonths[t.tm_mon] : "???";
  char buf[64];
  snprintf(buf, sizeof buf, "%02d %s %02d  %02d:%02d:%02d", t.tm_mday, month,
           ((t.tm_year % 100) + 100) % 100, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}
