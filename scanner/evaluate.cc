#include "evaluate.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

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

enum Tested { kTo = 0, kSubject = 1, kFrom = 2, kText = 3, kTestedCount = 4 };

// One message as the rules of an area test it. Each text is taken when a rule first tests it
// and kept, with its upper-cased copy, for the rules after it. Header fields are copied with a
// NUL behind them (a subject may fill all 72 bytes); the message text is read in place.
struct MessageProbe {
  ScannedMessage& msg;
  bool isEcho;
  TestedText texts[kTestedCount];
  bool ready[kTestedCount] = {};
  char fields[kText][sizeof MessageHeader::subject + 1];

  MessageProbe(ScannedMessage& m, bool echo) : msg(m), isEcho(echo) {}
};

TestedText& tested(MessageProbe& p, Tested which) {
  TestedText& t = p.texts[which];
  if (p.ready[which]) return t;
  p.ready[which] = true;
  auto field = [&](const auto& f) {
    static_assert(sizeof f < sizeof p.fields[which]);
    char* copy = p.fields[which];
    size_t length = strnlen(f, sizeof f);
    memcpy(copy, f, length);
    copy[length] = '\0';
    return std::string_view(copy, length);
  };
  switch (which) {
    case kTo:
      t.raw = field(p.msg.header.to);
      break;
    case kSubject:
      t.raw = field(p.msg.header.subject);
      break;
    case kFrom:
      t.raw = field(p.msg.header.from);
      break;
    case kText:
      t.raw = p.msg.text != nullptr ? p.msg.text : "";
      break;
    case kTestedCount:
      break;
  }
  return t;
}

bool holds(const CompiledList& list, MessageProbe& p, Tested which) {
  return match_compiled_list(tested(p, which), list) == 1;
}

// One of the To entries of rule takes the message: its name, and in netmail its address.
bool to_matches(const CompiledRule& compiled, MessageProbe& p) {
  const std::vector<NameAddress>& list = compiled.rule->toList;
  for (size_t i = 0; i < list.size(); ++i) {
    const Address& a = list[i].address;
    if ((p.isEcho || !address_is_set(a) || address_matches(a, p.msg.header.dest)) &&
        holds(compiled.to[i], p, kTo))
      return true;
  }
  return false;
}

// One of the From entries of rule takes the message: its name, and the origin address.
bool from_matches(const CompiledRule& compiled, MessageProbe& p) {
  const std::vector<NameAddress>& list = compiled.rule->fromList;
  for (size_t i = 0; i < list.size(); ++i) {
    const Address& a = list[i].address;
    if (!holds(compiled.from[i], p, kFrom)) continue;
    if (!address_is_set(a)) return true;
    find_origin(p.msg, p.isEcho);
    if (address_matches(a, p.msg.originAddress)) return true;
  }
  return false;
}

// The criteria of rule that depend on the message; cheap ones first, the text last. The To
// and From lists go by their compiled forms, one per entry.
bool message_matches(const CompiledRule& compiled, MessageProbe& p) {
  const uint32_t attrib = compiled.rule->attrib;
  if ((p.msg.header.attr & attrib) != attrib) return false;
  if (!compiled.to.empty() && !to_matches(compiled, p)) return false;
  if (!compiled.subj.empty() && !holds(compiled.subj, p, kSubject)) return false;
  if (!compiled.from.empty() && !from_matches(compiled, p)) return false;
  if (!compiled.text.empty() && !holds(compiled.text, p, kText)) return false;
  return true;
}

// A rule has matched: the origin fields are settled for the action.
void settle_match(MessageProbe& p, const AkaTable& akas) {
  find_origin(p.msg, p.isEcho);
  p.msg.akaIndex = best_aka(akas, p.msg.originAddress);
}

}  // namespace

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

bool rule_applies_in_area(const CompiledRule& compiled, const ScannedArea& area) {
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
  return compiled.area.empty() || match_compiled_list(entry.tag, compiled.area) == 1;
}

std::vector<const CompiledRule*> rules_for_area(const std::vector<CompiledRule>& rules,
                                                const ScannedArea& area) {
  std::vector<const CompiledRule*> out;
  for (const CompiledRule& r : rules)
    if (rule_applies_in_area(r, area)) out.push_back(&r);
  return out;
}

bool rule_matches(const CompiledRule& compiled, ScannedMessage& msg, const ScannedArea& area,
                  const AkaTable& akas) {
  if (!rule_applies_in_area(compiled, area)) return false;
  MessageProbe probe(msg, area.entry->isEcho);
  if (!message_matches(compiled, probe)) return false;
  settle_match(probe, akas);
  return true;
}

const CompiledRule* first_matching_rule(const std::vector<const CompiledRule*>& rules,
                                        ScannedMessage& msg, const ScannedArea& area,
                                        const AkaTable& akas) {
  MessageProbe probe(msg, area.entry->isEcho);
  for (const CompiledRule* r : rules) {
    if (message_matches(*r, probe)) {
      settle_match(probe, akas);
      return r;
    }
  }
  return nullptr;
}
