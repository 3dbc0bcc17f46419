// Packet header, packed messages and the packet file itself.

#include "packet_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "bytes.h"
#include "msgapi.h"
#include "outbound.h"

namespace {

constexpr uint8_t kTerminator[2] = {0, 0};

// Offsets of the packet header fields.
constexpr int kOrigNodeAt = 0x00;
constexpr int kDestNodeAt = 0x02;
constexpr int kYearAt = 0x04;
constexpr int kMonthAt = 0x06;
constexpr int kDayAt = 0x08;
constexpr int kHourAt = 0x0A;
constexpr int kMinuteAt = 0x0C;
constexpr int kSecondAt = 0x0E;
constexpr int kBaudAt = 0x10;
constexpr int kTypeAt = 0x12;
constexpr int kOrigNetAt = 0x14;
constexpr int kDestNetAt = 0x16;
constexpr int kProductLowAt = 0x18;
constexpr int kRevMajorAt = 0x19;
constexpr int kPasswordAt = 0x1A;
constexpr int kQOrigZoneAt = 0x22;
constexpr int kQDestZoneAt = 0x24;
constexpr int kAuxNetAt = 0x26;
constexpr int kCapCopyAt = 0x28;
constexpr int kProductHighAt = 0x2A;
constexpr int kRevMinorAt = 0x2B;
constexpr int kCapWordAt = 0x2C;
constexpr int kOrigZoneAt = 0x2E;
constexpr int kDestZoneAt = 0x30;
constexpr int kOrigPointAt = 0x32;
constexpr int kDestPointAt = 0x34;
constexpr int kProductDataAt = 0x36;
static_assert(kProductDataAt + 4 == kPacketHeaderSize);

// Appends a name field: at most max characters of a fixed-width field, then a zero byte.
void put_name(std::string& out, const char* field, size_t width, size_t max) {
  size_t n = 0;
  while (n < width && n < max && field[n] != '\0') ++n;
  out.append(field, n);
  out.push_back('\0');
}

void put_line(std::string& out, const char* text) {
  out.push_back('\x01');
  out.append(text);
  out.push_back('\r');
}

}  // namespace

void encode_packet_header(const Address& orig, const Address& dest, const struct tm& when,
                          std::string_view password, uint8_t out[kPacketHeaderSize]) {
  memset(out, 0, kPacketHeaderSize);
  put_u16(out + kOrigNodeAt, orig.node);
  put_u16(out + kDestNodeAt, dest.node);
  put_u16(out + kYearAt, uint16_t(when.tm_year + 1900));
  put_u16(out + kMonthAt, uint16_t(when.tm_mon));
  put_u16(out + kDayAt, uint16_t(when.tm_mday));
  put_u16(out + kHourAt, uint16_t(when.tm_hour));
  put_u16(out + kMinuteAt, uint16_t(when.tm_min));
  put_u16(out + kSecondAt, uint16_t(when.tm_sec));
  put_u16(out + kBaudAt, 0);
  put_u16(out + kTypeAt, 2);
  put_u16(out + kOrigNetAt, orig.net);
  put_u16(out + kDestNetAt, dest.net);
  out[kProductLowAt] = 0x7A;
  out[kRevMajorAt] = 1;
  if (!password.empty()) {
    memcpy(out + kPasswordAt, password.data(), password.size() < 8 ? password.size() : 8);
  }
  put_u16(out + kQOrigZoneAt, orig.zone);
  put_u16(out + kQDestZoneAt, dest.zone);
  put_u16(out + kAuxNetAt, orig.net);
  put_u16(out + kCapCopyAt, 0x0100);
  out[kProductHighAt] = 0;
  out[kRevMinorAt] = 1;
  put_u16(out + kCapWordAt, 0x0001);
  put_u16(out + kOrigZoneAt, orig.zone);
  put_u16(out + kDestZoneAt, dest.zone);
  put_u16(out + kOrigPointAt, orig.point);
  put_u16(out + kDestPointAt, dest.point);
  memcpy(out + kProductDataAt, "DORI", 4);
}

namespace {

// A stored date text that a tosser can read in a packet: exactly 19 printable characters.
// A tosser that reads the field up to its zero byte reads the names behind a shorter one from
// the wrong place.
bool whole_date_text(const char (&text)[20]) {
  for (int i = 0; i < 19; ++i) {
    if (text[i] < 0x20 || text[i] > 0x7E) return false;
  }
  return text[19] == '\0';
}

}  // namespace

void packet_date_field(const MessageHeader& h, char out[20]) {
  if (whole_date_text(h.ftsDate)) {
    memcpy(out, h.ftsDate, 20);
  } else {
    struct tm t = unpack_date(h.dateWritten);
    if (t.tm_mday < 1) t.tm_mday = 1;
    if (t.tm_mon < 0 || t.tm_mon > 11) t.tm_mon = 0;
    std::string text = fts_date_text(t);
    memset(out, 0, 20);
    memcpy(out, text.data(), text.size() < 19 ? text.size() : 19);
  }
  out[19] = '\0';
}

void encode_packed_message(const PackedMessageParts& m, std::string& out) {
  const MessageHeader& h = *m.header;
  // The kludges and the text are measured first, so that out grows once for the whole message.
  char* kludges = m.control != nullptr ? ControlExpand(m.control) : nullptr;
  size_t textSize = m.text != nullptr && m.textLength > 0 ? strnlen(m.text, m.textLength - 1) : 0;
  out.reserve(out.size() + kPackedMessageHeaderSize + 36 + 36 + 72 + 3 * 96 +
              (kludges != nullptr ? strlen(kludges) : 0) + textSize + 1 + m.viaLine.size() + 3);
  uint8_t head[kPackedMessageHeaderSize];
  put_u16(head + 0, 2);
  put_u16(head + 2, h.orig.node);
  put_u16(head + 4, h.dest.node);
  put_u16(head + 6, h.orig.net);
  put_u16(head + 8, h.dest.net);
  put_u16(head + 10, uint16_t(h.attr & kPacketAttrMask));
  put_u16(head + 12, 0);
  packet_date_field(h, reinterpret_cast<char*>(head + 14));
  out.append(reinterpret_cast<const char*>(head), sizeof head);

  put_name(out, h.to, sizeof h.to, 35);
  put_name(out, h.from, sizeof h.from, 35);
  put_name(out, h.subject, sizeof h.subject, 71);

  char line[96];
  if (m.intlPresent || h.orig.zone != h.dest.zone) {
    put_line(out, ("INTL " + intl_value(h.dest, h.orig)).c_str());
  }
  if (h.dest.point != 0) {
    snprintf(line, sizeof line, "TOPT %u", h.dest.point);
    put_line(out, line);
  }
  if (h.orig.point != 0) {
    snprintf(line, sizeof line, "FMPT %u", h.orig.point);
    put_line(out, line);
  }

  bool controlEmpty = true;
  if (m.control != nullptr) {
    controlEmpty = m.control[0] == '\0';
    if (kludges != nullptr) {
      out.append(kludges);
      free(kludges);
    }
  }

  if (m.text != nullptr && m.textLength > 0) {
    // The text ends at its first zero byte: a zero inside the packed text would end the message
    // there and leave the rest to be read as the next message.
    size_t n = textSize;
    out.append(m.text, n);
    if (n > 0) {
      char last = m.text[n - 1];
      if (last != '\r' && last != '\n') {
        out.push_back('\r');
      } else if (controlEmpty) {
        out.push_back('\r');
      }
    }
  }

  out.push_back('\x01');
  out.append(m.viaLine);
  out.push_back('\r');
  out.push_back('\0');
}

namespace {

// Writes header and terminator into a packet just created: an empty but whole packet.
bool start_packet(PacketFile& packet, const uint8_t header[kPacketHeaderSize]) {
  uint8_t start[kPacketHeaderSize + 2];
  memcpy(start, header, kPacketHeaderSize);
  memcpy(start + kPacketHeaderSize, kTerminator, 2);
  if (!packet.file.write_at(0, start, sizeof start)) {
    discard_packet(packet);
    return false;
  }
  packet.endOffset = kPacketHeaderSize;
  return true;
}

// Where the terminator of a packet stands when its file goes on behind it: an append that was
// stopped before its last byte leaves the whole old packet, terminator included, followed by
// most of the new message (see append_to_packet). Walks the packed messages from the header on;
// nothing when the bytes do not form packed messages up to a terminator.
std::optional<uint64_t> find_terminator(const File& file, uint64_t size) {
  std::string data(size, '\0');
  if (file.read_at(0, data.data(), size) != long(size)) return std::nullopt;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  uint64_t pos = kPacketHeaderSize;
  while (pos + 2 <= size) {
    uint16_t type = get_u16(p + pos);
    if (type == 0) return pos;
    if (type != 2 || pos + kPackedMessageHeaderSize > size) return std::nullopt;
    pos += kPackedMessageHeaderSize;
    // To, from, subject and text, each ended by a zero byte.
    for (int field = 0; field < 4; ++field) {
      const void* nul = memchr(p + pos, 0, size - pos);
      if (nul == nullptr) return std::nullopt;
      pos = uint64_t(static_cast<const uint8_t*>(nul) - p) + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

PacketError open_normal_packet(const std::string& stagingDir, int32_t& number,
                               const uint8_t header[kPacketHeaderSize], PacketFile& packet) {
  packet = PacketFile();
  // Numbers already taken are passed over; the bound keeps a directory that refuses every
  // name (or is full of packets) from holding the run.
  for (int tries = 0; tries < 100000; ++tries) {
    number = int32_t(uint32_t(number) + 1);
    std::string path = normal_packet_name(stagingDir, uint32_t(number));
    if (!packet.file.open(path, File::kCreateExclusive)) {
      if (errno == EEXIST) continue;
      return PacketError::kCannotCreate;
    }
    packet.name = path;
    packet.isNew = true;
    packet.headerPending = true;
    memcpy(packet.header, header, kPacketHeaderSize);
    packet.endOffset = kPacketHeaderSize;
    return PacketError::kNone;
  }
  return PacketError::kCannotCreate;
}

PacketError open_node_packet(const std::string& name, const uint8_t header[kPacketHeaderSize],
                             PacketFile& packet) {
  packet = PacketFile();
  packet.name = name;
  if (packet.file.open(name, File::kReadWrite)) {
    // Appending overwrites the terminator; a file that does not end with one (cut short, or not
    // a packet at all) is left alone rather than have a message written into its last bytes.
    std::optional<uint64_t> size = packet.file.size();
    // An empty file is a packet whose creator was killed before it wrote the header; under
    // the node's busy flag nobody else writes it, so it is started afresh.
    if (size && *size == 0) {
      packet.isNew = true;
      return start_packet(packet, header) ? PacketError::kNone : PacketError::kCannotCreate;
    }
    if (!size || *size < uint64_t(kPacketHeaderSize) + 2) {
      packet.file.close();
      return PacketError::kNoEnd;
    }
    // The packet ends at the terminator that its packed messages lead to. Anything behind it
    // is the rest of an append that was stopped (see append_to_packet) and is cut off before
    // the next message is written there; two zero bytes at the end of the file prove nothing,
    // since such a rest ends with them too.
    if (std::optional<uint64_t> terminator = find_terminator(packet.file, *size)) {
      if (*terminator + 2 != *size && !packet.file.truncate(*terminator + 2)) {
        packet.file.close();
        return PacketError::kNoEnd;
      }
      packet.endOffset = *terminator;
      return PacketError::kNone;
    }
    // Bytes that do not walk as packed messages: a packet that still ends with a terminator is
    // appended to there; one that does not is left alone.
    uint8_t end[2] = {1, 1};
    if (packet.file.read_at(*size - 2, end, 2) != 2 || end[0] != 0 || end[1] != 0) {
      packet.file.close();
      return PacketError::kNoEnd;
    }
    packet.endOffset = *size - 2;
    return PacketError::kNone;
  }
  if (errno != ENOENT) return PacketError::kCannotOpen;
  if (!packet.file.open(name, File::kCreateExclusive)) return PacketError::kCannotCreate;
  packet.isNew = true;
  return start_packet(packet, header) ? PacketError::kNone : PacketError::kCannotCreate;
}

bool append_to_packet(PacketFile& packet, std::string_view message) {
  if (!packet.file.is_open()) return false;
  // The packet stays whole at every moment, also for a process killed in the middle. A packed
  // message starts with its type, the bytes 02 00: all of it but the first byte, and the new
  // terminator, go in behind the old terminator's first byte (its second byte is the 00 the
  // message has there anyway); then the 02 replaces the old terminator in a write of one
  // byte. Until that write the packet ends where it ended before, and open_node_packet cuts
  // off what follows. Bytes of another shape are written in one piece. A new normal packet's
  // header goes in the first write, with a 00 where the 02 will stand: from that write on the
  // file is an empty packet, until the second makes the message part of it.
  bool twoSteps = message.size() >= 2 && message[1] == 0;
  std::string bytes;
  bytes.reserve(kPacketHeaderSize + message.size() + 2);
  uint64_t at = packet.endOffset;
  if (packet.headerPending) {
    bytes.append(reinterpret_cast<const char*>(packet.header), kPacketHeaderSize);
    if (twoSteps) bytes.push_back('\0');
    at = 0;
  } else if (twoSteps) {
    ++at;
  }
  bytes.append(twoSteps ? message.substr(1) : message);
  bytes.append(reinterpret_cast<const char*>(kTerminator), 2);
  if (packet.file.write_at(at, bytes.data(), bytes.size()) &&
      (!twoSteps || packet.file.write_at(packet.endOffset, message.data(), 1))) {
    packet.endOffset += message.size();
    packet.isNew = false;
    packet.headerPending = false;
    return true;
  }
  if (packet.isNew) {
    discard_packet(packet);
  } else {
    // Put the terminator back where it was and drop whatever part of the message got written.
    packet.file.write_at(packet.endOffset, kTerminator, 2);
    packet.file.truncate(packet.endOffset + 2);
    packet.file.close();
  }
  return false;
}

bool write_packet(PacketFile& packet, const PackedMessageParts& m) {
  std::string bytes;
  encode_packed_message(m, bytes);
  return append_to_packet(packet, bytes);
}

void take_back_message(PacketFile& packet, uint64_t end, bool wasNew) {
  if (!packet.file.is_open()) return;
  if (wasNew) {
    packet.isNew = true;
    discard_packet(packet);
    return;
  }
  packet.file.write_at(end, kTerminator, 2);
  packet.file.truncate(end + 2);
  packet.endOffset = end;
}

void close_packet(PacketFile& packet) { packet.file.close(); }

void discard_packet(PacketFile& packet) {
  if (!packet.file.is_open()) return;
  packet.file.close();
  if (packet.isNew) remove_file(packet.name);
}
