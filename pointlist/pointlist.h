// The conversion of a regional point list (POINTS24.nnn), one line at a time, into the text of
// the 4D point list (POINT4D.nnn), of the direct points in the same form (4DPOINTS.DAT) and of
// their addresses (DIRECTP.DAT); and the reading of exclude lines. Nothing here touches a file
// or the console: list_files.* reads and writes the files, tebrixp.cc runs the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- Numbers and the exclude file ----------------------------------------------------------

// A decimal address part: one to five digits, nothing else, with a value of at most 65534.
// 65535 is no address part (it is the wildcard of address lists and -1 in headers), so it is
// refused like a number that does not fit in 16 bits. "17" -> 17; "", "1a", "65535" -> nothing.
std::optional<uint16_t> parse_address_number(std::string_view text);

// One line of the exclude file: a boss node (point 0: all its points) or a single point.
struct ExcludeEntry {
  uint16_t net = 0, node = 0, point = 0;
};

// Reads one exclude line that begins with "[2:]net/node[.point]" (blanks in front of it are
// skipped). Whatever follows the address is a comment, with or without a blank in between;
// a '.' right behind the node must be followed by the point number.
// "2:999/10.2" -> 999/10.2; "999/10;Sysop Joe" -> 999/10.0; "998/1.7 no calls" -> 998/1.7;
// "1:999/10", "999", "x/y", "999/10.x" -> nothing.
std::optional<ExcludeEntry> parse_exclude_line(std::string_view line);

// True when the exclude list names net/node as a whole (point 0) or this very point.
bool is_excluded(const std::vector<ExcludeEntry>& excludes, uint16_t net, uint16_t node,
                 uint16_t point);

// ---- Lines of the point list ---------------------------------------------------------------

// State carried from line to line. The "last written" parts are empty until something has been
// written, so that a net or node 0 is not mistaken for "already written".
struct ConvertState {
  std::vector<ExcludeEntry> excludes;  // searched in file order, never sorted

  // The current boss node. bossKnown is false before the first readable "Host," line and after
  // a "Host," line whose address cannot be read; points are then not placed under any node.
  bool bossKnown = false;
  bool netKnown = false;  // a net has been read; a "Host," line without "/" keeps it
  uint16_t bossNet = 0, bossNode = 0;
  std::string bossPhoneField;  // as the boss line gives it
  std::string bossPhone;       // the same with every '-' removed
  std::string bossAddress;     // "2:net/node.", the start of its points' lines in DIRECTP.DAT

  std::optional<uint16_t> lastHostNet;     // last net of a "Host" line in POINT4D.nnn
  std::optional<uint16_t> lastDirectNet;   // last net of a heading in 4DPOINTS.DAT
  std::optional<uint16_t> lastDirectNode;  // last node of a heading in 4DPOINTS.DAT
};

// Text produced for the three output files. convert_line appends to it; the program writes a
// text out and empties it once it has grown to the file's write size.
struct ConvertOutputs {
  std::string point4d;   // POINT4D.nnn
  std::string points4d;  // 4DPOINTS.DAT
  std::string directp;   // DIRECTP.DAT
};

// What one line did beyond its output text.
struct LineResult {
  // The net of a "Host" line written to POINT4D.nnn, for the net counter on the console.
  std::optional<uint16_t> hostNet;
  // A "Host," line whose address cannot be read: its points are left out of all three files
  // until the next readable "Host," line, and the program warns about it.
  bool unreadableBoss = false;
};

// Converts one line of the list (without its line end; a trailing CR is already removed) and
// appends the result to out.
//
// Example: under "Host,1,2:999/10,Town,Sysop,49-99-1111,9600," the line
// ",2,Point_Two,Town,User,49-99-2222,9600," gives "Point,2,Point_Two,..." in POINT4D.nnn and
// in 4DPOINTS.DAT (below ";\nHost,999\n;\n,10\n"), and "2:999/10.2\n" in DIRECTP.DAT.
LineResult convert_line(ConvertState& state, std::string_view line, ConvertOutputs& out);

// Notes a line that is passed over unread (one too long to be read whole) by its start. A boss
// line's points cannot be placed and are left out until the next readable boss, as below a
// boss whose address cannot be read: then it returns true, so that the program warns.
bool pass_over_line(ConvertState& state, std::string_view head);
