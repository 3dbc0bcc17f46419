// What msgdump and msgpost share: the names of the attribute bits (msgdump prints them, msgpost
// reads them, so that what one prints the other takes back) and the reading of an area type.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "msgapi.h"

struct AttrName {
  const char* name;   // as msgdump prints it
  const char* alias;  // a longer name that msgpost accepts as well, or null
  uint32_t bit;
};

// In bit order. 0x0400 has no meaning anywhere and no name; msgdump shows it in the number only.
inline constexpr AttrName kAttrNames[] = {
    {"pvt", "private", kAttrPrivate},
    {"crash", nullptr, kAttrCrash},
    {"rcvd", "received", kAttrReceived},
    {"sent", nullptr, kAttrSent},
    {"file", "attach", kAttrFileAttached},
    {"transit", "intransit", kAttrInTransit},
    {"orphan", nullptr, kAttrOrphan},
    {"kill", "killsent", kAttrKillSent},
    {"local", nullptr, kAttrLocal},
    {"hold", nullptr, kAttrHold},
    {"freq", "request", kAttrFileRequest},
    {"rrq", nullptr, kAttrReturnReceiptRequest},
    {"cpt", "receipt", kAttrIsReturnReceipt},
    {"arq", nullptr, kAttrAuditRequest},
    {"urq", "update", kAttrFileUpdateRequest},
    {"scanned", nullptr, kAttrScanned},
};

// "pvt crash local" for 0x0103; empty when no named bit is set.
inline std::string attr_names(uint32_t attr) {
  std::string out;
  for (const AttrName& a : kAttrNames) {
    if ((attr & a.bit) == 0) continue;
    if (!out.empty()) out += ' ';
    out += a.name;
  }
  return out;
}

// The bit of one name or alias, in any case; 0 when the name is not known.
inline uint32_t attr_bit(std::string_view word) {
  auto same = [](std::string_view x, const char* y) {
    if (y == nullptr || x.size() != std::char_traits<char>::length(y)) return false;
    for (size_t i = 0; i < x.size(); i++) {
      char c = x[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != y[i]) return false;
    }
    return true;
  };
  for (const AttrName& a : kAttrNames)
    if (same(word, a.name) || same(word, a.alias)) return a.bit;
  return 0;
}

// "squish", "msg" or "jam" (any case), or a number 1, 2 or 8 (decimal or 0x-hex) with or without
// the echo bit 0x80; -1 when the text is none of them.
inline int parse_area_type(const char* text) {
  std::string lower;
  for (const char* p = text; *p; p++) lower += char(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
  if (lower == "squish") return kAreaSquish;
  if (lower == "msg" || lower == "*.msg") return kAreaMsgDir;
  if (lower == "jam") return kAreaJam;
  if (text[0] < '0' || text[0] > '9') return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long type = std::strtoul(text, &end, 0);
  if (*end != '\0' || errno != 0 || type > 0xFF) return -1;
  if ((type & 0x7F) != kAreaMsgDir && (type & 0x7F) != kAreaSquish && (type & 0x7F) != kAreaJam)
    return -1;
  return int(type);
}
