// msgpost TYPE PATH [ZONE]: writes messages read from standard input into an area.
//
// TYPE is "msg" or 1 for a *.MSG directory, "squish" or 2 for a Squish base, "jam" or 8 for a JAM
// base, plus 128 (0x80) for echomail; ZONE is the default zone of *.MSG addresses (default 2).
// The area is created when it is missing.
// Each message is a block of header lines, an empty line, the text, and a line "." alone:
//
//   From: Joe Doe 2:240/5832
//   To: Sysop 2:240/1
//   Subject: Hello there
//   Attr: Local Private          (names as msgdump prints them or their long forms, and hex
//                                 numbers such as 0x0101, separated by blanks, commas or |)
//   Date: 2026-12-16 10:00:00    (local time; default: now)
//   Kludge: MSGID: 2:240/5832 6a1b2c3d   (any number of them)
//
//   Text lines. Each line ends with CR in the stored message.
//   .
//
// A text line that starts with "." has it doubled (".." stands for "."). The whole input is read
// and checked first: an unknown header, attribute name or a date that is not a real time of
// 1980 to 2107 is reported with its line number, and then nothing is written at all.
// Exit status 0 when every message was written, 1 on bad input or when a message could not be
// written, 2 on bad arguments.
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "msgapi.h"
#include "platform.h"
#include "tool_common.h"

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
  std::string_view domain;
  a = read_address_form(last, 0, 0, &domain);
}

// "Local Private", "pvt,crash", "0x0101 | hold": the bits named, or false with the first word
// that is neither a known name nor a hex number in bad.
bool attribute_bits(const std::string& value, uint32_t* bits, std::string* bad) {
  *bits = 0;
  size_t p = 0;
  while (p < value.size()) {
    size_t e = value.find_first_of(" \t,|", p);
    if (e == std::string::npos) e = value.size();
    std::string word = value.substr(p, e - p);
    p = e + 1;
    if (word.empty()) continue;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
      char* end = nullptr;
      errno = 0;
      unsigned long n = strtoul(word.c_str() + 2, &end, 16);
      if (*end == '\0' && errno == 0 && n <= 0xFFFFFFFFul && isxdigit((unsigned char)word[2])) {
        *bits |= uint32_t(n);
        continue;
      }
    } else if (uint32_t bit = attr_bit(word)) {
      *bits |= bit;
      continue;
    }
    *bad = word;
    return false;
  }
  return true;
}

// "2026-12-16 10:00:00": a real local time that a packed date can hold (1980 to 2107).
bool read_date(const std::string& value, struct tm* t) {
  int year, month, day, hour, minute, second, used = 0;
  if (sscanf(value.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
             &second, &used) != 6)
    return false;
  while (value[size_t(used)] == ' ') used++;
  if (size_t(used) != value.size()) return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] || (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 ||
      second > 59 || hour < 0 || minute < 0 || second < 0)
    return false;
  *t = {};
  t->tm_year = year - 1900;
  t->tm_mon = month - 1;
  t->tm_mday = day;
  t->tm_hour = hour;
  t->tm_min = minute;
  t->tm_sec = second;
  t->tm_isdst = -1;
  return true;
}

// Takes one header line into d; false with the reason in why.
bool header_line(const std::string& line, Draft& d, std::string* why) {
  auto colon = line.find(':');
  if (colon == std::string::npos) {
    *why = "not a header line (Name: value)";
    return false;
  }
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
    std::string bad;
    if (!attribute_bits(value, &d.header.attr, &bad)) {
      *why = "unknown attribute `" + bad + "'";
      return false;
    }
  } else if (key == "Date") {
    struct tm t;
    if (!read_date(value, &t)) {
      *why = "bad date `" + value + "' (YYYY-MM-DD HH:MM:SS, 1980 to 2107)";
      return false;
    }
    d.header.dateWritten = pack_date(t);
    d.header.dateArrived = d.header.dateWritten;
    set_field(d.header.ftsDate, fts_date_text(t));
    d.dated = true;
  } else if (key == "Kludge") {
    d.control += '\x01';
    d.control += value;
  } else {
    *why = "unknown header `" + key + "'";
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

void usage(FILE* to) {
  fprintf(to,
          "usage: msgpost TYPE PATH [ZONE] < messages\n"
          "Writes messages given as text on standard input into a message area (created when\n"
          "missing). Each message: header lines (From, To, Subject, Attr, Date, Kludge), an\n"
          "empty line, the text, and a line \".\" alone.\n"
          "  TYPE   msg or 1 (*.MSG directory), squish or 2 (Squish base), jam or 8 (JAM base),\n"
          "         plus 0x80 for echomail\n"
          "  PATH   the *.MSG directory, or the Squish or JAM base name\n"
          "  ZONE   zone of *.MSG addresses without zone kludges (default 2)\n"
          "  --help, --version\n"
          "Exit status: 0 all written, 1 bad input (nothing written) or a write failed,\n"
          "2 bad arguments.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> args;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("msgpost (fidosuite) %s\n", FIDO_VERSION);
      return 0;
    }
    args.push_back(argv[i]);
  }
  if (args.size() < 2 || args.size() > 3) {
    usage(stderr);
    return 2;
  }
  int type = parse_area_type(args[0]);
  if (type < 0) {
    fprintf(stderr, "msgpost: unknown area type `%s'\n", args[0]);
    return 2;
  }
  const char* path = args[1];
  unsigned long zone = 2;
  if (args.size() == 3) {
    char* end = nullptr;
    errno = 0;
    zone = strtoul(args[2], &end, 10);
    if (args[2][0] < '0' || args[2][0] > '9' || *end != '\0' || errno != 0 || zone > 0xFFFF) {
      fprintf(stderr, "msgpost: bad zone `%s'\n", args[2]);
      return 2;
    }
  }

  // Every message is read and checked before the area is touched.
  std::vector<Draft> drafts;
  int bad = 0;
  long lineNumber = 0;
  std::string line;
  Draft d;
  bool inText = false, any = false;
  while (std::getline(std::cin, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!inText) {
      if (line.empty()) {
        inText = true;
        continue;
      }
      any = true;
      std::string why;
      if (!header_line(line, d, &why)) {
        fprintf(stderr, "msgpost: line %ld: %s: %s\n", lineNumber, why.c_str(), line.c_str());
        ++bad;
      }
      continue;
    }
    if (line == ".") {
      drafts.push_back(std::move(d));
      d = Draft();
      inText = any = false;
      continue;
    }
    if (line.rfind("..", 0) == 0) line.erase(0, 1);
    d.text += line;
    d.text += '\r';
  }
  if (inText || any) drafts.push_back(std::move(d));
  if (bad) {
    fprintf(stderr, "msgpost: %d bad line%s; nothing written to %s\n", bad, bad == 1 ? "" : "s",
            path);
    return 1;
  }

  if (ApiOpen(0, uint16_t(zone), 0) != 0) {
    fprintf(stderr, "msgpost: message base library does not open\n");
    return 1;
  }
  Area* area = AreaOpen(path, kOpenCreate, type);
  if (area == nullptr) {
    const char* why = ApiLastError();
    fprintf(stderr, "msgpost: cannot open or create area %s%s%s\n", path, *why ? ": " : "", why);
    ApiClose();
    return 1;
  }
  int written = 0, failed = 0;
  for (Draft& draft : drafts) {
    if (post(area, draft)) {
      ++written;
    } else {
      const char* why = ApiLastError();
      fprintf(stderr, "msgpost: message %d not written%s%s\n", written + failed + 1,
              *why ? ": " : "", why);
      ++failed;
    }
  }
  AreaClose(area);
  ApiClose();
  fprintf(stderr, "msgpost: %d messages written to %s\n", written, path);
  return failed ? 1 : 0;
}
