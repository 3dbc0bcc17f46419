// Reading a netmail message's addressing and routing it.

#include "route.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgapi.h"

namespace {

// The value of a found kludge behind its name and one blank: "TOPT 4" -> "4".
const char* kludge_value(const char* found, size_t nameLength) {
  // For "TOPT 4" the length is 6, above the name's 4, so the value starts at offset 5, past the
  // blank; a bare "TOPT" yields the empty string at its end instead of a pointer beyond it.
  size_t n = strlen(found);
  return n > nameLength ? found + nameLength + 1 : found + n;
}

// kAnyPart in a pattern part matches any value; every other value must be equal.
bool part_matches(uint16_t pattern, uint16_t value) {
  return pattern == kAnyPart || pattern == value;
}

}  // namespace

// INTL must be read before TOPT and FMPT, because it clears both points; the points then come only
// from those kludges. Each found kludge is freed and removed from control, so the control text
// keeps only the other kludges.
void read_address_kludges(char* control, MessageHeader& h, RouteState& st) {
  if (control == nullptr) return;
  if (char* intl = KludgeFind(control, "INTL")) {
    st.intlPresent = true;
    // This test reads the header before read_intl overwrites it. For example, a header to 2:2/1
    // from 2:200/1 has destination zone = net = origin zone = 2, so the message is marked
    // zoneGate.
    if (h.dest.zone == h.dest.net && h.orig.zone == h.dest.zone) st.zoneGate = true;
    read_intl(kludge_value(intl, 4), h.dest, h.orig);
    h.dest.point = 0;
    h.orig.point = 0;
    free(intl);
    KludgeRemove(control, "INTL");
  }
  if (char* topt = KludgeFind(control, "TOPT")) {
    // The point is cleared first, so the header's destination point never survives a TOPT kludge,
    // whatever its value reads as.
    h.dest.point = 0;
    read_point_value(kludge_value(topt, 4), h.dest.point);
    free(topt);
    KludgeRemove(control, "TOPT");
  }
  if (char* fmpt = KludgeFind(control, "FMPT")) {
    h.orig.point = 0;
    read_point_value(kludge_value(fmpt, 4), h.orig.point);
    free(fmpt);
    KludgeRemove(control, "FMPT");
  }
}

// raise only replaces on a strictly higher level, so among slots at the same level the earliest
// wins. A slot equal to the destination stops the search at once, with bestOwn and matchLevel left
// at the best found so far.
void match_own_addresses(const BundlerSettings& s, const DomainEntry* currentDomain,
                         const MessageHeader& h, RouteState& st) {
  auto raise = [&st](int slot, int level) {
    if (st.matchLevel < level) {
      st.bestOwn = slot;
      st.matchLevel = level;
    }
  };
  for (int i = 0; i < s.ownCount && i < kMaxOwnAddresses; ++i) {
    const DomainAddress& own = s.ownAddresses[i];
    // currentDomain may be null; it then matches only slots whose domain is null.
    if (own.domain != currentDomain && !s.sameDirectory) continue;
    raise(i, 1);
    if (own.zone != h.dest.zone) continue;
    raise(i, 2);
    if (own.net != h.dest.net) continue;
    raise(i, 3);
    if (own.node != h.dest.node) continue;
    if (own.point == h.dest.point) {
      st.toThisSystem = true;
      return;
    }
    raise(i, 4);
  }
}

// "FLAGS " is six characters, so the groups line up with the flags: "FLAGS DIR" reads "FLA", "GS
// ", "DIR". Names are compared case-insensitively, and unknown groups are ignored. Flags before
// LOK or SNT are already applied when it returns false.
bool apply_flags(std::string_view flagsText, MessageHeader& h, RouteState& st, bool* immediate) {
  struct Flag {
    const char* name;
    uint32_t attr;
    bool RouteState::*state;
  };
  static const Flag kFlags[] = {
      {"DIR", 0, &RouteState::direct},
      {"KFS", 0, &RouteState::killFileSent},
      {"TFS", 0, &RouteState::truncateFileSent},
      {"A/S", 0, nullptr},
      {"ZON", 0, &RouteState::zoneGate},
      {"HUB", 0, &RouteState::hostRoute},
      {"PVT", kAttrPrivate, nullptr},
      {"HLD", kAttrHold, nullptr},
      {"CRA", kAttrCrash, nullptr},
      {"K/S", kAttrKillSent, nullptr},
      {"RCV", kAttrReceived, nullptr},
      {"FIL", kAttrFileAttached, nullptr},
      {"FRQ", kAttrFileRequest, nullptr},
      {"IMM", kAttrCrash, nullptr},
      {"RRQ", kAttrReturnReceiptRequest, nullptr},
      {"CFM", kAttrIsReturnReceipt, nullptr},
  };
  size_t pos = 0;
  while (pos < flagsText.size()) {
    // Near the end, substr yields fewer than three characters; such a tail is skipped below, so
    // "FLAGS XDIR" ends with "XDI" and "R" and sets nothing.
    std::string_view group = flagsText.substr(pos, 3);
    pos += group.size();
    if (pos < flagsText.size() && flagsText[pos] == ' ') ++pos;
    if (group.size() != 3) continue;
    if (strncasecmp(group.data(), "LOK", 3) == 0 || strncasecmp(group.data(), "SNT", 3) == 0) {
      return false;
    }
    for (const Flag& f : kFlags) {
      if (strncasecmp(group.data(), f.name, 3) != 0) continue;
      h.attr |= f.attr;
      if (f.state != nullptr) st.*f.state = true;
      if (strcmp(f.name, "IMM") == 0 && immediate != nullptr) *immediate = true;
      break;
    }
  }
  return true;
}

// A file attach or request forces direct before the flavour is chosen. The route's domain always
// comes from the best own address.
void route_message(const BundlerSettings& s, const MessageHeader& h, RouteState& st) {
  if (h.attr & (kAttrFileAttached | kAttrFileRequest | kAttrFileUpdateRequest)) st.direct = true;

  const DomainAddress& own = s.ownAddresses[st.bestOwn];
  DomainAddress& r = st.route;
  r.domain = own.domain;
  // A zone gate route is own zone, net equal to own zone, node equal to destination zone. For
  // example, 1:100/5 routed from own 2:200/1 goes to 2:2/1.
  if (st.zoneGate && own.zone != h.dest.zone) {
    r.zone = own.zone;
    r.net = own.zone;
    r.node = h.dest.zone;
    r.point = 0;
  } else if (st.hostRoute) {
    r.zone = h.dest.zone;
    r.net = h.dest.net;
    r.node = 0;
    r.point = 0;
  } else {
    r.zone = h.dest.zone;
    r.net = h.dest.net;
    r.node = h.dest.node;
    r.point = h.dest.point;
  }

  st.directPoint = false;
  for (int i = 0; i < s.directPointCount && i < kMaxDirectPoints; ++i) {
    const DomainAddress& e = s.directPoints[i];
    if (e.domain != r.domain && !s.sameDirectory) continue;
    if (part_matches(e.zone, r.zone) && part_matches(e.net, r.net) &&
        part_matches(e.node, r.node) && part_matches(e.point, r.point)) {
      st.directPoint = true;
      break;
    }
  }

  // Hold wins over crash, crash over direct (IMM sets the crash attribute), direct over normal.
  if (h.attr & kAttrHold) {
    st.flavour = 'h';
  } else if (h.attr & kAttrCrash) {
    st.flavour = 'c';
  } else if (st.direct) {
    st.flavour = 'd';
  } else {
    st.flavour = 'f';
  }

  // The boss test uses the best own address. For example, own 2:200/300.0 keeps crash mail to
  // 2:200/300.4 on the point.
  if (!st.directPoint && (st.flavour == 'c' || st.flavour == 'd')) {
    bool ownIsBoss = own.point == 0 && own.zone == r.zone && own.net == r.net && own.node == r.node;
    if (!ownIsBoss) r.point = 0;
  }
}

bool routes_to_own_address(const BundlerSettings& s, const DomainAddress& route) {
  auto same = [&route](const DomainAddress& a) {
    return a.zone == route.zone && a.net == route.net && a.node == route.node &&
           a.point == route.point;
  };
  for (int i = 0; i < s.ownCount && i < kMaxOwnAddresses; ++i) {
    if (same(s.ownAddresses[i])) return true;
  }
  // The main address counts only when at least one own address is configured.
  return s.ownCount > 0 && same(s.mainAddress);
}

// Entries are tried in list order; one with a null domain matches a route of any domain. There is
// no wildcard part, so only an exact four-part match counts.
std::string_view packet_password(const BundlerSettings& s, const DomainAddress& route) {
  for (const PasswordEntry& p : s.passwords) {
    const DomainAddress& a = p.address;
    if (a.domain != nullptr && a.domain != route.domain) continue;
    if (a.zone == route.zone && a.net == route.net && a.node == route.node &&
        a.point == route.point) {
      return p.password;
    }
  }
  return {};
}
