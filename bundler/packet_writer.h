// FidoNet packets as the bundler writes them: the 58-byte type 2+ packet header, packed
// messages with their INTL/TOPT/FMPT lines, kludges, text and Via line, and the two zero bytes
// that end a packet. Only this module writes packet bytes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "msg_header.h"
#include "platform.h"

constexpr int kPacketHeaderSize = 58;
constexpr int kPackedMessageHeaderSize = 34;
// Attribute bits that travel in a packet: private, crash, file attached, 0x0400, file
// request, return receipt request, is return receipt, audit request, file update request.
constexpr uint16_t kPacketAttrMask = 0xFC13;

// The 58-byte packet header from orig (the best own address) to dest (the route address),
// dated when (local time, month 0-11). password: its first 8 characters, zero-padded; a
// password of 8 or more characters fills the field without a terminating zero.
void encode_packet_header(const Address& orig, const Address& dest, const struct tm& when,
                          std::string_view password, uint8_t out[kPacketHeaderSize]);

// The 20-byte date field of a packed message. The header's FTS date text as it stands when it
// is exactly 19 printable characters; otherwise (empty, short, overlong, control bytes) it is
// made from the written date as "DD Mon YY  HH:MM:SS": tossers that read the field up to its
// zero byte take the padding of a shorter text for empty names. The stored message keeps it.
void packet_date_field(const MessageHeader& h, char out[20]);

// What one packed message is made of, besides its header.
struct PackedMessageParts {
  const MessageHeader* header = nullptr;  // addresses and attributes as routed
  bool intlPresent = false;               // the message carried an INTL kludge
  const char* control = nullptr;          // control information (INTL/TOPT/FMPT removed), or null
  const char* text = nullptr;             // message text, or null
  uint32_t textLength = 0;                // text length, the terminating zero included
  std::string_view viaLine;               // "Via Kaplo/32 0.95 2:200/1, Sun Mar 14 1993 at 12:00"
};

// Appends one packed message to out: the 34-byte header, to, from and subject (cut to 35, 35
// and 71 characters, each followed by a zero byte), the INTL line when the message carried
// one or crosses zones, TOPT and FMPT for points, the kludges, the text up to its first zero
// byte, the closing carriage return where one is needed, the Via line and the zero byte that
// ends the text. The packet terminator is not included.
void encode_packed_message(const PackedMessageParts& m, std::string& out);

// A packet opened for one message: a new normal-flavour packet in the staging directory, or a
// node's hold, crash or direct packet, created or appended to. Once written to, the file on
// disk is always a whole packet: a new node packet is written with its header and terminator
// at once, a new normal packet with its header, its message and the terminator together, and
// a message overwrites the terminator and ends with a new one.
struct PacketFile {
  File file;
  std::string name;
  bool isNew = false;      // created by this run and no message in it yet
  uint64_t endOffset = 0;  // where the terminator starts; the next message is written there
  // A normal packet's header, written together with its first message: the file stays empty
  // until then.
  bool headerPending = false;
  uint8_t header[kPacketHeaderSize] = {};
};

// Why a packet could not be opened.
enum class PacketError {
  kNone,
  kCannotCreate,  // the file could not be created
  kCannotOpen,    // an existing packet could not be opened for writing
  kNoEnd,         // an existing packet is too short or does not end with two zero bytes
};

// Creates the next free normal-flavour packet "<stagingDir>/%08x.out": number is raised by one
// and again for every name that exists. The new file stays empty until the message is
// appended, which writes the header with it: a normal packet takes two writes.
PacketError open_normal_packet(const std::string& stagingDir, int32_t& number,
                               const uint8_t header[kPacketHeaderSize], PacketFile& packet);
// Opens the node packet name for appending, or creates it with header and terminator.
PacketError open_node_packet(const std::string& name, const uint8_t header[kPacketHeaderSize],
                             PacketFile& packet);

// Writes message (from encode_packed_message) followed by the terminator at the packet's end,
// in one write; the packet stays open for the next message. On a failed write the packet is put
// back as it was and closed (a new packet without messages is removed) and false is returned.
bool append_to_packet(PacketFile& packet, std::string_view message);
// Puts one message into its packet: encode_packed_message, then append_to_packet.
bool write_packet(PacketFile& packet, const PackedMessageParts& m);
// Takes the last message out of a packet again: the terminator goes back to end, where the
// packet ended before the message; a packet that was new for it (wasNew) is removed.
void take_back_message(PacketFile& packet, uint64_t end, bool wasNew);
// Closes a packet; it is whole on disk after every message.
void close_packet(PacketFile& packet);
// Closes a packet that got no message; a packet created for it is removed.
void discard_packet(PacketFile& packet);
