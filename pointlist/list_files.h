// The files of a TEBRIXP run in the current directory: finding the newest POINTS24.nnn,
// reading a list or an exclude file line by line, and the outputs of earlier runs. Works
// through the platform layer only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// ---- Reading lines -------------------------------------------------------------------------

// Reads a file line by line through a buffer of its own. A line is handed out without its LF
// and without a CR in front of the LF; a last line without a line end is handed out once.
// Lines of any length up to kMaxLineLength are handed out whole; of a longer line only its
// first kMaxLineLength bytes are handed out, as kTooLong, and the rest is passed over to its
// end, so that no piece of it is taken for a line of its own.
struct LineReader {
  static constexpr size_t kMaxLineLength = 65536;

  explicit LineReader(const File& file, size_t bufferSize = 65536);

  enum Result { kLine, kTooLong, kEnd, kError };
  // Reads the next line. line points into the reader and stays valid until the next call.
  Result next(std::string_view& line);

 private:
  bool fill();

  const File& file_;
  std::vector<char> buffer_;
  std::string pending_;  // a line that runs over the end of the buffer
  size_t begin_ = 0, end_ = 0;
  uint64_t offset_ = 0;
  bool eof_ = false, error_ = false;
};

// ---- Finding the list ----------------------------------------------------------------------

// The day number of a name "POINTS24.nnn" or "POINT4D.nnn": the three characters behind the
// last '.', all digits. "POINTS24.123" -> 123, "POINTS24.A23", "POINTS24.12" -> nothing.
std::optional<int> day_number(std::string_view name);

// The highest day number among the plain files of the current directory named POINTS24.nnn
// (case ignored), or 0 when there is none.
int newest_list_number();

// Deletes the outputs of earlier runs in the current directory: the plain files named
// POINT4D.nnn with a three-digit day number, 4DPOINTS.DAT and DIRECTP.DAT (case ignored).
// Failures are ignored.
void delete_old_outputs();
