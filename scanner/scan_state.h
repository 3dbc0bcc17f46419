// The working records of the scan: one scanned message, the area it lives in, and the state
// that the actions keep across messages for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "areas.h"
#include "msg_header.h"
#include "msgapi.h"
#include "rules.h"
#include "settings.h"

// One message read by the scan loop.
//
// Invariant: text is null (textLength 0) or a malloc'd buffer of at least textLength bytes
// with a NUL at or before text[textLength - 1]; the same holds for control. The scan loop
// releases both (and msgidKludge) when the message is done; actions may replace them by other
// malloc'd buffers.
struct ScannedMessage {
  uint32_t number = 0;
  uint32_t uid = 0;            // its UID when it was opened (a *.MSG message's number)
  Message* handle = nullptr;   // null once the action has closed and killed the message
  bool killed = false;         // the action killed it: the loop visits the same number again
  MessageHeader header;        // working copy; the actions change it for the copies they write
  MessageHeader headerAsRead;  // what MarkReceived writes back (plus the received bit)
  char* text = nullptr;
  uint32_t textLength = 0;  // terminating NUL included
  char* control = nullptr;
  uint32_t controlLength = 0;

  // Filled by find_origin (once per message) and rule_matches.
  bool originKnown = false;
  char* msgidKludge = nullptr;       // "MSGID: 2:240/3 1234abcd" from KludgeFind, or null
  Address originAddress;             // where the message comes from
  std::optional<size_t> originLine;  // offset of the "\r" that opens the Origin line
  int akaIndex = 0;                  // own address nearest to originAddress
};

// The area being scanned.
struct ScannedArea {
  const AreaEntry* entry = nullptr;
  Area* handle = nullptr;
  bool isPrimaryNetmail = false;  // the same base as the primary netmail area
  // Squish: the UID of the highest message when the area was opened. Messages with a larger
  // UID were written while the area was scanned (by this run's actions, or by a tosser).
  uint32_t uidAtOpen = 0;
  std::string dir;  // *.MSG: the directory as it exists
  // Why messages of this area were left for the next run, each reason once, in the order met.
  std::vector<std::string> leftBecause;
};

struct DryRun;  // dry_run.h

// State of the whole run, shared by the scan loop, the actions and the report.
struct ScanState {
  ScannerSettings* settings = nullptr;
  RunStatistics* stats = nullptr;
  bool apiOpen = false;
  Area* primaryNetmail = nullptr;
  // The one destination area kept open between actions, and the entry it was opened for.
  Area* destinationArea = nullptr;
  const AreaEntry* destinationEntry = nullptr;
  // The report text (malloc'd, NUL-terminated, lives until the process ends) and the area of
  // its last entry.
  char* reportText = nullptr;
  size_t reportLength = 0;
  const AreaEntry* lastReportedArea = nullptr;
  // Bases that refused a write in this run (a copy, a kill, a received mark), by normalized
  // path, with the reason the console shows. Another process that holds a base locked makes
  // every write wait for it in vain; after the first refusal the run does not try again, and
  // the messages that needed the base are left for the next run.
  std::map<std::string, std::string> refusedBases;
  // --dry-run: where the copies go that the run shows instead of writing; null in a real run.
  DryRun* dry = nullptr;
};
