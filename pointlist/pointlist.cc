// The conversion of one point list line, and the reading of exclude lines: plain text work on
// string views, no files.
#include "pointlist.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// The first comma-separated fields of a line, up to the phone: field 0 is the keyword in front
// of the first comma, field 5 the phone; a missing field is empty.
// ",2,P,T" -> "", "2", "P", "T", "", "".
struct Fields {
  static constexpr int kCount = 6;
  std::string_view field[kCount];
  int commas = 0;  // commas found, at most kCount
};

Fields split_fields(std::string_view line) {
  Fields f;
  const char* p = line.data();
  const char* end = p + line.size();
  int i = 0;
  for (; i < Fields::kCount; ++i) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', size_t(end - p)));
    if (comma == nullptr) break;
    f.field[i] = std::string_view(p, size_t(comma - p));
    p = comma + 1;
  }
  f.commas = i;
  if (i < Fields::kCount) f.field[i] = std::string_view(p, size_t(end - p));
  return f;
}

// The text of line behind the comma that ends field i of f; empty when no comma ends it.
std::string_view behind(std::string_view line, const Fields& f, int i) {
  if (i >= f.commas) return {};
  return line.substr(size_t(f.field[i].data() - line.data()) + f.field[i].size() + 1);
}

// The phone of a point or boss line: the sixth comma-separated field of the whole line (the
// fifth behind the keyword, the fourth behind a boss's node).
constexpr int kPhoneField = 5;

// The value of a decimal address part, or -1 when the text is none (see parse_address_number).
int address_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 65534 ? value : -1;
}

// A phone number as it is compared: every '-' removed. "49-99-1111" -> "49991111".
std::string phone_digits(std::string_view phone) {
  std::string digits(phone);
  digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
  return digits;
}

// True when a point's phone is one of its own: taken without its dashes, it differs from its
// boss's (bossDigits, also without dashes), has more than three characters and does not
// start with '0'. "49-99-2222" under "49991111" -> true; "4999-111-1", "0499", "1-2-3" -> false.
// Most points share their boss's phone, so the phone is compared where it stands in the line.
bool own_phone(std::string_view phone, std::string_view bossDigits) {
  size_t first = phone.find_first_not_of('-');
  if (first == std::string_view::npos || phone[first] == '0') return false;
  size_t length = phone.size() - size_t(std::count(phone.begin(), phone.end(), '-'));
  if (length <= 3) return false;
  if (length != bossDigits.size()) return true;
  size_t i = 0;  // the next digit of the boss's phone
  for (char c : phone.substr(first))
    if (c != '-' && c != bossDigits[i++]) return true;
  return false;
}

// Appends value in decimal, without leading zeros.
void append_number(std::string& out, unsigned value) {
  char text[16];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Appends "Point", the line and a line end: the form of a point in a 4D list.
void append_point(std::string& out, std::string_view line) {
  out.append("Point", 5).append(line).append(1, '\n');
}

// "Host,<unused>,<address>,<location>,<sysop>,<phone>,<baud>,<flags>": the boss becomes a node
// entry ",<node>,,<location>,..." below a "Host,<net>" line whenever the net changes.
LineResult convert_host(ConvertState& state, std::string_view line, ConvertOutputs& out) {
  LineResult result;
  Fields fields = split_fields(line);
  if (fields.commas < 2) {  // no address field behind "Host,<unused>"
    state.bossKnown = false;
    result.unreadableBoss = true;
    return result;
  }
  std::string_view address = fields.field[2];
  std::string_view rest = behind(line, fields, 2);  // location, sysop, phone, baud, flags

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
    result.unreadableBoss = true;
    return result;
  }

  if (state.lastHostNet != net) {
    out.point4d += "Host,";
    append_number(out.point4d, unsigned(net));
    out.point4d += '\n';
    state.lastHostNet = uint16_t(net);
    result.hostNet = uint16_t(net);
  }
  out.point4d += ',';
  append_number(out.point4d, unsigned(node));
  out.point4d += ",,";
  out.point4d += rest;
  out.point4d += '\n';

  state.bossKnown = true;
  state.netKnown = true;
  state.bossNet = uint16_t(net);
  state.bossNode = uint16_t(node);
  state.bossPhoneField.assign(fields.field[kPhoneField]);
  state.bossPhone = phone_digits(state.bossPhoneField);
  state.bossAddress.assign("2:");
  append_number(state.bossAddress, unsigned(net));
  state.bossAddress += '/';
  append_number(state.bossAddress, unsigned(node));
  state.bossAddress += '.';
  return result;
}

// ",<point>,<name>,<location>,<sysop>,<phone>,<baud>,<flags>" below the current boss.
void convert_point(ConvertState& state, std::string_view line, ConvertOutputs& out) {
  append_point(out.point4d, line);

  // A point is direct when it has a telephone of its own: not its boss's, not a placeholder
  // such as "000-0000" or "-", and not named in the exclude file; and it needs a point number
  // to be written to DIRECTP.DAT. Most points give their boss's phone as the boss line gives
  // it, which one comparison settles before the digits are looked at.
  Fields fields = split_fields(line);
  std::string_view phone = fields.field[kPhoneField];
  if (phone == state.bossPhoneField || !own_phone(phone, state.bossPhone)) return;
  int point = address_number(fields.field[1]);
  if (point < 0) return;  // no address to write to DIRECTP.DAT
  if (is_excluded(state.excludes, state.bossNet, state.bossNode, uint16_t(point))) return;

  if (state.lastDirectNet != state.bossNet) {
    out.points4d += ";\nHost,";
    append_number(out.points4d, state.bossNet);
    out.points4d += "\n;\n,";
    append_number(out.points4d, state.bossNode);
    out.points4d += '\n';
    state.lastDirectNet = state.bossNet;
    state.lastDirectNode = state.bossNode;
  } else if (state.lastDirectNode != state.bossNode) {
    out.points4d += ";\n,";
    append_number(out.points4d, state.bossNode);
    out.points4d += '\n';
    state.lastDirectNode = state.bossNode;
  }
  append_point(out.points4d, line);

  out.directp += state.bossAddress;
  append_number(out.directp, unsigned(point));
  out.directp += '\n';
}

}  // namespace

std::optional<uint16_t> parse_address_number(std::string_view text) {
  int value = address_number(text);
  if (value < 0) return std::nullopt;
  return uint16_t(value);
}

std::optional<ExcludeEntry> parse_exclude_line(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view text = line.substr(start);
  if (text.substr(0, 2) == "2:") text.remove_prefix(2);
  // Takes the digits at the start of text as an address part.
  auto take_number = [&text]() {
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    std::optional<uint16_t> value = parse_address_number(text.substr(0, n));
    text.remove_prefix(n);
    return value;
  };
  std::optional<uint16_t> net = take_number();
  if (!net || text.substr(0, 1) != "/") return std::nullopt;
  text.remove_prefix(1);
  std::optional<uint16_t> node = take_number();
  if (!node) return std::nullopt;
  ExcludeEntry e;
  e.net = *net;
  e.node = *node;
  if (text.substr(0, 1) == ".") {
    text.remove_prefix(1);
    std::optional<uint16_t> point = take_number();
    if (!point) return std::nullopt;
    e.point = *point;
  }
  return e;  // the rest of the line is a comment
}

bool is_excluded(const std::vector<ExcludeEntry>& excludes, uint16_t net, uint16_t node,
                 uint16_t point) {
  for (const ExcludeEntry& e : excludes)
    if (e.net == net && e.node == node && (e.point == 0 || e.point == point)) return true;
  return false;
}

LineResult convert_line(ConvertState& state, std::string_view line, ConvertOutputs& out) {
  if (line.empty()) return {};
  if (line[0] == ',') {
    // A point needs its boss: before the first boss, or below one whose address could not be
    // read, it would land under the wrong node.
    if (state.bossKnown) convert_point(state, line, out);
  } else if (line[0] == ';') {
    out.point4d += line;
    out.point4d += '\n';
  } else if (line.substr(0, 4) == "Pvt,") {
    // A private point has no phone of its own and is never direct.
    if (state.bossKnown) append_point(out.point4d, line.substr(3));
  } else if (line.substr(0, 5) == "Host,") {
    return convert_host(state, line, out);
  }
  return {};  // any other line ("Point,", "Hold,", empty ...) gives nothing
}

bool pass_over_line(ConvertState& state, std::string_view head) {
  if (head.substr(0, 5) != "Host,") return false;
  state.bossKnown = false;
  return true;
}
