// Packing of the netmail areas of all domains.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "area_kind.h"
#include "msgapi.h"
#include "settings.h"

// Processes the netmail area of every domain in table order, packing each message that is
// to be sent. Called once a netmail area is set and the message base library is open.
void pack_all_areas(BundlerSettings& s, BundlerCounters& counters);

// One netmail area and the domain it belongs to (null: none).
struct PackArea {
  BundlerSettings* settings = nullptr;
  BundlerCounters* counters = nullptr;
  Area* area = nullptr;
  DomainEntry* domain = nullptr;
  int32_t* packetNumber = nullptr;    // number of the last normal-flavour packet of the run
  std::string* stagingDir = nullptr;  // the staging directory once it is known to exist
  std::string path;                   // the area's path, without its kind's '$' or '!'
  AreaKind kind = AreaKind::kMsgDir;
  // The Via line made last, by which of our addresses and in which second: the messages packed
  // in the same second by the same address share it.
  int viaOwn = -1;
  time_t viaTime = 0;
  std::string viaLine;
};

// Opens the area name ('$' leads a Squish base, '!' a JAM base) and packs its messages; an area
// that cannot be opened ends the run. The area is held against a second KAPLOP run for as long
// as it is worked on, through its lock file area_run_lock_name(kind, path, "kaplo"), resolved as
// the directory exists on disk; an area that another run holds beyond
// lock_wait_ms() is passed over with a console and log line.
void pack_area(BundlerSettings& s, BundlerCounters& counters, const std::string& name,
               DomainEntry* domain, int32_t& packetNumber, std::string& stagingDir);

// What became of a message number.
enum class Visit {
  kNoMessage,  // no message under that number, or one that cannot be opened
  kStays,      // the message is still in the area under its number
  kRemoved,    // the message left the area; a Squish base gives its number to the next one
};

// One message of an area: number n, display number k (the number it had when the area was
// opened).
Visit pack_message(PackArea& a, uint32_t n, long k);
