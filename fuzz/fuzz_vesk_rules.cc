// Any bytes as a rule file give either a rule list or one of the rule file's fatal messages
// (code 202), never a crash. The rules read are then tried against a few texts, where a rule
// testing the subject must give the results of match_pattern_list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "areas.h"
#include "evaluate.h"
#include "rules.h"
#include "settings.h"

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  error_exit_throws(true);
  error_exit_warnings().clear();
  ScannerSettings settings;
  settings.ruleFile = "VESK.CFG";
  AreaList areas;
  add_area(areas, "FIDO.TEST fido -$", true, false, false);
  add_area(areas, "NETMAIL netmail", false, false, false);
  RuleList rules;
  std::string_view content(reinterpret_cast<const char*>(data), size);
  try {
    parse_rule_file(settings, areas, rules, content);
  } catch (const ScannerExit& e) {
    check(e.code == 202);
    // Every message names the file and the line first: "VESK.CFG(12): ".
    size_t digitsEnd = e.message.find_first_not_of("0123456789", 9);
    check(starts_with(e.message, "VESK.CFG(") && digitsEnd > 9 &&
          e.message.compare(digitsEnd, 3, "): ") == 0);
    return 0;
  }
  for (const Rule* r = rules.head; r != nullptr; r = r->next) {
    check(int(r->function) <= 5);
    check(r->function != RuleFunction::Twit || !r->file.empty());
    check(r->function != RuleFunction::ReAddress || address_is_set(r->newAddress));
    check(r->destArea == nullptr || find_area(areas, r->destArea->tag) == r->destArea);
    // A list tested as a Subj rule over a header field. Bytes behind the field's NUL do not
    // count. The rule applies in areas of both kinds: the rule file may have made the area it
    // is tried in a netmail area ("NetArea FIDO.TEST ...").
    auto same_as_subject = [&](const char* text, const std::string& list) {
      Rule subj;
      subj.function = RuleFunction::Kill;
      subj.echomail = subj.netmail = true;
      subj.subjPatterns = list;
      ScannedMessage msg;
      set_field(msg.header.subject, text);
      size_t used = field_text(msg.header.subject).size();
      for (size_t i = used + 1; i < sizeof msg.header.subject; ++i) msg.header.subject[i] = 'x';
      ScannedArea area;
      area.entry = areas.head;
      bool want = list.empty() || match_pattern_list(field_text(msg.header.subject), list) == 1;
      check(rule_matches(subj, msg, area, settings.akaTable) == want);
      free(msg.msgidKludge);
    };
    for (const char* text : {"FIDO.TEST", "Joe Doe", "", "hello world * Origin: x (2:240/3)",
                             "Buy SPAM now, or Unsubscribe: spam@example.org [x] \xe4\xc4!"}) {
      same_as_subject(text, r->areaPatterns);
      same_as_subject(text, r->subjPatterns);
      same_as_subject(text, r->textPatterns);
      for (const NameAddress& n : r->fromList) same_as_subject(text, n.name);
      for (const NameAddress& n : r->toList) same_as_subject(text, n.name);
    }
  }
  return 0;
}
