// The .jlr lastread file of a JAM base: see jam_lastread.h.
#include "jam_lastread.h"

#include <vector>

#include "bytes.h"
#include "jam_format.h"
#include "platform.h"

namespace {

// Position (in records) of userId's record in the file, or -1; reads the file in one piece.
long find_record(const File& f, uint32_t userId, JamLastRead* out) {
  uint64_t size = f.size().value_or(0);
  uint64_t records = size / jam::kLastReadRecordSize;
  std::vector<uint8_t> buf(64 * jam::kLastReadRecordSize);
  for (uint64_t first = 0; first < records;) {
    uint64_t n = std::min<uint64_t>(records - first, 64);
    long got = f.read_at(first * jam::kLastReadRecordSize, buf.data(), n * jam::kLastReadRecordSize);
    if (got < long(jam::kLastReadRecordSize)) return -1;
    n = uint64_t(got) / jam::kLastReadRecordSize;
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* r = buf.data() + i * jam::kLastReadRecordSize;
      if (get_u32(r + 4) != userId) continue;
      if (out) *out = {get_u32(r), get_u32(r + 4), get_u32(r + 8), get_u32(r + 12)};
      return long(first + i);
    }
    first += n;
  }
  return -1;
}

}  // namespace

std::string jam_lastread_name(const std::string& basePath) {
  return resolve_existing(basePath + ".jlr");
}

bool jam_lastread_get(const std::string& basePath, uint32_t userId, JamLastRead* out) {
  File f;
  if (!f.open(jam_lastread_name(basePath), File::kRead)) return false;
  return find_record(f, userId, out) >= 0;
}

bool jam_lastread_set(const std::string& basePath, uint32_t userId, uint32_t lastRead,
                      uint32_t highRead) {
  std::string name = jam_lastread_name(basePath);
  File f;
  if (!f.open(name, File::kReadWrite)) {
    // A new file is created as composed, in the directory as it exists.
    std::string dir = dir_name(basePath);
    std::string fresh = join_path(dir.empty() ? dir : resolve_existing(dir), base_name(basePath)) + ".jlr";
    if (!f.open(fresh, File::kCreate)) return false;
  }
  long at = find_record(f, userId, nullptr);
  uint8_t raw[jam::kLastReadRecordSize];
  if (at >= 0) {
    put_u32(raw, lastRead);
    put_u32(raw + 4, highRead);
    return f.write_at(uint64_t(at) * jam::kLastReadRecordSize + 8, raw, 8);
  }
  // Appended behind the last whole record, over a damaged tail if there is one.
  uint64_t end = f.size().value_or(0) / jam::kLastReadRecordSize * jam::kLastReadRecordSize;
  put_u32(raw, jam::kNone);
  put_u32(raw + 4, userId);
  put_u32(raw + 8, lastRead);
  put_u32(raw + 12, highRead);
  return f.write_at(end, raw, sizeof raw);
}
