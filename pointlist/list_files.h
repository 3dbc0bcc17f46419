// The files of a TEBRIXP run in the current directory: finding the newest POINTS24.nnn,
// reading a list or an exclude file line by line, and the outputs of a run. Works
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

// ---- Outputs -------------------------------------------------------------------------------

// An output file of a run. It is written under a temporary name beside its final name
// ("DIRECTP.DAT.tmp" for "DIRECTP.DAT") and takes the final name only when all outputs are
// complete (commit_outputs), so that a run that fails leaves the previous outputs as they were
// and KAPLOP keeps reading the previous DIRECTP.DAT.
struct OutputFile {
  OutputFile(std::string finalName, size_t size) : name(std::move(finalName)), writeSize(size) {}
  std::string temp_name() const { return name + ".tmp"; }

  std::string name;  // the final name, exactly as created
  size_t writeSize;  // the text is written out once it has grown to this size
  File file;
  bool created = false;  // the temporary file exists
};

// Creates the temporary file of out as a new file: a file or link left under its name is
// removed first (a link is never followed). False when it cannot be created, or when a
// directory stands under the final name, where no file can go.
bool create_output(OutputFile& out);

// Writes text to out and empties it, once it holds writeSize bytes or more, or always when
// flush is set. False when a write fails (a full disk).
bool write_output(OutputFile& out, std::string& text, bool flush);

// Closes and removes the temporary file of out, if it was created.
void discard_output(OutputFile& out);

// Renames the complete outputs over the old files of their names, then deletes what earlier
// runs left beside them: POINT4D.nnn of other day numbers, names that differ from the new
// ones only in case, and temporary files of killed runs. Before the first rename it makes sure
// that each final name can take a file. Returns nullptr, or the output that could not be put
// in place (whose temporary file is then still there, for discard_output).
OutputFile* commit_outputs(OutputFile* outputs, size_t count);
