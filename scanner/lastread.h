// Lastread files of the scan: Squish's "<path>.sql", an array of 32-bit message UIDs with one
// slot per user number, and "<dir>/vesk.tim", the start time of the last run that scanned a
// *.MSG directory. The scanner reads and writes only its own slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// "<path>.sql" for a Squish area, "<path>/vesk.tim" for a *.MSG area.
std::string lastread_name(const std::string& areaPath, bool isSquish);

// The lock file that a run holds while it works on an area, against a second VESKP run:
// "<path>.vesk.lck" beside a Squish base, "<dir>/vesk.lck" in a *.MSG directory. It is a
// file of its own, never one that the message base library opens, and it stays in place.
std::string area_lock_name(const std::string& areaPath, bool isSquish);

// The stored value of an existing lastread file without changing anything: 0 when the file
// is missing or too short (what a first run would find).
uint32_t peek_lastread(const std::string& name, uint64_t offset);

// Opens the lastread file for reading and writing, or creates it. A new Squish lastread file
// gets userNumber zero slots, so that the slots of users below stay "nothing read".
// False when it can neither be opened nor created.
bool open_lastread(File& file, const std::string& name, bool isSquish, uint16_t userNumber);

// The 32-bit value at offset; 0 when the file is too short to hold it.
uint32_t read_lastread(const File& file, uint64_t offset);
// Writes value at offset, little-endian (the file grows when it is shorter).
void write_lastread(File& file, uint64_t offset, uint32_t value);

// Offset of the value in the file: the slot of userNumber, or 0 for vesk.tim.
inline uint64_t lastread_offset(bool isSquish, uint16_t userNumber) {
  return isSquish ? uint64_t(4) * userNumber : 0;
}

// What a run leaves for the next run over an area, beside the lastread file: "<path>.vesk.nxt"
// beside a Squish base, "<dir>/vesk.nxt" in a *.MSG directory.
std::string next_run_name(const std::string& areaPath, bool isSquish);

struct NextRunNotes {
  // The lastread value written by the run that wrote the notes: the Squish slot's UID, or the
  // start time in vesk.tim.
  uint32_t stamp = 0;
  // Messages whose action could not be done (Squish UIDs, *.MSG numbers), ascending.
  std::vector<uint32_t> left;
  // *.MSG: messages that run examined whose file time (as it was when the message was done)
  // is at or after stamp. A file time alone would make the next run examine them again.
  struct Seen {
    uint32_t number = 0, fileTime = 0;
    bool operator<(const Seen& o) const {
      return number != o.number ? number < o.number : fileTime < o.fileTime;
    }
    bool operator==(const Seen& o) const { return number == o.number && fileTime == o.fileTime; }
  };
  std::vector<Seen> seen;
  bool empty() const { return left.empty() && seen.empty(); }
};

// The bytes of the notes file, and back. decode refuses (nullopt) a file that does not add up:
// shorter than its counts say, longer, or with records out of order.
std::string encode_next_run(const NextRunNotes& notes);
std::optional<NextRunNotes> decode_next_run(std::string_view bytes);

// The notes of the last run; empty notes when the file is missing or refused.
NextRunNotes read_next_run(const std::string& name);
// Replaces the notes file as a whole (a new file renamed over the old one), or removes it
// when there is nothing to note. False when it cannot be written.
bool write_next_run(const std::string& name, const NextRunNotes& notes);
