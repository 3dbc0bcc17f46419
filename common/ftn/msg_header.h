// The 238-byte message header record, its attribute bits and the packed DOS date and time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "address.h"

constexpr int kMessageHeaderSize = 4 + 36 + 36 + 72 + 8 + 8 + 4 + 4 + 2 + 4 + 40 + 20;
static_assert(kMessageHeaderSize == 238);

// Attribute bits of MessageHeader::attr.
constexpr uint32_t kAttrPrivate = 0x0001;
constexpr uint32_t kAttrCrash = 0x0002;
constexpr uint32_t kAttrReceived = 0x0004;
constexpr uint32_t kAttrSent = 0x0008;
constexpr uint32_t kAttrFileAttached = 0x0010;
constexpr uint32_t kAttrInTransit = 0x0020;
constexpr uint32_t kAttrOrphan = 0x0040;
constexpr uint32_t kAttrKillSent = 0x0080;
constexpr uint32_t kAttrLocal = 0x0100;
constexpr uint32_t kAttrHold = 0x0200;
constexpr uint32_t kAttrReserved = 0x0400;
constexpr uint32_t kAttrFileRequest = 0x0800;
constexpr uint32_t kAttrReturnReceiptRequest = 0x1000;
constexpr uint32_t kAttrIsReturnReceipt = 0x2000;
constexpr uint32_t kAttrAuditRequest = 0x4000;
constexpr uint32_t kAttrFileUpdateRequest = 0x8000;
// High bits used by Squish software.
constexpr uint32_t kAttrScanned = 0x00010000;
constexpr uint32_t kAttrUidValid = 0x00020000;

// Packed date and time: date = day | month << 5 | (year - 1980) << 9;
// time = seconds / 2 | minutes << 5 | hours << 11. Local time.
struct PackedDate {
  uint16_t date = 0;
  uint16_t time = 0;
  bool operator==(const PackedDate&) const = default;
};

struct MessageHeader {
  uint32_t attr = 0;
  char from[36] = {};
  char to[36] = {};
  char subject[72] = {};  // may fill all 72 bytes without a NUL
  Address orig, dest;
  PackedDate dateWritten, dateArrived;
  int16_t utcOffset = 0;
  uint32_t replyTo = 0;
  uint32_t replyLinks[10] = {};
  char ftsDate[20] = {};  // "DD Mon YY  HH:MM:SS", may be all NUL
};

// Encodes h into exactly kMessageHeaderSize bytes, field by field, little-endian.
void encode_header(const MessageHeader& h, uint8_t* out);
// Decodes kMessageHeaderSize bytes.
void decode_header(const uint8_t* in, MessageHeader& h);

// A fixed-width text field as a string: up to the first NUL or the full width.
std::string field_text(const char* field, size_t width);
template <size_t N>
std::string field_text(const char (&field)[N]) {
  return field_text(field, N);
}
// Copies text into a fixed-width field, NUL-padded; cut to width - 1 so a NUL always follows.
void set_field(char* field, size_t width, const std::string& text);
template <size_t N>
void set_field(char (&field)[N], const std::string& text) {
  set_field(field, N, text);
}

PackedDate pack_date(const struct tm& t);
struct tm unpack_date(PackedDate d);  // tm_isdst = -1
// "DD Mon YY  HH:MM:SS" (19 characters) for a broken-down local time.
std::string fts_date_text(const struct tm& t);
