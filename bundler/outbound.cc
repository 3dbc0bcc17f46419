#include "outbound.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "settings.h"

namespace {

std::string hex_suffix(uint16_t zone) {
  char buf[16];
  snprintf(buf, sizeof buf, ".%03x", zone);
  return buf;
}

// The same name with an upper-case ".BSY" in place of ".bsy".
std::string upper_flag_name(const std::string& flagName) {
  std::string upper = flagName;
  if (upper.size() >= 4 && upper.compare(upper.size() - 4, 4, ".bsy") == 0) {
    upper.replace(upper.size() - 4, 4, ".BSY");
  }
  return upper;
}

// Creates a missing directory of the outbound (one level); reports a failure and goes on.
void ensure_directory(const std::string& dir, std::FILE* console) {
  if (is_directory(dir)) return;
  if (!make_directory(dir) && console != nullptr) {
    fprintf(console, "Error: Cannot create directory %s!\n", dir.c_str());
  }
}

// Lower-case hex digits of value, width of them, at p; returns the end. Formed by hand: the
// bundler names a node's files several times for every message it packs.
char* put_hex(char* p, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = "0123456789abcdef"[value & 15];
    value >>= 4;
  }
  return p + width;
}

}  // namespace

std::string node_base_name(const DomainAddress& a) {
  char buf[32];
  char* p = put_hex(put_hex(buf, a.net, 4), a.node, 4);
  if (a.point != 0) {
    memcpy(p, ".pnt/", 5);
    p = put_hex(p + 5, a.point, 8);
  }
  return std::string(buf, size_t(p - buf));
}

std::string outbound_dir(const BundlerSettings& s, const DomainAddress& a) {
  if (a.domain == nullptr || a.domain == main_domain(s)) {
    if (a.zone == primary_address(s).zone || s.noZones) return s.outboundPath;
    return without_separator(s.outboundPath) + hex_suffix(a.zone) + "/";
  }
  const DomainEntry* entry = nullptr;
  for (int i = 0; i < s.domainCount; ++i) {
    if (s.domains[i] == a.domain) entry = s.domains[i];
  }
  std::string dir = s.parentDir;
  if (entry != nullptr && entry->outboundName) {
    dir += *entry->outboundName;
    dir += s.noZones ? std::string("/") : hex_suffix(a.zone) + "/";
  }
  // An empty parent directory means the current one; files must never land in "/". A parent
  // that ends with ':' ("C:") still names a directory and gets its separator.
  if (dir.empty()) dir = "./";
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string without_separator(std::string_view dir) {
  if (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

std::string staging_dir(const BundlerSettings& s) {
  std::string path = s.outboundPath;
  if (!path.empty()) path.pop_back();
  path += ".SQ";
  if (!is_directory(path)) {
    // A holding directory written in another case by other software is used as it is.
    std::string existing = resolve_existing(path);
    if (existing != path && is_directory(existing)) return existing;
  }
  return path;
}

std::string busy_flag_name(std::string_view dir, std::string_view base) {
  return std::string(dir) + "/" + std::string(base) + ".bsy";
}

std::string point_dir_name(std::string_view dir, const DomainAddress& a) {
  char buf[32];
  snprintf(buf, sizeof buf, "/%04x%04x.pnt", a.net, a.node);
  return std::string(dir) + buf;
}

std::string flow_file_name(std::string_view dir, std::string_view base, char flavour) {
  return std::string(dir) + "/" + std::string(base) + "." + flavour + "lo";
}

std::string request_file_name(std::string_view dir, std::string_view base) {
  return std::string(dir) + "/" + std::string(base) + ".req";
}

bool goes_to_staging(const BundlerSettings& s, char flavour) {
  return flavour == 'f' && !s.normalToOutbound;
}

std::string packet_file_name(std::string_view dir, std::string_view base, char flavour) {
  // Normal packets take the letter o: "f" is the normal flow file's letter alone.
  return std::string(dir) + "/" + std::string(base) + "." + (flavour == 'f' ? 'o' : flavour) +
         "ut";
}

std::string normal_packet_name(std::string_view stagingDir, uint32_t number) {
  char buf[16];
  snprintf(buf, sizeof buf, "/%08x.out", number);
  return std::string(stagingDir) + buf;
}

std::string flags_dir_busy_name(std::string_view flagsDir, std::string_view base) {
  return std::string(flagsDir) + std::string(base) + ".bsy";
}

bool busy_flag_exists(const std::string& flagName) {
  return path_exists(flagName) || path_exists(upper_flag_name(flagName));
}

bool node_is_busy(const BundlerSettings& s, const DomainAddress& route) {
  const std::string dir = without_separator(outbound_dir(s, route));
  const std::string base = node_base_name(route);
  if (path_exists(dir)) return busy_flag_exists(busy_flag_name(dir, base));
  return s.flagsDir && busy_flag_exists(flags_dir_busy_name(*s.flagsDir, base));
}

bool claim_node(const BundlerSettings& s, const DomainAddress& route, NodeClaim& claim,
                std::FILE* console) {
  claim = NodeClaim{};
  if (node_is_busy(s, route)) return false;
  const std::string dir = without_separator(outbound_dir(s, route));
  const std::string base = node_base_name(route);
  const std::string flag = busy_flag_name(dir, base);

  ensure_directory(dir, console);
  if (route.point != 0) {
    const std::string pointDir = point_dir_name(dir, route);
    if (!is_directory(pointDir)) make_directory(pointDir);
  }
  // Test and creation are separate steps: a mailer may have made its flag in between. Only a
  // flag this run created itself claims the node; any failure leaves the node to a later run.
  File f;
  if (!f.open(flag, File::kCreateExclusive)) {
    if (errno != EEXIST) claim.failedFlag = flag;
    return false;
  }
  f.close();
  claim.directory = dir;
  claim.flagName = flag;
  return true;
}

void release_node(NodeClaim& claim) {
  if (!claim.flagName.empty()) remove_file(claim.flagName);
  claim.flagName.clear();
}

std::string prepare_staging_dir(const BundlerSettings& s, std::FILE* console) {
  const std::string dir = staging_dir(s);
  ensure_directory(dir, console);
  return dir;
}
