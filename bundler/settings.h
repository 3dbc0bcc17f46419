// The settings and tables of one bundler run. The configuration reader fills them at start-up;
// from then on the packing only reads them. Configuration lives until the process ends.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "domain_address.h"

constexpr int kMaxOwnAddresses = 50;
constexpr int kMaxDomains = 49;
constexpr int kMaxDirectPoints = 500;  // the 500th entry is refused: 499 can be held
constexpr int kConfigLineSize = 299;   // line buffer of the configuration files, NUL included

// One domain: its name, the name of its outbound directory and its four areas. Areas of
// Squish bases start with '$'.
struct DomainEntry {
  std::string name;
  std::optional<std::string> outboundName;  // at most 8 characters
  std::optional<std::string> netmailArea;   // "*" when the Domain line named none
  std::optional<std::string> receivedArea;
  std::optional<std::string> sentArea;
  std::optional<std::string> archiveArea;
};

// A Password line of the passwords file. Secret: never printed or logged.
struct PasswordEntry {
  DomainAddress address;
  std::string password;
};

// Keywords of KAPLO.CFG, matched as prefixes in this order; the position is the number.
struct KeywordEntry {
  int32_t length;
  char name[21];
};
enum KeywordNumber {
  kKwZone = 1, kKwStatusLog, kKwBoss, kKwPoint, kKwAka, kKwHold, kKwNodeList, kKwNetMail,
  kKwPrivateNet, kKwApplication, kKwNoZones, kKwAddress, kKwDomain, kKwFlags, kKwPasswords,
  kKwPwFile, kKwLogLevel, kKwNoForward, kKwSameDirectory, kKwDirectPoint, kKwKillIntransit,
  kKwNormalMail,
};
constexpr int kKeywordCount = 22;
// 22 entries and an entry of length 0 that ends the table.
extern const KeywordEntry KeywordTable[kKeywordCount + 1];

// The tables that the configuration fills, by the names a sysop's documentation uses.
// Own addresses: slot 0 is the primary address; BundlerSettings::ownCount slots are in use.
using OwnAddressTable = std::array<DomainAddress, kMaxOwnAddresses>;
// Domains in table order; the entries live in BundlerSettings::domainStore.
using DomainTable = std::array<DomainEntry*, kMaxDomains>;
// Direct points; a part of 65535 is a wildcard. BundlerSettings::directPointCount in use.
using DirectPointTable = std::array<DomainAddress, kMaxDirectPoints>;
// Password lines of the passwords file, in file order.
using PasswordList = std::vector<PasswordEntry>;

struct BundlerSettings {
  BundlerSettings();  // defaults; slot 0 of the own addresses prepared as 1:65535/65535.0
  BundlerSettings(const BundlerSettings&) = delete;  // addresses point into the domain store
  BundlerSettings& operator=(const BundlerSettings&) = delete;

  // From the command line, then KAPLO.CFG.
  std::string configName = "kaplo.cfg";        // -c
  std::optional<std::string> logName;          // -l, then StatusLog
  std::string passwordsName = "squish.cfg";    // -p (empty: no passwords file), Passwords, PwFile
  bool noForward = false;                      // -f, NoForward inverts
  bool sameDirectory = false;                  // -d, SameDirectory inverts
  bool killInTransit = false;                  // -t, KillIntransit inverts
  bool noFileRequests = false;                 // -x
  bool checkOnly = false;                      // --check: read and report the configuration only
  bool dryRun = false;                         // --dry-run: show a run, change nothing
  int lockWaitSeconds = 60;  // --lock-wait=N: how long a netmail area held by another run is awaited
  time_t startTime = 0;                        // seeds the numbers of normal packets

  // From KAPLO.CFG and derived at its end.
  int32_t logLevel = 5;
  int32_t privateNet = -1;                     // below 0: off
  int32_t defaultZone = 1;                     // ApiOpen's zone
  std::string outboundPath = "./";             // Hold; always ends with '/'
  std::string parentDir;                       // where other domains' outbounds lie; "" or ends with '/' or ':'
  std::optional<std::string> netmailArea;
  std::optional<std::string> flagsDir;         // busy-flag directory, ends with '/'
  // NormalMail Outbound: normal mail goes, like hold, crash and direct mail, into the node's
  // packet in the outbound ("<base>.out"), where a mailer sends it; off: new packets in the
  // staging directory, for a mail processor to pick up.
  bool normalToOutbound = false;
  bool noZones = false;
  DomainAddress boss;
  DomainAddress mainAddress;                   // this system as its Boss sees it

  // Own addresses: slot 0 is the primary address. ownCount slots are in use.
  OwnAddressTable ownAddresses{};
  int ownCount = 0;

  // Domains in table order; complete_settings moves the main domain to the front.
  // Entries live in domainStore, which never moves them; addresses point at them.
  DomainTable domains{};
  int domainCount = 0;
  std::deque<DomainEntry> domainStore;

  DirectPointTable directPoints{};
  int directPointCount = 0;

  PasswordList passwords;  // file order
};

// The primary address, slot 0 of the own addresses.
inline const DomainAddress& primary_address(const BundlerSettings& s) { return s.ownAddresses[0]; }
// The main domain: the domain of the main address (null for none).
inline DomainEntry* main_domain(const BundlerSettings& s) { return s.mainAddress.domain; }

// Counters of one run, over all netmail areas.
struct BundlerCounters {
  int32_t opened = 0;     // messages the base returned
  int32_t packed = 0;     // messages written into a packet
  int32_t moved = 0;      // copies to the received, sent or archive area
  int32_t notSent = 0;    // "Message not local", "File requests not allowed"
  bool immediate = false; // a FLAGS kludge held IMM: exit code 1
};
