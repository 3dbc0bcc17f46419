// Actions: what the first matching rule does with a scanned message, the copies it writes,
// the destination area kept open between actions, and the Via line of changed netmail.
#pragma once

#include <string>

#include "scan_state.h"

// Cuts an echomail text behind its Origin line: the SEEN-BY lines and the PATH kludge are
// not carried into copies. Texts without Origin line are left as read.
void cut_behind_origin(ScannedMessage& msg);

// Appends "\x01Via VESK/32 0.98 2:240/3.0, Sun Jan 01 1995 at 09:05\r" (dated now) to
// msg.text; a text that does not end with a line break first gets one, and then the action
// name ("move", "readdr") stands behind the version. Grows text and textLength together.
void add_via(const char* action, ScannedMessage& msg, const Address& address, time_t now);

enum class ActionResult {
  kDone,  // carried out (or partly, where what was done cannot be undone: a copy, a Twit line)
  kLeft,  // nothing of it done: the message is left for the next run to examine again
};

// Carries out rule on msg, found in area: the function's work, the report entry, the copy
// (written and closed before anything is killed), then the kill or the received mark.
// An action that needs a base that refused a write earlier in the run is not begun; one
// whose copy cannot be written, or whose kill or mark (without a copy) cannot be made,
// is undone as far as the run's counters and report go. Both are left (kLeft), and the
// reason is added to area.leftBecause.
// In a dry run (state.dry) the same, counters and report text included, but nothing is written
// or killed: the copy goes to the dry run's scratch area of its target (origin, "FIDO.TEST
// #4", tells where it came from), and a kill is counted in state.dry.
ActionResult perform_action(const Rule& rule, ScannedMessage& msg, ScannedArea& area,
                            ScanState& state, const std::string& origin = "");

// What perform_action would do with a message of rule, in a few words, for --dry-run:
// "Move to FIDO.OLD", "Kill", "Reply into the scanned area, then kill the original".
std::string describe_action(const Rule& rule, const ScannerSettings& settings);

// Closes the destination area kept open between actions, if any; false when it did not close.
bool close_destination(ScanState& state);
