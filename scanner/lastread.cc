#include "lastread.h"

#include <vector>

#include "bytes.h"

std::string lastread_name(const std::string& areaPath, bool isSquish) {
  return isSquish ? areaPath + ".sql" : join_path(areaPath, "vesk.tim");
}

bool open_lastread(File& file, const std::string& name, bool isSquish, uint16_t userNumber) {
  // An existing file may differ in case ("FIDO.SQL"); a new one is created as composed, in
  // the directory as it exists.
  if (file.open(resolve_existing(name), File::kReadWrite)) return true;
  std::string dir = dir_name(name);
  std::string fresh = dir.empty() ? name : join_path(resolve_existing(dir), base_name(name));
  if (!file.open(fresh, File::kCreateExclusive)) return false;
  if (isSquish && userNumber > 0) {
    std::vector<uint8_t> zeros(size_t(4) * userNumber, 0);
    file.write_at(0, zeros.data(), zeros.size());
  }
  return true;
}

uint32_t read_lastread(const File& file, uint64_t offset) {
  uint8_t b[4];
  if (file.read_at(offset, b, 4) != 4) return 0;
  return get_u32(b);
}

void write_lastread(File& file, uint64_t offset, uint32_t value) {
  uint8_t b[4];
  put_u32(b, value);
  file.write_at(offset, b, 4);
}
