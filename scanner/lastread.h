// Lastread files of the scan: Squish's "<path>.sql", an array of 32-bit message UIDs with one
// slot per user number, and "<dir>/vesk.tim", the start time of the last run that scanned a
// *.MSG directory. The scanner reads and writes only its own slot.
#pragma once

#include <cstdint>
#include <string>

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
