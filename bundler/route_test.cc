/*
 * Tests the routing steps of a netmail message in the order a run calls them:
 * read_address_kludges, match_own_addresses, apply_flags, then route_message. Expected outbound
 * packet names are checked through outbound.h. Each case builds its own settings, header and
 * state, so no case leaks into the next. Several cases are tables whose name is streamed into
 * every failing expectation to identify the row.
 */
#include "route.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "outbound.h"

namespace {

// The domain defaults to null, which packet_password and the other-domain checks treat as no
// domain.
DomainAddress da(uint16_t z, uint16_t n, uint16_t f, uint16_t p, DomainEntry* d = nullptr) {
  return DomainAddress{z, n, f, p, d};
}

// Formats all four parts, point included, so a mismatch in any part shows in the failure message.
std::string text(const DomainAddress& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
         "." + std::to_string(a.point);
}

// Fills slots from 0 and sets ownCount to the number given; it does no check against
// kMaxOwnAddresses.
void set_own(BundlerSettings& s, std::initializer_list<DomainAddress> own) {
  s.ownCount = 0;
  for (const DomainAddress& a : own) s.ownAddresses[s.ownCount++] = a;
}

// Every case uses own address 2:200/1 and outbound "out/". In the packet names, net and node
// appear as four hex digits each: 200 is 00c8 and 300 is 012c. Points get a ".pnt" directory, and
// another zone gets "out.001".
TEST(Route, RouteAddressFlavourAndNames) {
  struct Case {
    const char* name;
    Address dest;
    uint32_t attr;
    const char* flags;     // FLAGS kludge text, or ""
    bool directPoint;      // DirectPoint 2:200/300.* configured
    DomainAddress route;   // expected
    char flavour;
    const char* packet;    // expected packet name under "out"
  };
  // "flag groups are read in threes" works because "FLAGS XDIR" splits into FLA, GS, XDI, R, so
  // DIR is never seen. "HUB routes to host" is lower case on purpose.
  const Case cases[] = {
      {"normal to point keeps point", {2, 200, 300, 4}, 0, "", false, da(2, 200, 300, 4), 'f',
       nullptr},
      {"crash to point goes to boss", {2, 200, 300, 4}, kAttrCrash, "", false,
       da(2, 200, 300, 0), 'c', "out/00c8012c.cut"},
      {"crash to direct point", {2, 200, 300, 4}, kAttrCrash, "", true, da(2, 200, 300, 4), 'c',
       "out/00c8012c.pnt/00000004.cut"},
      {"hold keeps point", {2, 200, 300, 4}, kAttrHold, "", false, da(2, 200, 300, 4), 'h',
       "out/00c8012c.pnt/00000004.hut"},
      {"hold wins over crash", {2, 200, 300, 0}, 0, "FLAGS HLD CRA", false, da(2, 200, 300, 0),
       'h', "out/00c8012c.hut"},
      {"IMM is crash", {2, 200, 300, 0}, 0, "FLAGS IMM", false, da(2, 200, 300, 0), 'c',
       "out/00c8012c.cut"},
      {"DIR flag", {2, 200, 300, 0}, 0, "FLAGS DIR", false, da(2, 200, 300, 0), 'd',
       "out/00c8012c.dut"},
      {"file attach is direct, to boss", {2, 200, 300, 4}, kAttrFileAttached, "", false,
       da(2, 200, 300, 0), 'd', "out/00c8012c.dut"},
      {"file request is direct", {2, 200, 300, 0}, kAttrFileRequest, "", false,
       da(2, 200, 300, 0), 'd', "out/00c8012c.dut"},
      {"HUB routes to host", {2, 200, 300, 4}, 0, "flags hub", false, da(2, 200, 0, 0), 'f',
       nullptr},
      {"ZON to other zone goes to gate", {1, 100, 5, 0}, kAttrCrash, "FLAGS ZON", false,
       da(2, 2, 1, 0), 'c', "out/00020001.cut"},
      {"ZON in own zone is ignored", {2, 100, 5, 0}, 0, "FLAGS ZON", false, da(2, 100, 5, 0),
       'f', nullptr},
      {"other zone directory", {1, 100, 5, 0}, kAttrCrash, "", false, da(1, 100, 5, 0), 'c',
       "out.001/00640005.cut"},
      {"flag groups are read in threes", {2, 200, 300, 0}, 0, "FLAGS XDIR", false,
       da(2, 200, 300, 0), 'f', nullptr},
  };
  for (const Case& c : cases) {
    BundlerSettings s;
    s.outboundPath = "out/";
    set_own(s, {da(2, 200, 1, 0)});
    // This is the 2:200/300.* entry of the case comment; it must be in place before route_message
    // scans the direct points.
    if (c.directPoint) s.directPoints[s.directPointCount++] = da(2, 200, 300, 65535);
    MessageHeader h;
    h.orig = {2, 200, 1, 0};
    h.dest = c.dest;
    h.attr = c.attr;
    RouteState st;
    // match_own_addresses comes first because route_message reads bestOwn. apply_flags must run
    // before routing because it sets direct, hostRoute, zoneGate and attributes.
    match_own_addresses(s, nullptr, h, st);
    bool immediate = false;
    // None of the cases holds LOK or SNT, so each must be accepted.
    EXPECT_TRUE(apply_flags(c.flags, h, st, &immediate)) << c.name;
    route_message(s, h, st);
    EXPECT_EQ(text(c.route), text(st.route)) << c.name;
    EXPECT_EQ(c.flavour, st.flavour) << c.name;
    // immediate is expected only where the flags text contains "IMM".
    EXPECT_EQ(immediate, std::string(c.flags).find("IMM") != std::string::npos) << c.name;
    // Cases of normal flavour carry no expected name and skip this check.
    if (c.packet != nullptr) {
      std::string dir = without_separator(outbound_dir(s, st.route));
      EXPECT_EQ(c.packet, packet_file_name(dir, node_base_name(st.route), st.flavour)) << c.name;
    }
  }
}

// Slot 1, 2:200/300, reaches level 4 on node with a different point, so it is best. Being a
// point-0 address on the route's node, it is the boss, and the crash route keeps point 4.
TEST(Route, OwnBossKeepsPointForCrash) {
  BundlerSettings s;
  set_own(s, {da(2, 200, 1, 0), da(2, 200, 300, 0)});
  MessageHeader h;
  h.dest = {2, 200, 300, 4};
  h.attr = kAttrCrash;
  RouteState st;
  match_own_addresses(s, nullptr, h, st);
  EXPECT_EQ(1, st.bestOwn);
  EXPECT_EQ(4, st.matchLevel);
  route_message(s, h, st);
  EXPECT_EQ("2:200/300.4", text(st.route));
}

// With fido as the current domain, slot 2 (1:100/5 of othernet) is skipped. Slots 1 and 3 both
// reach the same net; slot 1 wins, as it is first.
TEST(Route, OwnAddressLevelsAndDomains) {
  BundlerSettings s;
  DomainEntry& fido = s.domainStore.emplace_back();
  fido.name = "fidonet";
  DomainEntry& other = s.domainStore.emplace_back();
  other.name = "othernet";
  set_own(s, {da(2, 200, 1, 0, &fido), da(1, 100, 1, 0, &fido), da(1, 100, 5, 0, &other),
              da(1, 100, 7, 0, &fido)});
  MessageHeader h;
  h.dest = {1, 100, 5, 0};
  RouteState st;
  match_own_addresses(s, &fido, h, st);
  EXPECT_FALSE(st.toThisSystem);  // 1:100/5 is an address of the other domain
  EXPECT_EQ(1, st.bestOwn);       // first slot on the same net
  EXPECT_EQ(3, st.matchLevel);

  // With othernet as the current domain, only slot 2 counts, and it equals the destination.
  RouteState other1;
  match_own_addresses(s, &other, h, other1);
  EXPECT_TRUE(other1.toThisSystem);

  // sameDirectory lets every slot count whatever its domain, so slot 2 is found from fido too.
  s.sameDirectory = true;
  RouteState all;
  match_own_addresses(s, &fido, h, all);
  EXPECT_TRUE(all.toThisSystem);

  // Route domain comes from the best own address; DirectPoint entries of another domain do
  // not count.
  s.sameDirectory = false;
  // The route's domain is fido, from the best own slot, so this othernet entry is skipped and the
  // crash route drops point 2.
  s.directPoints[s.directPointCount++] = da(1, 100, 9, 65535, &other);
  h.dest = {1, 100, 9, 2};
  h.attr = kAttrCrash;
  RouteState crash;
  match_own_addresses(s, &fido, h, crash);
  route_message(s, h, crash);
  EXPECT_EQ(&fido, crash.route.domain);
  EXPECT_EQ("1:100/9.0", text(crash.route));
}

// In the first case, "\x01" "FMPT" is split because a hex escape would also swallow the hex digit
// F; the other kludges start with non-hex letters. "short intl" shows that an INTL without nodes
// leaves both nodes as the header had them, while both points are still cleared.
TEST(Route, AddressKludges) {
  struct Case {
    const char* name;
    const char* control;
    Address orig, dest;  // header as read
    Address wantOrig, wantDest;
    bool intl, zoneGate;
    const char* rest;  // control afterwards
  };
  const Case cases[] = {
      {"intl topt fmpt", "\x01INTL 1:100/5 2:200/1\x01TOPT 7\x01" "FMPT 3\x01MSGID: x",
       {2, 200, 1, 9}, {2, 100, 5, 9}, {2, 200, 1, 3}, {1, 100, 5, 7}, true, false,
       "\x01MSGID: x"},
      {"intl clears points", "\x01INTL 1:100/5 2:200/1", {2, 200, 1, 9}, {2, 100, 5, 9},
       {2, 200, 1, 0}, {1, 100, 5, 0}, true, false, ""},
      {"gate addressed", "\x01INTL 1:100/5 2:200/1\x01PID: p", {2, 200, 1, 0}, {2, 2, 1, 0},
       {2, 200, 1, 0}, {1, 100, 5, 0}, true, true, "\x01PID: p"},
      {"points only", "\x01TOPT 4", {2, 200, 1, 0}, {2, 200, 300, 0}, {2, 200, 1, 0},
       {2, 200, 300, 4}, false, false, ""},
      {"short intl keeps the rest", "\x01INTL 1:100", {2, 200, 1, 5}, {2, 300, 5, 6},
       {2, 200, 1, 0}, {1, 100, 5, 0}, true, false, ""},
  };
  for (const Case& c : cases) {
    // read_address_kludges edits the text in place, so each case works on its own writable copy,
    // freed after the checks.
    char* control = strdup(c.control);
    MessageHeader h;
    h.orig = c.orig;
    h.dest = c.dest;
    RouteState st;
    read_address_kludges(control, h, st);
    EXPECT_EQ(c.wantOrig, h.orig) << c.name;
    EXPECT_EQ(c.wantDest, h.dest) << c.name;
    EXPECT_EQ(c.intl, st.intlPresent) << c.name;
    EXPECT_EQ(c.zoneGate, st.zoneGate) << c.name;
    // Only the INTL, TOPT and FMPT kludges are removed; MSGID and PID stay as they were.
    EXPECT_STREQ(c.rest, control) << c.name;
    free(control);
  }
}

// A/S is accepted but sets no attribute or state, so h.attr holds exactly the seven listed
// attributes.
TEST(Route, FlagsAttributesAndStops) {
  MessageHeader h;
  RouteState st;
  bool immediate = false;
  EXPECT_TRUE(apply_flags("FLAGS PVT K/S RCV FIL FRQ RRQ CFM KFS TFS A/S", h, st, &immediate));
  EXPECT_EQ(kAttrPrivate | kAttrKillSent | kAttrReceived | kAttrFileAttached | kAttrFileRequest |
                kAttrReturnReceiptRequest | kAttrIsReturnReceipt,
            h.attr);
  EXPECT_TRUE(st.killFileSent);
  EXPECT_TRUE(st.truncateFileSent);
  EXPECT_FALSE(immediate);

  // IMM before LOK still counts; LOK and SNT stop the message.
  MessageHeader h2;
  RouteState st2;
  // IMM is applied before LOK stops the reading, so immediate is set although the result is false.
  EXPECT_FALSE(apply_flags("FLAGS IMM LOK", h2, st2, &immediate));
  EXPECT_TRUE(immediate);
  MessageHeader h3;
  // Lower case is recognised too, and a null immediate pointer is accepted.
  EXPECT_FALSE(apply_flags("FLAGS snt", h3, st2, nullptr));
}

// For a fido route, OTHER is skipped for its domain and WILD for its node, so FIRST, of no domain,
// wins before SECOND. For an othernet route, OTHER comes first.
TEST(Route, PacketPassword) {
  BundlerSettings s;
  DomainEntry& fido = s.domainStore.emplace_back();
  DomainEntry& other = s.domainStore.emplace_back();
  s.passwords.push_back({da(2, 200, 300, 0, &other), "OTHER"});
  s.passwords.push_back({da(2, 200, 65535, 0), "WILD"});
  s.passwords.push_back({da(2, 200, 300, 0), "FIRST"});
  s.passwords.push_back({da(2, 200, 300, 0, &fido), "SECOND"});
  EXPECT_EQ("FIRST", packet_password(s, da(2, 200, 300, 0, &fido)));
  EXPECT_EQ("OTHER", packet_password(s, da(2, 200, 300, 0, &other)));
  EXPECT_EQ("", packet_password(s, da(2, 200, 301, 0)));  // 65535 is no wildcard here
  EXPECT_EQ("", packet_password(s, da(2, 200, 300, 1)));
}

// The header destination 2:2/1 marks zoneGate before INTL rewrites it to 1:100/5. Own zone 2
// differs from zone 1, so the route is the gate 2:2/1.
TEST(Route, IntlToAZoneGateGoesThroughTheGate) {
  BundlerSettings s;
  set_own(s, {da(2, 200, 1, 0)});
  char control[] = "\x01INTL 1:100/5 2:200/1";
  MessageHeader h;
  h.orig = {2, 200, 1, 0};
  h.dest = {2, 2, 1, 0};  // addressed to the gate of zone 1 in zone 2
  h.attr = kAttrCrash;
  RouteState st;
  read_address_kludges(control, h, st);
  match_own_addresses(s, nullptr, h, st);
  route_message(s, h, st);
  EXPECT_EQ((Address{1, 100, 5, 0}), h.dest);
  EXPECT_EQ("2:2/1.0", text(st.route));
  EXPECT_EQ('c', st.flavour);
}

}  // namespace
