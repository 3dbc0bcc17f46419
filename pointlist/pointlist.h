// The point list converter: turns a regional point list (POINTS24.nnn) into a 4D point list
// (POINT4D.nnn), the list of direct points in the same form (4DPOINTS.DAT) and their addresses
// (DIRECTP.DAT). Everything here works on lines and strings; the program tebrixp.cc owns the
// files and the console.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---- Numbers and the exclude file ----------------------------------------------------------

// A decimal address part: one or more digits, nothing else, with a value of at most 65534.
// 65535 is no address part (it is the wildcard of address lists and -1 in headers), so it is
// refused like a number that does not fit in 16 bits. "17" -> 17; "", "1a", "65535" -> nothing.
std::optional<uint16_t> parse_address_number(std::string_view text);

// One line of the exclude file: a boss node (point 0: all its points) or a single point.
struct ExcludeEntry {
  uint16_t net = 0, node = 0, point = 0;
};

// Reads one exclude line, "[2:]net/node[.point]". Blanks around the address are skipped; any
// text behind the address that is separated from it by a blank is a comment.
// "2:999/10.2" -> 999/10.2; "999/10" -> 999/10.0; "1:999/10", "999", "x/y" -> nothing.
std::optional<ExcludeEntry> parse_exclude_line(std::string_view line);

// True when the exclude list names net/node as a whole (point 0) or this very point.
bool is_excluded(const std::vector<ExcludeEntry>& excludes, uint16_t net, uint16_t node,
                 uint16_t point);

// ---- Lines of the point list ---------------------------------------------------------------

// State carried from line to line. The "last written" parts are empty until something has been
// written, so that a net or node 0 is not mistaken for "already written".
struct ConvertState {
  std::vector<ExcludeEntry> excludes;  // searched in file order, never sorted

  // The current boss node. bossKnown is false before the first readable "Host," line and after
  // a "Host," line whose address cannot be read; points are then not placed under any node.
  bool bossKnown = false;
  bool netKnown = false;  // a net has been read; a "Host," line without "/" keeps it
  uint16_t bossNet = 0, bossNode = 0;
  char bossAddress[16] = {};  // "2:net/node.", the start of its points' addresses
  uint8_t bossAddressLength = 0;
  std::string bossPhone;       // with every '-' removed
  std::string bossPhoneField;  // as the list writes it

  std::optional<uint16_t> lastHostNet;     // last net of a "Host" line in POINT4D.nnn
  std::optional<uint16_t> lastDirectNet;   // last net of a heading in 4DPOINTS.DAT
  std::optional<uint16_t> lastDirectNode;  // last node of a heading in 4DPOINTS.DAT
};

// Text produced for the three output files; the caller writes it out and empties it.
struct ConvertOutputs {
  std::string point4d;   // POINT4D.nnn
  std::string points4d;  // 4DPOINTS.DAT
  std::string directp;   // DIRECTP.DAT
};

// The text of one output file between two writes, for the program's loop over a whole list:
// appending is a plain copy into memory held for the run, without a test for room, because
// the buffer always has room for the text of one more line as long as its owner writes it out
// and empties it once it holds writeSize bytes or more (full()).
class OutputBuffer {
 public:
  // The most that one line of the list adds to one output: the line itself (at most
  // LineReader::kMaxLineLength bytes) with "Point" and a line end, behind a 4D heading.
  static constexpr size_t kLineRoom = 65536 + 64;

  explicit OutputBuffer(size_t writeSize)
      : buffer_(new char[writeSize + kLineRoom]),
        end_(buffer_.get()),
        full_(buffer_.get() + writeSize) {}

  void append(const char* text, size_t n) {
    std::memcpy(end_, text, n);
    end_ += n;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push_back(char c) { *end_++ = c; }
  // For text built in place: it is written from tail() on, at most kLineRoom bytes, and
  // extend_to(its end) makes it part of the buffer.
  char* tail() { return end_; }
  void extend_to(char* end) { end_ = end; }

  const char* data() const { return buffer_.get(); }
  size_t size() const { return size_t(end_ - buffer_.get()); }
  bool empty() const { return end_ == buffer_.get(); }
  bool full() const { return end_ >= full_; }
  void clear() { end_ = buffer_.get(); }

 private:
  std::unique_ptr<char[]> buffer_;
  char* end_;
  const char* full_;  // where the text reaches its write size
};

// The three outputs of the program, each written out at its own size.
struct BufferedOutputs {
  OutputBuffer point4d{65536};
  OutputBuffer points4d{16384};
  OutputBuffer directp{16384};
};

// Converts one line of the list (without its line end; a trailing CR is already removed) and
// appends the result to out. Returns the net when a "Host" line was written to POINT4D.nnn, for
// the net counter on the console.
//
// Example: under "Host,1,2:999/10,Town,Sysop,49-99-1111,9600," the line
// ",2,Point_Two,Town,User,49-99-2222,9600," gives "Point,2,Point_Two,..." in POINT4D.nnn and
// in 4DPOINTS.DAT (below ";\nHost,999\n;\n,10\n"), and "2:999/10.2\n" in DIRECTP.DAT.
std::optional<uint16_t> convert_line(ConvertState& state, std::string_view line,
                                     ConvertOutputs& out);
// The same for the program's loop over every line: into buffers, and the net as a plain
// number, -1 when no "Host" line was written (a returned optional slows the loop measurably).
// REQUIRES: line is at most LineReader::kMaxLineLength bytes long; no buffer of out is full().
int convert_line_net(ConvertState& state, std::string_view line, BufferedOutputs& out);

// Notes a line that is passed over unread (one longer than LineReader takes) by its start:
// when it is a boss line, the points below it cannot be placed and are left out until the
// next readable boss, as below a boss whose address cannot be read.
void pass_over_line(ConvertState& state, std::string_view head);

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
  Result next(std::string_view& line) {
    // The usual case here, without a call: the whole line lies in the buffer.
    if (begin_ != end_) {
      const char* from = buffer_.data() + begin_;
      const char* lf = find_lf(from, end_ - begin_);
      if (lf != nullptr) {
        size_t n = size_t(lf - from);
        if (n <= kMaxLineLength) {
          begin_ += n + 1;
          if (n != 0 && from[n - 1] == '\r') --n;
          line = std::string_view(from, n);
          return kLine;
        }
      }
    }
    return next_slow(line);
  }

 private:
  static constexpr size_t kRoom = 64;  // behind the text in buffer_: read, never filled

  // The first LF of the n bytes at from, or nullptr. The usual line ends within 64 bytes:
  // those are compared at once, as far as they are text or the room behind it (what stands
  // past the text counts for nothing).
  static const char* find_lf(const char* from, size_t n) {
#if defined(__SSE2__)
    const __m128i lfBytes = _mm_set1_epi8('\n');
    auto lfs_of = [&](size_t at) {  // bit i: byte at + i is an LF
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
      return uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lfBytes))));
    };
    uint64_t lfs = lfs_of(0) | lfs_of(16) << 16 | lfs_of(32) << 32 | lfs_of(48) << 48;
    if (n < 64) lfs &= (uint64_t(1) << n) - 1;
    if (lfs != 0) return from + __builtin_ctzll(lfs);
    if (n <= 64) return nullptr;
    return static_cast<const char*>(std::memchr(from + 64, '\n', n - 64));
#else
    return static_cast<const char*>(std::memchr(from, '\n', n));
#endif
  }

  bool fill();
  Result next_slow(std::string_view& line);

  const File& file_;
  std::vector<char> buffer_;  // the text read, then kRoom bytes
  std::string pending_;       // a line that runs over the end of the buffer
  size_t begin_ = 0, end_ = 0;
  uint64_t offset_ = 0;
  bool eof_ = false, error_ = false;
};

static_assert(OutputBuffer::kLineRoom >= LineReader::kMaxLineLength + 32);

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
