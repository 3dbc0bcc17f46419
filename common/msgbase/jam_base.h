// The JAM back end (.jhr headers, .jdt texts, .jdx index): the operations msgapi reaches through
// kJamBackEnd, a test hook, and what its reader (jam_read.cc) and writer (jam_write.cc) share:
// the open files of a base with their read caches, the map of live messages, and the handles.
//
// Map: jam_format.h   records, offsets, CRC, dates, attribute bits
//      jam_read.cc    caches, the live map (numbers <-> index positions), loading a message and
//                     presenting it as the operations show messages, the read-side operations
//      jam_write.cc   the lock, creating a base, turning a message into subfields, appending,
//                     rewriting, killing, the write-side operations
#pragma once

#include <string>
#include <vector>

#include "back_end.h"
#include "jam_format.h"
#include "msgapi.h"
#include "platform.h"

namespace jam {

constexpr int kLockTimeoutMs = 10000;
constexpr size_t kWindowSize = 128 * 1024;
constexpr size_t kFirstWindowSize = 8 * 1024;

// A read cache over one file: a window of its bytes that starts small and doubles with each
// read, up to kWindowSize. Reads larger than half the window bypass it.
struct Window {
  std::vector<uint8_t> buf;
  uint64_t offset = 0;
  size_t length = 0;
  size_t next = kFirstWindowSize;
  void drop() {
    length = 0;
    next = kFirstWindowSize;
  }
};

// The files of a base, opened once per process however many handles use them: POSIX record
// locks belong to the process and vanish when any descriptor of the file is closed.
struct BaseFiles {
  std::string jhrName, jdtName, jdxName;
  File jhr, jdt, jdx;
  int users = 0;
  FileView head;      // the .jhr base header as it is now, shared with every writer
  BaseHeader header;  // as last read
  // The live map: index records and the positions among them that hold no message. Numbers
  // are ranks among the live positions; holes are few in a base that gets packed, so memory
  // does not grow with the messages.
  bool mapped = false;
  uint32_t records = 0;
  std::vector<uint32_t> holes;        // ascending
  uint64_t jhrSize = 0, jdtSize = 0;  // as last seen
  Window jdxWin, jhrWin, jdtWin;
  std::vector<Area*> areas;
};

struct JamMessage;
struct JamArea : Area {
  BaseFiles* files = nullptr;
  std::string path;
  uint32_t current = 0;     // number of the message opened last
  uint32_t currentUid = 0;  // its JAM number
  std::vector<JamMessage*> open;
};

// A message as stored: the fixed header, the subfields as stored (and, for writing, one by one
// in stored order), the .jdt text.
struct Stored {
  uint32_t hdrOffset = 0;
  FixedHeader fixed;
  std::string subRaw;
  std::vector<Subfield> subs;  // filled by parse_subs
  std::string text;
};

struct JamMessage : Message {
  JamArea* owner = nullptr;
  int mode = 0;
  uint32_t uid = 0;  // JAM number of an existing message, or of the one a create replaces
  Stored stored;     // existing message as loaded
  bool loaded = false;
  MessageHeader shown;        // the header as MessageRead gives it
  std::string control, text;  // as MessageRead gives them, without the terminating NUL
  // Writing.
  bool creating = false;
  bool written = false;
  bool bodyChanged = false;  // control or text written on an existing message
  bool textGiven = false;    // ... and text among them
  bool failedWrite = false;
  MessageHeader header;
  std::string newControl;
  std::string newText;  // total bytes, zero-filled
  uint32_t textPos = 0;
};
inline JamArea* as_area(Area* a) { return static_cast<JamArea*>(a); }
inline JamMessage* as_message(Message* m) { return static_cast<JamMessage*>(m); }

// ---- jam_read.cc ----
std::vector<BaseFiles*>& open_bases();
void drop_caches(BaseFiles& b);
bool read_exact(const File& f, uint64_t at, void* buf, size_t n);
// Reads the base header from the file and the live map anew.
bool read_state(BaseFiles& b);
// The index position of number (1-based) and back; kNone when there is none.
uint32_t position_of(const BaseFiles& b, uint32_t number);
uint32_t number_of(const BaseFiles& b, uint32_t position);
inline uint32_t live_count(const BaseFiles& b) { return b.records - uint32_t(b.holes.size()); }
bool read_index(BaseFiles& b, uint32_t position, uint32_t& userCrc, uint32_t& hdrOffset,
                bool cached);
// Loads the message whose index record at position names hdrOffset; text too when withText.
bool load_stored(BaseFiles& b, uint32_t hdrOffset, Stored& s, bool withText, bool cached);
// s.subs from s.subRaw.
void parse_subs(Stored& s);
// The message as the operations show it: header, control information, and the lines that go
// behind the stored text (SEEN-BY, PATH, Via).
void present(const Stored& s, MessageHeader& h, std::string& control, std::string& trailer);
// The text as shown: the stored text, then the trailer (after a CR if the text lacks one).
void shown_text(std::string& text, const std::string& trailer);
void update_counts(BaseFiles& b);

// ---- jam_write.cc ----
void release_files(BaseFiles* b);
BaseFiles* open_files(const std::string& path, int mode);
int close_message(JamMessage* m);

}  // namespace jam

int jam_validate(const char* path);
Area* jam_open_area(const char* path, int mode, int type);
int jam_close_area(Area* area);
Message* jam_open_message(Area* area, int mode, uint32_t number);
int jam_close_message(Message* msg);
int32_t jam_read(Message* msg, MessageHeader* header, uint32_t offset, uint32_t textLength,
                 char* text, uint32_t controlLength, char* control);
int jam_write(Message* msg, int append, const MessageHeader* header, const char* piece,
              uint32_t pieceLength, uint32_t total, uint32_t controlLength, const char* control);
int jam_kill(Area* area, uint32_t number);
uint32_t jam_number_to_uid(Area* area, uint32_t number);
uint32_t jam_uid_to_number(Area* area, uint32_t uid, int mode);
uint32_t jam_text_length(Message* msg);
uint32_t jam_control_length(Message* msg);
