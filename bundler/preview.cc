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
  char head[96];
  snprintf(head, sizeof head, "Dry run  (#%04ld): %u:%u/%u.%u", k, h.dest.zone, h.dest.net,
           h.dest.node, h.dest.point);
  return head;
}

}  // namespace

void leave_own_route(const BundlerSettings& s, const MessageHeader& h, const RouteState& st,
                     long k) {
  const std::string route = address_text(s, st.route);
  printf("Skipping (#%04ld): Route %s is this system's own address\n", k, route.c_str());
  char dest[48];
  snprintf(dest, sizeof dest, "%u:%u/%u.%u", h.dest.zone, h.dest.net, h.dest.node, h.dest.point);
  log_line(bundler_log(), '!', 0, local_now(),
           "Message #" + std::to_string(k) + " to " + dest + " routes to own address " + route +
               ", left unsent");
}

void show_dry_run(const BundlerSettings& s, const DomainEntry* domain, const MessageHeader& h,
                  const RouteState& st, long k, int32_t& packetNumber, BundlerCounters& c) {
  std::string line =
      dry_run_head(k, h) + " via " + address_text(s, st.route) + ", " + flavour_word(st.flavour);
  const std::string base = node_base_name(st.route);
  std::string dir;
  if (goes_to_staging(s, st.flavour)) {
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
      printf("%s: node busy, left for a later run\n", line.c_str());
      return;
    }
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
  printf("%s\n", line.c_str());
}

void show_dry_run_received(const DomainEntry& domain, long k, BundlerCounters& c) {
  ++c.moved;
  printf("Dry run  (#%04ld): RECEIVED, would move to %s\n", k,
         area_shown(*domain.receivedArea).c_str());
}
