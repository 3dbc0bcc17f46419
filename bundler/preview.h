// What the packing loop says about a message that it does not pack: a route to this system's
// own address, and, in a dry run, the account of what a run would do with each message.
#pragma once

#include <cstdint>
#include <string>

#include "msg_header.h"
#include "route.h"
#include "settings.h"

// Mail routed to one of this system's own addresses is left in the netmail area as it is:
// "Skipping (#0001): Route 2:240/5832 is this system's own address" on the console, and a "!"
// line in the log.
void leave_own_route(const BundlerSettings& s, const MessageHeader& h, const RouteState& st,
                     long k);

// Mail without a destination address (net and node 0: "0:0/0") is left unsent and counted as
// not sent: "Skipping (#0001): No destination address (0:0/0.0)" on the console, a "!" line in
// the log. A dry run says the same.
void leave_without_destination(const MessageHeader& h, long k, BundlerCounters& c);

// Hold, crash or direct mail whose node's busy flag cannot be created (the outbound directory
// cannot be made, or refuses new files) is left unsent: "Skipping (#0001): Cannot create busy
// flag out.004/00010001.bsy" on the console, a "!" line in the log.
void leave_without_flag(const std::string& flagName, long k);

// Dry run, for a message that a run would pack: prints its destination, route address and
// flavour, the packet and the flow or request file it would be written to, and what would
// become of it in the netmail area; or that its node is busy; or, where a run could not make
// the directory, busy flag or packet, the lines that the run would print and that the message
// is left unsent. Changes nothing on disk; counts
// the message as packed (moved too, when it would be copied to another area). packetNumber is
// the run's normal-flavour packet number, raised as a run would raise it.
void show_dry_run(const BundlerSettings& s, const DomainEntry* domain, const MessageHeader& h,
                  const RouteState& st, long k, int32_t& packetNumber, BundlerCounters& c);

// Dry run, for read mail to this system that a run would move to the received area.
void show_dry_run_received(const DomainEntry& domain, long k, BundlerCounters& c);
