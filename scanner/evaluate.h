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
// rule_matches finds trying each rule in turn, with each text of msg taken and folded to upper
// case at most once.
const CompiledRule* first_matching_rule(const std::vector<const CompiledRule*>& rules,
                                        ScannedMessage& msg, const ScannedArea& area,
                                        const AkaTable& akas);
