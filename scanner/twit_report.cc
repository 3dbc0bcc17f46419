/*
 * Builds two kinds of text about caught messages. twit_step appends one CSV line per message to
 * the rule's file, opening and closing that file each time. report_entry gathers lines in
 * ScanState's malloc'd reportText through add_report, starting with an area line whenever the area
 * differs from the last one reported. write_report then posts the collected text, closed by a
 * "---" line, as a private local netmail to the sysop.
 */
#include "twit_report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "evaluate.h"
#include "platform.h"
#include "reply.h"

namespace {

// A header field as one line's worth of text: CR and LF become blanks.
std::string one_line(std::string text) {
  // NUL is blanked too, so no byte in a header field can end the line early.
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return text;
}

}  // namespace

std::string twit_line(const Rule& rule, const ScannedMessage& msg, const AreaEntry& area) {
  const MessageHeader& h = msg.header;
  char number[16];
  // %04u pads to four digits, so 7 becomes "0007", while 12345 keeps all its digits.
  snprintf(number, sizeof number, "%04u", msg.number);
  const std::string numbers = "\",\"" + address_text(h.orig) + "\",\"" + number + "\",\"";
  // The column holds the rule's text patterns, or its subject patterns when it has none. It does
  // not hold the text that matched.
  const std::string& patterns = !rule.textPatterns.empty() ? rule.textPatterns : rule.subjPatterns;
  // Only From and Subject pass through one_line; the area tag and the patterns are written
  // unchanged.
  return "\"" + area.tag + "\",\"" + one_line(field_text(h.from)) + numbers + patterns + "\",\"" +
         one_line(field_text(h.subject)) + "\"\n";
}

void twit_step(const Rule& rule, const ScannedMessage& msg, const AreaEntry& area,
               RunStatistics& stats) {
  stats.twits++;
  File f;
  if (!f.open(normalize_path(rule.file), File::kAppend))
    error_exit(206, false, {"Error appending `", rule.file, "'!"});
  std::string line = twit_line(rule, msg, area);
  f.write(line.data(), line.size());
  f.close();
}

std::string report_area_line(const std::string& tag) {
  static const char kDashes[] = "-------------------------------";  // 31
  // The tag and the dashes add up to 30, so lines keep one length. For "FIDO.TEST" (9 characters)
  // fill is 21.
  int fill = 30 - int(tag.size());
  if (fill < 0) fill = 31;  // a negative precision prints the whole text
  return "\r----- " + tag + " " + std::string(kDashes, size_t(fill)) +
         "---------------------------------------\r";
}

std::string report_entry_line(const ScannedMessage& msg) {
  char number[16];
  snprintf(number, sizeof number, " (%04u) ", msg.number);
  return "  " + field_text(msg.header.ftsDate, 9) + number + field_text(msg.header.from) + ": " +
         field_text(msg.header.subject) + "\r";
}

void add_report(ScanState& state, const std::string& piece) {
  if (state.reportText == nullptr) {
    // The first piece allocates exactly its size plus the terminator. After that realloc grows the
    // buffer by each piece, so the buffer always holds reportLength characters followed by a NUL.
    state.reportText = static_cast<char*>(malloc(piece.size() + 1));
    if (state.reportText == nullptr)
      error_exit(207, false, {"Not enough memory (malloc: add_report.1)!"});
    state.reportText[0] = '\0';
    state.reportLength = 0;
  } else {
    char* grown =
        static_cast<char*>(realloc(state.reportText, state.reportLength + piece.size() + 1));
    if (grown == nullptr) error_exit(207, false, {"Not enough memory (realloc: add_report.2)!"});
    state.reportText = grown;
  }
  memcpy(state.reportText + state.reportLength, piece.data(), piece.size());
  state.reportLength += piece.size();
  state.reportText[state.reportLength] = '\0';
}

void report_entry(const ScannedMessage& msg, const AreaEntry& area, ScanState& state) {
  // Areas are compared by address. If messages of an area are reported after another area's, the
  // area line is written again.
  if (state.lastReportedArea != &area) {
    add_report(state, report_area_line(area.tag));
    state.lastReportedArea = &area;
  }
  add_report(state, report_entry_line(msg));
  state.stats->reports++;
}

void write_report(ScanState& state) {
  // An empty report writes no message, and reportWritten stays false.
  if (state.reportText == nullptr) return;
  const ScannerSettings& settings = *state.settings;
  Message* m = MessageOpen(state.primaryNetmail, kMsgCreate, 0);
  if (m == nullptr) error_exit(205, false, {"Cannot create netmail message"});

  MessageHeader h;
  h.attr = kAttrPrivate | kAttrLocal;
  set_field(h.from, "VESK");
  set_field(h.to, settings.sysopName);
  set_field(h.subject, "New mail");
  int index = 0;
  // With a sysop address set, the origin is the aka that best_aka picks for it. Otherwise the
  // message goes from slot 0 to slot 0, the main address.
  if (address_is_set(settings.sysopAddress)) {
    index = best_aka(settings.akaTable, settings.sysopAddress);
    h.dest = settings.sysopAddress;
  } else {
    h.dest = settings.akaTable.slots[0];
  }
  h.orig = settings.akaTable.slots[index];
  h.dateWritten = h.dateArrived = pack_date(settings.startTime);

  std::string kludges =
      generated_kludges(h.orig, msgid_serial(settings.startTime, state.stats->replies), nullptr);
  char* control = ControlBuild(kludges.c_str(), nullptr, nullptr);
  // A null control block gives a length of 0. Otherwise the length counts the terminating NUL.
  uint32_t controlLength = control != nullptr ? uint32_t(strlen(control) + 1) : 0;

  // The closing line is added before the length is taken, so it is part of the text. The length
  // also counts the final NUL.
  add_report(state, "\r---\r\r");
  uint32_t length = uint32_t(state.reportLength + 1);
  MessageWrite(m, 0, &h, state.reportText, length, length, controlLength, control);
  MessageClose(m);
  free(control);
  state.stats->reportWritten = true;
}
