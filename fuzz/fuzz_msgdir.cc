// Feeds arbitrary bytes as one *.MSG file (2.msg) to the *.MSG back end: open the area, open the
// message, ask its lengths, read header, control and text whole and in pieces, and rewrite the
// header. Every read must stay within the lengths reported.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "msgapi.h"
#include "platform.h"

namespace {

// A scratch directory for the whole run, removed at exit (kept on the heap so that it outlives
// the exit handler).
const std::string& area_dir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/fuzz_msgdir.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    auto* made = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(area_dir(), ec);
    });
    return made;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = ApiOpen(0, 2, 0) == 0;
  if (!ready) return 0;
  const std::string& dir = area_dir();
  std::string file = join_path(dir, "2.msg");
  write_file(file, std::string(reinterpret_cast<const char*>(data), size));
  int type = size > 0 && (data[0] & 1) ? kAreaMsgDir | kAreaEcho : kAreaMsgDir;
  Area* area = AreaOpen(dir.c_str(), kOpenExisting, type);
  if (!area) return 0;
  for (int mode : {kMsgRead, kMsgReadWrite}) {
    Message* msg = MessageOpen(area, mode, 2);
    if (!msg) continue;
    uint32_t textLength = TextLength(msg), controlLength = ControlLength(msg);
    // Exact-size heap buffers, so that an overrun shows under AddressSanitizer.
    std::vector<char> text(textLength ? textLength : 1), control(controlLength ? controlLength : 1);
    MessageHeader h;
    MessageRead(msg, &h, 0, textLength, text.data(), controlLength, control.data());
    if (textLength > 3) MessageRead(msg, nullptr, textLength - 3, 8, text.data() + textLength - 3, 0,
                                    nullptr);
    if (controlLength > 1) MessageRead(msg, nullptr, 0, 0, nullptr, 1, control.data());
    if (mode == kMsgReadWrite) MessageWrite(msg, 0, &h, nullptr, 0, 0, 0, nullptr);
    MessageClose(msg);
  }
  UidToNumber(area, 2, kUidPrevious);
  AreaClose(area);
  return 0;
}
