// msgdump TYPE PATH [ZONE]: prints every message of an area in a canonical text form, for sysops
// who look into a base and for tests that compare bases.
//
// TYPE is 1 (*.MSG directory) or 2 (Squish base), decimal or 0x-hex, the echomail bit 0x80
// allowed. ZONE is the default zone for *.MSG addresses without zone kludges (default 0).
// Output, one block per message:
//   messages 1, highest 1
//
//   message 1 uid 1
//   attr 0x00000101
//   from "John Doe"
//   ...
//   control (26) "^AMSGID: 2:200/1 2f0b4a1c"
//   text (10)
//   Hi Jane.\r
//
// Bytes outside 0x20-0x7E are shown as \xNN, a backslash as "\\", a control byte 0x01 as "^A";
// in the text a CR is shown as "\r" followed by a line break, and the terminating NUL is left out.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msgapi.h"

namespace {

std::string escape(const char* p, size_t n, bool kludges) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    char buf[8];
    if (kludges && c == 0x01) {
      out += "^A";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += kludges ? "\\r" : "\\r\n";
    } else if (c < 0x20 || c > 0x7E) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string field(const char* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != '\0') n++;
  return "\"" + escape(p, n, true) + "\"";
}

std::string address(const Address& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
         "." + std::to_string(a.point);
}

std::string date(PackedDate d) {
  if (d.date == 0 && d.time == 0) return "none";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (d.date >> 9),
                (d.date >> 5) & 15, d.date & 31, d.time >> 11, (d.time >> 5) & 63,
                (d.time & 31) * 2);
  return buf;
}

void dump_message(Message* msg, uint32_t uid) {
  uint32_t textLength = TextLength(msg), controlLength = ControlLength(msg);
  std::vector<char> text(textLength + 1, '\0'), control(controlLength + 1, '\0');
  MessageHeader h;
  int32_t got = MessageRead(msg, &h, 0, textLength, text.data(), controlLength, control.data());
  std::printf("message %u uid %u\n", msg->number, uid);
  if (got < 0) {
    std::printf("unreadable\n\n");
    return;
  }
  std::printf("attr 0x%08x\n", h.attr);
  std::printf("from %s\n", field(h.from, sizeof h.from).c_str());
  std::printf("to %s\n", field(h.to, sizeof h.to).c_str());
  std::printf("subject %s\n", field(h.subject, sizeof h.subject).c_str());
  std::printf("orig %s\n", address(h.orig).c_str());
  std::printf("dest %s\n", address(h.dest).c_str());
  std::printf("written %s\n", date(h.dateWritten).c_str());
  std::printf("arrived %s\n", date(h.dateArrived).c_str());
  std::printf("utcOffset %d\n", h.utcOffset);
  std::printf("replyTo %u\n", h.replyTo);
  std::printf("replyLinks");
  for (uint32_t link : h.replyLinks) std::printf(" %u", link);
  std::printf("\n");
  std::printf("ftsDate %s\n", field(h.ftsDate, sizeof h.ftsDate).c_str());
  size_t controlShown = 0;
  while (controlShown < controlLength && control[controlShown] != '\0') controlShown++;
  std::printf("control (%u) \"%s\"\n", controlLength,
              escape(control.data(), controlShown, true).c_str());
  size_t shown = size_t(got);
  if (shown > 0 && text[shown - 1] == '\0') shown--;
  std::string body = escape(text.data(), shown, false);
  std::printf("text (%u)\n%s", textLength, body.c_str());
  if (!body.empty() && body.back() != '\n') std::printf("\n");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: msgdump TYPE PATH [ZONE]  (TYPE 1 *.MSG, 2 Squish, +0x80 echo)\n");
    return 1;
  }
  char* end = nullptr;
  unsigned long type = std::strtoul(argv[1], &end, 0);
  if (*end != '\0' || ((type & 0x7F) != kAreaMsgDir && (type & 0x7F) != kAreaSquish) ||
      type > 0xFF) {
    std::fprintf(stderr, "msgdump: unknown area type `%s'\n", argv[1]);
    return 1;
  }
  unsigned long zone = 0;
  if (argc == 4) {
    zone = std::strtoul(argv[3], &end, 10);
    if (*end != '\0' || zone > 0xFFFF) {
      std::fprintf(stderr, "msgdump: bad zone `%s'\n", argv[3]);
      return 1;
    }
  }
  ApiOpen(0, uint16_t(zone), 0);
  Area* area = AreaOpen(argv[2], kOpenExisting, int(type));
  if (!area) {
    std::fprintf(stderr, "msgdump: cannot open area `%s'\n", argv[2]);
    ApiClose();
    return 1;
  }
  std::printf("messages %u, highest %u\n\n", area->numMsg, area->highMsg);
  for (uint32_t n = 1; n <= area->highMsg && n != 0; n++) {
    Message* msg = MessageOpen(area, kMsgRead, n);
    if (!msg) continue;
    dump_message(msg, NumberToUid(area, n));
    MessageClose(msg);
  }
  AreaClose(area);
  ApiClose();
  return 0;
}
