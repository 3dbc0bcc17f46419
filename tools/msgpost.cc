// msgpost TYPE PATH [ZONE]: writes messages read from standard input into an area.
//
// TYPE is 1 for a *.MSG directory, 2 for a Squish base, plus 128 for echomail; ZONE is the
// default zone of *.MSG addresses (default 2). The area is created when it is missing.
// Each message is a block of header lines, an empty line, the text, and a line "." alone:
//
//   From: Joe Doe 2:240/5832
//   To: Sysop 2:240/1
//   Subject: Hello there
//   Attr: Local Private          (names, or a hex number such as 0x0101)
//   Date: 2026-12-16 10:00:00    (local time; default: now)
//   Kludge: MSGID: 2:240/5832 6a1b2c3d   (any number of them)
//
//   Text lines. Each line ends with CR in the stored message.
//   .
//
// A text line that starts with "." has it doubled (".." stands for "."). Exit status 0 when
// every message was written, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "msgapi.h"
#include "platform.h"

namespace {

struct Draft {
  MessageHeader header;
  std::string control;  // ^A-led kludges
  std::string text;     // CR-ended lines
  bool dated = false;
};

// "Joe Doe 2:240/5832" -> name "Joe Doe", address 2:240/5832 (the last word, if it has a '/').
void name_and_address(const std::string& value, std::string& name, Address& a) {
  name = value;
  auto blank = value.find_last_of(' ');
  std::string last = blank == std::string::npos ? value : value.substr(blank + 1);
  if (last.find('/') == std::string::npos) return;
  name = blank == std::string::npos ? "" : value.substr(0, blank);
  unsigned z = 0, n = 0, f = 0, p = 0;
  if (sscanf(last.c_str(), "%u:%u/%u.%u", &z, &n, &f, &p) >= 3 ||
      (z = 0, sscanf(last.c_str(), "%u/%u.%u", &n, &f, &p) >= 2)) {
    a = {uint16_t(z), uint16_t(n), uint16_t(f), uint16_t(p)};
  }
}

uint32_t attribute_bits(const std::string& value) {
  if (value.rfind("0x", 0) == 0) return uint32_t(strtoul(value.c_str(), nullptr, 16));
  static const struct { const char* name; uint32_t bit; } kNames[] = {
      {"private", kAttrPrivate}, {"crash", kAttrCrash},       {"received", kAttrReceived},
      {"sent", kAttrSent},       {"file", kAttrFileAttached}, {"transit", kAttrInTransit},
      {"kill", kAttrKillSent},   {"local", kAttrLocal},       {"hold", kAttrHold},
      {"freq", kAttrFileRequest}, {"rrq", kAttrReturnReceiptRequest},
      {"cpt", kAttrIsReturnReceipt}, {"update", kAttrFileUpdateRequest}};
  std::string lower;
  for (char c : value) lower += char(tolower(static_cast<unsigned char>(c)));
  uint32_t bits = 0;
  for (const auto& n : kNames)
    if (lower.find(n.name) != std::string::npos) bits |= n.bit;
  return bits;
}

bool header_line(const std::string& line, Draft& d) {
  auto colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string key = line.substr(0, colon);
  std::string value = line.substr(colon + 1);
  while (!value.empty() && value[0] == ' ') value.erase(0, 1);
  std::string name;
  if (key == "From") {
    name_and_address(value, name, d.header.orig);
    set_field(d.header.from, name);
  } else if (key == "To") {
    name_and_address(value, name, d.header.dest);
    set_field(d.header.to, name);
  } else if (key == "Subject") {
    set_field(d.header.subject, value);
  } else if (key == "Attr") {
    d.header.attr = attribute_bits(value);
  } else if (key == "Date") {
    struct tm t = {};
    if (sscanf(value.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
               &t.tm_min, &t.tm_sec) != 6)
      return false;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    d.header.dateWritten = pack_date(t);
    d.header.dateArrived = d.header.dateWritten;
    set_field(d.header.ftsDate, fts_date_text(t));
    d.dated = true;
  } else if (key == "Kludge") {
    d.control += '\x01';
    d.control += value;
  } else {
    return false;
  }
  return true;
}

bool post(Area* area, Draft& d) {
  if (!d.dated) {
    struct tm t = local_time(local_now());
    d.header.dateWritten = d.header.dateArrived = pack_date(t);
    set_field(d.header.ftsDate, fts_date_text(t));
  }
  Message* m = MessageOpen(area, kMsgCreate, 0);
  if (m == nullptr) return false;
  uint32_t total = uint32_t(d.text.size() + 1);
  uint32_t clen = d.control.empty() ? 0 : uint32_t(d.control.size() + 1);
  int rc = MessageWrite(m, 0, &d.header, d.text.c_str(), total, total, clen,
                        clen ? d.control.c_str() : nullptr);
  // The message is committed when it is closed: a failure there loses it as well.
  int closed = MessageClose(m);
  return rc == 0 && closed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: msgpost TYPE PATH [ZONE] < messages\n");
    return 2;
  }
  int type = atoi(argv[1]);
  uint16_t zone = argc > 3 ? uint16_t(atoi(argv[3])) : 2;
  if (ApiOpen(0, zone, 0) != 0) {
    fprintf(stderr, "msgpost: message base library does not open\n");
    return 1;
  }
  Area* area = AreaOpen(argv[2], kOpenCreate, type);
  if (area == nullptr) {
    fprintf(stderr, "msgpost: cannot open or create area %s\n", argv[2]);
    ApiClose();
    return 1;
  }
  int written = 0, failed = 0;
  std::string line;
  Draft d;
  bool inText = false;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!inText) {
      if (line.empty()) {
        inText = true;
      } else if (!header_line(line, d)) {
        fprintf(stderr, "msgpost: bad header line: %s\n", line.c_str());
        ++failed;
      }
      continue;
    }
    if (line == ".") {
      if (post(area, d)) ++written; else ++failed;
      d = Draft();
      inText = false;
      continue;
    }
    if (line.rfind("..", 0) == 0) line.erase(0, 1);
    d.text += line;
    d.text += '\r';
  }
  if (inText) {
    if (post(area, d)) ++written; else ++failed;
  }
  AreaClose(area);
  ApiClose();
  fprintf(stderr, "msgpost: %d messages written to %s\n", written, argv[2]);
  return failed ? 1 : 0;
}
