// The rule file VESK.CFG: global statements and function blocks, each block one Rule.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "areas.h"
#include "msg_header.h"
#include "settings.h"

enum class RuleFunction : uint8_t {
  Forward = 0,
  Kill = 1,
  Reply = 2,
  ReAddress = 3,
  Notify = 4,
  Twit = 5,
};

// One From or To criterion. name is a one-pattern PatternList ("*" accepts any name; a line
// that gives only an address gets "*"). An address part of 0xFFFF means any value; an address
// of 0:0/0.0 means the line gave none.
struct NameAddress {
  std::string name;
  Address address;
};

constexpr uint32_t kNoNewAttrib = 0xFFFFFFFF;  // newAttrib not given
constexpr uint16_t kAnyAddressPart = 0xFFFF;

struct Rule {  // one function block, in file order
  Rule* next = nullptr;
  PatternList subjPatterns;           // Subj
  std::vector<NameAddress> fromList;  // From, in line order
  std::vector<NameAddress> toList;    // To, in line order
  PatternList textPatterns;           // Text
  PatternList areaPatterns;           // Area
  std::string file;                   // File, as written; empty: none
  std::string replySubj;              // ReplySubj; empty: none
  std::string replyFromName;          // ReplyFrom name; empty: none
  AreaEntry* destArea = nullptr;      // DestArea
  uint32_t attrib = 0;                // Attrib: all these bits must be set
  uint32_t newAttrib = kNoNewAttrib;  // NewAttrib, ReplyAttrib (Local always added)
  Address newAddress;                 // NewAddress
  Address replyFromAddress;           // ReplyFrom address
  RuleFunction function = RuleFunction::Forward;
  bool markReceived = false;
  bool echomail = false;     // applies in echomail areas
  bool netmail = false;      // applies in netmail areas
  bool killScanned = false;  // the scanned message is killed after the action
  bool withText = false;     // the scanned text is carried into the action
  bool report = false;       // the action is entered into the report message
  bool quiet = false;        // a forwarded copy gets no note
};

// Rules in file order from head. Rules live in storage, whose elements never move.
struct RuleList {
  Rule* head = nullptr;
  Rule* tail = nullptr;
  std::deque<Rule> storage;
  RuleList() = default;
  RuleList(const RuleList&) = delete;
  RuleList& operator=(const RuleList&) = delete;
};

// Reads the rule file settings.ruleFile (found with search_file): 203 when it does not open,
// 202 for every syntax error. Area lines go to areas, Sysop lines to settings.
void read_rule_file(ScannerSettings& settings, AreaList& areas, RuleList& rules);
// Same, over the text of the file.
void parse_rule_file(ScannerSettings& settings, AreaList& areas, RuleList& rules,
                     std::string_view content);

// Checks pattern and appends it to list (joined by 0x01); invalid patterns end with 202.
void add_pattern(PatternList& list, std::string_view pattern);
// Why the matcher refuses pattern, as the start of a message that the pattern and "'!" end
// ("Unmatched bracket in regular expression `"), or nullptr when it takes it.
const char* pattern_problem(std::string_view pattern);
// The attribute mask of the names found anywhere in text, case ignored: "Private Thread" is
// private and received (0x0005). Names inside double-byte characters are not found.
uint32_t parse_attributes(std::string_view text);
// True when any part of a is not 0.
bool address_is_set(const Address& a);
