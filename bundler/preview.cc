#include "preview.h"

#include <cstdio>
#include <string>

#include "kaplop.h"
#include "outbound.h"
#include "platform.h"

namespace {

// An area name as the console shows it: without the '$' of a Squish base.
std::string area_shown(const std::string& name) {
  return !name.empty() && name[0] == '$' ? name.substr(1) : name;
}

const char* flavour_word(char flavour) {
  switch (flavour) {
    case 'h':
      return "hold";
    case 'c':
      return "crash";
    case 'd':
      return "direct";
  }
  return "normal";
}

std::string dry_run_head(long k, const MessageHeader& h) {
  char head[32];
  snprintf(head, sizeof head, "Dry run  (#%04ld): ", k);
  return head + address_text(h.dest);
}

// "Skipping (#0001): <why>" on the console.
void print_skipping(long k, const std::string& why) {
  printf("Skipping (#%04ld): %s\n", k, why.c_str());
}

// What a run would print when it cannot make what a message needs on its way into a packet, or
// nothing: the outbound directory (and a point's directory) and the busy flag for hold, crash
// and direct mail, the staging directory and its packet for normal mail. The directories are
// looked at as they are now; a run makes them as it goes, so that what it makes is writable.
// True when the message would be left unsent.
bool predict_unwritable(const BundlerSettings& s, const RouteState& st, long k) {
  if (goes_to_staging(s, st.flavour)) {
    const std::string dir = staging_dir(s);
    const bool dirFails = !can_make_directory(dir);
    if (dirFails) printf("Error: Cannot create directory %s!\n", dir.c_str());
    if (!dirFails && (!is_directory(dir) || is_writable_directory(dir))) return false;
    print_skipping(k, "Cannot open packet " + dir);
    return true;
  }
  const std::string dir = without_separator(outbound_dir(s, st.route));
  const std::string flag = busy_flag_name(dir, node_base_name(st.route));
  const std::string flagDir = dir_name(flag);  // the outbound directory, or a point's in it
  const bool dirFails = !can_make_directory(dir);
  if (dirFails) printf("Error: Cannot create directory %s!\n", dir.c_str());
  bool flagFails = dirFails;
  if (!flagFails && is_directory(dir)) {
    flagFails = !can_make_directory(flagDir) ||
                (is_directory(flagDir) && !is_writable_directory(flagDir));
  }
  if (flagFails) print_skipping(k, "Cannot create busy flag " + flag);
  return flagFails;
}

}  // namespace

void leave_without_destination(const MessageHeader& h, long k, BundlerCounters& c) {
  const std::string dest = address_text(h.dest);
  print_skipping(k, "No destination address (" + dest + ")");
  log_line(bundler_log(), '!', 0, local_now(),
           "Message #" + std::to_string(k) + " has no destination address (" + dest +
               "), left unsent");
  ++c.notSent;
}

void leave_without_flag(const std::string& flagName, long k) {
  print_skipping(k, "Cannot create busy flag " + flagName);
  log_line(bundler_log(), '!', 0, local_now(),
           "Cannot create busy flag `" + flagName + "', message #" + std::to_string(k) +
               " left unsent!");
}

void leave_own_route(const BundlerSettings& s, const MessageHeader& h, const RouteState& st,
                     long k) {
  const std::string route = address_text(s, st.route);
  printf("Skipping (#%04ld): Route %s is this system's own address\n", k, route.c_str());
  log_line(bundler_log(), '!', 0, local_now(),
           "Message #" + std::to_string(k) + " to " + address_text(h.dest) +
               " routes to own address " + route +
               ", left unsent");
}

void show_dry_run(const BundlerSettings& s, const DomainEntry* domain, const MessageHeader& h,
                  const RouteState& st, long k, int32_t& packetNumber, BundlerCounters& c) {
  std::string line =
      dry_run_head(k, h) + " via " + address_text(s, st.route) + ", " + flavour_word(st.flavour);
  const std::string base = node_base_name(st.route);
  std::string dir;
  if (goes_to_staging(s, st.flavour)) {
    if (predict_unwritable(s, st, k)) return;
    dir = staging_dir(s);
    uint32_t number = static_cast<uint32_t>(packetNumber);
    do {
      ++number;
    } while (path_exists(normal_packet_name(dir, number)));
    packetNumber = static_cast<int32_t>(number);
    line += ", packet " + normal_packet_name(dir, number);
  } else {
    dir = without_separator(outbound_dir(s, st.route));
    if (node_is_busy(s, st.route)) {
      say("%s: node busy, left for a later run\n", line.c_str());
      return;
    }
    if (predict_unwritable(s, st, k)) return;
    line += ", packet " + packet_file_name(dir, base, st.flavour);
  }
  // As a run writes them: request lines for requests, flow lines only for files attached here.
  const bool subject = h.subject[0] != '\0';
  if ((h.attr & (kAttrFileRequest | kAttrFileUpdateRequest)) && subject) {
    line += ", request " + request_file_name(dir, base);
  } else if ((h.attr & kAttrFileAttached) && subject) {
    line += (h.attr & kAttrLocal) ? ", flow " + flow_file_name(dir, base, st.flavour)
                                  : std::string(", attach not local: no flow line");
  }

  ++c.packed;
  uint32_t attr = h.attr;
  if (s.killInTransit && (attr & kAttrInTransit)) attr |= kAttrKillSent;
  if (attr & kAttrKillSent) {
    if (domain != nullptr && domain->archiveArea) {
      ++c.moved;
      line += ", then archived to " + area_shown(*domain->archiveArea);
    } else {
      line += ", then killed";
    }
  } else if (domain != nullptr && domain->sentArea) {
    ++c.moved;
    line += ", then moved to " + area_shown(*domain->sentArea);
  } else {
    line += ", then marked sent";
  }
  say("%s\n", line.c_str());
}

void show_dry_run_received(const DomainEntry& domain, long k, BundlerCounters& c) {
  ++c.moved;
  say("Dry run  (#%04ld): RECEIVED, would move to %s\n", k,
         area_shown(*domain.receivedArea).c_str());
}
