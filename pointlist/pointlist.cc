#include "pointlist.h"

#include <algorithm>
#include <cstring>

namespace {

// The comma-separated fields of a line up to the phone: field 0 is the keyword in front of the
// first comma, field 5 the phone. The line is scanned once; a missing field is empty.
struct Fields {
  static constexpr int kCount = 6;
  std::string_view field[kCount];

  explicit Fields(std::string_view line) {
    const char* start = line.data();
    const char* end = start + line.size();
    for (int n = 0; n < kCount; ++n) {
      const char* comma = static_cast<const char*>(std::memchr(start, ',', size_t(end - start)));
      if (comma == nullptr) {
        field[n] = std::string_view(start, size_t(end - start));
        return;
      }
      field[n] = std::string_view(start, size_t(comma - start));
      start = comma + 1;
    }
  }
};

// A phone number as it is compared: every '-' removed. "49-99-1111" -> "49991111".
void phone_digits(std::string_view phone, std::string& out) {
  out.clear();
  for (char c : phone)
    if (c != '-') out += c;
}

// Writes value in decimal at p and returns the end: 65534 takes five characters.
char* put_number(char* p, unsigned value) {
  char digits[8];
  char* d = digits + sizeof digits;
  do {
    *--d = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (d != digits + sizeof digits) *p++ = *d++;
  return p;
}

// Appends text, a number and more text: the small lines of the outputs are built in a local
// buffer and appended in one piece. put(out, "Host,", 999, "\n") appends "Host,999\n".
// REQUIRES: before and after together are at most 48 characters long.
void put(std::string& out, std::string_view before, unsigned value, std::string_view after) {
  char text[64];
  char* p = text;
  std::memcpy(p, before.data(), before.size());
  p = put_number(p + before.size(), value);
  std::memcpy(p, after.data(), after.size());
  out.append(text, size_t(p + after.size() - text));
}

// Appends "Point", the line and a line end: the form of a point in a 4D list.
void put_point(std::string& out, std::string_view line) {
  out.append("Point", 5);
  out.append(line);
  out.push_back('\n');
}

// The phone of a point or boss line: the sixth comma-separated field of the whole line (the
// fifth behind the keyword, the fourth behind a boss's node).
constexpr int kPhoneField = 5;

// "Host,<unused>,<address>,<location>,<sysop>,<phone>,<baud>,<flags>": the boss becomes a node
// entry ",<node>,,<location>,..." below a "Host,<net>" line whenever the net changes.
std::optional<uint16_t> convert_host(ConvertState& state, std::string_view line,
                                     ConvertOutputs& out) {
  std::string_view behind = line.substr(5);  // behind "Host,"
  size_t comma = behind.find(',');
  if (comma == std::string_view::npos) {
    state.bossKnown = false;
    return std::nullopt;
  }
  std::string_view text = behind.substr(comma + 1);  // the address and everything after it
  size_t addressEnd = text.find(',');
  std::string_view address = text.substr(0, addressEnd);
  std::string_view rest =  // location, sysop, phone, baud, flags
      addressEnd == std::string_view::npos ? std::string_view() : text.substr(addressEnd + 1);

  // "2:999/20.0" -> "999/20". The zone and the point are taken off the ends of the address
  // field alone, so that a ".0" or "2:" in a name, a phone or a flag such as "INA:10.0.0.1"
  // comes through unchanged, and "12:999/10" is no address of zone 2 (not net 1999).
  if (address.substr(0, 2) == "2:") address.remove_prefix(2);
  if (address.size() >= 2 && address.substr(address.size() - 2) == ".0") address.remove_suffix(2);

  // Without a "/" the net of the previous boss stays in force.
  std::optional<uint16_t> net;
  std::string_view nodeText = address;
  size_t slash = address.find('/');
  if (slash != std::string_view::npos) {
    net = parse_address_number(address.substr(0, slash));
    nodeText = address.substr(slash + 1);
  } else if (state.netKnown) {
    net = state.bossNet;
  }
  std::optional<uint16_t> node = parse_address_number(nodeText);
  if (!net || !node) {
    // An address that cannot be read: the points that follow cannot be placed under the
    // right node, so they are left out until the next readable boss.
    state.bossKnown = false;
    return std::nullopt;
  }

  std::optional<uint16_t> written;
  if (!state.lastHostNet || *state.lastHostNet != *net) {
    put(out.point4d, "Host,", *net, "\n");
    state.lastHostNet = *net;
    written = *net;
  }
  put(out.point4d, ",", *node, ",,");
  out.point4d += rest;
  out.point4d += '\n';

  state.bossKnown = true;
  state.netKnown = true;
  state.bossNet = *net;
  state.bossNode = *node;
  char prefix[16] = "2:";  // up to "2:65534/65534."
  char* p = put_number(prefix + 2, *net);
  *p++ = '/';
  p = put_number(p, *node);
  *p++ = '.';
  state.bossAddress.assign(prefix, size_t(p - prefix));
  state.bossPhoneField.assign(Fields(line).field[kPhoneField]);
  phone_digits(state.bossPhoneField, state.bossPhone);
  return written;
}

// ",<point>,<name>,<location>,<sysop>,<phone>,<baud>,<flags>" below the current boss.
void convert_point(ConvertState& state, std::string_view line, ConvertOutputs& out) {
  put_point(out.point4d, line);

  Fields fields(line);
  std::optional<uint16_t> point = parse_address_number(fields.field[1]);
  if (!point) return;  // no address to write to DIRECTP.DAT
  // A point is direct when it has a telephone of its own: not its boss's, not a placeholder
  // such as "000-0000" or "-", and not named in the exclude file. The phone is taken without
  // its dashes throughout.
  std::string_view phone = fields.field[kPhoneField];
  if (phone == state.bossPhoneField) return;  // the boss's phone, written the same way
  std::string_view boss = state.bossPhone;
  size_t length = 0;  // without the dashes
  char first = 0;
  bool differs = false;
  for (char c : phone) {
    if (c == '-') continue;
    if (length == 0) first = c;
    if (length >= boss.size() || boss[length] != c) differs = true;
    ++length;
  }
  if (length != boss.size()) differs = true;
  bool direct = differs && length > 3 && first != '0' &&
                !is_excluded(state.excludes, state.bossNet, state.bossNode, *point);
  if (!direct) return;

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

  put(out.directp, state.bossAddress, *point, "\n");
}

}  // namespace

std::optional<uint16_t> parse_address_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65534) return std::nullopt;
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
  if (line.substr(0, 1) == ";") {
    out.point4d += line;
    out.point4d += '\n';
  } else if (line.substr(0, 1) == ",") {
    // A point needs its boss: before the first boss, or below one whose address could not be
    // read, it would land under the wrong node.
    if (state.bossKnown) convert_point(state, line, out);
  } else if (line.substr(0, 4) == "Pvt,") {
    // A private point has no phone of its own and is never direct.
    if (state.bossKnown) {
      out.point4d += "Point";
      out.point4d += line.substr(3);
      out.point4d += '\n';
    }
  } else if (line.substr(0, 5) == "Host,") {
    return convert_host(state, line, out);
  }
  return std::nullopt;  // any other line ("Point,", "Hold,", empty ...) gives nothing
}

// ---- LineReader ------------------------------------------------------------------------------

LineReader::LineReader(const File& file, size_t bufferSize)
    : file_(file), buffer_(std::max<size_t>(bufferSize, 1)) {}

bool LineReader::fill() {
  if (eof_ || error_) return false;
  long n = file_.read_at(offset_, buffer_.data(), buffer_.size());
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

LineReader::Result LineReader::next(std::string_view& line) {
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
