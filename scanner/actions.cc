#include "actions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dry_run.h"
#include "evaluate.h"
#include "log.h"
#include "platform.h"
#include "reply.h"
#include "twit_report.h"

namespace {

void log_action(const std::string& text) {
  if (log_wants(scanner_log(), 4)) log_line(scanner_log(), ':', 4, local_now(), text);
}

// The copy goes netmail to netmail: a Via line instead of a note.
bool netmail_to_netmail(const Rule& rule, const AreaEntry& scanned) {
  return !scanned.isEcho && (rule.destArea == nullptr || !rule.destArea->isEcho);
}

// The content of the rule's File, found like a configuration file.
std::string file_piece(const Rule& rule) {
  std::optional<std::string> found = search_file(normalize_path(rule.file));
  File f;
  if (!found || !f.open(*found, File::kRead))
    error_exit(206, false, {"Error opening `", rule.file, "'!"});
  f.lock(0, 0, false, 0);  // other writers are asked to wait; a reader goes on regardless
  std::string content;
  std::optional<uint64_t> size = f.size();
  if (!size) error_exit(206, false, {"Error opening `", rule.file, "'!"});
  try {
    content.resize(size_t(*size));
  } catch (const std::bad_alloc&) {
    error_exit(207, false, {"Not enough memory (malloc: ", rule.file, ")!"});
  }
  long got = content.empty() ? 0 : f.read_at(0, content.data(), content.size());
  content.resize(got > 0 ? size_t(got) : 0);
  return content;
}

// The text in front of the carried text: the rule's File, else the note.
std::string first_piece(const Rule& rule, const std::string& note) {
  return rule.file.empty() ? note : file_piece(rule);
}

// Header, control information and text of the copy into target (its message created before).
// The first call that fails says why (reason); the calls after it fail without a reason of
// their own.
bool store_copy(Message* copy, const Rule& rule, ScannedMessage& msg, const std::string& piece,
                std::string& reason) {
  auto note_failure = [&](bool ok) {
    if (!ok && reason.empty()) reason = ApiLastError();
    return ok;
  };
  uint32_t pieceLength = uint32_t(piece.size());
  bool ok = note_failure(MessageWrite(copy, 0, &msg.header,
                                      pieceLength > 0 ? piece.data() : nullptr, pieceLength,
                                      pieceLength + msg.textLength, msg.controlLength,
                                      msg.control) == 0);
  if (rule.withText && msg.textLength > 0 && msg.text != nullptr)
    ok = note_failure(MessageWrite(copy, 1, nullptr, msg.text, msg.textLength, 0, 0, nullptr) ==
                      0) &&
         ok;
  return note_failure(MessageClose(copy) == 0) && ok;
}

// Dry run: the copy goes into the scratch area of its target when the scan meets it there
// later in this run; otherwise only its File is read, as the real run would read it.
void dry_copy(const Rule& rule, ScannedMessage& msg, const ScannedArea& area, ScanState& state,
              const std::string& note, const std::string& origin) {
  const AreaEntry* target = rule.destArea;
  std::string key;
  int type = 0;
  if (target == nullptr && rule.function == RuleFunction::Forward) {
    const PrimaryNetmail& primary = state.settings->primaryNetmail;
    key = area_key(primary.path, primary.kind);
    type = area_kind_type(primary.kind);
  } else {
    if (target == nullptr) target = area.entry;
    key = area_key(target->path, target->kind);
    type = area_type(*target);
  }
  std::string piece = first_piece(rule, note);
  // A destination that the real run can neither open nor create ends it there.
  if (rule.destArea != nullptr && AreaValidate(type & ~kAreaEcho, target->path.c_str()) == 0 &&
      !can_write_or_create(target->path))
    error_exit(205, false, {"Can't open destination area ", target->tag, " `", target->path, "'!"});
  ScratchArea* scratch = dry_copy_target(*state.dry, key, type);
  if (scratch == nullptr) return;
  Message* copy = MessageOpen(scratch->handle, kMsgCreate, 0);
  std::string reason;
  if (copy != nullptr && store_copy(copy, rule, msg, piece, reason))
    scratch->origins.push_back(origin);
  else
    error_exit(0, false,
               {"Dry run: the copy of ", origin,
                " cannot be kept, the rules are not shown acting on it!"});
}

// The base a copy of rule goes to, from the scanned area: its path (the key of
// ScanState::refusedBases) and the name the console gives it.
struct CopyTarget {
  std::string path, name;
};
CopyTarget copy_target(const Rule& rule, const ScannedArea& area, const ScanState& state) {
  if (rule.destArea != nullptr) return {rule.destArea->path, rule.destArea->tag};
  if (rule.function == RuleFunction::Forward)
    return {state.settings->primaryNetmail.path, state.settings->primaryNetmail.path};
  return {area.entry->path, area.entry->tag};
}

std::string base_key(const std::string& path) { return normalize_path(path); }

// Remembers that the base at path refused a write, with what the console shows for it.
void refuse_base(ScanState& state, const std::string& path, std::string what) {
  state.refusedBases.emplace(base_key(path), std::move(what));
}

const std::string* refused(const ScanState& state, const std::string& path) {
  auto it = state.refusedBases.find(base_key(path));
  return it == state.refusedBases.end() ? nullptr : &it->second;
}

// Writes the new message that an action produces. Returns true when every write and the
// close succeeded: only then may the scanned message be killed. On failure, reason is what the
// message base said.
bool write_copy(const Rule& rule, ScannedMessage& msg, const ScannedArea& area, ScanState& state,
                const std::string& note, const CopyTarget& where, std::string& reason) {
  Area* target = nullptr;
  const char* createError = "Cannot create message";
  if (rule.destArea == nullptr) {
    if (rule.function == RuleFunction::Forward) {
      target = state.primaryNetmail;
      createError = "Cannot create netmail message";
    } else {
      target = area.handle;
    }
  } else {
    const AreaEntry& dest = *rule.destArea;
    if (state.destinationArea != nullptr && state.destinationEntry != &dest)
      close_destination(state);
    if (state.destinationArea == nullptr) {
      state.destinationArea = AreaOpen(dest.path.c_str(), kOpenCreate, area_type(dest));
      if (state.destinationArea == nullptr)
        error_exit(205, false, {"Can't open destination area ", dest.tag, " `", dest.path, "'!"});
      state.destinationEntry = &dest;
    }
    target = state.destinationArea;
  }

  Message* copy = MessageOpen(target, kMsgCreate, 0);
  if (copy == nullptr) error_exit(205, false, {createError});

  bool ok = store_copy(copy, rule, msg, first_piece(rule, note), reason);
  if (!ok) {
    // The scanned message stays where it is, so nothing is lost.
    error_exit(0, false,
               {"Cannot write message #", std::to_string(msg.number), " into `", where.name, "'",
                reason.empty() ? "" : ": ", reason, "!"});
  }
  return ok;
}

// True when the scanned message is still in its area: a kill or mark that failed because
// another program killed it first leaves nothing to do again.
bool still_there(const ScannedArea& area, const ScannedMessage& msg) {
  if (area_kind_traits(area.entry->kind).marksByUid) return UidToNumber(area.handle, msg.uid, kUidExact) != 0;
  std::string name = join_path(area.dir, std::to_string(msg.number));
  return file_exists(name + ".msg") || file_exists(name + ".MSG");
}

// What the run's counters and report held before an action, to undo an action that is left.
struct Undo {
  RunStatistics stats;
  bool hadReport = false;
  size_t reportLength = 0;
  const AreaEntry* lastReportedArea = nullptr;

  explicit Undo(const ScanState& state)
      : stats(*state.stats),
        hadReport(state.reportText != nullptr),
        reportLength(state.reportLength),
        lastReportedArea(state.lastReportedArea) {}
  void apply(ScanState& state) const {
    *state.stats = stats;
    if (!hadReport) {
      free(state.reportText);
      state.reportText = nullptr;
      state.reportLength = 0;
    } else if (state.reportText != nullptr) {
      state.reportLength = reportLength;
      state.reportText[reportLength] = '\0';
    }
    state.lastReportedArea = lastReportedArea;
  }
};

ActionResult leave(ScannedArea& area, const std::string& why) {
  for (const std::string& b : area.leftBecause)
    if (b == why) return ActionResult::kLeft;
  area.leftBecause.push_back(why);
  return ActionResult::kLeft;
}

}  // namespace

void cut_behind_origin(ScannedMessage& msg) {
  if (!msg.originLine || msg.text == nullptr) return;
  // Both Origin line forms are longer than 10 characters: the searches start inside it.
  char* from = msg.text + *msg.originLine + 10;
  char* seen = strstr(from, "\rSEEN-BY: ");
  if (seen == nullptr) seen = strstr(from, "\r\nSEEN-BY: ");
  if (seen != nullptr) {
    seen[1] = '\0';
    msg.textLength = uint32_t(seen - msg.text) + 2;
  }
  char* path = strstr(from, "\x01PATH: ");
  if (path != nullptr) {
    *path = '\0';
    msg.textLength = uint32_t(path - msg.text) + 1;
  }
}

void add_via(const char* action, ScannedMessage& msg, const Address& a, time_t now) {
  size_t end = msg.text != nullptr ? strlen(msg.text) : 0;
  char line[160];
  if (end > 0 && msg.text[end - 1] != '\r' && msg.text[end - 1] != '\n')
    snprintf(line, sizeof line, "\r\x01Via VESK/32 0.98-%s %u:%u/%u.%u, %s\r", action, a.zone,
             a.net, a.node, a.point, date_text(now));
  else
    snprintf(line, sizeof line, "\x01Via VESK/32 0.98 %u:%u/%u.%u, %s\r", a.zone, a.net, a.node,
             a.point, date_text(now));
  size_t lineLength = strlen(line);
  if (msg.text == nullptr) {
    msg.text = static_cast<char*>(malloc(lineLength + 1));
    if (msg.text == nullptr) error_exit(207, false, {"Not enough memory (malloc: add_via.2)!"});
    memcpy(msg.text, line, lineLength + 1);
    msg.textLength = uint32_t(lineLength + 1);
    return;
  }
  // The line goes behind the string; the new length counts the string, the line and the NUL.
  size_t length = end + lineLength + 1;
  char* grown = static_cast<char*>(realloc(msg.text, length + 1));
  if (grown == nullptr) error_exit(207, false, {"Not enough memory (realloc: add_via.1)!"});
  msg.text = grown;
  memcpy(msg.text + end, line, lineLength + 1);
  msg.text[length] = '\0';
  msg.textLength = uint32_t(length);
}

std::string describe_action(const Rule& rule, const ScannerSettings& settings) {
  auto target = [&](bool forward) -> std::string {
    if (rule.destArea != nullptr) return rule.destArea->tag;
    if (forward) return "the primary netmail area `" + settings.primaryNetmail.path + "'";
    return "the scanned area";
  };
  std::string text;
  bool killNoted = false;
  switch (rule.function) {
    case RuleFunction::Forward:
      text = (rule.killScanned ? "Move to " : "Forward to ") + target(true);
      killNoted = true;
      break;
    case RuleFunction::Kill:
      text = "Kill";
      killNoted = true;
      break;
    case RuleFunction::Reply:
      text = "Reply into " + target(false);
      break;
    case RuleFunction::ReAddress:
      text = "ReAddress to " + address_text(rule.newAddress) + ", copy into " + target(false);
      break;
    case RuleFunction::Notify:
      text = "Notify";
      break;
    case RuleFunction::Twit:
      text = "Twit into `" + rule.file + "'";
      break;
  }
  if (rule.killScanned && !killNoted) text += ", then kill the original";
  if (rule.report) text += ", entered into the report";
  if (rule.markReceived && !rule.killScanned) text += ", original marked received";
  return text;
}

bool close_destination(ScanState& state) {
  if (state.destinationArea == nullptr) return true;
  bool closed = AreaClose(state.destinationArea) == 0;
  state.destinationArea = nullptr;
  state.destinationEntry = nullptr;
  if (!closed) error_exit(0, false, {"Could not close forward destination area!"});
  return closed;
}

ActionResult perform_action(const Rule& rule, ScannedMessage& msg, ScannedArea& area,
                            ScanState& state, const std::string& origin) {
  const AreaEntry& entry = *area.entry;
  RunStatistics& stats = *state.stats;
  MessageHeader& h = msg.header;
  const Address& chosen = state.settings->akaTable.slots[msg.akaIndex];

  // What the action will write, and whether a base it needs has refused a write before: then
  // nothing of it is begun.
  const bool wantsCopy =
      rule.function == RuleFunction::Forward || rule.function == RuleFunction::Reply ||
      (rule.function == RuleFunction::ReAddress && !address_matches(rule.newAddress, h.dest));
  const bool kills = rule.killScanned && (rule.function != RuleFunction::ReAddress || wantsCopy);
  const bool marks = !kills && rule.markReceived;
  const CopyTarget where = wantsCopy ? copy_target(rule, area, state) : CopyTarget{};
  if (const std::string* why = wantsCopy ? refused(state, where.path) : nullptr)
    return leave(area, *why);
  if (const std::string* why = kills || marks ? refused(state, entry.path) : nullptr)
    return leave(area, *why);
  const Undo undo(state);

  // 1. Echomail copies end with their Origin line.
  if (entry.isEcho) cut_behind_origin(msg);
  // 2.
  bool copyWanted = false;
  std::string note;
  if (!rule.withText) msg.textLength = 0;

  // 3. The function's own work.
  switch (rule.function) {
    case RuleFunction::Forward:
      if (entry.isEcho || !rule.killScanned) h.dest = chosen;
      if (rule.newAttrib != kNoNewAttrib) h.attr = rule.newAttrib;
      if (!rule.killScanned) {
        if (!rule.quiet)
          note =
              "\r * Forwarded from " + entry.tag + " by VESK at " + address_text(chosen) + "\r\r";
        stats.forwards++;
      } else {
        if (netmail_to_netmail(rule, entry))
          add_via("move", msg, chosen, local_now());
        else
          note = "\r * Moved from " + entry.tag + " by VESK at " + address_text(chosen) + "\r\r";
        stats.moves++;
        log_action("Move (" + entry.tag + ") " + field_text(h.from) + ": " + field_text(h.subject));
      }
      copyWanted = true;
      break;
    case RuleFunction::Kill:
      stats.kills++;
      log_action("Kill (" + entry.tag + ") " + field_text(h.from) + ": " + field_text(h.subject));
      break;
    case RuleFunction::Reply:
      reply_step(rule, msg, area, state, note);
      copyWanted = true;
      break;
    case RuleFunction::ReAddress:
      if (address_matches(rule.newAddress, h.dest)) break;  // already addressed there
      log_action("Readdress " + address_text(h.dest) + " -> " + address_text(rule.newAddress) +
                 " (" + field_text(h.from) + " to " + field_text(h.to) + ")");
      h.dest = rule.newAddress;
      if (rule.newAttrib != kNoNewAttrib) h.attr = rule.newAttrib;
      if (netmail_to_netmail(rule, entry))
        add_via("readdr", msg, chosen, local_now());
      else
        note = "\r * Readdressed by VESK at " + address_text(chosen) + "\r\r";
      copyWanted = true;
      stats.readdresses++;
      break;
    case RuleFunction::Notify:
      break;
    case RuleFunction::Twit:
      if (state.dry != nullptr) {
        // The line is shown, not appended; a list that cannot be appended to ends the real
        // run, so it ends the dry run too.
        if (!can_write_or_create(rule.file))
          error_exit(206, false, {"Error appending `", rule.file, "'!"});
        stats.twits++;
      } else
        twit_step(rule, msg, entry, stats);
      break;
  }

  // 4.
  if (rule.report) report_entry(msg, entry, state);

  // 5. Every copy starts without reply links.
  h.replyTo = 0;
  memset(h.replyLinks, 0, sizeof h.replyLinks);
  if (state.dry != nullptr) {
    if (copyWanted) dry_copy(rule, msg, area, state, note, origin);
    if (rule.killScanned && (rule.function != RuleFunction::ReAddress || copyWanted))
      state.dry->kills++;
    return ActionResult::kDone;
  }
  bool copied = false;
  if (copyWanted) {
    std::string reason;
    copied = write_copy(rule, msg, area, state, note, where, reason);
    if (!copied) {
      std::string why = "cannot write into `" + where.name + "'";
      if (!reason.empty()) why += " (" + reason + ")";
      refuse_base(state, where.path, why);
      undo.apply(state);
      return leave(area, why);
    }
  }

  // 6. Killed only once its copy is written and closed. A kill or mark that the scanned area
  //    refuses (held locked by another program) is left for the next run when nothing else of
  //    the action has reached a file; after a copy or a Twit line it is only reported, since
  //    doing the action again would write them twice.
  bool changed = true;
  const char* change = nullptr;
  if (kills) {
    MessageClose(msg.handle);
    msg.handle = nullptr;
    changed = MessageKill(area.handle, msg.number) == 0;
    change = "kill";
  } else if (marks && msg.handle != nullptr) {
    MessageHeader marked = msg.headerAsRead;
    marked.attr |= kAttrReceived;
    changed = MessageWrite(msg.handle, 0, &marked, nullptr, 0, 0, 0, nullptr) == 0;
    change = "mark as received";
  }
  if (changed) {
    msg.killed = kills;
    return ActionResult::kDone;
  }
  std::string reason = ApiLastError();
  // Killed by another program meanwhile: it is gone all the same, and nothing is left to do.
  if (!still_there(area, msg)) {
    msg.killed = true;
    return ActionResult::kDone;
  }
  std::string why = "cannot change area `" + entry.tag + "'";
  if (!reason.empty()) why += " (" + reason + ")";
  refuse_base(state, entry.path, why);
  error_exit(0, false,
             {"Cannot ", change, " message #", std::to_string(msg.number), " of area ", entry.tag,
              reason.empty() ? "" : ": ", reason, "!"});
  if (copied || rule.function == RuleFunction::Twit) return ActionResult::kDone;
  undo.apply(state);
  return leave(area, why);
}
