// The kind of a message area (*.MSG directory, Squish base, JAM base) as the configurations
// write it, and the files that sit beside an area of each kind. The programs learn an area's
// kind only here: they parse a notation into an AreaKind, open the area with its area type and
// name its lastread and run lock files through these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class AreaKind : uint8_t { kMsgDir, kSquish, kJam };

// "*.MSG", "Squish", "JAM": the kind as the programs' messages name it.
const char* area_kind_name(AreaKind kind);

// The area type for AreaOpen and AreaValidate; echo adds kAreaEcho where the back end stores
// it (a *.MSG directory and a JAM base mark echomail; a Squish base is opened without the bit).
int area_kind_type(AreaKind kind, bool echo = false);

// The kind of an area type as AreaOpen takes it (the echo bit ignored); nullopt for a type
// that names no back end.
std::optional<AreaKind> area_kind_of_type(int type);

// What callers of the operations may rely on for an area of a kind: each back end declares it
// about itself in its table of functions.
struct AreaKindTraits {
  // A kill moves the messages behind it down by one number (Squish, JAM); a *.MSG directory
  // keeps its numbers and leaves a gap. Numbers 1..highMsg are then all messages.
  bool renumbersAfterKill;
  // UIDs only grow and stay with their message, so a lastread mark is a UID (.sql, .jlr); a
  // *.MSG area has none, and its lastread file holds the time of the last scan instead.
  bool marksByUid;
  // Every refused read names its damage anew in ApiLastError; a *.MSG refusal of a file that
  // vanished may leave an older text standing.
  bool namesEveryDamage;
  // The area is a directory of one file per message (its name may end in '/').
  bool directory;
};
const AreaKindTraits& area_kind_traits(AreaKind kind);

// An area line of SQUISH.CFG or VESK.CFG: "-$" marks a Squish base, "-!" a JAM base, neither
// a *.MSG directory. A line with both is taken as Squish, and *both is set for --check.
AreaKind area_kind_of_flags(std::string_view line, bool* both = nullptr);

// An area name of AREAS.BBS or KAPLO.CFG: a leading '$' marks a Squish base, '!' a JAM base.
// Removes the mark from name and returns the kind.
AreaKind area_kind_take_prefix(std::string_view& name);
// The prefix that marks kind in such a name: "$", "!" or "".
const char* area_kind_prefix(AreaKind kind);

// The type word of a Maximus area.dat record: nullopt when the record names no message area
// (neither *.MSG bit 0x01 nor Squish bit 0x02).
std::optional<AreaKind> area_kind_of_area_dat(unsigned typeBits);

// A type as msgdump and msgpost take it: "squish", "msg" (or "*.msg") or "jam" in any case,
// or a number 1, 2 or 8 (decimal or 0x-hex) with or without the echo bit 0x80. The area type,
// or -1 when the text is none of them.
int area_type_from_text(std::string_view text);

// The kind of the area at path as found on disk (a *.MSG directory, then a Squish base, then a
// JAM base); nullopt when it is none of them.
std::optional<AreaKind> area_kind_on_disk(const std::string& path);

// A file name of a base ("x.sqd", "x.sqi", "x.sql", "x.jhr", "x.jdt", "x.jdx", "x.jlr", in any
// case) with its base x beside it: the base name x and, in *kind, its kind. Any other name
// comes back as it is, *kind untouched.
std::string area_base_of_file(const std::string& path, AreaKind* kind);

// The lastread file of an area at path: "<path>.sql" (Squish), "<path>.jlr" (JAM),
// "<path>/vesk.tim" (*.MSG). Found as it exists where its name or directory differs in case.
std::string area_lastread_name(AreaKind kind, const std::string& path);

// The stored lastread value of user number user (VESKP -u): the UID in the user's slot of a
// .sql, the LastReadMsg of the user's .jlr record, the time stamp in vesk.tim. 0 when the file
// or the entry is missing or too short (what a first run finds); nothing is changed.
uint32_t area_lastread_get(AreaKind kind, const std::string& path, uint16_t user);
// Stores value as the user's lastread value, creating the file when missing: a new .sql gets
// zero slots below the user's, a missing .jlr record is appended with UserCRC 0xFFFFFFFF (both
// LastReadMsg and HighReadMsg set). False when the file can be neither opened nor created.
bool area_lastread_set(AreaKind kind, const std::string& path, uint16_t user, uint32_t value);

// The lock file a program's run holds on an area, a file of its own that no back end opens:
// "<path>.<program>.lck" beside a Squish or JAM base, "<dir>/<program>.lck" in a *.MSG
// directory; program is "vesk" or "kaplo". The directory is resolved as it exists on disk (a
// configured "net" finds "NET"), so that every run naming the area by any case agrees on one
// file, and one that can be created.
std::string area_run_lock_name(AreaKind kind, const std::string& path, std::string_view program);
