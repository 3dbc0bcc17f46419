// Names in the outbound: the directory of an address, the base name of a node's files, every
// file name formed there, the staging directory, and the busy flags that guard a node.
// Only this module forms outbound names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "domain_address.h"

struct BundlerSettings;

// Base name of a node's files: "00c8012c" for 2:200/300, "00c8012c.pnt/00000004" for its
// point 4. Lower-case hexadecimal.
std::string node_base_name(const DomainAddress& a);

// The outbound directory of an address, ending with '/'. Own domain (or none): the outbound
// path, with ".%03x" of the zone when the zone is not the primary one and no-zones is off
// ("out/" -> "out.001/"). Another domain: parent directory + the domain's outbound name +
// "/" (no-zones) or ".%03x/" of the zone; the parent directory alone when the domain has no
// outbound name.
std::string outbound_dir(const BundlerSettings& s, const DomainAddress& a);

// Where normal-flavour packets and flow files go: the outbound path without its separator,
// followed by ".SQ" ("out/" -> "out.SQ"). No trailing '/'.
std::string staging_dir(const BundlerSettings& s);

// A directory name without one trailing '/' ("out/" -> "out"; "/" stays "/").
std::string without_separator(std::string_view dir);

// True when mail of this flavour goes into the staging directory: normal mail ('f'), unless
// NormalMail Outbound puts it into its node's packet in the outbound like the other flavours.
bool goes_to_staging(const BundlerSettings& s, char flavour);

// File names inside a directory given without its trailing '/' (outbound directory of the
// route address, or the staging directory); base is node_base_name of the route address;
// flavour is 'h', 'c', 'd' or 'f'. A node's normal packet is "base.out", its flow file
// "base.flo".
std::string busy_flag_name(std::string_view dir, std::string_view base);      // dir/base.bsy
std::string point_dir_name(std::string_view dir, const DomainAddress& a);      // dir/00c8012c.pnt
std::string flow_file_name(std::string_view dir, std::string_view base, char flavour);  // .hlo
std::string request_file_name(std::string_view dir, std::string_view base);   // .req
std::string packet_file_name(std::string_view dir, std::string_view base, char flavour);  // .hut, .out
std::string normal_packet_name(std::string_view stagingDir, uint32_t number); // 12345678.out
// The busy flag in the busy-flag directory (which ends with '/'): flagsDir + base + ".bsy".
std::string flags_dir_busy_name(std::string_view flagsDir, std::string_view base);

// True when a busy flag of that name exists, written in lower case (".bsy") or upper case
// (".BSY"), the form other software on this system may use.
bool busy_flag_exists(const std::string& flagName);

// A node's outbound claimed for writing: its directory (without trailing '/') and the busy
// flag this run created there.
struct NodeClaim {
  std::string directory;  // outbound directory of the route address, no trailing '/'
  std::string flagName;   // busy flag created by claim_node; empty when none is held
  // When claim_node failed although the node was not busy: the busy flag that could not be
  // created (its directory could not be made, or refuses new files).
  std::string failedFlag;
};

// Steps 1 to 3 below alone: true when route's node is busy. Creates nothing.
bool node_is_busy(const BundlerSettings& s, const DomainAddress& route);

// Busy flag steps for hold, crash and direct mail to route:
//  1. the route's outbound directory; 2. its busy flag, and the one in the busy-flag directory;
//  3. busy when the flag exists (in the busy-flag directory when the outbound directory does not
//     exist yet); 4. a busy node returns false, nothing created;
//  5. a missing outbound directory is created (one level); failure prints
//     "Error: Cannot create directory %s!\n" on console and goes on;
//  6. for a point, its .pnt directory is created (failure not reported);
//  7. the flag is created exclusively: when another process made it in the meantime, the node
//     is busy (false); when it cannot be created for another reason, claim.failedFlag names it
//     (false).
// True when claimed; claim then holds the directory and the flag to release.
bool claim_node(const BundlerSettings& s, const DomainAddress& route, NodeClaim& claim,
                std::FILE* console = stdout);
// Deletes the busy flag of a claim (step 8) and forgets it. Harmless when none is held.
void release_node(NodeClaim& claim);

// For normal flavour: the staging directory, created when missing (one level; failure prints
// the same console line). An existing directory that differs only in case is used. No trailing
// '/'.
std::string prepare_staging_dir(const BundlerSettings& s, std::FILE* console = stdout);
