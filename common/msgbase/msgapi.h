// The message base operations: one interface over Squish bases, *.MSG directories and JAM bases.
// Programs reach message areas only through these calls; only the Squish, *.MSG and JAM back
// ends know the disk layouts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control_info.h"
#include "msg_header.h"

// Area types; add kAreaEcho for echomail.
constexpr int kAreaMsgDir = 1;
constexpr int kAreaSquish = 2;
constexpr int kAreaJam = 8;
constexpr int kAreaEcho = 0x80;
// Area open modes.
constexpr int kOpenExisting = 0;
constexpr int kOpenCreate = 2;  // open, or create when missing
// Message open modes.
constexpr int kMsgCreate = 0;
constexpr int kMsgRead = 1;
constexpr int kMsgReadWrite = 3;
// UidToNumber modes.
constexpr int kUidExact = 0;
constexpr int kUidNext = 1;
constexpr int kUidPrevious = 2;

struct AreaImpl;
struct MessageImpl;

// An open area. Callers read numMsg and highMsg; the library keeps them current.
struct Area {
  uint32_t numMsg = 0;   // messages in the area
  uint32_t highMsg = 0;  // highest message number
  int type = 0;          // as opened, echo bit included
  AreaImpl* impl = nullptr;
};

// An open message; leads back to its area.
struct Message {
  Area* area = nullptr;
  uint32_t number = 0;
  MessageImpl* impl = nullptr;
};

// 0 = ready. defaultZone is the zone of *.MSG addresses without INTL/FMPT/TOPT.
int ApiOpen(uint16_t version, uint16_t defaultZone, uint16_t sharing);
// 0 = closed. Closes every area still open.
int ApiClose();

// The area at path (Squish, JAM: base name without extension; *.MSG: the directory), or null.
Area* AreaOpen(const char* path, int mode, int type);
// Non-zero when path holds an area of that type (Squish: .sqd and .sqi exist; JAM: .jhr, .jdt
// and .jdx exist; *.MSG: directory).
int AreaValidate(int type, const char* path);
// 0 = closed. Frees the area.
int AreaClose(Area* area);

// mode kMsgCreate with number 0 creates a new message at the end; kMsgRead/kMsgReadWrite open
// message `number` (1..highMsg). Null when there is no such message or on error.
Message* MessageOpen(Area* area, int mode, uint32_t number);
int MessageClose(Message* msg);
// Fills header (if not null), up to textLength bytes of text from offset (if textLength > 0)
// and up to controlLength bytes of control (if controlLength > 0). Returns the text bytes
// delivered, or -1 on error.
int32_t MessageRead(Message* msg, MessageHeader* header, uint32_t offset, uint32_t textLength,
                    char* text, uint32_t controlLength, char* control);
// append 0: writes header (if given), control (first write only) and the first piece at the
// start of the text; total is the length of the whole text that will be written, NUL included.
// append 1: adds the piece behind the text written so far. Header only: replaces the header
// and keeps text and control. 0 = written, -1 = error.
int MessageWrite(Message* msg, int append, const MessageHeader* header, const char* piece,
                 uint32_t pieceLength, uint32_t total, uint32_t controlLength,
                 const char* control);
// Deletes message number. In Squish and JAM bases later messages move down by one. 0 = killed.
int MessageKill(Area* area, uint32_t number);
uint32_t NumberToUid(Area* area, uint32_t number);
// The UID of an open message as it was when the message was opened (a Squish base's index
// record; a *.MSG message's number); 0 for a message being created. Unlike NumberToUid of its
// number, this names the message read even when another process has renumbered the base since.
uint32_t MessageUid(Message* msg);
// kUidExact, kUidNext or kUidPrevious; 0 when there is no such message.
uint32_t UidToNumber(Area* area, uint32_t uid, int mode);
// Text length, the terminating NUL included (a text stored without one counts one more).
uint32_t TextLength(Message* msg);
// Control information length, the terminating NUL included.
uint32_t ControlLength(Message* msg);

// A file "N.msg" of a *.MSG area too short to hold a message header, as the open of the area
// found it. It counts as no message. Empty files are not among them: a writer creates one to
// reserve its number and fills it a moment later.
struct ShortMessageFile {
  uint32_t number = 0;
  std::string name;  // as it stands in the directory
  uint64_t size = 0;
};
// The short files of a *.MSG area, by number; none for a Squish base.
std::vector<ShortMessageFile> AreaShortFiles(const Area* area);

// Why the last failed operation failed, for the console and the log: "path at offset: what"
// for damaged data, "path: what" otherwise; empty when no reason is known.
const char* ApiLastError();

// What kind of failure the last failed operation met, for callers to decide on: they test the
// kind, never the words of ApiLastError. Set together with the text (a kind may come without
// text: a number that names no message has no words), cleared with it when an operation starts.
enum class ApiErrorKind : uint8_t {
  kNone,             // no failure, or none whose cause is known
  kNotFound,         // no such message or base: a number beyond the area, a message killed
                     // (by UID, or by another process since it was opened), a *.MSG file gone
  kDamaged,          // data that does not add up: the base or message file is refused
  kLocked,           // another process holds the base (or the message) beyond the wait
  kFull,             // no room: the disk or a quota is full, a file size limit is reached,
                     // or the base has reached the largest size or count its format holds
  kIo,               // the system refused otherwise: permissions, an I/O error, out of memory
  kInvalidArgument,  // the caller's mistake: a first write without a header, a rewrite longer
                     // than the message's room
};
ApiErrorKind ApiLastErrorKind();
