// Rule evaluation: whether one rule's criteria all hold for one scanned message, where the
// message comes from, and which own address fits an address best.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scan_state.h"

// True when each part of criterion equals the same part of address or is 0xFFFF (any).
bool address_matches(const Address& criterion, const Address& address);

// The AkaTable slot nearest to address: the first slot with the most leading parts equal
// (zone, then net, node, point), provided at least the zone is equal; else slot 0.
// Slots 2:241/1, 2:240/5, 1:1/1 and 2:240/7 give 1; 3:3/3 gives 0.
int best_aka(const AkaTable& akas, const Address& address);

// Settles msgidKludge, originLine and originAddress of msg: the address of the MSGID kludge,
// else (echomail always, netmail only without an MSGID address) the one in parentheses at the
// end of the Origin line, else the header's orig. Runs once per message; later calls return.
void find_origin(ScannedMessage& msg, bool isEcho);

// How a compiled pattern is tested. A pattern of plain characters with '*' only at its ends
// needs no wildcard matcher: "NOBODY" equals the text, "FREE *" begins it, "*.LOCAL" ends it,
// "*SPAM*" stands somewhere in it, "*" takes every text. Such a literal is compared with the
// text as given, folding ASCII case unless the pattern is exact, so that no upper-case copy of
// the text is made for it.
enum class PatternShape : uint8_t { kGeneral, kEqual, kPrefix, kSuffix, kContains, kAny };

// The common form of an address at the start of text, zone:net/node with an optional .point and
// then anything but a digit ("2:240/3.4 1a2b3c4d", "2:240/3@fidonet"), read as parse_address
// reads it into Address{}, each part kept to 16 bits. False for any other form, which is left to
// parse_address.
bool read_plain_address(std::string_view text, Address& a);

// A run of plain characters of a compiled pattern, as searched for in a text. Two of its
// bytes, the rarest in mail text, sieve the places where it may stand before it is compared
// whole.
struct PatternLiteral {
  size_t at = 0, length = 0;  // where the run stands in the pattern
  size_t probe[2] = {0, 0};   // offsets of the sieving bytes in the run
  // 0x20 where a sieving byte is a letter that either case matches (the pattern is not exact),
  // and the sieving byte with that bit set: a text byte fits when it equals want with the
  // bit set.
  unsigned char caseBit[2] = {0, 0}, want[2] = {0, 0};
  size_t reach = 0;  // the larger of the two offsets
};

// A pattern list taken apart once: each pattern without its "!" and quotes, upper-cased
// unless it compares with regard to case, and whether the matcher takes it at all.
struct CompiledPattern {
  std::string pattern;
  bool negated = false, exact = false, valid = false;
  PatternShape shape = PatternShape::kGeneral;
  PatternLiteral literal;  // of a shape other than kGeneral (and kAny)
  // A kGeneral pattern: a run of plain characters that every text it takes holds, and whether
  // that run begins the pattern, and so the text (length 0: none). A text without it is refused
  // before the matcher runs.
  PatternLiteral required;
  bool requiredLeads = false;
  // The bytes of the literal (or of the required run) as byte_bit gives them: a text that
  // lacks one of them cannot be taken.
  uint64_t needs = 0;
};
// One of 64 bits for byte b, the same for both cases of a letter: a set of them says which
// bytes a text holds (some bytes share a bit, so it can only ever say too many).
constexpr uint64_t byte_bit(unsigned char b) {
  return uint64_t(1) << ((b >= 'a' && b <= 'z' ? b - 0x20 : b) & 63);
}
using CompiledList = std::vector<CompiledPattern>;
CompiledList compile_list(const std::string& list);
// match_pattern_list over a compiled list: the same results (1, -1, 0), without taking the
// list apart and copying the text once per pattern.
int match_compiled_list(std::string_view text, const CompiledList& list);

// A rule with its pattern lists compiled, made once per run by the scan loop.
struct CompiledRule {
  const Rule* rule = nullptr;
  CompiledList area, subj, text;
  std::vector<CompiledList> to, from;  // one per entry of toList, fromList
};
CompiledRule compile_rule(const Rule& rule);

// True when every criterion of rule holds for msg in area; then msg.akaIndex is set and
// find_origin has run. Changes nothing but the origin fields of msg.
bool rule_matches(const Rule& rule, ScannedMessage& msg, const ScannedArea& area,
                  const AkaTable& akas);
bool rule_matches(const CompiledRule& rule, ScannedMessage& msg, const ScannedArea& area,
                  const AkaTable& akas);

// The criteria that depend on the area alone: its kind, the rule's destination, the Area
// patterns against its tag. A rule that fails them matches no message of the area.
bool rule_applies_in_area(const CompiledRule& rule, const ScannedArea& area);
// The rules of a run that can match in area, in file order; made once per area.
std::vector<const CompiledRule*> rules_for_area(const std::vector<CompiledRule>& rules,
                                                const ScannedArea& area);
// The first of rules (as rules_for_area gives them) that matches msg, or nullptr: what
// rule_matches finds trying each rule in turn, but with each text of msg taken and the origin
// settled at most once, and the Origin line searched only when the MSGID kludge gives no
// address or a rule matches.
const CompiledRule* first_matching_rule(const std::vector<const CompiledRule*>& rules,
                                        ScannedMessage& msg, const ScannedArea& area,
                                        const AkaTable& akas);
