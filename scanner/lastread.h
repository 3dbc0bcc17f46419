// Notes the scan keeps for the next run beside an area. The lastread files (.sql, .jlr, vesk.tim)
// and the run lock are named and kept through the message base library's area kinds
// (area_kind.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// What a run leaves for the next run over an area, beside the lastread file: "<path>.vesk.nxt"
// beside a Squish or JAM base (besideBase), "<dir>/vesk.nxt" in a *.MSG directory.
std::string next_run_name(const std::string& areaPath, bool besideBase);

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
