// Fuzz target for Squish bases. The input is split into an index and a data file:
//   bytes 0-1   length L of the .sqi part (little-endian, cut to what is there)
//   next L      the .sqi file
//   the rest    the .sqd file
// Both go into a temporary directory; the base is opened, every message read (header, control,
// text, lengths), UIDs looked up, a message rewritten, one created and one killed. Nothing may
// crash, hang or touch memory out of bounds, whatever the files hold.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "msgapi.h"

namespace {

const std::string& scratch() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/fuzz_squish_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

void put_file(const std::string& name, const uint8_t* data, size_t size) {
  FILE* f = fopen(name.c_str(), "wb");
  if (!f) return;
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t sqiLength = size_t(data[0] | (data[1] << 8));
  if (sqiLength > size - 2) sqiLength = size - 2;
  std::string base = scratch() + "/base";
  put_file(base + ".sqi", data + 2, sqiLength);
  put_file(base + ".sqd", data + 2 + sqiLength, size - 2 - sqiLength);

  ApiOpen(0, 2, 0);
  Area* area = AreaOpen(base.c_str(), kOpenExisting, kAreaSquish);
  if (area) {
    uint32_t count = area->numMsg < 64 ? area->numMsg : 64;
    for (uint32_t n = 1; n <= count; ++n) {
      NumberToUid(area, n);
      UidToNumber(area, n, kUidExact);
      UidToNumber(area, n, kUidNext);
      UidToNumber(area, n, kUidPrevious);
      Message* m = MessageOpen(area, kMsgReadWrite, n);
      if (!m) continue;
      uint32_t textLength = TextLength(m), controlLength = ControlLength(m);
      std::vector<char> text(textLength + 1), control(controlLength + 1);
      MessageHeader h;
      MessageRead(m, &h, 0, textLength, text.data(), controlLength, control.data());
      MessageRead(m, nullptr, textLength / 2, textLength, text.data(), 0, nullptr);
      if (n == 1) MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr);
      MessageClose(m);
    }
    MessageHeader h;
    h.attr = kAttrLocal;
    Message* m = MessageOpen(area, kMsgCreate, 0);
    if (m) {
      MessageWrite(m, 0, &h, "text\r", 6, 6, 3, "\x01X");
      MessageClose(m);
    }
    MessageKill(area, 1);
    AreaClose(area);
  }
  ApiClose();
  return 0;
}
