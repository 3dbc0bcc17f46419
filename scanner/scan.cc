#include "scan.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "actions.h"
#include "dry_run.h"
#include "evaluate.h"
#include "lastread.h"
#include "platform.h"
#include "scan_state.h"
#include "twit_report.h"

namespace {

ScanState g_state;
DryRun g_dryRun;  // its destructor removes the scratch areas, also after error_exit

// A message that does not open while the area says it is there is tried this often again.
constexpr int kOpenRetries = 3;
constexpr int kOpenRetryMs = 50;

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

  bool quiet = false;  // -q: nothing of it reaches the console

  void add(const char* text, size_t length) {
    if (quiet) return;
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

// True when message number of a Squish or JAM area was written into it after the area was opened
// for this scan: by this run's own actions (a copy, a reply, a readdressed message), by another
// VESKP run that forwards or moves mail here, or by a tosser. A kill moves such a message down
// to a number the loop visits. It is examined, but no rule acts on it now: the lastread mark
// already stands below it, so the next run takes it up, and acting now would act twice. (A Reply
// rule with Kill would otherwise answer its own answer again and again.)
bool written_during_scan(const ScannedArea& area, uint32_t number) {
  return area_kind_traits(area.entry->kind).marksByUid &&
         NumberToUid(area.handle, number) > area.uidAtOpen;
}

// Takes the area's run lock, so that a second VESKP run neither reads the lastread mark that
// this run is about to move nor acts on the messages this run acts on. The area is opened again
// once the lock is held: a run that had it may have killed or added messages meanwhile, and the
// highest number must be that of the base as this run finds it. False (the area passed over,
// closed, with a console and log line) when the lock cannot be had in time.
bool lock_area(const AreaEntry& entry, ScannedArea& area, RunLock& lock, int waitSeconds) {
  std::string name = area_run_lock_name(entry.kind, entry.path, "vesk");
  if (!lock.acquire(name, 0)) {
    AreaClose(area.handle);
    area.handle = nullptr;
    if (!lock.acquire(name, waitSeconds * 1000)) {
      if (!lock.busy())
        error_exit(0, false,
                   {"Cannot open lock file `", name, "' (", lock.failure(), "), area ", entry.tag,
                    " passed over!"});
      else
        error_exit(0, false,
                   {"Area ", entry.tag, " `", entry.path,
                    "' is in use by another VESKP run, passed over!"});
      return false;
    }
  } else {
    AreaClose(area.handle);
  }
  area.handle = AreaOpen(entry.path.c_str(), kOpenExisting, area_type(entry));
  if (area.handle == nullptr) {
    error_exit(0, false, {"Can't open area ", entry.tag, " `", entry.path, "'!"});
    return false;
  }
  return true;
}

// A message that is there but cannot be read: named with its area and the library's reason,
// then passed over unchanged. A Squish base names the damage with every refusal (a kill of
// the message before may have met the same damage, so the text may be the one from before
// the call). For a *.MSG area a text that did not change with the failed call (reasonBefore)
// is an older failure's, not this one's, and is not shown.
void report_damaged(const AreaEntry& entry, uint32_t number, const std::string& reasonBefore,
                    const std::string& progressLine) {
  std::string reason = ApiLastError();
  if (!area_kind_traits(entry.kind).namesEveryDamage && reason == reasonBefore) reason.clear();
  g_progress.add("\n", 1);
  g_progress.flush();
  error_exit(0, false,
             {"Cannot read message ", std::to_string(number), " of area ", entry.tag, " `",
              entry.path, "'", reason.empty() ? "" : ": ", reason, "!"});
  g_progress.add(progressLine.data(), progressLine.size());
}

// True when the message of number is still there after its MessageOpen failed: a damaged
// message, not a number that has no message (a *.MSG gap, the end of a Squish base after kills,
// a file another program removed).
bool message_still_there(const ScannedArea& area, const std::string& dir, uint32_t number) {
  if (area_kind_traits(area.entry->kind).renumbersAfterKill) return number <= area.handle->highMsg;
  return message_file_times(dir, number).has_value();
}

// Dry run: the line that says what the rule found for the message does, then the action as
// the real run carries it out, with nothing written. origin names where a copy came from.
void dry_action(const CompiledRule& rule, ScannedMessage& msg, const ScannedArea& area,
                const std::vector<CompiledRule>& all, const std::string& progressLine,
                const std::string& origin) {
  const Rule& r = *rule.rule;
  size_t index = size_t(&rule - all.data()) + 1;
  std::string what;
  if (r.function == RuleFunction::ReAddress && address_matches(r.newAddress, msg.header.dest))
    what = "ReAddress: already addressed to " + address_text(msg.header.dest) + ", nothing done";
  else
    what = describe_action(r, *g_state.settings);
  std::string line = "\n  #" + std::to_string(msg.number) +
                     (origin.empty() ? "" : " copy of " + origin + ",") + " rule " +
                     std::to_string(index) + ": " + what + " (" + field_text(msg.header.from) +
                     ": " + field_text(msg.header.subject) + ")\n";
  g_progress.add(line.data(), line.size());
  g_progress.add(progressLine.data(), progressLine.size());
  g_progress.flush();
  perform_action(r, msg, area, g_state, area.entry->tag + " #" + std::to_string(msg.number));
}

// Reads header, text and control information of the opened message msg.handle; false when it
// opened but cannot be read.
bool read_whole(ScannedMessage& msg) {
  msg.textLength = TextLength(msg.handle);
  msg.text = message_buffer(msg.textLength);
  msg.controlLength = ControlLength(msg.handle);
  msg.control = message_buffer(msg.controlLength);
  if (msg.control != nullptr) memset(msg.control, 0, msg.controlLength);
  int32_t got = MessageRead(msg.handle, &msg.header, 0, msg.textLength, msg.text, msg.controlLength,
                            msg.control);
  settle_text(msg.text, msg.textLength, got);
  settle_control(msg.control, msg.controlLength);
  msg.headerAsRead = msg.header;
  return got >= 0;
}

void count_message(const AreaEntry& entry, RunStatistics& stats, uint32_t how_many = 1) {
  stats.messages += int32_t(how_many);
  if (entry.isEcho)
    stats.echomailMessages += int32_t(how_many);
  else
    stats.netmailMessages += int32_t(how_many);
}

// Dry run, behind the area's own messages: the copies that earlier areas wrote into it, which
// the real run finds there as new messages (first copies of the run counted before: those the
// scan writes into the area now are left for the next run). Then what the real scan meets of
// the copies it writes into the area itself.
void scan_dry_copies(const ScannedArea& area, ScratchArea* scratch, uint32_t copies,
                     uint32_t highest, const std::vector<const CompiledRule*>& areaRules,
                     const std::vector<CompiledRule>& rules, const std::string& progressLine) {
  const AreaEntry& entry = *area.entry;
  DryRun& dry = g_dryRun;
  // The copies in the order they were written; a *.MSG echo area keeps its number 1 free.
  uint32_t k = 0;
  for (uint32_t n = 1; copies > 0 && n <= scratch->handle->highMsg && k < copies; ++n) {
    ScannedMessage msg;
    msg.handle = MessageOpen(scratch->handle, kMsgRead, n);
    if (msg.handle == nullptr) continue;
    msg.number = highest + ++k;
    show_counter(msg.number);
    count_message(entry, *g_state.stats);
    if (read_whole(msg)) {
      if (const CompiledRule* rule =
              first_matching_rule(areaRules, msg, area, g_state.settings->akaTable)) {
        g_progress.flush();
        dry_action(*rule, msg, area, rules, progressLine, scratch->origins[k - 1]);
      }
    }
    MessageClose(msg.handle);
    release(msg);
  }
  if (dry.ownCopies == 0) return;
  if (area_kind_traits(entry.kind).renumbersAfterKill)
    count_message(entry, *g_state.stats, std::min(dry.kills, dry.ownCopies));
  std::string line = "\n  " + std::to_string(dry.ownCopies) + " cop" +
                     (dry.ownCopies == 1 ? "y" : "ies") + " written into " + entry.tag +
                     " by this scan, examined by the next run\n";
  g_progress.add(line.data(), line.size());
  g_progress.add(progressLine.data(), progressLine.size());
  g_progress.flush();
}

void scan_dry_copies_only(const AreaEntry& entry, ScratchArea* scratch, uint32_t copies,
                          const std::vector<CompiledRule>& rules);

// True when entry is the same base as the primary netmail area.
bool is_primary_netmail(const AreaEntry& entry) {
  const PrimaryNetmail& primary = g_state.settings->primaryNetmail;
  return entry.kind == primary.kind &&
         normalize_path(entry.path) == normalize_path(primary.path);
}

void scan_area(const AreaEntry& entry, const std::vector<CompiledRule>& rules) {
  const ScannerSettings& settings = *g_state.settings;
  RunStatistics& stats = *g_state.stats;
  if (settings.echotoss && entry.isEcho && !entry.isSelected) return;

  ScannedArea area;
  area.entry = &entry;
  area.handle = AreaOpen(entry.path.c_str(), kOpenExisting, area_type(entry));
  // Dry run: copies of earlier areas that the real run would have written into this one.
  ScratchArea* scratch = nullptr;
  uint32_t copies = 0;
  if (settings.dryRun) {
    std::string key = area_key(entry.path, entry.kind);
    dry_area_begins(g_dryRun, key);
    scratch = find_scratch(g_dryRun, key);
    if (scratch != nullptr && scratch->handle != nullptr && !settings.heat)
      copies = std::min<uint32_t>(scratch->handle->highMsg, uint32_t(scratch->origins.size()));
  }
  if (area.handle == nullptr) {
    // The real run has created the area by now: the primary netmail area at its start, any
    // other with the first copy written into it.
    if (settings.dryRun && (copies > 0 || is_primary_netmail(entry))) {
      scan_dry_copies_only(entry, scratch, copies, rules);
      return;
    }
    error_exit(0, false, {"Can't open area ", entry.tag, " `", entry.path, "'!"});
    if (settings.dryRun) dry_area_ends(g_dryRun);
    return;
  }
  // Held from before the lastread mark is read until the last message of the area is done.
  // A dry run changes nothing, so it takes no lock and waits for no one.
  RunLock areaLock;
  if (!settings.dryRun && !lock_area(entry, area, areaLock, settings.lockWaitSeconds)) return;
  area.isPrimaryNetmail = is_primary_netmail(entry);
  const uint32_t highest = area.handle->highMsg;

  // Settle the mark before any message is looked at: a run that dies in the middle of the
  // area does not examine its messages again next time.
  const bool byUid = area_kind_traits(entry.kind).marksByUid;
  const uint32_t stored = area_lastread_get(entry.kind, entry.path, settings.userNumber);
  auto store = [&](uint32_t value) {
    if (!area_lastread_set(entry.kind, entry.path, settings.userNumber, value))
      error_exit(
          204, false,
          {"Cannot open/create lastread-file `", area_lastread_name(entry.kind, entry.path), "'!"});
  };
  uint32_t start = 0;
  uint32_t storedTime = 0;
  if (byUid) {
    start = UidToNumber(area.handle, stored, kUidPrevious);
    area.uidAtOpen = NumberToUid(area.handle, highest);
    if (!settings.dryRun) store(area.uidAtOpen);
    if (settings.heat) start = highest;
    if (settings.rescan) start = 0;
  } else {
    if (!settings.dryRun) store(uint32_t(settings.startTime));
    storedTime = settings.rescan ? 0 : stored;
    if (settings.heat) start = highest;
  }

  char line[128];
  int n;
  // A dry run shows the range with the copies the real run finds behind the area's messages.
  if (byUid || settings.rescan)
    n = snprintf(line, sizeof line, "Scanning: %-30s (%04u-%04u)     ", entry.tag.c_str(), start,
                 highest + copies);
  else
    n = snprintf(line, sizeof line, "Scanning: %-30s (max. %04u)     ", entry.tag.c_str(),
                 highest + copies);
  // A tag longer than the buffer is shown cut; the counter still runs behind it.
  const std::string progressLine(line, n < int(sizeof line) ? size_t(n) : sizeof line - 1);
  g_progress.add(progressLine.data(), progressLine.size());

  std::string dir = byUid ? std::string() : resolve_existing(entry.path);
  // What depends on the area alone (its kind, a rule's destination, Area patterns) is settled
  // here once; each message is tested against the rules left.
  const std::vector<const CompiledRule*> areaRules = rules_for_area(rules, area);
  for (uint64_t number = uint64_t(start) + 1; number <= highest; ++number) {
    ScannedMessage msg;
    msg.number = uint32_t(number);
    if (!byUid) {
      std::optional<FileTimes> t = message_file_times(dir, msg.number);
      if (!t || t->birth < time_t(storedTime)) continue;
    }
    std::string reasonBefore = ApiLastError();
    msg.handle = MessageOpen(area.handle, settings.dryRun ? kMsgRead : kMsgReadWrite, msg.number);
    // A tosser or editor changing the base at this moment can make a sound message look
    // unreadable for a few milliseconds; it is tried again briefly before it counts as damaged.
    for (int retry = 0; msg.handle == nullptr && retry < kOpenRetries &&
                        message_still_there(area, dir, msg.number);
         ++retry) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kOpenRetryMs));
      msg.handle = MessageOpen(area.handle, settings.dryRun ? kMsgRead : kMsgReadWrite, msg.number);
    }
    if (msg.handle == nullptr) {
      if (message_still_there(area, dir, msg.number))
        report_damaged(entry, msg.number, reasonBefore, progressLine);
      continue;
    }

    show_counter(msg.number);
    count_message(entry, stats);

    // Opened but not readable: named, and no rule sees a message that is not there as a whole.
    const bool readable = read_whole(msg);
    if (!readable) report_damaged(entry, msg.number, reasonBefore, progressLine);

    const CompiledRule* rule =
        readable ? first_matching_rule(areaRules, msg, area, settings.akaTable) : nullptr;
    if (rule != nullptr) {
      g_progress.flush();
      if (settings.dryRun) {
        dry_action(*rule, msg, area, rules, progressLine, "");
      } else if (!written_during_scan(area, msg.number)) {
        perform_action(*rule->rule, msg, area, g_state);
      }
    }

    if (msg.handle != nullptr) MessageClose(msg.handle);
    // A Squish base has moved the next message down to this number; in a *.MSG area the
    // number now has no file and is passed over.
    if (msg.killed) --number;
    release(msg);
  }

  if (settings.dryRun)
    scan_dry_copies(area, scratch, copies, highest, areaRules, rules, progressLine);

  g_progress.flush();
  if (AreaClose(area.handle) != 0)
    error_exit(0, false, {"Could not close area `", entry.tag, "'!"});
  g_progress.add("\b\b\b\b    \n", 9);
  g_progress.flush();
  if (settings.dryRun) dry_area_ends(g_dryRun);
}

// Dry run: an area that does not exist yet, created by the real run with the first copy that
// an earlier area writes into it. Its lastread mark is new, so every copy is new there.
void scan_dry_copies_only(const AreaEntry& entry, ScratchArea* scratch, uint32_t copies,
                          const std::vector<CompiledRule>& rules) {
  const ScannerSettings& settings = *g_state.settings;
  ScannedArea area;
  area.entry = &entry;
  area.isPrimaryNetmail = is_primary_netmail(entry);
  char line[128];
  int n;
  if (area_kind_traits(entry.kind).marksByUid || settings.rescan)
    n = snprintf(line, sizeof line, "Scanning: %-30s (%04u-%04u)     ", entry.tag.c_str(), 0u,
                 copies);
  else
    n = snprintf(line, sizeof line, "Scanning: %-30s (max. %04u)     ", entry.tag.c_str(), copies);
  const std::string progressLine(line, n < int(sizeof line) ? size_t(n) : sizeof line - 1);
  g_progress.add(progressLine.data(), progressLine.size());
  const std::vector<const CompiledRule*> areaRules = rules_for_area(rules, area);
  scan_dry_copies(area, scratch, copies, 0, areaRules, rules, progressLine);
  g_progress.add("\b\b\b\b    \n", 9);
  g_progress.flush();
  dry_area_ends(g_dryRun);
}

}  // namespace

void scan_areas(ScannerSettings& settings, AreaList& areas, RuleList& rules, RunStatistics& stats) {
  g_state.settings = &settings;
  g_state.stats = &stats;
  g_progress.quiet = settings.quiet;
  if (settings.dryRun) g_state.dry = &g_dryRun;
  if (ApiOpen(0, settings.akaTable.slots[0].zone, 0) != 0)
    error_exit(200, false, {"MSGAPI open failed!"});
  g_state.apiOpen = true;
  const PrimaryNetmail& primary = settings.primaryNetmail;
  if (settings.dryRun) {
    // Nothing is written into it, and a dry run creates no area; the real run creates it, or
    // ends here when it cannot.
    if (AreaValidate(area_kind_type(primary.kind), primary.path.c_str()) == 0) {
      if (!can_write_or_create(primary.path))
        error_exit(201, false, {"Can't open/create primary netmail area `", primary.path, "'"});
      if (!settings.quiet)
        printf("Primary netmail area `%s' does not exist yet; a real run creates it.\n",
               primary.path.c_str());
    }
  } else {
    g_state.primaryNetmail =
        AreaOpen(primary.path.c_str(), kOpenCreate, area_kind_type(primary.kind));
    if (g_state.primaryNetmail == nullptr)
      error_exit(201, false, {"Can't open/create primary netmail area `", primary.path, "'"});
  }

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
    if (!settings.dryRun) {
      write_report(g_state);
    } else if (g_state.reportText != nullptr) {
      // Shown, not written; it counts as written, as it would be.
      stats.reportWritten = true;
      if (!settings.quiet)
        printf("\nA \"New mail\" report of %d entr%s goes to %s.\n", int(stats.reports),
               stats.reports == 1 ? "y" : "ies", settings.sysopName.c_str());
    }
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
