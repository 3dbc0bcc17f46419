#include "scan.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "actions.h"
#include "evaluate.h"
#include "lastread.h"
#include "platform.h"
#include "scan_state.h"
#include "twit_report.h"

namespace {

ScanState g_state;

int area_type(const AreaEntry& e) {
  if (e.isSquish) return kAreaSquish;
  return e.isEcho ? (kAreaMsgDir | kAreaEcho) : kAreaMsgDir;
}

// The console progress line. The counter behind it changes with every message; its bytes are
// collected here and written at most every 100 ms, so that a scan whose console goes to a file
// or a slow terminal does not spend its time in one write per message. Everything is written
// before anything else can reach the console (an action, an error) and at the end of the area,
// so the console shows the same bytes in the same order. Reading the clock costs about as
// much as the counter itself, so it is read only every kClockEvery additions.
struct Progress {
  static constexpr unsigned kClockEvery = 16;
  char pending[4096];
  size_t used = 0;
  unsigned sinceClock = 0;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

  void add(const char* text, size_t length) {
    if (used + length > sizeof pending) flush();
    if (length > sizeof pending) {
      fwrite(text, 1, length, stdout);
      return;
    }
    memcpy(pending + used, text, length);
    used += length;
    if (++sinceClock < kClockEvery) return;
    sinceClock = 0;
    auto now = std::chrono::steady_clock::now();
    if (now - last >= std::chrono::milliseconds(100)) flush();
  }
  void flush() {
    if (used > 0) fwrite(pending, 1, used, stdout);
    used = 0;
    sinceClock = 0;
    last = std::chrono::steady_clock::now();
  }
};

Progress g_progress;

// "\b\b\b\b0042": the counter overwrites the four characters before it, padded to four digits.
void show_counter(uint32_t number) {
  char text[16] = "\b\b\b\b";
  char* digits = text + 4;
  char* end = std::to_chars(digits, text + sizeof text, number).ptr;
  // Fewer than four digits are padded with zeros in front.
  if (size_t width = size_t(end - digits); width < 4) {
    memmove(digits + (4 - width), digits, width);
    memset(digits, '0', 4 - width);
    end = digits + 4;
  }
  g_progress.add(text, size_t(end - text));
}

// A malloc'd buffer for length bytes of message data and one byte more for a NUL, or null for
// length 0: the message stays C-style, as the base operations and the actions take it. Running
// out of memory ends the run through the scan's one out-of-memory path (scan_areas).
char* message_buffer(uint32_t length) {
  if (length == 0) return nullptr;
  char* p = static_cast<char*>(malloc(size_t(length) + 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// The text as the base delivered it (got bytes, -1 for none): its length becomes what was
// delivered, so that a base that reports more than it has never leaves unset bytes to be
// carried into copies. A text that arrived without a NUL inside its length ends at its
// length: the length then counts the NUL that the buffer holds behind it.
void settle_text(char* buf, uint32_t& length, int64_t got) {
  if (buf == nullptr) return;
  uint32_t filled = got < 0 ? 0 : uint32_t(std::min<int64_t>(got, length));
  buf[filled] = '\0';
  length = filled;
  if (length == 0 || (buf[length - 1] != '\0' && memchr(buf, 0, length) == nullptr)) ++length;
}

// The control information is a string: its length is that of the string and its NUL (a base
// may report more than the string it delivers, e.g. after taking addressing kludges out).
void settle_control(char* buf, uint32_t& length) {
  if (buf == nullptr) return;
  buf[length] = '\0';
  length = uint32_t(strnlen(buf, length) + 1);
}

void release(ScannedMessage& msg) {
  free(msg.text);
  free(msg.control);
  free(msg.msgidKludge);
  msg.text = msg.control = msg.msgidKludge = nullptr;
}

// The message file of number in a *.MSG directory, as written or in upper case.
std::optional<FileTimes> message_file_times(const std::string& dir, uint32_t number) {
  std::string name = join_path(dir, std::to_string(number));
  std::optional<FileTimes> t = file_times(name + ".msg");
  if (!t) t = file_times(name + ".MSG");
  return t;
}

// True when rule would write a copy of a message that was written into this Squish area during
// its scan back into the same area. Such a message is examined, but not copied again: a Reply
// rule with Kill would otherwise answer its own answer, which a kill moves down to the number
// visited again, without end. (A ReAddress copy met again is addressed already and left alone
// anyway; messages a tosser added meanwhile are answered by the next run.)
bool answers_own_copy(const Rule& rule, const ScannedArea& area, uint32_t number) {
  bool intoScannedArea = rule.destArea == nullptr && (rule.function == RuleFunction::Reply ||
                                                      rule.function == RuleFunction::ReAddress);
  return intoScannedArea && area.entry->isSquish &&
         NumberToUid(area.handle, number) > area.uidAtOpen;
}

void scan_area(const AreaEntry& entry, const std::vector<CompiledRule>& rules) {
  ScannerSettings& settings = *g_state.settings;
  RunStatistics& stats = *g_state.stats;
  if (settings.echotoss && entry.isEcho && !entry.isSelected) return;

  ScannedArea area;
  area.entry = &entry;
  area.handle = AreaOpen(entry.path.c_str(), kOpenExisting, area_type(entry));
  if (area.handle == nullptr) {
    error_exit(0, false, {"Can't open area ", entry.tag, " `", entry.path, "'!"});
    return;
  }
  area.isPrimaryNetmail =
      entry.isSquish == settings.primaryNetmail.isSquish &&
      normalize_path(entry.path) == normalize_path(settings.primaryNetmail.path);
  const uint32_t highest = area.handle->highMsg;

  // Settle the mark before any message is looked at: a run that dies in the middle of the
  // area does not examine its messages again next time.
  std::string name = lastread_name(entry.path, entry.isSquish);
  File lastread;
  if (!open_lastread(lastread, name, entry.isSquish, settings.userNumber))
    error_exit(204, false, {"Cannot open/create lastread-file `", name, "'!"});
  const uint64_t offset = lastread_offset(entry.isSquish, settings.userNumber);
  uint32_t stored = read_lastread(lastread, offset);
  uint32_t start = 0;
  uint32_t storedTime = 0;
  if (entry.isSquish) {
    start = UidToNumber(area.handle, stored, kUidPrevious);
    area.uidAtOpen = NumberToUid(area.handle, highest);
    write_lastread(lastread, offset, area.uidAtOpen);
    if (settings.heat) start = highest;
    if (settings.rescan) start = 0;
  } else {
    write_lastread(lastread, offset, uint32_t(settings.startTime));
    storedTime = settings.rescan ? 0 : stored;
    if (settings.heat) start = highest;
  }
  lastread.close();

  char line[128];
  int n;
  if (entry.isSquish || settings.rescan)
    n = snprintf(line, sizeof line, "Scanning: %-30s (%04u-%04u)     ", entry.tag.c_str(), start,
                 highest);
  else
    n = snprintf(line, sizeof line, "Scanning: %-30s (max. %04u)     ", entry.tag.c_str(), highest);
  // A tag longer than the buffer is shown cut; the counter still runs behind it.
  g_progress.add(line, n < int(sizeof line) ? size_t(n) : sizeof line - 1);

  std::string dir = entry.isSquish ? std::string() : resolve_existing(entry.path);
  // What depends on the area alone (its kind, a rule's destination, Area patterns) is settled
  // here once; each message is tested against the rules left.
  const std::vector<const CompiledRule*> areaRules = rules_for_area(rules, area);
  for (uint64_t number = uint64_t(start) + 1; number <= highest; ++number) {
    ScannedMessage msg;
    msg.number = uint32_t(number);
    if (!entry.isSquish) {
      std::optional<FileTimes> t = message_file_times(dir, msg.number);
      if (!t || t->birth < time_t(storedTime)) continue;
    }
    msg.handle = MessageOpen(area.handle, kMsgReadWrite, msg.number);
    if (msg.handle == nullptr) continue;

    show_counter(msg.number);
    stats.messages++;
    if (entry.isEcho)
      stats.echomailMessages++;
    else
      stats.netmailMessages++;

    msg.textLength = TextLength(msg.handle);
    msg.text = message_buffer(msg.textLength);
    msg.controlLength = ControlLength(msg.handle);
    msg.control = message_buffer(msg.controlLength);
    if (msg.control != nullptr) memset(msg.control, 0, msg.controlLength);
    int32_t got = MessageRead(msg.handle, &msg.header, 0, msg.textLength, msg.text,
                              msg.controlLength, msg.control);
    settle_text(msg.text, msg.textLength, got);
    settle_control(msg.control, msg.controlLength);
    msg.headerAsRead = msg.header;

    if (const CompiledRule* rule = first_matching_rule(areaRules, msg, area, settings.akaTable)) {
      g_progress.flush();
      if (!answers_own_copy(*rule->rule, area, msg.number))
        perform_action(*rule->rule, msg, area, g_state);
    }

    if (msg.handle != nullptr) MessageClose(msg.handle);
    // A Squish base has moved the next message down to this number; in a *.MSG area the
    // number now has no file and is passed over.
    if (msg.killed) --number;
    release(msg);
  }

  g_progress.flush();
  if (AreaClose(area.handle) != 0)
    error_exit(0, false, {"Could not close area `", entry.tag, "'!"});
  g_progress.add("\b\b\b\b    \n", 9);
  g_progress.flush();
}

}  // namespace

void scan_areas(ScannerSettings& settings, AreaList& areas, RuleList& rules, RunStatistics& stats) {
  g_state.settings = &settings;
  g_state.stats = &stats;
  if (ApiOpen(0, settings.akaTable.slots[0].zone, 0) != 0)
    error_exit(200, false, {"MSGAPI open failed!"});
  g_state.apiOpen = true;
  const PrimaryNetmail& primary = settings.primaryNetmail;
  g_state.primaryNetmail =
      AreaOpen(primary.path.c_str(), kOpenCreate, primary.isSquish ? kAreaSquish : kAreaMsgDir);
  if (g_state.primaryNetmail == nullptr)
    error_exit(201, false, {"Can't open/create primary netmail area `", primary.path, "'"});

  // The one out-of-memory path of the scan: the working texts of the rules and actions are
  // strings, and a message buffer that malloc cannot give is reported as bad_alloc too.
  // Whichever runs out, the run ends with this message, and no message has been killed
  // without its copy.
  try {
    std::vector<CompiledRule> compiled;
    for (const Rule* rule = rules.head; rule != nullptr; rule = rule->next)
      compiled.push_back(compile_rule(*rule));
    for (const AreaEntry* entry = areas.head; entry != nullptr; entry = entry->next)
      scan_area(*entry, compiled);
    write_report(g_state);
  } catch (const std::bad_alloc&) {
    g_progress.flush();
    error_exit(207, false, {"Not enough memory (malloc: main.1)!"});
  }
}

void close_scan() {
  if (g_state.primaryNetmail != nullptr) {
    Area* a = g_state.primaryNetmail;
    g_state.primaryNetmail = nullptr;
    if (AreaClose(a) != 0) error_exit(0, false, {"Could not close netmail area!"});
  }
  close_destination(g_state);
  if (g_state.apiOpen) {
    g_state.apiOpen = false;
    if (ApiClose() != 0) error_exit(0, false, {"Cannot close MSGAPI!"});
  }
}
