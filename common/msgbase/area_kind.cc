/*
 * Converts between an area kind and each notation that names one: area type numbers with or
 * without the echo bit, configuration flags and name prefixes, area.dat type bits, typed text, and
 * the file extensions of a base. Kinds found on disk or from a file name are confirmed by asking
 * AreaValidate with the kind's area type. Lastread values go through the JAM lastread functions
 * for JAM, and otherwise as one 4-byte value at a per-user offset in a file found by
 * resolve_existing. Run lock names are composed beside a base, or inside a *.MSG directory.
 */
#include "area_kind.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "back_end.h"
#include "bytes.h"
#include "jam_lastread.h"
#include "msgapi.h"
#include "platform.h"

const char* area_kind_name(AreaKind kind) {
  switch (kind) {
    case AreaKind::kSquish:
      return "Squish";
    case AreaKind::kJam:
      return "JAM";
    case AreaKind::kMsgDir:
      break;
  }
  // kMsgDir breaks out to this shared return, which also answers any value outside the three
  // enumerators.
  return "*.MSG";
}

int area_kind_type(AreaKind kind, bool echo) {
  switch (kind) {
    case AreaKind::kSquish:
      return kAreaSquish;
    case AreaKind::kJam:
      return echo ? (kAreaJam | kAreaEcho) : kAreaJam;
    case AreaKind::kMsgDir:
      break;
  }
  return echo ? (kAreaMsgDir | kAreaEcho) : kAreaMsgDir;
}

std::optional<AreaKind> area_kind_of_type(int type) {
  // Clearing the echo bit lets a JAM or *.MSG type marked as echomail map to its kind; any other
  // leftover bits give nullopt.
  switch (type & ~kAreaEcho) {
    case kAreaMsgDir:
      return AreaKind::kMsgDir;
    case kAreaSquish:
      return AreaKind::kSquish;
    case kAreaJam:
      return AreaKind::kJam;
  }
  return std::nullopt;
}

const AreaKindTraits& area_kind_traits(AreaKind kind) {
  // The traits are looked up by the plain area type, with the echo bit off.
  return back_end_of_type(area_kind_type(kind))->traits;
}

AreaKind area_kind_of_flags(std::string_view line, bool* both) {
  // Both marks are searched for anywhere in the line before one is chosen, so that *both can be
  // reported; Squish wins.
  const bool squish = line.find("-$") != std::string_view::npos;
  const bool jam = line.find("-!") != std::string_view::npos;
  if (both != nullptr) *both = squish && jam;
  if (squish) return AreaKind::kSquish;
  return jam ? AreaKind::kJam : AreaKind::kMsgDir;
}

// Only the first character is looked at, and at most one mark is removed: "$!x" gives Squish with
// name "!x".
AreaKind area_kind_take_prefix(std::string_view& name) {
  if (!name.empty() && name.front() == '$') {
    name.remove_prefix(1);
    return AreaKind::kSquish;
  }
  if (!name.empty() && name.front() == '!') {
    name.remove_prefix(1);
    return AreaKind::kJam;
  }
  return AreaKind::kMsgDir;
}

const char* area_kind_prefix(AreaKind kind) {
  switch (kind) {
    case AreaKind::kSquish:
      return "$";
    case AreaKind::kJam:
      return "!";
    case AreaKind::kMsgDir:
      break;
  }
  return "";
}

std::optional<AreaKind> area_kind_of_area_dat(unsigned typeBits) {
  // The Squish bit is tested first, so a record with both bits set (0x03) counts as Squish.
  if ((typeBits & 0x02) != 0) return AreaKind::kSquish;
  if ((typeBits & 0x01) != 0) return AreaKind::kMsgDir;
  return std::nullopt;
}

int area_type_from_text(std::string_view text) {
  std::string lower;
  // Only ASCII capitals are folded; other bytes are compared as they are.
  for (char c : text) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "squish") return kAreaSquish;
  if (lower == "msg" || lower == "*.msg") return kAreaMsgDir;
  if (lower == "jam") return kAreaJam;
  // A leading digit is required, so the signs and leading spaces that strtoul would accept are
  // refused. Base 0 also reads "0x" hex and leading-zero octal: "010" parses as 8.
  if (lower.empty() || lower[0] < '0' || lower[0] > '9') return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long type = std::strtoul(lower.c_str(), &end, 0);
  // The whole text must be used; overflow and values above one byte are refused.
  if (*end != '\0' || errno != 0 || type > 0xFF) return -1;
  if (!area_kind_of_type(int(type))) return -1;
  return int(type);
}

std::optional<AreaKind> area_kind_on_disk(const std::string& path) {
  // The first kind that validates wins, so a path that passes as a directory is never tried as
  // Squish or JAM.
  for (AreaKind kind : {AreaKind::kMsgDir, AreaKind::kSquish, AreaKind::kJam})
    if (AreaValidate(area_kind_type(kind), path.c_str())) return kind;
  return std::nullopt;
}

std::string area_base_of_file(const std::string& path, AreaKind* kind) {
  static constexpr struct {
    const char* ext;
    AreaKind kind;
  } kFiles[] = {{".sqd", AreaKind::kSquish}, {".sqi", AreaKind::kSquish},
                {".sql", AreaKind::kSquish}, {".jhr", AreaKind::kJam},
                {".jdt", AreaKind::kJam},    {".jdx", AreaKind::kJam},
                {".jlr", AreaKind::kJam}};
  // Four characters or fewer leave no base before an extension: ".sqd" comes back unchanged.
  if (path.size() <= 4) return path;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& f : kFiles) {
    if (ext != f.ext) continue;
    std::string base = path.substr(0, path.size() - 4);
    // A matching extension alone is not enough; the base must also validate as that kind, or the
    // path comes back as given.
    if (!AreaValidate(area_kind_type(f.kind), base.c_str())) continue;
    *kind = f.kind;
    return base;
  }
  return path;
}

std::string area_lastread_name(AreaKind kind, const std::string& path) {
  switch (kind) {
    case AreaKind::kSquish:
      return resolve_existing(path + ".sql");
    case AreaKind::kJam:
      return resolve_existing(path + ".jlr");
    case AreaKind::kMsgDir:
      break;
  }
  return resolve_existing(join_path(path, "vesk.tim"));
}

std::string area_run_lock_name(AreaKind kind, const std::string& path, std::string_view program) {
  const std::string file = std::string(program) + ".lck";
  // For a Squish or JAM base only the directory is resolved: "echo/fido" with program "vesk" gives
  // "fido.vesk.lck" inside the resolved "echo", or just that name when there is no directory.
  if (kind == AreaKind::kMsgDir) return join_path(resolve_existing(path), file);
  std::string dir = dir_name(path);
  std::string name = base_name(path) + "." + file;
  return dir.empty() ? name : join_path(resolve_existing(dir), name);
}

namespace {

// Offset of the user's value in a .sql (one 32-bit slot per user) or vesk.tim (one value).
uint64_t value_offset(AreaKind kind, uint16_t user) {
  // User 3 of a .sql gives offset 12; vesk.tim ignores user.
  return kind == AreaKind::kSquish ? uint64_t(4) * user : 0;
}

}  // namespace

uint32_t area_lastread_get(AreaKind kind, const std::string& path, uint16_t user) {
  if (kind == AreaKind::kJam) {
    JamLastRead r;
    return jam_lastread_get(path, user, &r) ? r.lastRead : 0;
  }
  File file;
  // A missing file or a short read yields 0, the same value as a stored 0.
  if (!file.open(area_lastread_name(kind, path), File::kRead)) return 0;
  uint8_t b[4];
  if (file.read_at(value_offset(kind, user), b, 4) != 4) return 0;
  return get_u32(b);
}

bool area_lastread_set(AreaKind kind, const std::string& path, uint16_t user, uint32_t value) {
  // The value goes in as both the lastread and the high read mark.
  if (kind == AreaKind::kJam) return jam_lastread_set(path, user, value, value);
  // An existing file may differ in case ("FIDO.SQL"); a new one is created as composed, in
  // the directory as it exists.
  std::string name = area_lastread_name(kind, path);
  File file;
  if (!file.open(name, File::kReadWrite)) {
    std::string dir = dir_name(name);
    // The composed name is only resolved when the file already exists, so a missing file's
    // directory is resolved here and its base name kept as composed.
    std::string fresh = dir.empty() ? name : join_path(resolve_existing(dir), base_name(name));
    if (!file.open(fresh, File::kCreateExclusive)) return false;
    if (kind == AreaKind::kSquish && user > 0) {
      // User 2 gets 8 zero bytes for slots 0 and 1 before its value is written at offset 8.
      std::vector<uint8_t> zeros(size_t(4) * user, 0);
      if (!file.write_at(0, zeros.data(), zeros.size())) return false;
    }
  }
  uint8_t b[4];
  put_u32(b, value);
  return file.write_at(value_offset(kind, user), b, 4);
}
