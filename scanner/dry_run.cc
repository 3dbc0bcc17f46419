/*
 * Keeps the bookkeeping of a dry run's copies. dry_area_begins and dry_area_ends bracket each
 * scanned area, recording its key and resetting its counts. dry_copy_target then decides for each
 * copy whether to count it, drop it, or route it into a scratch area made on demand in one
 * temporary directory, which the destructor removes.
 */
#include "dry_run.h"

#include "platform.h"
#include "settings.h"

DryRun::~DryRun() {
  // Open scratch areas may still hold descriptors; the names go all the same.
  if (!dir.empty()) remove_tree(dir);
}

std::string area_key(const std::string& path, bool isSquish) {
  // The "S "/"M " prefix keeps a Squish area and a *.MSG area on the same path apart.
  return (isSquish ? "S " : "M ") + normalize_path(path);
}

void dry_area_begins(DryRun& dry, const std::string& key) {
  dry.current = key;
  dry.kills = 0;
  dry.ownCopies = 0;
}

void dry_area_ends(DryRun& dry) {
  dry.scanned.insert(dry.current);
  dry.current.clear();
}

ScratchArea* find_scratch(DryRun& dry, const std::string& key) {
  for (ScratchArea& s : dry.scratch)
    if (s.key == key) return &s;
  return nullptr;
}

ScratchArea* dry_copy_target(DryRun& dry, const std::string& key, int type) {
  if (key == dry.current) {
    dry.ownCopies++;
    return nullptr;
  }
  if (dry.scanned.count(key) != 0) return nullptr;
  // A scratch entry whose open failed stays with a null handle, so later copies get null without a
  // second message.
  if (ScratchArea* s = find_scratch(dry, key)) return s->handle != nullptr ? s : nullptr;
  ScratchArea& s = dry.scratch.emplace_back();
  s.key = key;
  // The directory is tried once; dirFailed stops retries.
  if (dry.dir.empty() && !dry.dirFailed) {
    std::optional<std::string> made = make_temp_directory("veskp-dry-run.");
    if (made)
      dry.dir = *made;
    else
      dry.dirFailed = true;
  }
  if (!dry.dir.empty()) {
    // Names follow the list position, so the third scratch area is "a3".
    std::string path = join_path(dry.dir, "a" + std::to_string(dry.scratch.size()));
    s.handle = AreaOpen(path.c_str(), kOpenCreate, type);
  }
  // key.substr(2) drops the kind prefix, leaving the normalized path.
  if (s.handle == nullptr)
    error_exit(0, false,
               {"Dry run: no scratch area for the copies into `", key.substr(2),
                "', the rules are not shown acting on them!"});
  return s.handle != nullptr ? &s : nullptr;
}
