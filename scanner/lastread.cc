/*
 * Names, encodes, reads and writes the notes file that a run leaves for the next run over an area.
 * The file holds three 32-bit words (stamp, number of left ids, number of seen pairs), then the
 * left ids, then each seen pair as number and file time, all written through put_u32. Decoding
 * accepts only an exact size and strictly ascending records. read_next_run turns any failure into
 * empty notes. write_next_run writes a temporary file and renames it to the target, or removes the
 * target when there is nothing to note.
 */
#include "lastread.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "bytes.h"

std::string next_run_name(const std::string& areaPath, bool besideBase) {
  // A *.MSG area path is its directory, so the notes go inside it.
  if (!besideBase) return join_path(resolve_existing(areaPath), "vesk.nxt");
  std::string dir = dir_name(areaPath);
  std::string name = base_name(areaPath) + ".vesk.nxt";
  // A bare file name with no directory is returned unresolved, relative to the current directory.
  return dir.empty() ? name : join_path(resolve_existing(dir), name);
}

namespace {

// Far more than any area holds; a count above it is damage.
constexpr uint32_t kMaxNotes = 1u << 24;

void put(std::string& out, uint32_t v) {
  uint8_t b[4];
  put_u32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

}  // namespace

std::string encode_next_run(const NextRunNotes& notes) {
  std::string out;
  put(out, notes.stamp);
  put(out, uint32_t(notes.left.size()));
  put(out, uint32_t(notes.seen.size()));
  for (uint32_t id : notes.left) put(out, id);
  for (const NextRunNotes::Seen& s : notes.seen) {
    put(out, s.number);
    put(out, s.fileTime);
  }
  return out;
}

std::optional<NextRunNotes> decode_next_run(std::string_view bytes) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < 12) return std::nullopt;
  NextRunNotes notes;
  notes.stamp = get_u32(p);
  uint32_t left = get_u32(p + 4), seen = get_u32(p + 8);
  // The counts are bounded before use, and the size is computed in 64 bits so that 12 + left*4 +
  // seen*8 cannot wrap. For example, one left id and one seen pair need exactly 24 bytes.
  if (left > kMaxNotes || seen > kMaxNotes ||
      bytes.size() != 12 + uint64_t(left) * 4 + uint64_t(seen) * 8)
    return std::nullopt;
  p += 12;
  for (uint32_t i = 0; i < left; ++i, p += 4) notes.left.push_back(get_u32(p));
  for (uint32_t i = 0; i < seen; ++i, p += 8) notes.seen.push_back({get_u32(p), get_u32(p + 4)});
  // Ascending and without repeats, as written: the reader looks entries up by binary search.
  if (std::adjacent_find(notes.left.begin(), notes.left.end(), std::greater_equal<>()) !=
          notes.left.end() ||
      std::adjacent_find(notes.seen.begin(), notes.seen.end(), [](const auto& a, const auto& b) {
        return !(a < b);
      }) != notes.seen.end())
    return std::nullopt;
  return notes;
}

NextRunNotes read_next_run(const std::string& name) {
  File file;
  if (!file.open(resolve_existing(name), File::kRead)) return {};
  std::optional<uint64_t> size = file.size();
  // 12 bytes per note bounds a file with both counts at the maximum (4 for each left id, 8 for
  // each pair). Larger files are refused before the buffer is allocated.
  if (!size || *size > 12 + uint64_t(kMaxNotes) * 12) return {};
  std::string bytes(size_t(*size), '\0');
  if (file.read_at(0, bytes.data(), bytes.size()) != long(bytes.size())) return {};
  return decode_next_run(bytes).value_or(NextRunNotes{});
}

bool write_next_run(const std::string& name, const NextRunNotes& notes) {
  std::string target = resolve_existing(name);
  // Success if the file was already absent or could be removed.
  if (notes.empty()) return !file_exists(target) || remove_file(target);
  std::string bytes = encode_next_run(notes);
  std::string temp = target + ".tmp";
  File file;
  // The notes reach the target name only through the rename, after a complete write. A failed open
  // or write never touches the target.
  bool ok = file.open(temp, File::kTruncate) && file.write_at(0, bytes.data(), bytes.size());
  file.close();
  if (ok) ok = rename_file(temp, target);
  if (!ok) remove_file(temp);
  return ok;
}
