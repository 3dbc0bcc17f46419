#include "evaluate.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "pattern.h"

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

char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// ASCII upper case, as the C locale has it; eight bytes at a time, since whole message texts
// go through here.
std::string upper(std::string_view text) {
  std::string s(text.size(), '\0');
  char* out = s.data();
  const char* in = text.data();
  size_t i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t x;
    memcpy(&x, in + i, 8);
    uint64_t low7 = x & ~kHigh;
    uint64_t atLeastA = low7 + kOnes * (0x80 - 'a');    // high bit: byte >= 'a'
    uint64_t aboveZ = low7 + kOnes * (0x80 - 'z' - 1);  // high bit: byte > 'z'
    uint64_t lower = atLeastA & ~aboveZ & ~x & kHigh;   // and not a byte above 0x7F
    x ^= lower >> 2;                                    // 0x80 >> 2 is the case bit 0x20
    memcpy(out + i, &x, 8);
  }
  for (; i < text.size(); ++i) out[i] = upper_ascii(in[i]);
  return s;
}

}  // namespace

CompiledList compile_list(const std::string& list) {
  CompiledList out;
  if (list.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t end = list.find('\x01', pos);
    if (end == std::string::npos) end = list.size();
    std::string_view p(list.data() + pos, end - pos);
    CompiledPattern c;
    c.negated = !p.empty() && p[0] == '!';
    if (c.negated) p.remove_prefix(1);
    c.exact = !p.empty() && p[0] == '"';
    if (c.exact) {
      p.remove_prefix(1);
      if (!p.empty() && p.back() == '"') p.remove_suffix(1);
      c.pattern.assign(p);
    } else {
      c.pattern = upper(p);
    }
    c.valid = is_valid_pattern(c.pattern.c_str()) == 0;
    out.push_back(std::move(c));
    if (end == list.size()) break;
    pos = end + 1;
  }
  return out;
}

CompiledRule compile_rule(const Rule& rule) {
  CompiledRule c;
  c.rule = &rule;
  c.area = compile_list(rule.areaPatterns);
  c.subj = compile_list(rule.subjPatterns);
  c.text = compile_list(rule.textPatterns);
  for (const NameAddress& e : rule.toList) c.to.push_back(compile_list(e.name));
  for (const NameAddress& e : rule.fromList) c.from.push_back(compile_list(e.name));
  return c;
}

namespace {

// match_pattern_list over a compiled list and a text given as is and upper-cased: the same
// results, without a copy of the text per pattern.
int match_compiled(const CompiledList& list, const std::string& text,
                   const std::string& upperText) {
  for (const CompiledPattern& c : list) {
    if (c.valid && match_pattern(c.pattern.c_str(), (c.exact ? text : upperText).c_str()) == 0)
      return c.negated ? -1 : 1;
  }
  return !list.empty() && list.back().negated ? 1 : 0;
}

enum Tested { kTo = 0, kSubject = 1, kFrom = 2, kText = 3, kTag = 4 };

// One tested text of msg and its upper-case form, made on first use.
void tested_text(ScannedMessage& msg, Tested which, const AreaEntry& area) {
  if (msg.testedReady & (1u << which)) return;
  std::string& t = msg.tested[which];
  switch (which) {
    case kTo:
      t = field_text(msg.header.to);
      break;
    case kSubject:
      t = field_text(msg.header.subject);
      break;
    case kFrom:
      t = field_text(msg.header.from);
      break;
    case kText:
      t = msg.text != nullptr ? msg.text : "";
      break;
    case kTag:
      t = area.tag;
      break;
  }
  msg.testedUpper[which] = upper(t);
  msg.testedReady |= uint8_t(1u << which);
}

bool holds(const CompiledList& list, ScannedMessage& msg, Tested which, const AreaEntry& area) {
  tested_text(msg, which, area);
  return match_compiled(list, msg.tested[which], msg.testedUpper[which]) == 1;
}

}  // namespace

int match_compiled_list(std::string_view text, const CompiledList& list) {
  std::string t(text);
  return match_compiled(list, t, upper(t));
}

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
  return rule_matches(compile_rule(rule), msg, area, akas);
}

bool rule_matches(const CompiledRule& compiled, ScannedMessage& msg, const ScannedArea& area,
                  const AkaTable& akas) {
  const Rule& rule = *compiled.rule;
  const AreaEntry& entry = *area.entry;
  // Kind of area.
  if (entry.isEcho ? !rule.echomail : !rule.netmail) return false;
  // A rule never acts in its own destination area. A Forward rule without DestArea writes
  // into the primary netmail area, so in that area it is its own destination as well: a Move
  // there would find its own copy again behind every kill and never end.
  if (rule.destArea == &entry) return false;
  if (rule.destArea == nullptr && rule.function == RuleFunction::Forward && area.isPrimaryNetmail)
    return false;
  if (!compiled.area.empty() && !holds(compiled.area, msg, kTag, entry)) return false;
  if (rule.attrib != 0 && (msg.header.attr & rule.attrib) != rule.attrib) return false;
  if (!rule.toList.empty()) {
    bool any = false;
    for (size_t i = 0; i < rule.toList.size() && !any; ++i) {
      const NameAddress& e = rule.toList[i];
      any = holds(compiled.to[i], msg, kTo, entry) && (entry.isEcho || !address_is_set(e.address) ||
                                                       address_matches(e.address, msg.header.dest));
    }
    if (!any) return false;
  }
  if (!compiled.subj.empty() && !holds(compiled.subj, msg, kSubject, entry)) return false;
  find_origin(msg, entry.isEcho);
  if (!rule.fromList.empty()) {
    bool any = false;
    for (size_t i = 0; i < rule.fromList.size() && !any; ++i) {
      const NameAddress& e = rule.fromList[i];
      any = holds(compiled.from[i], msg, kFrom, entry) &&
            (!address_is_set(e.address) || address_matches(e.address, msg.originAddress));
    }
    if (!any) return false;
  }
  if (!compiled.text.empty() && !holds(compiled.text, msg, kText, entry)) return false;
  msg.akaIndex = best_aka(akas, msg.originAddress);
  return true;
}
