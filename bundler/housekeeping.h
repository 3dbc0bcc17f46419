// Keeping the netmail area clean: read mail to this system goes to the received area, packed
// mail to the sent area, or to the archive area and away when it is kill/sent; without such
// an area a packed message stays and gets the attribute sent.
#pragma once

#include <cstdint>
#include <string>

#include "msgapi.h"
#include "settings.h"

// The message that the packing loop holds, open in the netmail area.
struct HeldMessage {
  Area* area = nullptr;
  Message* msg = nullptr;  // null once the message has been closed
  uint32_t number = 0;     // n
  long displayNumber = 0;  // k
  MessageHeader header;
  char* text = nullptr;
  uint32_t textLength = 0;
  char* control = nullptr;  // kludges, INTL/TOPT/FMPT removed
  bool removed = false;     // killed from the netmail area
};

// Copies the message into the domain's received area, removes it from the netmail area,
// counts it as moved and prints "Moving   (#k): RECEIVED". A copy that cannot be written leaves
// the message where it is, with an error on console and log.
void move_received(const DomainEntry& domain, HeldMessage& m, BundlerCounters& counters);

// For a packed message: with kill/sent, archived (kill/sent cleared, "Moving ... ARCHIVE") when
// the domain has an archive area, and removed; without, copied to the sent area ("Moving ...
// SENT") and removed. A copy that cannot be written keeps the message in the netmail area,
// marked sent in place.
void move_after_sending(const DomainEntry* domain, HeldMessage& m, BundlerCounters& counters);

// Rewrites the header of the packed message in place; text and control information stay.
void mark_sent_in_place(HeldMessage& m);
