#include "evaluate.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Offset of the first Origin line in a NUL-terminated text: "\r * Origin:", else
// "\r\n * Origin:". The offset is that of the opening "\r".
std::optional<size_t> origin_line_of(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* at = strstr(text, "\r * Origin:");
  if (at == nullptr) at = strstr(text, "\r\n * Origin:");
  if (at == nullptr) return std::nullopt;
  return size_t(at - text);
}

// The address in parentheses at the end of the Origin line at offset line: the last "(" of
// the line introduces it (" * Origin: My BBS (the best) (2:240/3.4)"). Only the line itself
// is parsed, so that text of later lines can never be taken for part of the address.
Address origin_line_address(const char* text, size_t line) {
  Address a;
  const char* first = text + line + 1;  // lowest position looked at
  // Both forms of the line are at least 11 characters long, so +10 is inside the string.
  const char* p = text + line + 10;
  auto ends_line = [](char c) { return c == '\0' || c == '\r' || c == '\n' || c == '\x01'; };
  while (!ends_line(*p)) ++p;
  const char* end = p;
  while (p > first && *p != '(') --p;
  if (*p == '(') parse_address(std::string_view(p + 1, size_t(end - p - 1)), a, false);
  return a;
}

}  // namespace

bool address_matches(const Address& criterion, const Address& address) {
  auto part = [](uint16_t c, uint16_t v) { return c == kAnyAddressPart || c == v; };
  return part(criterion.zone, address.zone) && part(criterion.net, address.net) &&
         part(criterion.node, address.node) && part(criterion.point, address.point);
}

int best_aka(const AkaTable& akas, const Address& address) {
  int best = 0, bestLevel = 0;
  int count = akas.count < kAkaSlots ? akas.count : kAkaSlots;
  for (int i = 0; i < count; ++i) {
    const Address& s = akas.slots[i];
    int level = 0;
    if (s.zone == address.zone) {
      level = 1;
      if (s.net == address.net) {
        level = 2;
        if (s.node == address.node) level = s.point == address.point ? 4 : 3;
      }
    }
    if (level > bestLevel) {
      best = i;
      bestLevel = level;
    }
  }
  return best;
}

void find_origin(ScannedMessage& msg, bool isEcho) {
  if (msg.originKnown) return;
  msg.originKnown = true;
  msg.originAddress = Address{};
  msg.originLine.reset();
  free(msg.msgidKludge);
  msg.msgidKludge = nullptr;

  if (msg.control != nullptr && msg.controlLength > 0) {
    msg.msgidKludge = KludgeFind(msg.control, "MSGID:");
    if (msg.msgidKludge != nullptr) {
      // "MSGID: 2:240/3.4@fidonet 1a2b3c4d": the address begins behind the name and a blank;
      // parsing stops at the domain or at the blank before the serial.
      std::string_view kludge(msg.msgidKludge);
      if (kludge.size() > 7) parse_address(kludge.substr(7), msg.originAddress, false);
    }
  }
  if (isEcho || !address_is_set(msg.originAddress)) {
    msg.originLine = origin_line_of(msg.text);
    if (msg.originLine && !address_is_set(msg.originAddress))
      msg.originAddress = origin_line_address(msg.text, *msg.originLine);
  }
  if (!address_is_set(msg.originAddress)) msg.originAddress = msg.header.orig;
}

bool rule_matches(const Rule& rule, ScannedMessage& msg, const ScannedArea& area,
                  const AkaTable& akas) {
  const AreaEntry& entry = *area.entry;
  // Kind of area.
  if (entry.isEcho ? !rule.echomail : !rule.netmail) return false;
  // A rule never acts in its own destination area. A Forward rule without DestArea writes
  // into the primary netmail area, so in that area it is its own destination as well: a Move
  // there would find its own copy again behind every kill and never end.
  if (rule.destArea == &entry) return false;
  if (rule.destArea == nullptr && rule.function == RuleFunction::Forward &&
      area.isPrimaryNetmail)
    return false;
  if (!rule.areaPatterns.empty() && match_pattern_list(entry.tag, rule.areaPatterns) != 1)
    return false;
  if (rule.attrib != 0 && (msg.header.attr & rule.attrib) != rule.attrib) return false;
  if (!rule.toList.empty()) {
    std::string to = field_text(msg.header.to);
    bool any = false;
    for (const NameAddress& e : rule.toList) {
      if (match_pattern_list(to, e.name) == 1 &&
          (entry.isEcho || !address_is_set(e.address) ||
           address_matches(e.address, msg.header.dest))) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (!rule.subjPatterns.empty() &&
      match_pattern_list(field_text(msg.header.subject), rule.subjPatterns) != 1)
    return false;
  find_origin(msg, entry.isEcho);
  if (!rule.fromList.empty()) {
    std::string from = field_text(msg.header.from);
    bool any = false;
    for (const NameAddress& e : rule.fromList) {
      if (match_pattern_list(from, e.name) == 1 &&
          (!address_is_set(e.address) || address_matches(e.address, msg.originAddress))) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (!rule.textPatterns.empty() &&
      match_pattern_list(msg.text != nullptr ? msg.text : "", rule.textPatterns) != 1)
    return false;
  msg.akaIndex = best_aka(akas, msg.originAddress);
  return true;
}
