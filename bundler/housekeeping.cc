// Copies of netmail messages into the received, sent and archive areas.

#include "housekeeping.h"

#include <cstdio>
#include <cstring>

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

// Writes a copy of the held message into area name (a leading '$' marks a Squish base). An area
// that cannot be opened or created, or a message that cannot be created there, ends the run.
// Returns false when the copy could not be written completely; the copy is then removed again.
bool copy_to_area(const std::string& name, Target target, const HeldMessage& m) {
  bool squish = !name.empty() && name[0] == '$';
  std::string path = squish ? name.substr(1) : name;
  Area* area = AreaOpen(path.c_str(), kOpenCreate, squish ? kAreaSquish : kAreaMsgDir);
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
  uint32_t number = copy->number;
  ok = MessageClose(copy) == 0 && ok;
  // A half-written copy is taken out again; the original stays in the netmail area.
  if (!ok && number > 0) MessageKill(area, number);
  AreaClose(area);
  return ok;
}

void report_copy_failure(const HeldMessage& m, const std::string& area) {
  printf("Error: Cannot write message #%ld to %s, it stays in the netmail area!\n", m.displayNumber,
         area.c_str());
  log_line(bundler_log(), '!', 0, local_now(),
           "Cannot write message #" + std::to_string(m.displayNumber) + " to `" + area + "'!");
}

void remove_from_netmail(HeldMessage& m) {
  if (m.msg != nullptr) {
    MessageClose(m.msg);
    m.msg = nullptr;
  }
  if (MessageKill(m.area, m.number) == 0) {
    m.removed = true;
    return;
  }
  // The message could not be removed: it keeps its place, marked sent, so that neither this
  // loop nor the next run packs it again.
  printf("Error: Cannot remove message #%ld from the netmail area!\n", m.displayNumber);
  log_line(bundler_log(), '!', 0, local_now(),
           "Cannot remove message #" + std::to_string(m.displayNumber) + " from the netmail area!");
  MessageHeader h = m.header;
  h.attr |= kAttrSent;
  if (Message* again = MessageOpen(m.area, kMsgReadWrite, m.number)) {
    MessageWrite(again, 0, &h, nullptr, 0, 0, 0, nullptr);
    MessageClose(again);
  }
}

std::string without_dollar(const std::string& name) {
  return !name.empty() && name[0] == '$' ? name.substr(1) : name;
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
  printf("Moving   (#%04ld): RECEIVED\n", m.displayNumber);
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
      printf("Moving   (#%04ld): ARCHIVE\n", m.displayNumber);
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
  printf("Moving   (#%04ld): SENT\n", m.displayNumber);
  remove_from_netmail(m);
}

void mark_sent_in_place(HeldMessage& m) {
  if (m.msg == nullptr) return;
  if (MessageWrite(m.msg, 0, &m.header, nullptr, 0, 0, 0, nullptr) != 0) {
    // The message goes out all the same; without the mark the next run sends it again.
    printf("Error: Cannot mark message #%ld as sent!\n", m.displayNumber);
    log_line(bundler_log(), '!', 0, local_now(),
             "Cannot mark message #" + std::to_string(m.displayNumber) + " as sent!");
  }
}
