#include "pointlist.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace {

#if defined(__SSE2__)
// Bit i is set when byte i of the text is a comma, for its first min(size, 64) bytes: the
// first commas of a line, sixteen bytes compared at once. A text shorter than 64 bytes gives
// whole blocks as far as they go and a last block that ends with the text, which may overlap
// the one before it (a comma seen twice sets the same bit). Nothing past the text is read.
// REQUIRES: size >= 16.
inline uint64_t first_commas(const char* p, size_t size) {
  const __m128i commaBytes = _mm_set1_epi8(',');
  auto commas_of = [&](size_t at) {  // bit i: byte at + i is a comma
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, commaBytes))));
  };
  uint64_t commas = commas_of(0);
  if (size >= 64) return commas | commas_of(16) << 16 | commas_of(32) << 32 | commas_of(48) << 48;
  if (size >= 32) commas |= commas_of(16) << 16;
  if (size >= 48) commas |= commas_of(32) << 32;
  return commas | commas_of(size - 16) << (size - 16);
}
#endif

// The comma-separated fields of a line up to the phone: field 0 is the keyword in front of the
// first comma, field 5 the phone; a missing field is empty. This runs on every line of a list
// of some hundred thousand lines, so the commas are found sixteen bytes at a time where the
// processor compares that many at once (SSE2), else and in the last bytes eight at a time in
// a 64-bit word, and only as far as the phone's end. Nothing past the line is ever read.
// ",2,P,T" -> "", "2", "P", "T", "", "".
class Fields {
 public:
  static constexpr int kCount = 6;

  explicit Fields(std::string_view line) : line_(line) {
    const char* p = line.data();
    const size_t size = line.size();
    size_t base = 0;
#if defined(__SSE2__)
    const __m128i commaBytes = _mm_set1_epi8(',');
    // The usual line has its first six commas within its first 64 bytes: their offsets are
    // taken from one 64-bit mask of those bytes.
    if (size >= 16) {
      uint64_t commas = first_commas(p, size);
      // Five offsets without a test each: once the mask runs out, the top bit stands in for
      // the missing commas, and those offsets are then taken again below.
      constexpr uint64_t kTop = uint64_t(1) << 63;
      uint64_t rest = commas;
      comma_[0] = size_t(__builtin_ctzll(rest | kTop));
      rest &= rest - 1;
      comma_[1] = size_t(__builtin_ctzll(rest | kTop));
      rest &= rest - 1;
      comma_[2] = size_t(__builtin_ctzll(rest | kTop));
      rest &= rest - 1;
      comma_[3] = size_t(__builtin_ctzll(rest | kTop));
      rest &= rest - 1;
      comma_[4] = size_t(__builtin_ctzll(rest | kTop));
      rest &= rest - 1;
      if (rest != 0) {
        comma_[5] = size_t(__builtin_ctzll(rest));
        found_ = kCount;
        return;
      }
      // Fewer than six commas in these bytes: as many as there are.
      int found = 0;
      for (; commas != 0; commas &= commas - 1) comma_[found++] = size_t(__builtin_ctzll(commas));
      found_ = found;
      if (size <= 64) return;
      base = 64;
    }
    for (; size - base >= 16; base += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + base));
      unsigned commas = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, commaBytes)));
      while (commas != 0) {
        comma_[found_++] = base + size_t(__builtin_ctz(commas));
        if (found_ == kCount) return;
        commas &= commas - 1;
      }
    }
#endif
    for (; base < size; base += 8) {
      uint64_t word = 0;  // bytes past the end of the line stay 0, which is no comma
      if (size - base >= 8) {
        std::memcpy(&word, p + base, 8);
      } else {
        for (size_t i = base; i < size; ++i) word |= uint64_t(uint8_t(p[i])) << (8 * (i - base));
      }
      if constexpr (std::endian::native == std::endian::big) {
        if (size - base >= 8) word = __builtin_bswap64(word);
      }
      // The high bit of each byte that is a comma, and of no other byte: x is 0 exactly there,
      // and adding 0x7f to the low seven bits of a nonzero byte sets its high bit.
      constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
      uint64_t x = word ^ 0x2c2c2c2c2c2c2c2cull;
      uint64_t commas = ~(((x & kLow7) + kLow7) | x | kLow7);
      while (commas != 0) {
        comma_[found_++] = base + size_t(__builtin_ctzll(commas) >> 3);
        if (found_ == kCount) return;
        commas &= commas - 1;
      }
    }
  }

  // REQUIRES: 0 <= n < kCount.
  std::string_view field(int n) const {
    if (n > found_) return {};
    size_t start = n == 0 ? 0 : comma_[n - 1] + 1;
    size_t end = n < found_ ? comma_[n] : line_.size();
    return line_.substr(start, end - start);
  }
  // The text behind the comma that ends field n; empty when there is no such comma.
  std::string_view behind(int n) const {
    return n < found_ ? line_.substr(comma_[n] + 1) : std::string_view();
  }
  int commas() const { return found_; }

 private:
  std::string_view line_;
  size_t comma_[kCount];  // offsets of the first found_ commas; the rest is never read
  int found_ = 0;
};

// The phone of a point or boss line: the sixth comma-separated field of the whole line (the
// fifth behind the keyword, the fourth behind a boss's node).
constexpr int kPhoneField = 5;

// The two fields of a point line that its conversion needs: field 1, the point number, and
// field 5, the phone (as Fields gives them). ",2,P,T,U,49-22,9600" -> "2", "49-22".
struct PointFields {
  std::string_view number, phone;
};
__attribute__((always_inline)) inline PointFields point_fields(std::string_view line) {
#if defined(__SSE2__)
  // The usual point has its first six commas within its first 64 bytes: the four that bound
  // the two fields are taken from the mask, the others only passed over.
  if (line.size() >= 16) {
    uint64_t commas = first_commas(line.data(), line.size());
    uint64_t rest = commas & (commas - 1);  // from comma 1 on
    uint64_t from4 = rest & (rest - 1);
    from4 &= from4 - 1;
    from4 &= from4 - 1;  // from comma 4 on
    uint64_t from5 = from4 & (from4 - 1);
    if (from5 != 0) {
      // c0 < c1 < c4 < c5 < line.size()
      size_t c0 = size_t(__builtin_ctzll(commas)), c1 = size_t(__builtin_ctzll(rest));
      size_t c4 = size_t(__builtin_ctzll(from4)), c5 = size_t(__builtin_ctzll(from5));
      return {std::string_view(line.data() + c0 + 1, c1 - c0 - 1),
              std::string_view(line.data() + c4 + 1, c5 - c4 - 1)};
    }
  }
#endif
  Fields fields(line);
  return {fields.field(1), fields.field(kPhoneField)};
}

// The value of a decimal address part, or -1 when the text is none (see parse_address_number).
// Returned as a plain int so that the per-line callers keep it in a register.
inline int address_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 65534 ? value : -1;
}

// A phone number as it is compared: every '-' removed. "49-99-1111" -> "49991111".
void phone_digits(std::string_view phone, std::string& out) {
  out.clear();
  for (char c : phone)
    if (c != '-') out += c;
}

// True when a and b hold the same bytes. Phones mostly have 8 to 16 characters: those are
// compared as two words that may overlap, without a call.
inline bool same_text(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
}

// True when a point's phone is one of its own: taken without its dashes, it differs from its
// boss's (bossDigits, also without dashes), has more than three characters and does not
// start with '0'. "49-99-2222" under "49991111" -> true; "4999-111-1", "0499", "1-2-3" -> false.
bool own_phone(std::string_view phone, std::string_view bossDigits) {
  const char* p = phone.data();
  const char* end = p + phone.size();
  while (p != end && *p == '-') ++p;
  if (p == end || *p == '0') return false;
  // The digits that the boss's phone has as well, up to the first that differs.
  size_t length = 0;  // characters without the dashes
  for (; p != end; ++p) {
    if (*p == '-') continue;
    if (length == bossDigits.size() || bossDigits[length] != *p) break;
    ++length;
  }
  if (p == end) return length != bossDigits.size() && length > 3;  // at most a prefix of it
  // Different: enough characters are all that is left to see.
  for (; p != end && length <= 3; ++p)
    if (*p != '-') ++length;
  return length > 3;
}

// Writes value in decimal at p and returns the end: 65534 takes five characters.
char* put_number(char* p, unsigned value) { return std::to_chars(p, p + 10, value).ptr; }

// Appends text, a number and more text. put(out, "Host,", 999, "\n") appends "Host,999\n".
// The texts are literals, so that their copies are a few stores each.
template <size_t kBefore, size_t kAfter>
void put(std::string& out, const char (&before)[kBefore], unsigned value,
         const char (&after)[kAfter]) {
  char text[kBefore + kAfter + 8];
  char* p = put_number(text + kBefore - 1, value);
  std::memcpy(text, before, kBefore - 1);
  std::memcpy(p, after, kAfter - 1);
  out.append(text, size_t(p + kAfter - 1 - text));
}
// The same, built in place at the end of the buffer, which has room for it.
template <size_t kBefore, size_t kAfter>
void put(OutputBuffer& out, const char (&before)[kBefore], unsigned value,
         const char (&after)[kAfter]) {
  static_assert(kBefore + kAfter + 8 <= OutputBuffer::kLineRoom);
  char* text = out.tail();
  char* p = put_number(text + kBefore - 1, value);
  std::memcpy(text, before, kBefore - 1);
  std::memcpy(p, after, kAfter - 1);
  out.extend_to(p + kAfter - 1);
}

// Appends a point's address to DIRECTP.DAT: the boss's "2:net/node.", the point and a line end.
void put_address(std::string& out, const ConvertState& state, unsigned point) {
  char text[sizeof state.bossAddress + 8];
  std::memcpy(text, state.bossAddress, sizeof state.bossAddress);
  char* p = put_number(text + state.bossAddressLength, point);
  *p++ = '\n';
  out.append(text, size_t(p - text));
}
void put_address(OutputBuffer& out, const ConvertState& state, unsigned point) {
  static_assert(sizeof state.bossAddress + 8 <= OutputBuffer::kLineRoom);
  char* text = out.tail();
  std::memcpy(text, state.bossAddress, sizeof state.bossAddress);  // all of it: one copy
  char* p = put_number(text + state.bossAddressLength, point);
  *p++ = '\n';
  out.extend_to(p);
}

// Appends "Point", the line and a line end: the form of a point in a 4D list.
template <typename Text>
void put_point(Text& out, std::string_view line) {
  out.append("Point", 5);
  out.append(line);
  out.push_back('\n');
}

// "Host,<unused>,<address>,<location>,<sysop>,<phone>,<baud>,<flags>": the boss becomes a node
// entry ",<node>,,<location>,..." below a "Host,<net>" line whenever the net changes. Returns
// the net when a "Host,<net>" line was written, else -1.
template <typename Outputs>
int convert_host(ConvertState& state, std::string_view line, Outputs& out) {
  Fields fields(line);
  if (fields.commas() < 2) {  // no address field behind "Host,<unused>"
    state.bossKnown = false;
    return -1;
  }
  std::string_view address = fields.field(2);
  std::string_view rest = fields.behind(2);  // location, sysop, phone, baud, flags

  // "2:999/20.0" -> "999/20". The zone and the point are taken off the ends of the address
  // field alone, so that a ".0" or "2:" in a name, a phone or a flag such as "INA:10.0.0.1"
  // comes through unchanged, and "12:999/10" is no address of zone 2 (not net 1999).
  if (address.substr(0, 2) == "2:") address.remove_prefix(2);
  if (address.size() >= 2 && address.substr(address.size() - 2) == ".0") address.remove_suffix(2);

  // Without a "/" the net of the previous boss stays in force.
  int net = -1;
  std::string_view nodeText = address;
  size_t slash = address.find('/');
  if (slash != std::string_view::npos) {
    net = address_number(address.substr(0, slash));
    nodeText = address.substr(slash + 1);
  } else if (state.netKnown) {
    net = state.bossNet;
  }
  int node = address_number(nodeText);
  if (net < 0 || node < 0) {
    // An address that cannot be read: the points that follow cannot be placed under the
    // right node, so they are left out until the next readable boss.
    state.bossKnown = false;
    return -1;
  }

  int written = -1;
  if (!state.lastHostNet || *state.lastHostNet != net) {
    put(out.point4d, "Host,", unsigned(net), "\n");
    state.lastHostNet = uint16_t(net);
    written = net;
  }
  put(out.point4d, ",", unsigned(node), ",,");
  out.point4d.append(rest);
  out.point4d.push_back('\n');

  state.bossKnown = true;
  state.netKnown = true;
  state.bossNet = uint16_t(net);
  state.bossNode = uint16_t(node);
  char* prefix = state.bossAddress;
  std::memset(prefix, 0, sizeof state.bossAddress);
  prefix[0] = '2';
  prefix[1] = ':';
  char* p = put_number(prefix + 2, unsigned(net));
  *p++ = '/';
  p = put_number(p, unsigned(node));
  *p++ = '.';
  state.bossAddressLength = uint8_t(p - prefix);
  state.bossPhoneField.assign(fields.field(kPhoneField));
  phone_digits(state.bossPhoneField, state.bossPhone);
  return written;
}

// ",<point>,<name>,<location>,<sysop>,<phone>,<baud>,<flags>" below the current boss.
template <typename Outputs>
void convert_point(ConvertState& state, std::string_view line, Outputs& out) {
  put_point(out.point4d, line);

  // A point is direct when it has a telephone of its own: not its boss's, not a placeholder
  // such as "000-0000" or "-", and not named in the exclude file; and it needs a point number
  // to be written to DIRECTP.DAT. The phone is tested first: most points share their boss's.
  PointFields fields = point_fields(line);
  if (same_text(fields.phone, state.bossPhoneField))
    return;  // the boss's phone, written the same way
  if (!own_phone(fields.phone, state.bossPhone)) return;
  int point = address_number(fields.number);
  if (point < 0) return;  // no address to write to DIRECTP.DAT
  if (is_excluded(state.excludes, state.bossNet, state.bossNode, uint16_t(point))) return;

  if (!state.lastDirectNet || *state.lastDirectNet != state.bossNet) {
    put(out.points4d, ";\nHost,", state.bossNet, "\n");
    put(out.points4d, ";\n,", state.bossNode, "\n");
    state.lastDirectNet = state.bossNet;
    state.lastDirectNode = state.bossNode;
  } else if (!state.lastDirectNode || *state.lastDirectNode != state.bossNode) {
    put(out.points4d, ";\n,", state.bossNode, "\n");
    state.lastDirectNode = state.bossNode;
  }
  put_point(out.points4d, line);

  put_address(out.directp, state, unsigned(point));
}

// Converts one line into either kind of outputs (ConvertOutputs, BufferedOutputs); returns the
// net of a "Host" line written, else -1.
template <typename Outputs>
int convert_any_line(ConvertState& state, std::string_view line, Outputs& out) {
  // The points, most of the list, are tested first.
  if (line.empty()) return -1;
  if (line[0] == ',') {
    // A point needs its boss: before the first boss, or below one whose address could not be
    // read, it would land under the wrong node.
    if (state.bossKnown) convert_point(state, line, out);
  } else if (line[0] == ';') {
    out.point4d.append(line);
    out.point4d.push_back('\n');
  } else if (line.substr(0, 4) == "Pvt,") {
    // A private point has no phone of its own and is never direct.
    if (state.bossKnown) {
      out.point4d.append("Point", 5);
      out.point4d.append(line.substr(3));
      out.point4d.push_back('\n');
    }
  } else if (line.substr(0, 5) == "Host,") {
    return convert_host(state, line, out);
  }
  return -1;  // any other line ("Point,", "Hold,", empty ...) gives nothing
}

}  // namespace

std::optional<uint16_t> parse_address_number(std::string_view text) {
  int value = address_number(text);
  if (value < 0) return std::nullopt;
  return uint16_t(value);
}

std::optional<ExcludeEntry> parse_exclude_line(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  size_t start = 0;
  while (start < line.size() && blank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !blank(line[end])) ++end;
  std::string_view token = line.substr(start, end - start);
  if (token.substr(0, 2) == "2:") token.remove_prefix(2);

  size_t slash = token.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view nodePart = token.substr(slash + 1);
  std::string_view pointPart;
  size_t dot = nodePart.find('.');
  if (dot != std::string_view::npos) {
    pointPart = nodePart.substr(dot + 1);
    nodePart = nodePart.substr(0, dot);
  }
  ExcludeEntry e;
  std::optional<uint16_t> net = parse_address_number(token.substr(0, slash));
  std::optional<uint16_t> node = parse_address_number(nodePart);
  if (!net || !node) return std::nullopt;
  e.net = *net;
  e.node = *node;
  if (dot != std::string_view::npos) {
    std::optional<uint16_t> point = parse_address_number(pointPart);
    if (!point) return std::nullopt;
    e.point = *point;
  }
  return e;
}

bool is_excluded(const std::vector<ExcludeEntry>& excludes, uint16_t net, uint16_t node,
                 uint16_t point) {
  for (const ExcludeEntry& e : excludes)
    if (e.net == net && e.node == node && (e.point == 0 || e.point == point)) return true;
  return false;
}

void pass_over_line(ConvertState& state, std::string_view head) {
  if (head.substr(0, 5) == "Host,") state.bossKnown = false;
}


std::optional<uint16_t> convert_line(ConvertState& state, std::string_view line,
                                     ConvertOutputs& out) {
  int net = convert_any_line(state, line, out);
  if (net < 0) return std::nullopt;
  return uint16_t(net);
}

int convert_line_net(ConvertState& state, std::string_view line, BufferedOutputs& out) {
  // Invariant: each buffer has room for what this line adds.
  assert(line.size() <= LineReader::kMaxLineLength && !out.point4d.full() &&
         !out.points4d.full() && !out.directp.full());
  return convert_any_line(state, line, out);
}

// ---- LineReader ------------------------------------------------------------------------------

LineReader::LineReader(const File& file, size_t bufferSize)
    : file_(file), buffer_(std::max<size_t>(bufferSize, 1) + kRoom) {}

bool LineReader::fill() {
  if (eof_ || error_) return false;
  long n = file_.read_at(offset_, buffer_.data(), buffer_.size() - kRoom);
  if (n < 0) {
    error_ = true;
    return false;
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  offset_ += uint64_t(n);
  begin_ = 0;
  end_ = size_t(n);
  return true;
}

LineReader::Result LineReader::next_slow(std::string_view& line) {
  // A whole line in the buffer that is too long to be taken in next().
  if (begin_ != end_) {
    const char* from = buffer_.data() + begin_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
    if (lf != nullptr) {
      size_t n = size_t(lf - from);
      begin_ += n + 1;
      if (n != 0 && from[n - 1] == '\r' && n <= kMaxLineLength + 1) --n;
      line = std::string_view(from, n);
      if (n > kMaxLineLength) {  // only with a buffer larger than the limit
        line = line.substr(0, kMaxLineLength);
        return kTooLong;
      }
      return kLine;
    }
  }
  line = {};
  pending_.clear();
  bool any = false;  // some byte of this line has been read
  // One byte more than the limit is kept, for a CR in front of the LF; of a longer line only
  // that much of its start is kept and the rest is passed over.
  auto take = [&](const char* from, size_t n) {
    size_t room = kMaxLineLength + 2 - pending_.size();
    pending_.append(from, std::min(n, room));
  };
  for (;;) {
    if (begin_ == end_ && !fill()) {
      if (error_) return kError;
      if (!any) return kEnd;
      line = pending_;  // a last line without a line end
      break;
    }
    any = true;
    const char* from = buffer_.data() + begin_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
    if (lf == nullptr) {
      take(from, end_ - begin_);
      begin_ = end_;
      continue;
    }
    size_t n = size_t(lf - from);
    begin_ += n + 1;
    if (pending_.empty()) {
      line = std::string_view(from, n);  // the whole line lies in the buffer
    } else {
      take(from, n);
      line = pending_;
    }
    break;
  }
  if (!line.empty() && line.back() == '\r' && line.size() <= kMaxLineLength + 1)
    line.remove_suffix(1);
  if (line.size() > kMaxLineLength) {
    line = line.substr(0, kMaxLineLength);
    return kTooLong;
  }
  return kLine;
}

// ---- Finding the list ----------------------------------------------------------------------

std::optional<int> day_number(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot != 4) return std::nullopt;
  int value = 0;
  for (char c : name.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

int newest_list_number() {
  int newest = 0;
  for (const std::string& name : list_directory("", "POINTS24.???")) {
    std::optional<int> day = day_number(name);
    if (day && *day > newest && file_exists(name)) newest = *day;
  }
  return newest;
}

void delete_old_outputs() {
  for (const std::string& name : list_directory("", "POINT4D.???"))
    if (day_number(name) && file_exists(name)) remove_file(name);
  for (const char* fixed : {"4DPOINTS.DAT", "DIRECTP.DAT"})
    for (const std::string& name : list_directory("", fixed))
      if (file_exists(name)) remove_file(name);
}
