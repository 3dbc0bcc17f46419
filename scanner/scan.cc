#include "scan.h"

#include <algorithm>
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

// True for an area whose lastread mark is a UID and whose numbers move down after a kill.
bool by_uid(const AreaEntry& e) { return area_kind_traits(e.kind).marksByUid; }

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

// True when a message of a Squish area was written into it after the area was opened for this
// scan (its UID is above the highest one then): by this run's own actions (a copy, a reply, a
// readdressed message), by another VESKP run that forwards or moves mail here, or by a tosser.
// A kill moves such a message down to a number the loop visits. It is examined, but no rule
// acts on it now: the lastread mark already stands below it, so the next run takes it up, and
// acting now would act twice. (A Reply rule with Kill would otherwise answer its own answer
// again and again.)
bool written_during_scan(const ScannedArea& area, uint32_t uid) {
  return by_uid(*area.entry) && uid > area.uidAtOpen;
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

// A message that is there but cannot be read: named with its area and the library's reason
// (as ApiLastError gave it right after the failed call), then passed over unchanged. A Squish
// base names the damage with every refusal (a kill of the message before may have met the same
// damage, so the text may be the one from before the call). For a *.MSG area a text that did
// not change with the failed call (reasonBefore) is an older failure's, not this one's, and is
// not shown.
void report_damaged(const AreaEntry& entry, uint32_t number, std::string reason,
                    const std::string& reasonBefore, const std::string& progressLine) {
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
  if (area_kind_traits(area.entry->kind).renumbersAfterKill)
    return number <= area.handle->highMsg;
  return message_file_times(dir, number).has_value();
}

// Dry run: the line that says what the rule found for the message does, then the action as
// the real run carries it out, with nothing written. origin names where a copy came from.
void dry_action(const CompiledRule& rule, ScannedMessage& msg, ScannedArea& area,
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
void scan_dry_copies(ScannedArea& area, ScratchArea* scratch, uint32_t copies,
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
  if (by_uid(entry)) count_message(entry, *g_state.stats, std::min(dry.kills, dry.ownCopies));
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

// ---- Opening the next message ----------------------------------------------------------------

enum class Found {
  kMessage,  // msg.handle, number and uid are set
  kDamaged,  // a message is there (msg.number, msg.uid) but does not open; reason says why
  kNone,     // no such message (any more)
};

// Opens message number, trying a few times while it is still there (a tosser or editor changing
// the base at this moment can make a sound message look unreadable for a few milliseconds).
// On failure reason holds why the last try failed.
Message* open_number(const ScannedArea& area, uint32_t number, int mode, std::string& reason) {
  Message* m = MessageOpen(area.handle, mode, number);
  for (int retry = 0; m == nullptr && retry < kOpenRetries; ++retry) {
    reason = ApiLastError();
    if (!message_still_there(area, area.dir, number)) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(kOpenRetryMs));
    m = MessageOpen(area.handle, mode, number);
  }
  if (m == nullptr) reason = ApiLastError();
  return m;
}

// True when number is, at this moment, the first message of a Squish area with a UID above
// `after`; uid is then its UID. Three cheap look-ups, not a search: the UID at number, the one
// before it, and the one at number again. A kill below number between them would move the
// message at number away (numbers only go down, new messages go to the end), so the same UID
// at number twice means the look at number - 1 saw the same state of the base.
bool first_above_at(Area* a, uint32_t after, uint32_t number, uint32_t& uid) {
  if (number == 0) return false;
  uid = NumberToUid(a, number);
  if (uid <= after) return false;  // also no message at that number
  if (number > 1 && NumberToUid(a, number - 1) > after) return false;
  return NumberToUid(a, number) == uid;
}

// Squish: opens the first message with a UID above `after` as long as its number is at most
// highest. Another process may kill or add messages at any moment, and a kill renumbers every
// message behind it; so the scan goes by UID. The message is most often at guess (behind the
// last one, or at its number when this run killed it); otherwise it is searched for by UID.
// It is taken when it is the first above `after` (first_above_at) and the message opened is
// the one that was there; else the step begins again.
Found open_first_above(const ScannedArea& area, uint32_t after, uint32_t guess, uint32_t highest,
                       int mode, ScannedMessage& msg, std::string& reason) {
  // A base whose index does not ascend can make the checks fail for ever: after so many tries
  // the search's answer is taken as it is.
  constexpr int kTrustSearchAfter = 64;
  if (after == UINT32_MAX) return Found::kNone;
  uint32_t number = guess;
  for (int tries = 0;; ++tries) {
    uint32_t uid = 0;
    if (!first_above_at(area.handle, after, number, uid)) {
      number = UidToNumber(area.handle, after + 1, kUidNext);
      if (number == 0) return Found::kNone;
      if (tries < kTrustSearchAfter) continue;
      uid = NumberToUid(area.handle, number);
      if (uid <= after) return Found::kNone;
    }
    if (number > highest) return Found::kNone;
    Message* m = open_number(area, number, mode, reason);
    if (m == nullptr) {
      // Still the first above `after` at that number: it is there and does not open.
      if (!first_above_at(area.handle, after, number, uid) && tries < kTrustSearchAfter) continue;
      msg.number = number;
      msg.uid = uid;
      return Found::kDamaged;
    }
    if (MessageUid(m) == uid) {
      msg.handle = m;
      msg.number = number;
      msg.uid = uid;
      return Found::kMessage;
    }
    MessageClose(m);  // the base changed between the look and the open
  }
}

// Squish: opens the message with the UID uid, if it is there and its number is at most highest.
Found open_uid(const ScannedArea& area, uint32_t uid, uint32_t highest, int mode,
               ScannedMessage& msg, std::string& reason) {
  for (int tries = 0; tries < 64; ++tries) {
    uint32_t number = UidToNumber(area.handle, uid, kUidExact);
    if (number == 0 || number > highest) return Found::kNone;
    Message* m = open_number(area, number, mode, reason);
    msg.number = number;
    msg.uid = uid;
    if (m == nullptr) {
      if (UidToNumber(area.handle, uid, kUidExact) != number) continue;
      return Found::kDamaged;
    }
    if (MessageUid(m) == uid) {
      msg.handle = m;
      return Found::kMessage;
    }
    MessageClose(m);
  }
  return Found::kNone;
}

// ---- Test hook ---------------------------------------------------------------------------------

// With VESKP_TEST_PAUSE naming a file, the run stops before it opens each area and after each
// message it has done, appends a line to that file saying where it stopped ("area TAG",
// "done TAG 12"), and goes on once the file of the same name plus ".go" holds at least one byte
// for every stop so far. Tests use it to let another program change a base at a known point
// of a scan. Unset, it costs one test of a flag per stop.
const std::optional<std::string>& pause_file() {
  static const std::optional<std::string> name = get_env("VESKP_TEST_PAUSE");
  return name;
}

void test_pause(const char* what, const std::string& tag, uint32_t number = 0) {
  static uint64_t stops = 0;
  const std::optional<std::string>& name = pause_file();
  if (!name || name->empty()) return;
  g_progress.flush();
  fflush(stdout);
  File at;
  std::string line = std::string(what) + " " + tag;
  if (number != 0) line += " " + std::to_string(number);
  line += "\n";
  if (at.open(*name, File::kAppend)) at.write(line.data(), line.size());
  at.close();
  ++stops;
  for (;;) {
    File go;
    if (go.open(*name + ".go", File::kRead) && go.size().value_or(0) >= stops) return;
    go.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---- One area --------------------------------------------------------------------------------

void scan_area(const AreaEntry& entry, const std::vector<CompiledRule>& rules) {
  const ScannerSettings& settings = *g_state.settings;
  RunStatistics& stats = *g_state.stats;
  if (settings.echotoss && entry.isEcho && !entry.isSelected) return;
  test_pause("area", entry.tag);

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
  area.dir = by_uid(entry) ? std::string() : resolve_existing(entry.path);
  // The highest number and the UID of its message, as one state of the base: another writer
  // may kill or add a message between the two look-ups, and then both are taken again.
  uint32_t highest = area.handle->highMsg;
  if (by_uid(entry)) {
    do {
      highest = area.handle->highMsg;
      area.uidAtOpen = NumberToUid(area.handle, highest);
    } while (area.handle->highMsg != highest);
  }

  // Settle the mark before any message is looked at: a run that dies in the middle of the
  // area does not examine its messages again next time.
  const uint32_t stored = area_lastread_get(entry.kind, entry.path, settings.userNumber);
  auto store = [&](uint32_t value) {
    if (!area_lastread_set(entry.kind, entry.path, settings.userNumber, value))
      error_exit(
          204, false,
          {"Cannot open/create lastread-file `", area_lastread_name(entry.kind, entry.path), "'!"});
  };
  uint32_t start = 0;
  uint32_t storedTime = 0;
  if (by_uid(entry)) {
    start = UidToNumber(area.handle, stored, kUidPrevious);
    if (!settings.dryRun) store(area.uidAtOpen);
    if (settings.heat) start = highest;
    if (settings.rescan) start = 0;
  } else {
    if (!settings.dryRun) store(uint32_t(settings.startTime));
    storedTime = settings.rescan ? 0 : stored;
    if (settings.heat) start = highest;
  }

  // What the last run left for this one: the messages whose action it could not do, and in a
  // *.MSG area the messages it examined that are as young as its start (their file time alone
  // would make them new again). They are taken in now; the file goes, so that a run that stops
  // in the middle of the area does not hand them on a second time, and the notes of this run
  // replace it when the area is done. -h passes over every message, the left ones too.
  const std::string notesName = next_run_name(entry.path, !area_kind_traits(entry.kind).directory);
  NextRunNotes before = read_next_run(notesName);
  if (!settings.dryRun) write_next_run(notesName, NextRunNotes{});
  if (settings.heat) before.left.clear();
  if (by_uid(entry) || settings.rescan || before.stamp != stored) before.seen.clear();
  NextRunNotes after;
  after.stamp = by_uid(entry) ? area.uidAtOpen : uint32_t(settings.startTime);

  char line[128];
  int n;
  // A dry run shows the range with the copies the real run finds behind the area's messages.
  if (by_uid(entry) || settings.rescan)
    n = snprintf(line, sizeof line, "Scanning: %-30s (%04u-%04u)     ", entry.tag.c_str(), start,
                 highest + copies);
  else
    n = snprintf(line, sizeof line, "Scanning: %-30s (max. %04u)     ", entry.tag.c_str(),
                 highest + copies);
  // A tag longer than the buffer is shown cut; the counter still runs behind it.
  const std::string progressLine(line, n < int(sizeof line) ? size_t(n) : sizeof line - 1);
  g_progress.add(progressLine.data(), progressLine.size());

  // What depends on the area alone (its kind, a rule's destination, Area patterns) is settled
  // here once; each message is tested against the rules left.
  const std::vector<const CompiledRule*> areaRules = rules_for_area(rules, area);
  const int openMode = settings.dryRun ? kMsgRead : kMsgReadWrite;

  // One opened message: counted, read, tested against the rules, acted on, closed. True when
  // its action was left for the next run.
  auto examine = [&](ScannedMessage& msg, const std::string& reasonBefore) {
    show_counter(msg.number);
    count_message(entry, stats);

    // Opened but not readable: named, and no rule sees a message that is not there as a whole.
    const bool readable = read_whole(msg);
    if (!readable) report_damaged(entry, msg.number, ApiLastError(), reasonBefore, progressLine);

    const CompiledRule* rule =
        readable ? first_matching_rule(areaRules, msg, area, settings.akaTable) : nullptr;
    bool left = false;
    if (rule != nullptr) {
      g_progress.flush();
      if (settings.dryRun) {
        dry_action(*rule, msg, area, rules, progressLine, "");
      } else if (!written_during_scan(area, msg.uid)) {
        left = perform_action(*rule->rule, msg, area, g_state) == ActionResult::kLeft;
      }
    }
    if (msg.handle != nullptr) MessageClose(msg.handle);
    release(msg);
    test_pause("done", entry.tag, msg.number);
    return left;
  };

  if (by_uid(entry)) {
    // Squish: the scan goes from UID to UID, not from number to number, so that a message that
    // another program's kill moves down onto a number already visited is still examined, and
    // the messages this run kills need no correction. The messages left by the last run come
    // first; those above the mark are met by the scan in any case.
    const uint32_t mark = settings.rescan ? 0 : stored;
    for (uint32_t uid : before.left) {
      if (uid > mark || uid > area.uidAtOpen) continue;
      ScannedMessage msg;
      std::string reason;
      Found found = open_uid(area, uid, highest, openMode, msg, reason);
      if (found == Found::kDamaged) report_damaged(entry, msg.number, reason, "", progressLine);
      if (found == Found::kMessage && examine(msg, "")) after.left.push_back(uid);
    }
    uint32_t done = mark;
    uint32_t guess = start + 1;
    while (start < highest) {
      ScannedMessage msg;
      std::string reason;
      Found found = open_first_above(area, done, guess, highest, openMode, msg, reason);
      if (found == Found::kNone) break;
      if (found == Found::kDamaged) report_damaged(entry, msg.number, reason, "", progressLine);
      if (found == Found::kMessage && examine(msg, "")) after.left.push_back(msg.uid);
      done = msg.uid;
      // The next message stands behind this one, or at its number when this run killed it.
      guess = msg.killed ? msg.number : msg.number + 1;
    }
  } else {
    // *.MSG: numbers are file names and do not move. A message is new when its file is as
    // young as the stored start time, unless the last run examined it in that very state; a
    // message the last run left is examined whatever its time.
    auto seen_before = [&](uint32_t number, uint32_t fileTime) {
      return std::binary_search(before.seen.begin(), before.seen.end(),
                                NextRunNotes::Seen{number, fileTime});
    };
    // A message examined now, or passed over as examined before, whose file is as young as
    // this run's start: the next run must not take it for new.
    auto note_seen = [&](uint32_t number) {
      std::optional<FileTimes> t = message_file_times(area.dir, number);
      if (t && t->birth >= settings.startTime && t->birth <= time_t(UINT32_MAX))
        after.seen.push_back({number, uint32_t(t->birth)});
    };
    for (uint64_t number = uint64_t(start) + 1; number <= highest; ++number) {
      ScannedMessage msg;
      msg.number = msg.uid = uint32_t(number);
      std::optional<FileTimes> t = message_file_times(area.dir, msg.number);
      if (!t) continue;
      bool wasLeft = std::binary_search(before.left.begin(), before.left.end(), msg.number);
      if (!wasLeft && t->birth < time_t(storedTime)) continue;
      if (!wasLeft && t->birth <= time_t(UINT32_MAX) && seen_before(msg.number, uint32_t(t->birth))) {
        note_seen(msg.number);
        continue;
      }
      std::string reasonBefore = ApiLastError();
      std::string reason;
      msg.handle = open_number(area, msg.number, openMode, reason);
      if (msg.handle == nullptr) {
        if (message_still_there(area, area.dir, msg.number))
          report_damaged(entry, msg.number, reason, reasonBefore, progressLine);
        continue;
      }
      bool killed = false;
      {
        bool left = examine(msg, reasonBefore);
        killed = msg.killed;
        if (left)
          after.left.push_back(msg.number);
        else if (!killed)
          note_seen(msg.number);
      }
      // The number now has no file and is passed over (unless a new message took it).
      if (killed) --number;
    }
    // A number visited again after a kill may have been noted twice.
    std::sort(after.seen.begin(), after.seen.end());
    after.seen.erase(std::unique(after.seen.begin(), after.seen.end()), after.seen.end());
  }

  if (settings.dryRun)
    scan_dry_copies(area, scratch, copies, highest, areaRules, rules, progressLine);

  g_progress.flush();
  if (AreaClose(area.handle) != 0)
    error_exit(0, false, {"Could not close area `", entry.tag, "'!"});
  g_progress.add("\b\b\b\b    \n", 9);
  g_progress.flush();

  if (settings.dryRun) {
    dry_area_ends(g_dryRun);
    return;
  }
  std::sort(after.left.begin(), after.left.end());
  after.left.erase(std::unique(after.left.begin(), after.left.end()), after.left.end());
  if (!write_next_run(notesName, after))
    error_exit(0, false, {"Cannot write `", notesName, "'!"});
  if (!after.left.empty()) {
    std::string why;
    for (const std::string& b : area.leftBecause) why += (why.empty() ? "" : "; ") + b;
    error_exit(0, false,
               {std::to_string(after.left.size()), after.left.size() == 1 ? " message" : " messages",
                " of area ", entry.tag, " left for the next run: ", why, "!"});
  }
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
  if (by_uid(entry) || settings.rescan)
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
