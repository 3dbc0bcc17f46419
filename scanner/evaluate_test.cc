/*
 * Tests message evaluation: address matching with wildcard parts, choosing the AKA nearest an
 * address, finding the origin address and Origin line in a message's text and control information,
 * and deciding whether a rule fits a message in an area. TestMessage builds a ScannedMessage the
 * way the scan loop leaves it, with malloc'd buffers that it frees afterwards. RuleFixture
 * supplies an echo area, a netmail area and a one-slot AKA table, and each rule case changes a
 * single criterion. The last test compares first_matching_rule over compiled rules with
 * plain_first_match, a loop that tries each rule's criteria in order. It does so for every
 * message, area, primary flag and starting rule.
 */
#include "evaluate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "address.h"

namespace {

// Copies the string with its terminating NUL (size()+1 bytes). A null pointer stays null, so a
// case can give a message no text at all, which differs from empty text.
char* dup_or_null(const std::string* s) {
  if (s == nullptr) return nullptr;
  char* p = static_cast<char*>(malloc(s->size() + 1));
  memcpy(p, s->data(), s->size() + 1);
  return p;
}

// A scanned message as the scan loop leaves it after reading: malloc'd text and control.
struct TestMessage {
  ScannedMessage m;
  TestMessage(const std::string* text, const std::string* control, Address orig = {}) {
    m.text = dup_or_null(text);
    // The length counts the NUL, so "Hi\r" gives 4; a missing text gives 0.
    m.textLength = text ? uint32_t(text->size() + 1) : 0;
    m.control = dup_or_null(control);
    m.controlLength = control ? uint32_t(control->size() + 1) : 0;
    m.header.orig = orig;
  }
  // free ignores null pointers. msgidKludge is freed here as well, so whatever the evaluation
  // stores there must come from malloc.
  ~TestMessage() {
    free(m.text);
    free(m.control);
    free(m.msgidKludge);
  }
};

// A criterion part equal to kAnyAddressPart accepts any value in that part. Every other part must
// be equal, the point included, so 2:240/1.0 does not match 2:240/1.1.
TEST(Evaluate, AddressMatches) {
  const uint16_t X = kAnyAddressPart;
  struct {
    Address criterion, address;
    bool want;
  } cases[] = {
      {{2, 240, 1, 0}, {2, 240, 1, 0}, true},  {{2, 240, 1, 0}, {2, 240, 1, 1}, false},
      {{2, X, X, X}, {2, 5, 6, 7}, true},      {{2, X, X, X}, {1, 5, 6, 7}, false},
      {{1, 234, X, 0}, {1, 234, 99, 0}, true}, {{1, 234, X, 0}, {1, 234, 99, 3}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, address_matches(c.criterion, c.address))
        << address_text(c.criterion) << " " << address_text(c.address);
}

TEST(Evaluate, BestAka) {
  AkaTable akas;
  // Slots 1 and 3 both share zone and net with 2:240/7, and slot 1 wins as the first of them. Slot
  // 3 also has node 3, so it beats slot 1 for 2:240/3.2.
  akas.slots[0] = {2, 241, 1, 0};
  akas.slots[1] = {2, 240, 5, 0};
  akas.slots[2] = {1, 1, 1, 0};
  akas.slots[3] = {2, 240, 3, 0};
  akas.count = 4;
  struct {
    Address a;
    int want;
  } cases[] = {
      {{2, 240, 7, 0}, 1},                       // zone and net: the first such slot
      {{3, 3, 3, 0}, 0},                         // no zone fits: the main address
      {{1, 5, 5, 0}, 2},   {{2, 240, 3, 2}, 3},  // node equal beats net equal
      {{2, 241, 1, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, best_aka(akas, c.a)) << address_text(c.a);
  // A default-constructed table still yields index 0, so callers can always index slot 0.
  AkaTable empty;
  EXPECT_EQ(0, best_aka(empty, {2, 240, 7, 0}));
}

// Case by case, a MSGID kludge in the control information wins over the Origin line, and a
// "@domain" suffix is dropped. The address comes from the last parenthesised group, so "A (b) BBS
// (2:5/6.7)" gives 2:5/6.7. A line without an address is still reported, but the header's orig is
// kept.
TEST(Evaluate, FindOrigin) {
  const std::string origin = "Hello\r * Origin: My BBS (1:105/6)\rSEEN-BY: 105/6\r";
  const std::string noOrigin = "Hello\r";
  const std::string msgid = "\x01MSGID: 2:240/3.4 1a2b3c4d\x01PID: X";
  const std::string msgidDomain = "\x01MSGID: 2:240/3.4@fidonet 1a2b3c4d";
  const std::string twoParens = "Hi\r * Origin: A (b) BBS (2:5/6.7)\r";
  const std::string noParen = "Hi\r * Origin: no address here\r";
  const std::string crlf = "Hi\r\n * Origin: BBS (3:4/5)\r\n";
  const std::string noZone = "Hi\r * Origin: BBS (240/3)\rSEEN-BY: 1:2/3\r";
  const std::string shortMsgid = "\x01MSGID:";
  // This differs from every address in the texts, so a case that wants it shows that find_origin
  // left the header's orig in place.
  const Address header{9, 9, 9, 9};
  struct {
    const std::string* text;
    const std::string* control;
    bool isEcho;
    Address want;
    bool wantLine;
  } cases[] = {
      {&origin, &msgid, true, {2, 240, 3, 4}, true},
      {&origin, nullptr, true, {1, 105, 6, 0}, true},
      {&noOrigin, nullptr, true, header, false},
      {nullptr, nullptr, true, header, false},  // no text, no control information
      {&origin, &msgidDomain, true, {2, 240, 3, 4}, true},
      {&twoParens, nullptr, true, {2, 5, 6, 7}, true},
      {&noParen, nullptr, true, header, true},
      {&crlf, nullptr, true, {3, 4, 5, 0}, true},
      // only the Origin line is parsed: the ":" of the SEEN-BY line below gives no zone
      {&noZone, nullptr, true, {0, 240, 3, 0}, true},
      {&origin, &shortMsgid, true, {1, 105, 6, 0}, true},
      // netmail whose MSGID gave the address is not searched for an Origin line
      {&origin, &msgid, false, {2, 240, 3, 4}, false},
      {&origin, nullptr, false, {1, 105, 6, 0}, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets a fresh message, so nothing find_origin stored for one case carries over to
    // the next.
    TestMessage t(c.text, c.control, header);
    find_origin(t.m, c.isEcho);
    // Addresses are compared as text so that a failure prints them readably; i names the failing
    // case.
    EXPECT_EQ(address_text(c.want), address_text(t.m.originAddress)) << "case " << i;
    EXPECT_EQ(c.wantLine, t.m.originLine.has_value()) << "case " << i;
    ++i;
  }
}

TEST(Evaluate, FindOriginLineWithoutParenAtTextEnd) {
  // An Origin line that ends the text without line end or "(": no read past the NUL.
  const std::string text = "\r * Origin:";
  TestMessage t(&text, nullptr, {1, 2, 3, 4});
  find_origin(t.m, true);
  // With no "(" there is no address on the line, so the header's orig remains the origin.
  EXPECT_EQ("1:2/3.4", address_text(t.m.originAddress));
  ASSERT_TRUE(t.m.originLine.has_value());
  EXPECT_EQ(0u, *t.m.originLine);
}

// The two areas differ in tag, in the second string and in the fifth value. The tests show that
// echo takes echomail-only rules and net does not.
struct RuleFixture : ::testing::Test {
  AreaEntry echo{nullptr, "FIDO.TEST", "echo", AreaKind::kSquish, true, false};
  AreaEntry net{nullptr, "NETMAIL", "net", AreaKind::kSquish, false, false};
  AkaTable akas;
  void SetUp() override {
    akas.slots[0] = {2, 240, 1, 0};
    akas.count = 1;
  }
  // Only the function and the echomail/netmail switches are set. Every criterion stays empty, so
  // each case adds just the criterion it tests.
  static Rule rule(RuleFunction f, bool echomail, bool netmail) {
    Rule r;
    r.function = f;
    r.echomail = echomail;
    r.netmail = netmail;
    return r;
  }
  // A fresh ScannedArea is made for each call, but t.m is shared. Whatever rule_matches stores in
  // the message (origin, akaIndex) stays there for later calls.
  bool matches(const Rule& r, const AreaEntry& e, TestMessage& t, bool primary = false) {
    ScannedArea a;
    a.entry = &e;
    a.isPrimaryNetmail = primary;
    return rule_matches(r, t.m, a, akas);
  }
};

TEST_F(RuleFixture, KindOfAreaDestinationAndAreaPattern) {
  const std::string text = "Hi\r";
  TestMessage t(&text, nullptr, {2, 240, 3, 0});
  Rule kill = rule(RuleFunction::Kill, true, false);
  EXPECT_TRUE(matches(kill, echo, t));  // no criteria: every echomail message
  EXPECT_FALSE(matches(kill, net, t));
  Rule fwd = rule(RuleFunction::Forward, true, true);
  fwd.destArea = &echo;
  // fwd.destArea is the echo area itself, so the rule is skipped there but still applies in net.
  EXPECT_FALSE(matches(fwd, echo, t));  // never in its own destination
  EXPECT_TRUE(matches(fwd, net, t));
  // A Forward with no destArea goes into the primary netmail area, so it is refused in the area
  // flagged primary.
  Rule toPrimary = rule(RuleFunction::Forward, true, true);
  EXPECT_TRUE(matches(toPrimary, net, t));
  EXPECT_FALSE(matches(toPrimary, net, t, /*primary=*/true));
  Rule area = rule(RuleFunction::Kill, true, false);
  // A leading "!" negates the pattern. "fido.*" matching "FIDO.TEST" shows that area patterns
  // ignore case.
  area.areaPatterns = "!*.TEST";
  EXPECT_FALSE(matches(area, echo, t));
  area.areaPatterns = "fido.*";
  EXPECT_TRUE(matches(area, echo, t));
}

// The cases show these rules. Attrib needs all of its bits set. A To address counts only in
// netmail, so "to other address" passes in echomail. A Subj pattern with a leading '"' respects
// case. Any one From entry is enough, and names ignore case ("joe doe").
TEST_F(RuleFixture, AttribToSubjFromText) {
  const std::string text = "Buy SPAM now\r * Origin: X (2:240/3.1)\r";
  TestMessage t(&text, nullptr);
  set_field(t.m.header.to, "Sysop");
  set_field(t.m.header.from, "Joe Doe");
  set_field(t.m.header.subject, "Offer");
  t.m.header.dest = {2, 240, 1, 0};
  t.m.header.attr = kAttrPrivate | kAttrCrash | kAttrLocal;

  struct Case {
    const char* what;
    void (*set)(Rule&);
    bool echoWant, netWant;
  } cases[] = {
      {"attrib priv crash", [](Rule& r) { r.attrib = kAttrPrivate | kAttrCrash; }, true, true},
      {"attrib hold", [](Rule& r) { r.attrib = kAttrHold; }, false, false},
      {"to name and address",
       [](Rule& r) {
         r.toList.push_back({"Sysop", {2, 240, 1, 0}});
       },
       true, true},
      {"to other address",
       [](Rule& r) {
         r.toList.push_back({"Sysop", {2, 240, 9, 0}});
       },
       true, false},
      {"to other name",
       [](Rule& r) {
         r.toList.push_back({"Joe*", {}});
       },
       false, false},
      {"subj", [](Rule& r) { r.subjPatterns = "off*"; }, true, true},
      {"subj case", [](Rule& r) { r.subjPatterns = "\"off*"; }, false, false},
      {"from zone 2",
       [](Rule& r) {
         r.fromList.push_back({"*", {2, 0xFFFF, 0xFFFF, 0xFFFF}});
       },
       true, true},
      {"from zone 1",
       [](Rule& r) {
         r.fromList.push_back({"*", {1, 0xFFFF, 0xFFFF, 0xFFFF}});
       },
       false, false},
      {"from second entry",
       [](Rule& r) {
         r.fromList.push_back({"Ann*", {}});
         r.fromList.push_back({"joe doe", {}});
       },
       true, true},
      {"text", [](Rule& r) { r.textPatterns = "*spam*"; }, true, true},
      {"text negated", [](Rule& r) { r.textPatterns = "!*spam*"; }, false, false},
  };
  for (const Case& c : cases) {
    Rule r = rule(RuleFunction::Forward, true, true);
    c.set(r);
    EXPECT_EQ(c.echoWant, matches(r, echo, t)) << c.what << " in echomail";
    EXPECT_EQ(c.netWant, matches(r, net, t)) << c.what << " in netmail";
  }
  // The From criteria made rule_matches look for the origin, so the Origin line's address is now
  // stored in the message, not the empty header orig.
  EXPECT_EQ("2:240/3.1", address_text(t.m.originAddress));
}

// A message without text is matched as an empty string. "!*spam*" and "*" hold on it, while "+"
// does not.
TEST_F(RuleFixture, EmptyTextAndNegatedTextPattern) {
  TestMessage t(nullptr, nullptr, {2, 240, 3, 0});
  Rule r = rule(RuleFunction::Kill, true, false);
  r.textPatterns = "!*spam*";
  EXPECT_TRUE(matches(r, echo, t));
  r.textPatterns = "*";
  EXPECT_TRUE(matches(r, echo, t));
  r.textPatterns = "+";
  EXPECT_FALSE(matches(r, echo, t));
}

TEST_F(RuleFixture, FullSubjectWithoutNul) {
  TestMessage t(nullptr, nullptr);
  // Both fields are filled to their full size with no NUL. The match must stop at the field's
  // size: 72 'A's match the whole subject, and 73 are one too many.
  memset(t.m.header.subject, 'A', sizeof t.m.header.subject);
  memset(t.m.header.from, 'B', sizeof t.m.header.from);
  Rule r = rule(RuleFunction::Kill, true, false);
  r.subjPatterns = std::string(72, 'A');
  r.fromList.push_back({std::string(36, 'B'), {}});
  EXPECT_TRUE(matches(r, echo, t));
  r.subjPatterns = std::string(73, 'A');
  EXPECT_FALSE(matches(r, echo, t));
}

// After a match, akaIndex holds the slot best fitting the origin. Here 1:105/6 shares zone and net
// with slot 1, 1:105/1.
TEST_F(RuleFixture, AkaIndexOfMatch) {
  akas.slots[1] = {1, 105, 1, 0};
  akas.count = 2;
  const std::string text = "x\r * Origin: X (1:105/6)\r";
  TestMessage t(&text, nullptr);
  EXPECT_TRUE(matches(rule(RuleFunction::Kill, true, false), echo, t));
  EXPECT_EQ(1, t.m.akaIndex);
}

}  // namespace

namespace {

// The rules tried one at a time, each criterion as the rule states it, over copies of the
// header fields: what first_matching_rule must find, though it settles the criteria of the area
// once per area and takes and folds each text of the message once for all rules.
int plain_first_match(const std::vector<Rule>& rules, size_t from, ScannedMessage& m,
                      const ScannedArea& a) {
  const AreaEntry& e = *a.entry;
  // An empty list means no criterion. match_pattern_list counts as a match only when it returns 1.
  auto holds = [](const std::string& text, const std::string& list) {
    return list.empty() || match_pattern_list(text, list) == 1;
  };
  // An entry fits only if both its name pattern and its address test hold. An empty list accepts
  // every message.
  auto any_of = [](const std::vector<NameAddress>& list, const std::string& name, auto fits) {
    if (list.empty()) return true;
    for (const NameAddress& n : list)
      if (match_pattern_list(name, n.name) == 1 && fits(n.address)) return true;
    return false;
  };
  for (size_t i = from; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    // Rules meant for the other kind of mail are skipped.
    if (e.isEcho ? !r.echomail : !r.netmail) continue;
    if (r.destArea == &e) continue;
    // A Forward with no destination moves into the primary netmail area, so it never applies
    // inside that area.
    if (r.destArea == nullptr && r.function == RuleFunction::Forward && a.isPrimaryNetmail)
      continue;
    if (!holds(e.tag, r.areaPatterns)) continue;
    // Every bit of the rule's attrib must be set in the message; 0 means no attribute criterion.
    if (r.attrib != 0 && (m.header.attr & r.attrib) != r.attrib) continue;
    // The To address is compared only in netmail, and against the header's dest. An unset address
    // in an entry accepts any destination.
    if (!any_of(r.toList, field_text(m.header.to), [&](const Address& x) {
          return e.isEcho || !address_is_set(x) || address_matches(x, m.header.dest);
        }))
      continue;
    if (!holds(field_text(m.header.subject), r.subjPatterns)) continue;
    // The origin is found only once a rule gets this far. It must be found before the From check,
    // which compares entry addresses with originAddress.
    find_origin(m, e.isEcho);
    if (!any_of(r.fromList, field_text(m.header.from), [&](const Address& x) {
          return !address_is_set(x) || address_matches(x, m.originAddress);
        }))
      continue;
    // A message without text is matched as "", the same rule EmptyTextAndNegatedTextPattern
    // checks.
    if (!holds(m.text != nullptr ? m.text : "", r.textPatterns)) continue;
    return int(i);
  }
  return -1;
}

TEST_F(RuleFixture, FirstMatchingRuleAgreesWithRulesTriedOneByOne) {
  const uint16_t X = kAnyAddressPart;
  AreaEntry other{nullptr, "OTHER.1", "other", AreaKind::kSquish, true, false};
  std::vector<Rule> rules;
  auto add = [&](RuleFunction f, bool echomail, bool netmail, void (*set)(Rule&)) {
    rules.push_back(rule(f, echomail, netmail));
    if (set != nullptr) set(rules.back());
  };
  // Rule 0 applies only in areas tagged OTHER.*, so its match depends on the area.
  add(RuleFunction::Forward, true, true, [](Rule& r) { r.areaPatterns = "OTHER.*"; });
  // Two patterns joined by the separator that add_pattern puts between list entries.
  add(RuleFunction::Kill, true, false, [](Rule& r) { r.subjPatterns = "*viagra*\x01*[Ww]inner*"; });
  add(RuleFunction::Twit, true, true, [](Rule& r) { r.fromList.push_back({"Spammer*", {}}); });
  add(RuleFunction::Forward, true, true, nullptr);   // its destination is set below
  add(RuleFunction::Forward, false, true, nullptr);  // into the primary netmail area
  add(RuleFunction::Kill, true, true, [](Rule& r) {
    r.toList.push_back({"Sysop", {2, 240, 1, 0}});
  });
  add(RuleFunction::Kill, true, true, [](Rule& r) { r.attrib = kAttrCrash | kAttrHold; });
  add(RuleFunction::Forward, true, true, [](Rule& r) {
    r.fromList.push_back({"*", {1, kAnyAddressPart, kAnyAddressPart, kAnyAddressPart}});
  });
  add(RuleFunction::Kill, true, true, [](Rule& r) { r.textPatterns = "*unsubscribe*"; });
  add(RuleFunction::Forward, true, true, [](Rule& r) { r.subjPatterns = "\"Buy *"; });
  add(RuleFunction::Reply, true, true, [](Rule& r) {
    r.fromList.push_back({"Ann*", {}});
    // The second entry has a '"' prefix and a wildcard address, so it needs the name's case and
    // the zone and net 2:240.
    r.fromList.push_back({"\"Joe*", {2, 240, X, X}});
  });
  add(RuleFunction::Kill, true, true, [](Rule& r) { r.textPatterns = "!*spam*\x01*"; });
  add(RuleFunction::Notify, true, true, [](Rule& r) { r.areaPatterns = "!NET*"; });
  add(RuleFunction::Kill, true, true, nullptr);  // every message
  // Set after all pushes so that the pointer refers to the fixture's echo area. The rule then
  // never applies in echo itself.
  rules[3].destArea = &echo;

  const std::string spam = "Buy SPAM now\r * Origin: X (1:105/6)\rSEEN-BY: 1/2\r";
  const std::string unsubscribe = "Please UNSUBSCRIBE me\r * Origin: Y (2:5/6)\r";
  const std::string plain = "Hello\r";
  const std::string msgid = "\x01MSGID: 2:240/3.4 1a2b3c4d\x01PID: X";
  const std::string msgidZone1 = "\x01MSGID: 1:2/3@fidonet 1";
  const std::string noAddress = "\x01MSGID: abc\x01REPLY: 1:1/1 2";
  struct Message {
    const std::string *text, *control;
    const char *from, *to, *subject;
    uint32_t attr;
  } messages[] = {
      {&spam, &msgid, "Joe Doe", "Sysop", "Buy SPAM now", kAttrCrash | kAttrPrivate},
      {&unsubscribe, nullptr, "Spammer Bob", "All", "hello", 0},
      {nullptr, nullptr, "Ann", "Sysop", "Winner!", kAttrCrash | kAttrHold},
      {&spam, &noAddress, "joe", "sysop", "re: viagra", 0},
      {&plain, &msgidZone1, "Annette", "All", "", kAttrHold},
      {&unsubscribe, &msgid, "Joe Doe", "Bob", "buy now", 0},
  };
  AreaEntry* areas[] = {&echo, &net, &other};
  int i = 0;
  for (const Message& m : messages) {
    for (AreaEntry* e : areas) {
      for (bool primary : {false, true}) {
        ScannedArea a;
        a.entry = e;
        a.isPrimaryNetmail = primary;
        // Starting at each rule in turn lets every rule come first, so later rules are checked
        // too, not only the first that fits.
        for (size_t from = 0; from < rules.size(); ++from) {
          // Two identical messages, one for each routine, so nothing one routine stores can affect
          // the other. The orig 3:3/3 shares no zone with the AKAs.
          TestMessage want(m.text, m.control, {3, 3, 3, 0}), got(m.text, m.control, {3, 3, 3, 0});
          for (TestMessage* t : {&want, &got}) {
            set_field(t->m.header.from, m.from);
            set_field(t->m.header.to, m.to);
            set_field(t->m.header.subject, m.subject);
            t->m.header.attr = m.attr;
            t->m.header.dest = {2, 240, 1, 0};
          }
          std::vector<CompiledRule> compiled;
          // Only the rules from `from` onward are compiled. found->rule still points into `rules`,
          // so subtracting rules.data() gives an index comparable with plain_first_match.
          for (size_t r = from; r < rules.size(); ++r) compiled.push_back(compile_rule(rules[r]));
          const CompiledRule* found =
              first_matching_rule(rules_for_area(compiled, a), got.m, a, akas);
          int wantIndex = plain_first_match(rules, from, want.m, a);
          int gotIndex = found == nullptr ? -1 : int(found->rule - rules.data());
          std::string what = "message " + std::to_string(i) + " in " + e->tag +
                             (primary ? " (primary)" : "") + " from rule " + std::to_string(from);
          ASSERT_EQ(wantIndex, gotIndex) << what;
          // Neither routine found a rule, so there is no origin or AKA to compare.
          if (found == nullptr) continue;
          find_origin(want.m, e->isEcho);
          EXPECT_EQ(address_text(want.m.originAddress), address_text(got.m.originAddress)) << what;
          EXPECT_EQ(want.m.originLine, got.m.originLine) << what;
          EXPECT_EQ(want.m.msgidKludge == nullptr, got.m.msgidKludge == nullptr) << what;
          // The chosen AKA must be the best fit for the origin that was found, as in
          // AkaIndexOfMatch.
          EXPECT_EQ(best_aka(akas, want.m.originAddress), got.m.akaIndex) << what;
        }
      }
    }
    ++i;
  }
}

}  // namespace
