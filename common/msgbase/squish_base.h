// The Squish back end (.sqd data, .sqi index): the operations msgapi reaches through
// kSquishBackEnd, test hooks, and what its reader (squish_read.cc) and writer
// (squish_write.cc) share: the open files of a base with their read caches, and the handles.
//
// Map: squish_format.h   records, offsets, sizes, checks, hash
//      squish_read.cc    caches, reading by number and UID, loading messages, opening handles
//      squish_write.cc   the lock, the note of a kill and the repair of a stopped one,
//                        creating a base, new messages, replacing, rewriting in place, killing
#pragma once

#include <string>
#include <vector>

#include "back_end.h"
#include "msgapi.h"
#include "platform.h"
#include "squish_format.h"

namespace squish {

constexpr int kLockTimeoutMs = 5000;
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
// Index records move (on a kill) through a buffer of at most this many bytes, a whole number of
// records: the memory a kill needs does not grow with the base.
constexpr size_t kMoveChunk = (1u << 20) - (1u << 20) % kIndexRecordSize;
// POSIX record locks belong to the process and vanish when any descriptor of the file is
// closed, so each base file is opened once per process however many handles use it.

struct BaseFiles {
  std::string sqdName, sqiName;
  std::string sqkName;  // the note of a kill in progress (P.sqk), there only while one is
  bool oldMarksChecked = false;  // an earlier version's kill mark was looked for
  std::vector<uint8_t> moveBuffer;  // index records on their way down, up to kMoveChunk bytes
  File sqd, sqi;
  int users = 0;
  BaseHeader header;  // as last read by any handle
  // The base header bytes of the .sqd as they are now, shared with every writer's page cache;
  // not mapped when the system refuses (refresh then reads the file). Mapped once the base has
  // been read and found to hold a whole base header.
  FileView sqdHead;
  // Read caches. Dropped whenever this process takes the lock, so that they never outlive a
  // change made here; a change by another process is seen as a consistent older state.
  std::vector<uint8_t> window;
  uint64_t windowOffset = 0;
  size_t windowLength = 0;
  size_t windowNext = kFirstWindowSize;  // bytes the next read of the window asks for
  std::vector<uint8_t> indexBlock;
  uint32_t indexFirst = 0;                       // record position (0-based) of indexBlock[0]
  uint32_t indexCount = 0;                       // records held
  uint32_t indexNext = kFirstIndexBlockRecords;  // records the next read of the block asks for
  uint64_t knownSize = 0;                        // .sqd size as last seen
  std::vector<Area*> areas;
};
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
  std::vector<uint8_t> content;  // the new frame as it will be written, from the first write
  uint32_t headSize = 0;         // frame header size of the base at the first write
  uint32_t newFrame = 0;         // the frame taken at MessageClose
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
inline SquishArea* as_area(Area* area) { return static_cast<SquishArea*>(area); }
inline SquishMessage* as_message(Message* msg) { return static_cast<SquishMessage*>(msg); }

// ---- squish_read.cc ----
std::vector<BaseFiles*>& open_bases();
void drop_caches(BaseFiles& b);
bool read_exact(const File& f, uint64_t at, void* buf, size_t n);
// n bytes of the .sqd at at, through the window when cached.
bool read_sqd(BaseFiles& b, uint64_t at, void* buf, size_t n, bool cached);
bool read_base(BaseFiles& b, const std::string& path);
bool read_frame(BaseFiles& b, uint32_t at, FrameHeader& f, bool cached);
bool read_index(BaseFiles& b, uint32_t number, IndexRecord& r, bool cached);
uint32_t find_uid(BaseFiles& b, uint32_t uid, int mode, bool cached);
uint32_t locate(BaseFiles& b, uint32_t guess, uint32_t uid, IndexRecord* found = nullptr);
uint32_t stored_text_length(const SquishMessage& m);

// ---- squish_write.cc ----
void release_files(BaseFiles* b);
BaseFiles* open_files(const std::string& path, int mode);
int close_message(SquishMessage* m);

}  // namespace squish

int squish_validate(const char* path);
Area* squish_open_area(const char* path, int mode, int type);
int squish_close_area(Area* area);
Message* squish_open_message(Area* area, int mode, uint32_t number);
int squish_close_message(Message* msg);
int32_t squish_read(Message* msg, MessageHeader* header, uint32_t offset, uint32_t textLength,
                    char* text, uint32_t controlLength, char* control);
int squish_write(Message* msg, int append, const MessageHeader* header, const char* piece,
                 uint32_t pieceLength, uint32_t total, uint32_t controlLength, const char* control);
int squish_kill(Area* area, uint32_t number);
uint32_t squish_number_to_uid(Area* area, uint32_t number);
uint32_t squish_uid_to_number(Area* area, uint32_t uid, int mode);
uint32_t squish_text_length(Message* msg);
uint32_t squish_control_length(Message* msg);
// Test hook: index records move in reads and writes of this many bytes (any number, also one
// that cuts records, as a write cut short by a kill -9 would), 0 for the normal size.
void squish_index_move_chunk(size_t bytes);
