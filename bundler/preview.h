// What the packing loop says about a message that it does not pack: a route to this system's
// own address, and, in a dry run, the account of what a run would do with each message.
#pragma once

#include <cstdint>

#include "msg_header.h"
#include "route.h"
#include "settings.h"

// Mail routed to one of this system's own addresses is left in the netmail area as it is:
// "Skipping (#0001): Route 2:240/5832 is this system's own address" on the console, and a "!"
// line in the log.
void leave_own_route(const BundlerSettings& s, const MessageHeader& h, const RouteState& st,
                     long k);

// Dry run, for a message that a run would pack: prints its destination, route address and
// flavour, the packet and the flow or request file it would be written to, and what would
// become of it in the netmail area; or that its node is busy. Changes nothing on disk; counts
// the message as packed (moved too, when it would be copied to another area). packetNumber is
// the run's normal-flavour packet number, raised as a run would raise it.
void show_dry_run(const BundlerSettings& s, const DomainEntry* domain, const MessageHeader& h,
                  const RouteState& st, long k, int32_t& packetNumber, BundlerCounters& c);

// Dry run, for read mail to this system that a run would move to the received area.
void show_dry_run_received(const DomainEntry& domain, long k, BundlerCounters& c);
