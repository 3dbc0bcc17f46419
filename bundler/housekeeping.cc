// Copies of netmail messages into the received, sent and archive areas.

#include "housekeeping.h"

#include <cstdio>
#include <cstring>

#include "area_kind.h"
#include "kaplop.h"
#include "platform.h"

namespace {

enum class Target { kReceived, kSent, kArchive };

const char* open_error_text(Target t) {
  switch (t) {
    case Target::kReceived:
      return "Can't open/create received mail area `";
    case Target::kSent:
      return "Can't open/create sent mail area `";
    case Target::kArchive:
      return "Can't open/create archive area `";
  }
  return "";
}

// Writes a copy of the held message into area name ('$' leads a Squish base, '!' a JAM base).
// An area that cannot be opened or created, or a message that cannot be created there, ends the
// run. Returns false when the copy could not be written completely; the copy is then removed again.
bool copy_to_area(const std::string& name, Target target, const HeldMessage& m) {
  std::string_view written = name;
  const AreaKind kind = area_kind_take_prefix(written);
  const std::string path(written);
  Area* area = AreaOpen(path.c_str(), kOpenCreate, area_kind_type(kind));
  if (area == nullptr) fatal_exit(false, {open_error_text(target), path, "'!"});
  Message* copy = MessageOpen(area, kMsgCreate, 0);
  if (copy == nullptr) {
    AreaClose(area);
    fatal_exit(false, {"Cannot create message"});
  }
  MessageHeader h = m.header;
  h.replyTo = 0;
  for (uint32_t& link : h.replyLinks) link = 0;
  // The control information is written up to its end: the kludges removed while packing left
  // stale bytes behind it in the buffer.
  uint32_t controlLength = m.control != nullptr ? uint32_t(strlen(m.control) + 1) : 0;
  const char* text = m.textLength > 0 ? m.text : nullptr;
  bool ok = MessageWrite(copy, 0, &h, text, m.textLength, m.textLength, controlLength,
                         controlLength > 0 ? m.control : nullptr) == 0;
  // A copy whose write or close fails is not stored: the library drops the new message then.
  // Nothing is killed here by number, since that number may by now name a message that another
  // process has put into the area.
  ok = MessageClose(copy) == 0 && ok;
  AreaClose(area);
  return ok;
}

// The held message is no longer in the netmail area as it was read: another process (a tosser,
// an editor) has removed it. Said on the console and in the log; nothing else is touched.
void gone_from_netmail(const HeldMessage& m) {
  printf("Error: Message #%ld is gone from the netmail area!\n", m.displayNumber);
  log_line(bundler_log(), '!', 0, local_now(),
           "Message #" + std::to_string(m.displayNumber) + " is gone from the netmail area!");
}

// True when the last failed operation on the held message failed because the message had left
// the area (killed by another process, its *.MSG file removed).
bool message_gone() { return ApiLastErrorKind() == ApiErrorKind::kNotFound; }

std::string reason(const std::string& why) { return why.empty() ? "" : " (" + why + ")"; }

void report_copy_failure(const HeldMessage& m, const std::string& area) {
  printf("Error: Cannot write message #%ld to %s, it stays in the netmail area!\n", m.displayNumber,
         area.c_str());
  log_line(bundler_log(), '!', 0, local_now(),
           "Cannot write message #" + std::to_string(m.displayNumber) + " to `" + area + "'!");
}

// Kills the held message while its handle is still open, so that the kill finds it by what it
// is (its Squish UID, its *.MSG file) even when another process has renumbered the area since
// it was read; then closes the handle.
void remove_from_netmail(HeldMessage& m) {
  if (m.msg == nullptr) return;
  if (MessageKill(m.area, m.number) == 0) {
    m.removed = true;
    MessageClose(m.msg);
    m.msg = nullptr;
    return;
  }
  // The message could not be removed: it keeps its place, marked sent through its own handle,
  // so that neither this loop nor the next run packs it again. A message that another process
  // has removed meanwhile is not looked for under its old number: that number may name another
  // message now.
  if (message_gone()) {
    gone_from_netmail(m);
    return;
  }
  std::string why = ApiLastError();
  MessageHeader h = m.header;
  h.attr |= kAttrSent;
  bool marked = MessageWrite(m.msg, 0, &h, nullptr, 0, 0, 0, nullptr) == 0;
  if (!marked && message_gone()) {
    gone_from_netmail(m);
    return;
  }
  const char* what = marked ? ", marked sent" : "";
  printf("Error: Cannot remove message #%ld from the netmail area%s!\n", m.displayNumber, what);
  log_line(bundler_log(), '!', 0, local_now(),
           "Cannot remove message #" + std::to_string(m.displayNumber) +
               " from the netmail area" + reason(why) + what + "!");
}

// An area name as the console shows it: without its kind's mark.
std::string without_dollar(const std::string& name) {
  std::string_view shown = name;
  area_kind_take_prefix(shown);
  return std::string(shown);
}

}  // namespace

void move_received(const DomainEntry& domain, HeldMessage& m, BundlerCounters& counters) {
  const std::string& area = *domain.receivedArea;
  if (!copy_to_area(area, Target::kReceived, m)) {
    report_copy_failure(m, without_dollar(area));
    return;
  }
  remove_from_netmail(m);
  ++counters.moved;
  say("Moving   (#%04ld): RECEIVED\n", m.displayNumber);
}

void move_after_sending(const DomainEntry* domain, HeldMessage& m, BundlerCounters& counters) {
  if (m.header.attr & kAttrKillSent) {
    if (domain != nullptr && domain->archiveArea) {
      m.header.attr &= ~kAttrKillSent;
      if (!copy_to_area(*domain->archiveArea, Target::kArchive, m)) {
        report_copy_failure(m, without_dollar(*domain->archiveArea));
        mark_sent_in_place(m);
        return;
      }
      ++counters.moved;
      say("Moving   (#%04ld): ARCHIVE\n", m.displayNumber);
    }
    remove_from_netmail(m);
    return;
  }
  if (domain == nullptr || !domain->sentArea) {
    mark_sent_in_place(m);
    return;
  }
  if (!copy_to_area(*domain->sentArea, Target::kSent, m)) {
    report_copy_failure(m, without_dollar(*domain->sentArea));
    mark_sent_in_place(m);
    return;
  }
  ++counters.moved;
  say("Moving   (#%04ld): SENT\n", m.displayNumber);
  remove_from_netmail(m);
}

void mark_sent_in_place(HeldMessage& m) {
  if (m.msg == nullptr) return;
  // The write goes through the handle that read the message: it reaches that message or none.
  if (MessageWrite(m.msg, 0, &m.header, nullptr, 0, 0, 0, nullptr) != 0) {
    if (message_gone()) {
      gone_from_netmail(m);
      return;
    }
    // The message goes out all the same; without the mark the next run sends it again.
    printf("Error: Cannot mark message #%ld as sent!\n", m.displayNumber);
    log_line(bundler_log(), '!', 0, local_now(),
             "Cannot mark message #" + std::to_string(m.displayNumber) + " as sent!");
  }
}
