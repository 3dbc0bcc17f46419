// Reading KAPLO.CFG, the passwords file and DirectPoint lists into the settings, and the
// settings derived at the end. Warnings are appended to a console text that the caller prints;
// a fatal condition stops reading and returns its message, for the caller's fatal_exit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings.h"

// Reads the configuration file s.configName (looked up with locate_file). Returns false with
// *fatal set on a fatal condition ("Error opening `kaplo.cfg'!", a refused address, a DirectPoint
// error). Warnings ("Illegal zone ...", invalid areas) are appended to *console.
bool read_configuration(BundlerSettings& s, std::string* console, std::string* fatal);

// One line of KAPLO.CFG as read (line feed removed). Comments and short lines are the caller's.
bool apply_config_line(BundlerSettings& s, std::string_view line, std::string* console,
                       std::string* fatal);

// Reads a whole configuration text, line by line in pieces of at most 298 characters.
bool read_configuration_text(BundlerSettings& s, std::string_view text, std::string* console,
                             std::string* fatal);

// The derived settings: Boss defaults, private net conversion of a point's address, default
// outbound path and its parent directory, main domain to the front, netmail area of the main
// domain.
void complete_settings(BundlerSettings& s);

// Reads the Password lines of the passwords file s.passwordsName. A missing file or an empty
// name gives no passwords. Returns false with *fatal set when an address is refused.
bool read_passwords(BundlerSettings& s, std::string* fatal);
bool read_passwords_text(BundlerSettings& s, std::string_view text, std::string* fatal);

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
