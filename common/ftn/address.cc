#include "address.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A number at text[i]: an optional sign and digits, summed modulo 2^32 so that no length
// overflows, kept to its low 16 bits. Sets i behind it; false (and i unchanged) without a digit.
bool read_number(std::string_view text, size_t& i, uint16_t& out) {
  size_t q = i;
  bool negative = false;
  if (q < text.size() && (text[q] == '+' || text[q] == '-')) negative = text[q++] == '-';
  if (q >= text.size() || !is_digit(text[q])) return false;
  uint32_t value = 0;
  while (q < text.size() && is_digit(text[q])) value = value * 10u + uint32_t(text[q++] - '0');
  out = uint16_t(negative ? 0u - value : value);
  i = q;
  return true;
}

// One shape of read_address_form: '%' reads a number into the next slot, '@' at the end reads
// the domain text behind it (one character at least), any other character must stand in the
// token. Each number is stored as soon as it is read; reading stops at the first mismatch.
// Returns the count of items read, the domain counting as one.
int scan_form(std::string_view token, std::string_view shape, uint16_t* const slots[],
              std::string_view* domain) {
  size_t pos = 0;
  int count = 0, slot = 0;
  for (size_t s = 0; s < shape.size(); ++s) {
    char want = shape[s];
    if (want == '%') {
      if (!read_number(token, pos, *slots[slot++])) return count;
      ++count;
    } else if (want == '@' && s + 1 == shape.size()) {
      if (pos + 1 >= token.size() || token[pos] != '@') return count;
      *domain = token.substr(pos + 1);
      return count + 1;
    } else {
      if (pos >= token.size() || token[pos] != want) return count;
      ++pos;
    }
  }
  return count;
}

// A part of parse_address at text[i]: '*' (65535 with wildcards, else the part stays), or a
// number (0 without digits).
void read_part(std::string_view text, size_t i, uint16_t& part, bool wildcards) {
  if (i < text.size() && text[i] == '*') {
    if (wildcards) part = kAnyPart;
  } else if (!read_number(text, i, part)) {
    part = 0;
  }
}

}  // namespace

std::string address_text(const Address& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
         "." + std::to_string(a.point);
}

std::string short_address_text(const Address& a, bool withZone) {
  std::string out;
  if (withZone && a.zone != 0) out = std::to_string(a.zone) + ":";
  out += std::to_string(a.net) + "/" + std::to_string(a.node);
  if (a.point != 0) out += "." + std::to_string(a.point);
  return out;
}

std::string intl_value(const Address& dest, const Address& orig) {
  return std::to_string(dest.zone) + ":" + std::to_string(dest.net) + "/" +
         std::to_string(dest.node) + " " + std::to_string(orig.zone) + ":" +
         std::to_string(orig.net) + "/" + std::to_string(orig.node);
}

Address read_address_form(std::string_view token, uint16_t defaultZone, uint16_t defaultNet,
                          std::string_view* domain) {
  Address a;
  a.zone = defaultZone;
  uint16_t* const full[] = {&a.zone, &a.net, &a.node, &a.point};
  uint16_t* const netNode[] = {&a.net, &a.node, &a.point};
  uint16_t* const nodeOnly[] = {&a.node, &a.point};
  // A shorter shape is tried when the longer one did not get as far as its node; what the
  // longer one read before it stopped is overwritten or reset.
  int n = scan_form(token, "%:%/%.%@", full, domain);
  if (n >= 3) {
    if (n == 3) scan_form(token, "%:%/%@", full, domain);
    return a;
  }
  a.zone = defaultZone;
  n = scan_form(token, "%/%.%@", netNode, domain);
  if (n >= 2) {
    if (n == 2) scan_form(token, "%/%@", netNode, domain);
    return a;
  }
  a.net = defaultNet;
  n = scan_form(token, "%.%@", nodeOnly, domain);
  if (n == 1) scan_form(token, "%@", nodeOnly, domain);
  return a;
}

void parse_address(std::string_view text, Address& a, bool wildcards) {
  size_t i = 0;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    read_part(text, 0, a.zone, wildcards);
    i = colon + 1;
  }
  if (i < text.size()) {
    size_t slash = text.find('/', i);
    if (slash != std::string_view::npos) {
      read_part(text, i, a.net, wildcards);
      i = slash + 1;
    }
  }
  if (i < text.size() && text[i] != '.') {
    read_part(text, i, a.node, wildcards);
    if (text[i] == '*') ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i >= text.size())
      a.point = 0;
    else
      read_part(text, i, a.point, wildcards);
  }
}

int read_intl(std::string_view value, Address& dest, Address& orig) {
  uint16_t* const parts[] = {&dest.zone, &dest.net, &dest.node, &orig.zone, &orig.net, &orig.node};
  const char separators[] = {':', '/', ' ', ':', '/'};
  size_t i = 0;
  for (int k = 0; k < 6; ++k) {
    if (k > 0) {
      // A blank in the format matches any run of white space, none included; the other
      // separators must stand as they are.
      if (separators[k - 1] == ' ') {
        while (i < value.size() && is_space(value[i])) ++i;
      } else {
        if (i >= value.size() || value[i] != separators[k - 1]) return k;
        ++i;
      }
    }
    while (i < value.size() && is_space(value[i])) ++i;
    if (!read_number(value, i, *parts[k])) return k;
  }
  return 6;
}

bool read_point_value(std::string_view value, uint16_t& point) {
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  return read_number(value, i, point);
}
