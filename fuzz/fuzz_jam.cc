// Fuzz target for JAM bases. The input is split into the three files of a base:
//   bytes 0-1   length H of the .jhr part (little-endian, cut to what is there)
//   bytes 2-3   length X of the .jdx part (likewise)
//   next H      the .jhr file
//   next X      the .jdx file
//   the rest    the .jdt file
// All go into a temporary directory; the base is opened, every message read (header, control,
// text, lengths), UIDs looked up, a header rewritten (and made to grow), a message created and
// one killed. Nothing may crash, hang or touch memory out of bounds, whatever the files hold.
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
    char tmpl[] = "/tmp/fuzz_jam_XXXXXX";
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
  if (size < 4) return 0;
  size_t rest = size - 4;
  size_t jhrLength = size_t(data[0] | (data[1] << 8));
  if (jhrLength > rest) jhrLength = rest;
  rest -= jhrLength;
  size_t jdxLength = size_t(data[2] | (data[3] << 8));
  if (jdxLength > rest) jdxLength = rest;
  rest -= jdxLength;
  std::string base = scratch() + "/base";
  put_file(base + ".jhr", data + 4, jhrLength);
  put_file(base + ".jdx", data + 4 + jhrLength, jdxLength);
  put_file(base + ".jdt", data + 4 + jhrLength + jdxLength, rest);

  ApiOpen(0, 2, 0);
  Area* area = AreaOpen(base.c_str(), kOpenExisting, kAreaJam | kAreaEcho);
  if (area) {
    uint32_t count = area->numMsg < 64 ? area->numMsg : 64;
    for (uint32_t n = 1; n <= count; ++n) {
      uint32_t uid = NumberToUid(area, n);
      UidToNumber(area, uid, kUidExact);
      UidToNumber(area, uid + 1, kUidNext);
      UidToNumber(area, uid + 1, kUidPrevious);
      Message* m = MessageOpen(area, kMsgReadWrite, n);
      if (!m) continue;
      uint32_t textLength = TextLength(m), controlLength = ControlLength(m);
      std::vector<char> text(textLength + 1), control(controlLength + 1);
      MessageHeader h;
      MessageRead(m, &h, 0, textLength, text.data(), controlLength, control.data());
      MessageRead(m, nullptr, textLength / 2, textLength, text.data(), 0, nullptr);
      if (n == 1) {
        h.attr ^= kAttrSent;
        MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr);
        set_field(h.subject, "a subject longer than most subjects are");
        MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr);
      }
      MessageClose(m);
    }
    MessageHeader h;
    h.attr = kAttrLocal;
    h.replyTo = 1;
    Message* m = MessageOpen(area, kMsgCreate, 0);
    if (m) {
      MessageWrite(m, 0, &h, "text\rSEEN-BY: 1/1\r", 19, 19, 3, "\x01X");
      MessageClose(m);
    }
    MessageKill(area, 1);
    AreaClose(area);
  }
  ApiClose();
  return 0;
}
