// msgdump [TYPE] PATH [ZONE]: prints every message of an area in a canonical text form, for
// sysops who look into a base and for tests that compare bases.
//
// TYPE is "msg" or 1 (*.MSG directory), "squish" or 2 (Squish base), "jam" or 8 (JAM base), a
// number decimal or 0x-hex, the echomail bit 0x80 allowed. Without it the area's type is found
// on disk: a directory is a *.MSG area, NAME with NAME.sqd and NAME.sqi beside it a Squish base,
// NAME with NAME.jhr, NAME.jdt and NAME.jdx a JAM base; "NAME.sqd" (or .sqi, .sql, .jhr, .jdt,
// .jdx, .jlr) names the base NAME. ZONE is the default zone for *.MSG addresses without zone kludges
// (default 2, as for msgpost).
// Output, one block per message:
//   messages 1, highest 1
//
//   message 1 uid 1
//   attr 0x00000101 (pvt local)
//   from "John Doe"
//   ...
//   control (26) "^AMSGID: 2:200/1 2f0b4a1c"
//   text (10)
//   Hi Jane.\r
//
// Bytes outside 0x20-0x7E are shown as \xNN, a backslash as "\\", a control byte 0x01 as "^A";
// in the text a CR is shown as "\r" followed by a line break, and the terminating NUL is left out.
// The attribute names are those of tool_common.h; bits without a name show in the number only.
//
// A message that cannot be read is shown as "message N uid U" and "unreadable", and reported on
// standard error with the reason; it is left as it is. Exit status: 0 every message was read,
// 1 bad arguments or the area does not open, 2 the area was listed but some message could not
// be read.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "msgapi.h"
#include "tool_common.h"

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

std::string date(PackedDate d) {
  if (d.date == 0 && d.time == 0) return "none";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (d.date >> 9),
                (d.date >> 5) & 15, d.date & 31, d.time >> 11, (d.time >> 5) & 63,
                (d.time & 31) * 2);
  return buf;
}

// False when the message could not be read; then only its number line and "unreadable" show.
bool dump_message(Message* msg, uint32_t uid) {
  uint32_t textLength = TextLength(msg), controlLength = ControlLength(msg);
  std::vector<char> text(textLength + 1, '\0'), control(controlLength + 1, '\0');
  MessageHeader h;
  int32_t got = MessageRead(msg, &h, 0, textLength, text.data(), controlLength, control.data());
  std::printf("message %u uid %u\n", msg->number, uid);
  if (got < 0) {
    std::printf("unreadable\n\n");
    return false;
  }
  std::string names = attr_names(h.attr);
  if (names.empty())
    std::printf("attr 0x%08x\n", h.attr);
  else
    std::printf("attr 0x%08x (%s)\n", h.attr, names.c_str());
  std::printf("from %s\n", field(h.from, sizeof h.from).c_str());
  std::printf("to %s\n", field(h.to, sizeof h.to).c_str());
  std::printf("subject %s\n", field(h.subject, sizeof h.subject).c_str());
  std::printf("orig %s\n", address_text(h.orig).c_str());
  std::printf("dest %s\n", address_text(h.dest).c_str());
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
  return true;
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: msgdump [TYPE] PATH [ZONE]\n"
               "Prints every message of a message area in a canonical text form.\n"
               "  TYPE   msg or 1 (*.MSG directory), squish or 2 (Squish base), jam or 8 (JAM\n"
               "         base), plus 0x80 for echomail; found on disk when left out\n"
               "  PATH   the *.MSG directory, or the Squish or JAM base name (NAME, NAME.sqd,\n"
               "         NAME.jhr)\n"
               "  ZONE   zone of *.MSG addresses without zone kludges (default 2)\n"
               "  --help, --version\n"
               "Exit status: 0 all read, 1 bad arguments or no area, 2 a message unreadable.\n");
}

bool has_suffix(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (s.size() <= n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// "x.sqd", "x.sqi" or "x.sql" with a base x beside it names the base x.
std::string squish_base_name(const std::string& path) {
  for (const char* ext : {".sqd", ".sqi", ".sql", ".jhr", ".jdt", ".jdx", ".jlr"}) {
    if (!has_suffix(path, ext)) continue;
    std::string base = path.substr(0, path.size() - 4);
    if (AreaValidate(ext[1] == 's' ? kAreaSquish : kAreaJam, base.c_str())) return base;
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> args;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("msgdump (fidosuite) %s\n", FIDO_VERSION);
      return 0;
    }
    args.push_back(argv[i]);
  }
  // TYPE PATH ZONE, TYPE PATH, PATH ZONE or PATH: a first word that reads as a type is one.
  int type = 0;  // 0: find it on disk
  size_t next = 0;
  if (args.size() >= 2 && parse_area_type(args[0]) >= 0) {
    type = parse_area_type(args[0]);
    next = 1;
  } else if (args.size() == 3 ||
             (args.size() == 2 && std::strspn(args[1], "0123456789") != std::strlen(args[1]))) {
    std::fprintf(stderr, "msgdump: unknown area type `%s'\n", args[0]);
    return 1;
  }
  if (args.size() - next < 1 || args.size() - next > 2) {
    usage(stderr);
    return 1;
  }
  std::string path = args[next];
  unsigned long zone = 2;
  if (args.size() - next == 2) {
    const char* z = args[next + 1];
    char* end = nullptr;
    errno = 0;
    zone = std::strtoul(z, &end, 10);
    if (*z < '0' || *z > '9' || *end != '\0' || errno != 0 || zone > 0xFFFF) {
      std::fprintf(stderr, "msgdump: bad zone `%s'\n", z);
      return 1;
    }
  }
  if ((type & 0x7F) != kAreaMsgDir) path = squish_base_name(path);
  if (type == 0) {
    if (AreaValidate(kAreaMsgDir, path.c_str()))
      type = kAreaMsgDir;
    else if (AreaValidate(kAreaSquish, path.c_str()))
      type = kAreaSquish;
    else if (AreaValidate(kAreaJam, path.c_str()))
      type = kAreaJam;
    else {
      std::fprintf(stderr,
                   "msgdump: cannot open area `%s': neither a *.MSG directory nor a Squish base "
                   "(%s.sqd and %s.sqi) nor a JAM base (%s.jhr)\n",
                   path.c_str(), path.c_str(), path.c_str(), path.c_str());
      return 1;
    }
  }
  ApiOpen(0, uint16_t(zone), 0);
  Area* area = AreaOpen(path.c_str(), kOpenExisting, type);
  if (!area) {
    const char* why = ApiLastError();
    std::fprintf(stderr, "msgdump: cannot open area `%s'%s%s\n", path.c_str(), *why ? ": " : "",
                 why);
    ApiClose();
    return 1;
  }
  bool isSquish = (type & 0x7F) == kAreaSquish;
  int unreadable = 0;
  std::printf("messages %u, highest %u\n\n", area->numMsg, area->highMsg);
  // A Squish base numbers its messages 1..highMsg without gaps. A *.MSG area has gaps, perhaps
  // wide ones ("1.msg" and "2000000000.msg"): it is walked from one listed number to the next,
  // its numbers being its UIDs.
  auto next_number = [&](uint32_t n) -> uint32_t {
    if (n == UINT32_MAX) return 0;
    return isSquish ? n + 1 : UidToNumber(area, n + 1, kUidNext);
  };
  for (uint32_t n = next_number(0); n != 0 && n <= area->highMsg; n = next_number(n)) {
    uint32_t uid = NumberToUid(area, n);
    Message* msg = MessageOpen(area, kMsgRead, n);
    bool read = false;
    if (msg) {
      read = dump_message(msg, uid);
    } else {
      std::printf("message %u uid %u\nunreadable\n\n", n, uid);
    }
    if (!read) {
      const char* why = ApiLastError();
      std::fprintf(stderr, "msgdump: message %u of area `%s' cannot be read: %s\n", n,
                   path.c_str(), *why ? why : "no reason given by the message base");
      unreadable++;
    }
    if (msg) MessageClose(msg);
  }
  AreaClose(area);
  ApiClose();
  if (unreadable) {
    std::fprintf(stderr, "msgdump: %d message%s of area `%s' could not be read\n", unreadable,
                 unreadable == 1 ? "" : "s", path.c_str());
    return 2;
  }
  return 0;
}
