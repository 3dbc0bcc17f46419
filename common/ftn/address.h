// FidoNet addresses, zone:net/node.point with an optional @domain: the record, its printers, and
// the readers of every place a program finds an address (configuration lines, rule criteria, the
// INTL, FMPT and TOPT kludges). Each reader keeps the reading rules its callers rely on, and
// each exists once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct Address {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
  bool operator==(const Address&) const = default;
};

// A part of 65535 matches any value where criteria are compared (rules, DirectPoint lists).
constexpr uint16_t kAnyPart = 0xFFFF;

// ---- Printing ----------------------------------------------------------------------------

// All four parts: "2:200/300.4", "2:200/300.0".
std::string address_text(const Address& a);
// The short form: the zone only when withZone and it is not 0, the point only when it is not 0:
// "2:200/300", "200/300.4".
std::string short_address_text(const Address& a, bool withZone);
// The value of an INTL kludge: "2:200/300 1:100/1", destination first, points left out.
std::string intl_value(const Address& dest, const Address& orig);

// ---- Reading -----------------------------------------------------------------------------

// Reads the forms a sysop writes in a configuration line, the way a scanf format
// "%d:%d/%d.%d@%s" reads them: "zone:net/node.point", "zone:net/node", "net/node.point",
// "net/node", "node.point" and "node", each with an optional "@domain" behind. The first of
// these shapes that fits wins; a part the text leaves out is the default given (the zone for the
// last four forms, the net for the last two), the point 0. Numbers take an optional sign and
// keep their low 16 bits; nothing else is refused. The domain text, when one follows, is set in
// *domain (left alone otherwise); the text behind the address is not looked at.
// Example: "300.4@fidonet" with defaults 2 and 1 gives 2:1/300.4 and "fidonet".
Address read_address_form(std::string_view token, uint16_t defaultZone, uint16_t defaultNet,
                          std::string_view* domain);

// Reads an address of a rule criterion or an AKA list: the zone before a ':' anywhere in the
// text, the net before the next '/', then the node and, behind a '.', the point; a part the text
// does not give keeps its value in a. Each part is a number with an optional sign, kept to 16
// bits (no digits: 0); with wildcards a '*' part becomes 65535 (kAnyPart), without them it
// leaves the part as it was.
// Example: "2:240/*" with wildcards gives 2:240/65535 and keeps the point.
void parse_address(std::string_view text, Address& a, bool wildcards);

// Reads the value of an INTL kludge, "destzone:net/node origzone:net/node", like the scanf
// format "%u:%u/%u %u:%u/%u": blanks before each number are skipped, numbers keep their low 16
// bits, and reading stops at the first mismatch. Returns how many of the six numbers were read;
// those are stored in dest and orig in that order, the rest are left as they were.
int read_intl(std::string_view value, Address& dest, Address& orig);

// Reads the point of an FMPT or TOPT kludge value: leading blanks, then a number. False, and
// point unchanged, when no digit follows.
bool read_point_value(std::string_view value, uint16_t& point);
