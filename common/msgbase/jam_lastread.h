// The lastread file of a JAM base, "<path>.jlr": 16-byte records {UserCRC, UserID, LastReadMsg,
// HighReadMsg}, in any order, found by UserID. The numbers are JAM numbers, which are the UIDs
// of the message base operations, so a scanner keeps its mark here as it keeps UIDs in a .sql.
#pragma once

#include <cstdint>
#include <string>

// "<path>.jlr", found as it exists when its name differs in case.
std::string jam_lastread_name(const std::string& basePath);

struct JamLastRead {
  uint32_t userCrc = 0xFFFFFFFF, userId = 0, lastRead = 0, highRead = 0;
};

// The record of userId in the .jlr of the base at basePath. False when the file or the record
// is missing (what a first run finds); a damaged tail (part of a record) is not read.
bool jam_lastread_get(const std::string& basePath, uint32_t userId, JamLastRead* out);

// Sets LastReadMsg and HighReadMsg of userId's record, which is appended (UserCRC 0xFFFFFFFF,
// no name known) when missing; the file is created when missing. One write of 8 or 16 bytes.
// False when the file cannot be opened, created or written.
bool jam_lastread_set(const std::string& basePath, uint32_t userId, uint32_t lastRead,
                      uint32_t highRead);
