// The dry run's copies. A dry run changes no file of the node, but the real run meets its own
// copies again: a Forward into an area further down the list is a new message there, and
// the rules act on it when that area is scanned. So that the dry run shows and counts the
// same, each copy the real run would write goes into a scratch area of the same kind as its
// target, in a temporary directory of this run alone, and the scan reads those back behind
// the target's own messages, as the real run finds them there. The directory goes when the
// process ends.
//
// Copies into an area already scanned, or into the area being scanned, are examined by the
// next run, not this one; they are not kept. Of those into the area being scanned, a Squish
// base still lets the real scan meet as many as it killed messages before them (each kill
// moves the messages behind down into the range the scan visits): those are counted as
// messages, acted on by no rule.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "msgapi.h"

struct ScratchArea {
  std::string key;                   // area_key of the target
  Area* handle = nullptr;            // the scratch area, opened for the whole run
  std::vector<std::string> origins;  // per scratch message: "FIDO.TEST #1", where it came from
};

struct DryRun {
  std::string dir;  // the temporary directory, made with the first copy kept
  bool dirFailed = false;
  std::deque<ScratchArea> scratch;
  std::set<std::string> scanned;  // keys of the areas scanned so far
  std::string current;            // key of the area being scanned
  uint32_t kills = 0;             // of the area being scanned: kills the real run would do
  uint32_t ownCopies = 0;         // of the area being scanned: copies into itself
  DryRun() = default;
  DryRun(const DryRun&) = delete;
  DryRun& operator=(const DryRun&) = delete;
  ~DryRun();  // removes the directory
};

// One name for every spelling of an area: its path as the library opens it, and its kind.
std::string area_key(const std::string& path, bool isSquish);

// Begins the scan of the area of key: its counts start at 0.
void dry_area_begins(DryRun& dry, const std::string& key);
// Ends it: copies into it are from now on copies into an area already scanned.
void dry_area_ends(DryRun& dry);

// Where a copy into the area of key (opened as type) is to be written: its scratch area, or
// null when the scan will not meet the copy in this run (the area is being scanned, then
// counted in ownCopies, or was scanned already), or when no scratch area can be made (said
// once on the console).
ScratchArea* dry_copy_target(DryRun& dry, const std::string& key, int type);

// The scratch area of key, or null when no copy went there.
ScratchArea* find_scratch(DryRun& dry, const std::string& key);
