// Addresses of the bundler: zone, net, node, point and a domain, read from configuration
// texts and shown in console and log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "msg_header.h"

struct DomainEntry;
struct BundlerSettings;

// A FidoNet address with the domain it belongs to. The domain refers to an entry of the
// domain table, or is null; two addresses have the same domain when they refer to the same
// entry. A part of 65535 is a wildcard only where the direct point table is searched.
struct DomainAddress {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
  DomainEntry* domain = nullptr;
  bool operator==(const DomainAddress&) const = default;
};

// The four numbers alone, as message headers carry them.
inline Address plain_address(const DomainAddress& a) { return {a.zone, a.net, a.node, a.point}; }

// Reads the first token of text (up to white space) as an address. Forms, with an optional
// "@domain" behind each: "zone:net/node.point", "zone:net/node", "net/node.point", "net/node",
// "node.point", "node". Missing parts come from the own addresses read so far: the zone from
// slot 0 (0 before the first own address), the net from slot 0 for the node forms. Every '*'
// reads as 65535. A token holding "-1" or "65535" is refused: the result is then all zero and
// *fatal holds the message, e.g. "Address: `65535' not allowed in `2:200/65535'!".
// Text behind the token (a password, a comment) is not looked at. May add a domain entry.
DomainAddress read_address(BundlerSettings& s, std::string_view text, std::string* fatal);

// The domain entry whose name, over its own length and ignoring case, starts text: "FidoNet.org"
// finds the entry "fidonet". Without one, a new entry holding only the name is appended; when
// the table is full the result is null.
DomainEntry* intern_domain(BundlerSettings& s, std::string_view text);

// "2:200/300.4@fidonet"; the zone is left out when it is 0 or no-zones is on, the point when
// it is 0, the domain when there is none.
std::string address_text(const BundlerSettings& s, const DomainAddress& a);
