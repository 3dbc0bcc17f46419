#include "lastread.h"

#include <vector>

#include "bytes.h"

std::string lastread_name(const std::string& areaPath, bool isSquish) {
  return isSquish ? areaPath + ".sql" : join_path(areaPath, "vesk.tim");
}

std::string area_lock_name(const std::string& areaPath, bool isSquish) {
  // Placed where the area's own files are, found as they exist (a directory may differ in
  // case), so that every run that names the area agrees on one file.
  if (!isSquish) return join_path(resolve_existing(areaPath), "vesk.lck");
  std::string dir = dir_name(areaPath);
  std::string name = base_name(areaPath) + ".vesk.lck";
  return dir.empty() ? name : join_path(resolve_existing(dir), name);
}

uint32_t peek_lastread(const std::string& name, uint64_t offset) {
  File file;
  if (!file.open(resolve_existing(name), File::kRead)) return 0;
  return read_lastread(file, offset);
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
