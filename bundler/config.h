// Reading KAPLO.CFG, the passwords file and DirectPoint lists into the settings, and the
// settings derived at the end. Warnings are appended to a console text that the caller prints;
// a fatal condition stops reading and returns its message, for the caller's fatal_exit.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

// A problem found in the configuration, with the place where it was found.
struct ConfigNote {
  std::string file;        // the file as it was found
  int line = 0;            // 1 for the first line; 0 for the file as a whole
  bool error = false;      // an error ends a run; a warning does not
  bool inConsole = false;  // a warning the reader also wrote into its console text
  std::string text;        // without a line end; a second line is indented by blanks
};

// "kaplo.cfg:3: unknown keyword `Adress', line ignored"; without a line number "kaplo.cfg: ...".
std::string note_text(const ConfigNote& note);

// What reading learns besides the settings: every problem with its place, and the lines that
// gave the own addresses and the domains, for the checks that need the whole configuration.
struct ConfigNotes {
  std::vector<ConfigNote> notes;
  bool keepGoing = false;  // read on behind an error to report every problem (--check)
  std::string configFile;  // KAPLO.CFG as found
  std::string file;        // the file being read, and the line in it
  int line = 0;
  std::array<int, kMaxOwnAddresses> ownLine{};   // line of the own address in each slot
  std::map<const DomainEntry*, int> domainLine;  // line of the Domain line that filled an entry
  std::string passwordsFile;                     // the passwords file as found; empty: none read

  void add(bool error, std::string text, int atLine = -1);  // at the current line by default
};

// Reads the configuration file s.configName (looked up with locate_file). Returns false with
// *fatal set on a fatal condition ("Error opening `kaplo.cfg'!", a refused address, a DirectPoint
// error). Warnings ("Illegal zone ...", invalid areas) are appended to *console. With notes,
// every problem is also noted with its file and line, and a line whose first word is no keyword
// is noted as a warning (it is passed over all the same); with notes->keepGoing the reading goes
// on behind a fatal condition, which is then only noted.
bool read_configuration(BundlerSettings& s, std::string* console, std::string* fatal,
                        ConfigNotes* notes = nullptr);

// One line of KAPLO.CFG as read (line feed removed). Comments and short lines are the caller's.
bool apply_config_line(BundlerSettings& s, std::string_view line, std::string* console,
                       std::string* fatal, ConfigNotes* notes = nullptr);

// Reads a whole configuration text, line by line in pieces of at most 298 characters.
bool read_configuration_text(BundlerSettings& s, std::string_view text, std::string* console,
                             std::string* fatal, ConfigNotes* notes = nullptr);

// The derived settings: Boss defaults, private net conversion of a point's address, default
// outbound path and its parent directory, main domain to the front, netmail area of the main
// domain. A DirectPoint entry written without a domain (DIRECTP.DAT lists them so) takes the
// domain of the primary address, as an address without a domain means that domain wherever a
// sysop writes one; without this, no entry would ever match mail routed in a configured domain.
void complete_settings(BundlerSettings& s);

// Reads the Password lines of the passwords file s.passwordsName. A missing file or an empty
// name gives no passwords. Returns false with *fatal set when an address is refused.
bool read_passwords(BundlerSettings& s, std::string* fatal, ConfigNotes* notes = nullptr);
bool read_passwords_text(BundlerSettings& s, std::string_view text, std::string* fatal,
                         ConfigNotes* notes = nullptr);

// Checks of the configuration as a whole, after complete_settings and read_passwords; each
// problem is noted:
//  - no own address at all (an error: the run would pack mail as 1:65535/65535);
//  - an own address without a domain while domains exist: it takes part in no domain's
//    netmail area, so mail to it would be packed for this system itself;
//  - a domain whose netmail area the walk over the domains never reaches: the walk ends at the
//    first domain without a netmail area (one known only from an address), and a NetMail area
//    stands in for the first domain's own when the primary address has no domain.
void check_settings(const BundlerSettings& s, ConfigNotes& notes);

// Normal form of an area or directory name: white space around it removed, one trailing
// separator removed (not after ':' nor when it is the only character), '\' turned into '/'.
// With addSeparator a directory gets one trailing '/'. With validate the area is tested
// (Squish for a leading '$', else *.MSG) and a failure appends a two-line warning to *console.
// Letters keep their case: the file system tells case apart. None for an empty text.
std::optional<std::string> normalize_area_name(std::string_view text, bool addSeparator,
                                               bool validate, std::string* console);

// "c:\max\NETMAIL" -> "C:\Max\Netmail": the first letter of each run of letters upper case,
// the rest of the run lower case. For file systems that ignore case.
void capitalize_words(std::string& text);

// The directory in which other domains' outbounds lie: "C:/Bink/Outbound/" -> "C:/Bink/",
// "out/" -> "", "/out/" -> "".
std::string parent_directory(std::string_view outboundPath);
