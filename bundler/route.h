// What a netmail message says about where it goes, and where the bundler sends it: the
// INTL/TOPT/FMPT kludges, the FLAGS kludge, the best own address, the route address with
// zone gates, host routes and direct points, and the flavour.
#pragma once

#include <string_view>

#include "msg_header.h"
#include "settings.h"

// The working state of one message, cleared for each message.
struct RouteState {
  bool direct = false;
  bool killFileSent = false;      // KFS
  bool truncateFileSent = false;  // TFS
  bool zoneGate = false;
  bool hostRoute = false;
  bool intlPresent = false;
  bool toThisSystem = false;  // the destination is one of the own addresses
  int bestOwn = 0;            // slot of the own address table
  int matchLevel = 0;         // 1 any, 2 same zone, 3 same net, 4 same node
  bool directPoint = false;   // a DirectPoint entry matched the route
  DomainAddress route;
  char flavour = 'f';  // 'f' normal, 'h' hold, 'c' crash, 'd' direct
};

// Reads and removes the INTL, TOPT and FMPT kludges of control (which may be null) into the
// header's addresses. INTL sets both zones, nets and nodes and clears both points; a message
// whose header was addressed to a zone gate (destination zone = destination net = origin zone)
// is marked zoneGate. TOPT and FMPT then set the points.
void read_address_kludges(char* control, MessageHeader& h, RouteState& st);

// Picks the own address closest to the destination among the slots of the current domain (all
// slots with same-directory): the first slot that reaches the highest level of any zone, same
// zone, same net, same node. Sets toThisSystem when a slot equals the destination.
void match_own_addresses(const BundlerSettings& s, const DomainEntry* currentDomain,
                         const MessageHeader& h, RouteState& st);

// Applies the flags of a FLAGS kludge text ("FLAGS DIR KFS", read from its start in groups of
// three characters, one blank after each group skipped) to the header attributes and state.
// IMM sets *immediate. Returns false when the text holds LOK or SNT: the message stays.
bool apply_flags(std::string_view flagsText, MessageHeader& h, RouteState& st, bool* immediate);

// Route address, direct point and flavour from the header and the state: zone gate, host
// route, or the destination itself; 'h' for hold, 'c' for crash, 'd' for direct (also for file
// attaches and requests), else 'f'; crash and direct mail to a point goes to its boss unless a
// DirectPoint entry names it or this system is that boss.
void route_message(const BundlerSettings& s, const MessageHeader& h, RouteState& st);

// True when the route address is one of this system's own addresses or its main address (zone,
// net, node and point; the domain is not compared). Mail routed there would be packed for this
// system itself: this happens when the own address was not recognised as the destination, for
// instance an own address without a domain beside Domain lines, or a host route to this node.
bool routes_to_own_address(const BundlerSettings& s, const DomainAddress& route);

// The packet password for a route address: the first password entry of no domain or the
// route's domain whose four parts equal the route's. Empty when there is none.
std::string_view packet_password(const BundlerSettings& s, const DomainAddress& route);
