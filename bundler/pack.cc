// The packing loop: every netmail area, every message, from reading it to its packet.

#include "pack.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "attach.h"
#include "housekeeping.h"
#include "kaplop.h"
#include "outbound.h"
#include "packet_writer.h"
#include "platform.h"
#include "preview.h"
#include "route.h"

namespace {

constexpr uint32_t kAttachAttrs = kAttrFileAttached | kAttrFileRequest | kAttrFileUpdateRequest;

// The buffers and handle of one message, released at the end of its turn whatever way the
// turn ends.
struct Turn {
  HeldMessage m;
  ~Turn() {
    if (m.msg != nullptr) MessageClose(m.msg);
    free(m.text);
    free(m.control);
  }
};

// A buffer of length bytes and one more, zero-filled, so that what the base delivers always
// ends with a zero byte. Length 0: no buffer.
char* reserve(uint32_t length) {
  if (length == 0) return nullptr;
  char* p = static_cast<char*>(calloc(size_t(length) + 1, 1));
  if (p == nullptr) fatal_exit(false, {"Not enough memory (malloc: main.2)!"});
  return p;
}

void log_error(const std::string& text) { log_line(bundler_log(), '!', 0, local_now(), text); }

// Open packets are bounded so that an area with mail to thousands of nodes stays within the
// process's file descriptors; a packet closed early is whole and is opened again when needed.
constexpr size_t kMaxOpenPackets = 128;

// The nodes claimed while one area is packed, and their open node packets.
// A node's busy flag is made before its first message and removed after the area's last, so
// that a run writes each node's packet through one descriptor instead of opening, checking
// and closing it, and making and removing the flag, for every message. Every packet is whole
// on disk after each message. A run that ends on a fatal error releases them on its way out.
struct HeldNodes {
  std::map<std::string, NodeClaim> claims;    // by outbound directory and base name
  std::map<std::string, PacketFile> packets;  // by packet name
  PacketFile normal;                          // the normal packet of the message at hand
  // The packet that holds the message at hand while the message is marked sent or moved, and
  // its end before the message. A fatal error in between takes the message out again: it
  // stays unsent in the area and goes out with the next run, once.
  PacketFile* pending = nullptr;
  uint64_t pendingEnd = 0;
  bool pendingNew = false;
  void close_packets() {
    // A packet made for a message that never got written (a fatal error came between) goes.
    for (auto& entry : packets) {
      if (entry.second.isNew) {
        discard_packet(entry.second);
      } else {
        close_packet(entry.second);
      }
    }
    packets.clear();
  }
  void release() {
    if (pending != nullptr) take_back_message(*pending, pendingEnd, pendingNew);
    pending = nullptr;
    discard_packet(normal);
    close_packets();
    for (auto& entry : claims) release_node(entry.second);
    claims.clear();
  }
  ~HeldNodes() { release(); }
};

HeldNodes& held_nodes() {
  static HeldNodes held;
  return held;
}

// Opens (or creates) the packet that will take the message, before anything about the message
// is changed: a packet that cannot be had leaves the message unsent in the area. Node packets
// stay open in held_nodes(); a packet of the staging directory is the caller's to close.
PacketFile* open_packet_for(PackArea& a, const RouteState& st, const std::string& dir,
                            const std::string& base, time_t now, long k) {
  PacketFile& normal = held_nodes().normal;
  const BundlerSettings& s = *a.settings;
  std::string name;
  PacketFile* packet = nullptr;
  const bool staged = goes_to_staging(s, st.flavour);
  if (!staged) {
    name = packet_file_name(dir, base, st.flavour);
    auto found = held_nodes().packets.find(name);
    if (found != held_nodes().packets.end()) return &found->second;
  }
  struct tm when = local_time(now);
  uint8_t header[kPacketHeaderSize];
  encode_packet_header(plain_address(s.ownAddresses[st.bestOwn]), plain_address(st.route), when,
                       packet_password(s, st.route), header);
  PacketError err;
  if (staged) {
    err = open_normal_packet(dir, *a.packetNumber, header, normal);
    if (err != PacketError::kNone && !a.stagingDir->empty()) {
      // The staging directory went away during the run: make it again.
      a.stagingDir->clear();
      err = open_normal_packet(prepare_staging_dir(s), *a.packetNumber, header, normal);
    }
    name = dir;
    packet = &normal;
  } else {
    if (held_nodes().packets.size() >= kMaxOpenPackets) held_nodes().close_packets();
    PacketFile opened;
    err = open_node_packet(name, header, opened);
    if (err == PacketError::kNone) {
      packet = &held_nodes().packets.emplace(name, std::move(opened)).first->second;
    }
  }
  if (err == PacketError::kNone) return packet;
  if (err == PacketError::kNoEnd) printf("Seek error!\n");
  printf("Skipping (#%04ld): Cannot open packet %s\n", k, name.c_str());
  log_error("Cannot open packet `" + name + "', message #" + std::to_string(k) + " left unsent!");
  return nullptr;
}

// Appends value in decimal, at least width digits with leading zeros.
void put_decimal(std::string& out, unsigned long value, int width = 1) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (int n = int(end - digits); n < width; ++n) out.push_back('0');
  out.append(digits, end);
}

// "Sending  (#0042): 2:200/300.0", the console line of a message packed, formed by hand since
// it is made for every message.
std::string sending_line(long k, const Address& to) {
  std::string line;
  if (k < 0) {  // never so in a run; kept in the printf form all the same
    char head[48];
    snprintf(head, sizeof head, "Sending  (#%04ld): ", k);
    line = head;
  } else {
    line = "Sending  (#";
    put_decimal(line, static_cast<unsigned long>(k), 4);
    line += "): ";
  }
  put_decimal(line, to.zone);
  line += ':';
  put_decimal(line, to.net);
  line += '/';
  put_decimal(line, to.node);
  line += '.';
  put_decimal(line, to.point);
  return line;
}

// Steps of one message after it has been read; returns when its turn ends.
void pack_read_message(PackArea& a, HeldMessage& m) {
  BundlerSettings& s = *a.settings;
  BundlerCounters& c = *a.counters;
  MessageHeader& h = m.header;
  const long k = m.displayNumber;
  RouteState st;

  read_address_kludges(m.control, h, st);
  match_own_addresses(s, a.domain, h, st);
  if (st.toThisSystem) {
    if ((h.attr & kAttrReceived) && a.domain != nullptr && a.domain->receivedArea) {
      if (s.dryRun) {
        show_dry_run_received(*a.domain, k, c);
      } else {
        move_received(*a.domain, m, c);
      }
    }
    return;
  }
  if (h.attr & kAttrSent) return;
  if (s.noForward && !(h.attr & kAttrLocal)) {
    say("Skipping (#%04ld): Message not local\n", k);
    ++c.notSent;
    return;
  }
  if (m.control != nullptr) {
    if (char* flags = KludgeFind(m.control, "FLAGS")) {
      bool goOn = flags[0] == '\0' || apply_flags(flags, h, st, &c.immediate);
      free(flags);
      if (!goOn) return;
    }
  }
  if (s.noFileRequests && (h.attr & (kAttrFileRequest | kAttrFileUpdateRequest))) {
    say("Skipping (#%04ld): File requests not allowed\n", k);
    ++c.notSent;
    return;
  }
  // Mail without a destination would be packed for 0:0/0, which no mailer can deliver.
  if (h.dest.net == 0 && h.dest.node == 0) {
    leave_without_destination(h, k, c);
    return;
  }
  route_message(s, h, st);
  // Mail routed to one of this system's own addresses would be packed for ourselves: it stays.
  if (routes_to_own_address(s, st.route)) {
    leave_own_route(s, h, st, k);
    return;
  }
  // A dry run ends each message here: nothing below it touches the disk.
  if (s.dryRun) {
    show_dry_run(s, a.domain, h, st, k, *a.packetNumber, c);
    return;
  }

  const std::string base = node_base_name(st.route);
  std::string dir;
  std::string claimKey;  // the node claimed for this message, when it was claimed just now
  if (goes_to_staging(s, st.flavour)) {
    // Made once; a staging directory that cannot be made is tried again for the next message.
    if (a.stagingDir->empty()) {
      dir = prepare_staging_dir(s);
      if (is_directory(dir)) *a.stagingDir = dir;
    } else {
      dir = *a.stagingDir;
    }
  } else {
    std::string key = outbound_dir(s, st.route) + base;
    auto held = held_nodes().claims.find(key);
    if (held == held_nodes().claims.end()) {
      NodeClaim claim;
      if (!claim_node(s, st.route, claim)) {
        // Busy: the next run tries again, without a word. A flag that cannot be made at all
        // leaves the message unsent too, and the sysop learns why.
        if (!claim.failedFlag.empty()) leave_without_flag(claim.failedFlag, k);
        return;
      }
      held = held_nodes().claims.emplace(key, claim).first;
      claimKey = key;
    }
    dir = held->second.directory;
  }
  time_t now = local_now();
  PacketFile& normal = held_nodes().normal;
  PacketFile* packet = open_packet_for(a, st, dir, base, now, k);
  if (packet == nullptr) {
    if (!claimKey.empty()) {
      release_node(held_nodes().claims[claimKey]);
      held_nodes().claims.erase(claimKey);
    }
    return;
  }

  // The message goes into its packet first and is marked sent, moved or killed only then: a
  // run killed in between leaves it packed and still unsent (sent twice, never lost).
  ++c.packed;
  h.attr |= kAttrSent;
  if (s.killInTransit && (h.attr & kAttrInTransit)) h.attr |= kAttrKillSent;
  const MessageHeader kept = h;  // as the area keeps it; the packet gets bare file names

  std::string line = sending_line(k, h.dest);
  bool lineReports = false;  // the line tells of a problem: printed even on a quiet console
  if (h.attr & kAttachAttrs) {
    FileLinesInput in;
    in.header = &h;
    in.flavour = st.flavour;
    in.directory = dir;
    in.base = base;
    in.killFileSent = st.killFileSent;
    in.truncateFileSent = st.truncateFileSent;
    in.displayNumber = k;
    lineReports = !write_file_lines(in, bundler_log(), now, &line);
  }
  if (h.attr & kAttrHold) {
    line += " (HOLD)";
  } else if (h.attr & kAttrCrash) {
    line += " (CRASH)";
  } else if (st.flavour == 'd') {
    line += " (DIRECT)";
  }

  if (a.viaOwn != st.bestOwn || a.viaTime != now) {
    a.viaLine =
        "Via Kaplo/32 0.95 " + address_text(s, s.ownAddresses[st.bestOwn]) + ", " + date_text(now);
    a.viaOwn = st.bestOwn;
    a.viaTime = now;
  }
  const std::string& via = a.viaLine;
  PackedMessageParts parts;
  parts.header = &h;
  parts.intlPresent = st.intlPresent;
  parts.control = m.control;
  parts.text = m.text;
  parts.textLength = m.text != nullptr ? m.textLength : 0;
  parts.viaLine = via;
  const uint64_t endBefore = packet->endOffset;
  const bool wasNew = packet->isNew;
  if (!write_packet(*packet, parts)) {
    // Not packed: the message stays unsent for the next run.
    std::string name = packet->name;
    --c.packed;
    printf("%s\n", line.c_str());
    printf("Error: Cannot write packet %s!\n", name.c_str());
    log_error("Cannot write message #" + std::to_string(k) + " to packet `" + name + "'!");
    if (packet != &normal) held_nodes().packets.erase(name);
    return;
  }

  held_nodes().pending = packet;
  held_nodes().pendingEnd = endBefore;
  held_nodes().pendingNew = wasNew;
  h = kept;
  if ((h.attr & kAttrKillSent) || (a.domain != nullptr && a.domain->sentArea)) {
    move_after_sending(a.domain, m, c);
  } else {
    mark_sent_in_place(m);
  }
  held_nodes().pending = nullptr;

  if (h.attr & kAttrKillSent) {
    line += " (KILL)";
    if (log_wants(bundler_log(), 5)) {
      log_line(bundler_log(), ':', 5, now,
               "  Sent/killed #" + std::to_string(m.number) + " (dest=" + address_text(h.dest) +
                   ")");
    }
  }
  if (lineReports || !quiet_console()) printf("%s\n", line.c_str());
  if (packet == &normal) close_packet(normal);
}

// A message that is there but cannot be read: which one, of which area, and why, on the console
// and as a "!" line in the log. The message itself is left as it is.
void report_damage(const PackArea& a, uint32_t n, const std::string& why) {
  std::string text = "Cannot read message #" + std::to_string(n) + " of `" + a.path + "'";
  if (!why.empty()) text += ": " + why;
  printf("Error: %s!\n", text.c_str());
  log_error(text + ", passed over!");
}

// After a failed MessageOpen: a number without a message (a gap, beyond the end after removals,
// a message another process removed) is passed over without a word, and so is a file too short
// for a header, which was reported when the area was opened; a message that is there but cannot
// be read is reported.
void report_unreadable(const PackArea& a, uint32_t n) {
  // The reason first: every later call of the library clears it.
  if (ApiLastErrorKind() == ApiErrorKind::kNotFound) return;
  std::string why = ApiLastError();
  for (const ShortMessageFile& f : AreaShortFiles(a.area))
    if (f.number == n) return;
  report_damage(a, n, why.empty() ? "file cannot be read" : why);
}

// *.MSG files that are too short to hold a message header: the library does not count them as
// messages, and names them from the listing it made when it opened the area. Empty files are
// not among them: a writer creates one to reserve its number and fills it a moment later.
void report_short_files(const PackArea& a) {
  for (const ShortMessageFile& f : AreaShortFiles(a.area))
    report_damage(a, f.number,
                  "file " + f.name + " holds " + std::to_string(f.size) +
                      " bytes, less than a message header");
}

}  // namespace

Visit pack_message(PackArea& a, uint32_t n, long k) {
  Message* msg = MessageOpen(a.area, a.settings->dryRun ? kMsgRead : kMsgReadWrite, n);
  if (msg == nullptr) return Visit::kNoMessage;
  ++a.counters->opened;
  Turn turn;
  HeldMessage& m = turn.m;
  m.area = a.area;
  m.msg = msg;
  m.number = n;
  m.displayNumber = k;
  m.textLength = TextLength(msg);
  uint32_t controlLength = ControlLength(msg);
  m.text = reserve(m.textLength);
  m.control = reserve(controlLength);
  if (MessageRead(msg, &m.header, 0, m.textLength, m.text, controlLength, m.control) < 0) {
    report_damage(a, n, ApiLastError());
    return Visit::kStays;
  }
  pack_read_message(a, m);
  return m.removed ? Visit::kRemoved : Visit::kStays;
}

void pack_area(BundlerSettings& s, BundlerCounters& counters, const std::string& name,
               DomainEntry* domain, int32_t& packetNumber, std::string& stagingDir) {
  std::string_view written = name;
  const AreaKind kind = area_kind_take_prefix(written);
  const std::string path(written);
  // The area is held, before it is read, against a second run: that run would pack the same
  // messages again. The lock is a file of its own, so that tossers and editors still get the
  // base for their short writes meanwhile.
  // A dry run changes no file, the lock file included, and so holds nothing.
  RunLock lock;
  const std::string lockName = area_run_lock_name(kind, path, "kaplo");
  const bool locked = s.dryRun || lock.acquire(lockName, s.lockWaitSeconds * 1000);
  if (!locked && lock.busy()) {
    printf("\nNetmail area `%s' is in use by another KAPLOP run, passed over!\n", path.c_str());
    log_error("Netmail area `" + path + "' is in use by another KAPLOP run, passed over!");
    return;
  }
  Area* area = AreaOpen(path.c_str(), kOpenExisting, area_kind_type(kind));
  if (area == nullptr) fatal_exit(false, {"Can't open netmail area `", path, "'!"});
  if (!locked) {
    AreaClose(area);
    const std::string text = "Cannot open lock file `" + lockName + "' (" + lock.failure() +
                             "), netmail area `" + path + "' passed over!";
    printf("\n%s\n", text.c_str());
    log_error(text);
    return;
  }
  if (log_wants(bundler_log(), 4)) {
    log_line(bundler_log(), '#', 4, local_now(),
             "Packing from " + path + " (" + std::to_string(area->numMsg) + " msgs)");
  }
  say("\nPacking messages in %s\n", path.c_str());

  PackArea a;
  a.settings = &s;
  a.counters = &counters;
  a.area = area;
  a.domain = domain;
  a.packetNumber = &packetNumber;
  a.stagingDir = &stagingDir;
  a.path = path;
  a.kind = kind;
  if (area_kind_traits(kind).directory) report_short_files(a);
  // n is the number a message has now, k the number it had when the area was opened. After a
  // removal the same n is visited again: in a Squish base it now names the next message; in a
  // *.MSG directory numbers do not move, and the empty visit does not count as a message.
  const uint32_t high = area->highMsg;
  long k = 1;
  bool revisit = false;
  uint32_t removals = 0;
  for (uint32_t n = 1; n <= high;) {
    Visit v = pack_message(a, n, k);
    if (v == Visit::kNoMessage) report_unreadable(a, n);
    // Invariant: every removal takes one of the at most high messages away; a base that claims
    // more removals than that is not visited further.
    if (v == Visit::kRemoved && ++removals <= high) {
      ++k;
      revisit = true;
      continue;
    }
    if (!(revisit && v == Visit::kNoMessage)) ++k;
    revisit = false;
    ++n;
  }
  held_nodes().release();
  AreaClose(area);
}

void pack_all_areas(BundlerSettings& s, BundlerCounters& counters) {
  int32_t packetNumber = int32_t(s.startTime);
  std::string stagingDir;
  std::optional<std::string> area = s.netmailArea;
  for (int d = 0; area; ++d) {
    DomainEntry* domain = d < s.domainCount ? s.domains[d] : nullptr;
    if (!area->empty() && (*area)[0] != '*')
      pack_area(s, counters, *area, domain, packetNumber, stagingDir);
    if (d + 1 >= s.domainCount || s.domains[d + 1] == nullptr) break;
    area = s.domains[d + 1]->netmailArea;
  }
}
