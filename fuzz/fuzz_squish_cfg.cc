// Any bytes as SQUISH.CFG, as a Maximus area.dat and as an address give an area list or the
// area.dat refusal (code 206), never a crash. AreasBBS statements name a file that is never
// there, so that the input alone decides what is read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "areas.h"
#include "settings.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void check_list(const AreaList& areas) {
  for (const AreaEntry* a = areas.head; a != nullptr; a = a->next) {
    check(!a->tag.empty() && a->tag.size() <= kMaxTagLength);
    check(!a->path.empty() && a->path.size() <= kMaxPathLength);
    check(find_area(areas, a->tag) == a);  // a tag occurs once
    check(a->next != nullptr || areas.tail == a);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  error_exit_throws(true);
  error_exit_warnings().clear();
  std::string_view content(reinterpret_cast<const char*>(data), size);

  ScannerSettings settings;
  settings.areasBbsFile = "/nonexistent/vesk-fuzz/areas.bbs";
  settings.passthrough = size > 0 && (data[0] & 1) != 0;
  AreaList areas;
  parse_squish_cfg(settings, areas, content);
  check_list(areas);
  check(settings.akaTable.count >= 0 && settings.akaTable.count <= kAkaSlots);

  try {
    parse_area_dat("area.dat", areas, content);
  } catch (const ScannerExit& e) {
    check(e.code == 206 && e.message == "`area.dat' is not in Maximus-Format!");
  }
  check_list(areas);

  Address a;
  parse_address(content, a, true);
  parse_address(content, a, false);
  return 0;
}
