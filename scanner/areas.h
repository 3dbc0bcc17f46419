// The area list: areas from SQUISH.CFG, the AREAS.BBS files it names, a Maximus area.dat and
// the area lines of the rule file; the scanner's own addresses; the -f selection; pattern lists.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"
#include "msg_header.h"
#include "settings.h"

constexpr size_t kMaxTagLength = 49;
constexpr size_t kMaxPathLength = 260;

struct AreaEntry {  // one message area, in the order its tag was first defined
  AreaEntry* next = nullptr;
  std::string tag;   // compared without regard to case
  std::string path;  // *.MSG directory or Squish base name, '\' turned into '/'
  bool isSquish = false, isEcho = false, isSelected = false;
};

// Entries in definition order from head to tail. The entries live in storage, whose elements
// never move, so AreaEntry pointers stay valid for the whole run.
struct AreaList {
  AreaEntry* head = nullptr;
  AreaEntry* tail = nullptr;
  std::deque<AreaEntry> storage;
  AreaList() = default;
  AreaList(const AreaList&) = delete;
  AreaList& operator=(const AreaList&) = delete;
};

// One or more patterns joined by the byte 0x01. Each is an optional "!" (negated), an optional
// double quote (compare with regard to case; one closing quote is dropped) and a wildcard
// pattern. An empty text is no list at all.
using PatternList = std::string;

// Adds or redefines one area. text is what follows the area keyword of SQUISH.CFG or VESK.CFG
// ("FIDO.TEST /srv/fido/test -$ -0"), or an AREAS.BBS line ("$/srv/fido/test FIDO.TEST 2:240/1").
void add_area(AreaList& areas, std::string_view text, bool isEcho, bool fromAreasBbs,
              bool passthrough);
// The first NetArea statement names the primary netmail area (path and "-$").
void primary_netmail_step(ScannerSettings& settings, std::string_view text);
// Configuration files (SQUISH.CFG, VESK.CFG, area.dat, -f list) are found with search_file
// of the platform layer: the name, its case-insensitive match, then along PATH.

// The directory that a file or area of name is created in: "msg" for "msg/netmail" (a Squish
// base name or a *.MSG directory, trailing '/' ignored), "." for a bare name.
std::string parent_directory(std::string_view name);
// True when name exists and may be written to, or is missing and can be created: its
// directory exists and may be written in. Changes nothing.
bool can_write_or_create(std::string_view name);

// The entry whose tag equals tag without regard to case, or nullptr.
AreaEntry* find_area(const AreaList& areas, std::string_view tag);

// Addresses of the configuration are read by parse_address of address.h: "2:240/3.4", "240/3",
// "3", ".4", with wildcards "1:234/*"; parts the text does not give keep their value.

// How a compiled pattern is tested. A pattern of plain characters with '*' only at its ends
// is a literal compared with the text: "NOBODY" equals the text, "FREE *" begins it, "*.LOCAL"
// ends it, "*SPAM*" stands somewhere in it, "*" takes every text. Any other pattern goes to
// the wildcard matcher.
enum class PatternShape : uint8_t { kGeneral, kEqual, kPrefix, kSuffix, kContains, kAny };

// One pattern of a list taken apart once: without its "!" and quotes, upper-cased unless it
// compares with regard to case, and whether the matcher takes it at all.
struct CompiledPattern {
  std::string pattern;
  std::string literal;  // of a shape other than kGeneral: the pattern without its '*' ends
  bool negated = false, exact = false, valid = false;
  PatternShape shape = PatternShape::kGeneral;
};
using CompiledList = std::vector<CompiledPattern>;
CompiledList compile_list(std::string_view list);

// A text that pattern lists test, as the matcher reads it (up to its first NUL), with its
// upper-cased copy, made once when the first pattern that ignores case needs it.
struct TestedText {
  std::string_view raw;  // REQUIRES: a NUL stands behind it
  std::string upper;
  bool folded = false;
};
// 1 when a pattern of list accepts text, -1 when a negated pattern matched first, 0 otherwise;
// when no pattern matched, 1 if the last pattern was negated. "!*.LOCAL" accepts every tag
// but those ending in .LOCAL. A pattern that the matcher refuses accepts no text.
int match_compiled_list(TestedText& text, const CompiledList& list);
int match_compiled_list(std::string_view text, const CompiledList& list);
// The same for a list not yet compiled.
int match_pattern_list(std::string_view text, std::string_view list);

// Reads SQUISH.CFG (settings.squishCfg) with its AREAS.BBS files; 203 when it does not open.
void read_squish_cfg(ScannerSettings& settings, AreaList& areas);
// Same, over the text of the file (AREAS.BBS files are still read from disk).
void parse_squish_cfg(ScannerSettings& settings, AreaList& areas, std::string_view content);
// Reads the Maximus area.dat named by -m; 206 when it does not open or is no area.dat.
void read_area_dat(ScannerSettings& settings, AreaList& areas);
void parse_area_dat(const std::string& name, AreaList& areas, std::string_view content);
// Marks the areas named by -f (list file or tag pattern); 210 for an invalid tag pattern.
void select_areas(const ScannerSettings& settings, AreaList& areas);

// Reads a configuration text the way the scanner reads its files: one line at a time, at most
// maxLength characters, CR LF or LF ends removed. A longer line is reported as such.
struct LineReader {
  std::string_view content;
  size_t pos = 0;
  int number = 0;  // of the last line read, from 1
  // The next line (up to its first NUL byte), or false at the end. tooLong is set when the
  // line was longer than maxLength and has been cut to it.
  bool next(std::string& line, size_t maxLength, bool& tooLong);
};
// Tabs to blanks, trailing blanks removed, leading white space skipped.
std::string_view clean_line(std::string& line);
// True when line starts with keyword (first letter any case, rest any case) and one blank;
// rest is then the text behind that blank.
bool keyword_with_blank(std::string_view line, std::string_view keyword, std::string_view& rest);
