/*
 * Tests how addresses are read, refused and shown, and how the domain table shares entries by
 * prefix. Each case table pairs an input with the wanted parts or message. The input text goes
 * with every failing expectation, so that a failure names its case.
 */
#include "domain_address.h"

#include <gtest/gtest.h>

#include "settings.h"

namespace {

struct Want {
  uint16_t zone, net, node, point;
  const char* domain;  // null: none
};

// Compares each part and the domain's name rather than the entry pointer, and attaches the input
// text to every message.
void expect_address(const Want& w, const DomainAddress& a, const std::string& text) {
  EXPECT_EQ(w.zone, a.zone) << text;
  EXPECT_EQ(w.net, a.net) << text;
  EXPECT_EQ(w.node, a.node) << text;
  EXPECT_EQ(w.point, a.point) << text;
  if (w.domain == nullptr) {
    EXPECT_EQ(nullptr, a.domain) << text;
  } else {
    // ASSERT stops the check here, so a missing domain is never dereferenced on the next line.
    ASSERT_NE(nullptr, a.domain) << text;
    EXPECT_EQ(w.domain, a.domain->name) << text;
  }
}

TEST(ReadAddress, FormsAfterFirstOwnAddress) {
  BundlerSettings s;
  // Own address 2:1/1 in slot 0 supplies zone 2 and, for the node forms, net 1, as in "300"
  // reading as 2:1/300.
  s.ownAddresses[0] = {2, 1, 1, 0, nullptr};
  s.ownCount = 1;
  struct {
    const char* text;
    Want want;
  } cases[] = {
      {"2:200/300.4@fidonet", {2, 200, 300, 4, "fidonet"}},
      {"2:200/300@fidonet", {2, 200, 300, 0, "fidonet"}},
      {"1:200/300", {1, 200, 300, 0, nullptr}},
      {"200/300", {2, 200, 300, 0, nullptr}},
      {"200/300.4@othernet", {2, 200, 300, 4, "othernet"}},
      {"200/300@othernet", {2, 200, 300, 0, "othernet"}},
      {"300", {2, 1, 300, 0, nullptr}},
      {"300.4", {2, 1, 300, 4, nullptr}},
      {"300@fidonet", {2, 1, 300, 0, "fidonet"}},
      {"2:200/*", {2, 200, 65535, 0, nullptr}},
      {"2:200/*.*", {2, 200, 65535, 65535, nullptr}},
      {"*:*/*.*", {65535, 65535, 65535, 65535, nullptr}},
      // Only the token counts: a password with -1 behind it does not matter.
      {"  2:200/300 pass-1word", {2, 200, 300, 0, nullptr}},
      {"2:200/300\r\n", {2, 200, 300, 0, nullptr}},
      // A domain after a dot without a point is not read; a bare '@' gives none.
      {"2:200/300.@fido", {2, 200, 300, 0, nullptr}},
      {"2:200/300@", {2, 200, 300, 0, nullptr}},
      // The first part that fits: "2:200" is no zone form, so 2 is read as the node.
      {"2:200", {2, 1, 2, 0, nullptr}},
      {"abc", {2, 1, 0, 0, nullptr}},
      {"", {2, 1, 0, 0, nullptr}},
      // Numbers keep their low 16 bits.
      {"99999:1/1", {34463, 1, 1, 0, nullptr}},
      {"+2:-2/3", {2, 65534, 3, 0, nullptr}},
  };
  // A fresh fatal string for each case keeps one case's message out of the next.
  for (const auto& c : cases) {
    std::string fatal;
    DomainAddress a = read_address(s, c.text, &fatal);
    // Every case in this table is accepted, so the fatal message must stay empty.
    EXPECT_EQ("", fatal) << c.text;
    expect_address(c.want, a, c.text);
  }
}

TEST(ReadAddress, ZoneBeforeAnyOwnAddressIsZero) {
  BundlerSettings s;  // slot 0 is still 1:65535/65535
  std::string fatal;
  // With node 65535 in slot 0 the zone defaults to 0, while the node form "300" still takes slot
  // 0's net, 65535.
  expect_address({0, 200, 300, 0, nullptr}, read_address(s, "200/300", &fatal), "200/300");
  expect_address({0, 65535, 300, 0, nullptr}, read_address(s, "300", &fatal), "300");
  expect_address({3, 200, 300, 0, nullptr}, read_address(s, "3:200/300", &fatal), "3:200/300");
}

TEST(ReadAddress, RefusesMinusOneAnd65535) {
  BundlerSettings s;
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"2:200/-1", "Address: `-1' not allowed in `2:200/-1'!"},
      {"-1", "Address: `-1' not allowed in `-1'!"},
      {" 1:2/3-1x behind", "Address: `-1' not allowed in `1:2/3-1x'!"},
      {"2:65535/1", "Address: `65535' not allowed in `2:65535/1'!"},
      {"2:200/1655350", "Address: `65535' not allowed in `2:200/1655350'!"},
      {"2:200/-165535", "Address: `-1' not allowed in `2:200/-165535'!"},
  };
  for (const auto& c : cases) {
    std::string fatal;
    // Only the message is compared; "2:200/-165535" shows that "-1" is checked before "65535".
    read_address(s, c.text, &fatal);
    EXPECT_EQ(c.want, fatal) << c.text;
  }
}

TEST(InternDomain, SharesByPrefixAndStopsWhenFull) {
  BundlerSettings s;
  DomainEntry* fidonet = intern_domain(s, "fidonet");
  ASSERT_NE(nullptr, fidonet);
  EXPECT_EQ(fidonet, intern_domain(s, "FidoNet.org"));
  EXPECT_EQ(fidonet, intern_domain(s, "FIDONET"));
  DomainEntry* fido = intern_domain(s, "fido");  // shorter than the entry: a new one
  EXPECT_NE(fidonet, fido);
  EXPECT_EQ(2, s.domainCount);
  // A new entry holds only its name: no outbound name and no netmail area.
  EXPECT_FALSE(fido->outboundName);
  EXPECT_FALSE(fido->netmailArea);

  // The trailing 'x' keeps the names from prefixing each other: without it, entry "net2" would be
  // handed back for "net20", and the table would not fill.
  for (int i = s.domainCount; i < kMaxDomains; ++i) {
    EXPECT_NE(nullptr, intern_domain(s, "net" + std::to_string(i) + "x"));
  }
  EXPECT_EQ(kMaxDomains, s.domainCount);
  // A full table refuses new names but still finds existing ones.
  EXPECT_EQ(nullptr, intern_domain(s, "onemore"));
  EXPECT_EQ(fidonet, intern_domain(s, "fidonet"));
  std::string fatal;
  // The address itself is still read; only its domain stays null.
  DomainAddress a = read_address(s, "2:200/300@onemore", &fatal);
  EXPECT_EQ(nullptr, a.domain);
  EXPECT_EQ(300, a.node);
}

// Zone 0 is left out even with no-zones off, while "1:0/0" keeps a zero net and node.
TEST(AddressText, PartsAndNoZones) {
  BundlerSettings s;
  DomainEntry* fidonet = intern_domain(s, "fidonet");
  struct {
    DomainAddress a;
    bool noZones;
    const char* want;
  } cases[] = {
      {{2, 200, 300, 4, fidonet}, false, "2:200/300.4@fidonet"},
      {{2, 200, 300, 4, fidonet}, true, "200/300.4@fidonet"},
      {{2, 200, 300, 0, nullptr}, false, "2:200/300"},
      {{0, 200, 300, 0, nullptr}, false, "200/300"},
      {{1, 0, 0, 0, nullptr}, false, "1:0/0"},
      {{65535, 65535, 65535, 65535, nullptr}, false, "65535:65535/65535.65535"},
  };
  for (const auto& c : cases) {
    // The flag is set for each case, since s is shared by all the cases.
    s.noZones = c.noZones;
    EXPECT_EQ(c.want, address_text(s, c.a));
  }
}

}  // namespace
