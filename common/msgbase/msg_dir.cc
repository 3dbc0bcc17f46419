// *.MSG directories: one file N.msg per message, a 190-byte stored header followed by the text.
// Kludges are ordinary lines at the top of the text; the leading run of them is handed out as
// control information. Zones and points travel in INTL/FMPT/TOPT kludge lines.
//
// Writes are ordered for crash safety: a new message first reserves its number by creating an
// empty N.msg exclusively (readers ignore files shorter than a header), the whole message is then
// written into a temporary file and renamed over N.msg when the message is closed. A writer killed
// at any point leaves either no message, an ignored empty file, or the complete message.
#include "msg_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api_error.h"
#include "bytes.h"
#include "control_info.h"
#include "platform.h"

namespace {

constexpr size_t kStoredHeaderSize = 190;
// Larger files are refused rather than read into memory whole.
constexpr uint64_t kMaxMessageFile = 64u << 20;
constexpr uint32_t kMaxNumber = 0x7FFFFFFF;
constexpr int kMaxCreateTries = 1000;

// Every refusal of a message file goes through here: "path: what" for ApiLastError.
bool refuse(const std::string& name, const std::string& what, ApiErrorKind kind) {
  set_api_error(name + ": " + what, kind);
  return false;
}

// A message's file that a system call just failed on: gone (ENOENT) is no such message, any
// other failure has its kind from errno. Returns false.
bool file_failed() { return failed(errno == ENOENT ? ApiErrorKind::kNotFound : errno_kind()); }

// Offsets in the stored header.
constexpr size_t kFrom = 0, kTo = 36, kSubject = 72, kDate = 144, kTimesRead = 164,
                 kDestNode = 166, kOrigNode = 168, kCost = 170, kOrigNet = 172, kDestNet = 174,
                 kDateWritten = 176, kDateArrived = 180, kReplyTo = 184, kAttr = 186,
                 kNextReply = 188;

}  // namespace

struct AreaImpl {
  std::string dir;
  uint16_t defaultZone = 0;
  bool echo = false;
  std::vector<uint32_t> numbers;             // existing messages, ascending
  std::map<uint32_t, std::string> oddNames;  // numbers whose file is not named exactly "N.msg"
  std::vector<ShortMessageFile> shortFiles;  // as the listing found them, by number
  std::vector<Message*> open;                // messages not yet closed
};

struct MessageImpl {
  int mode = 0;
  std::string fileName;    // the message's file
  File file;  // opened for writing by the read of a handle that may write, kept until its close
  bool isNew = false;      // we reserved the number with an empty file
  bool loaded = false;     // raw holds the file (read and read-write handles)
  std::string raw;         // the whole file as read
  uint8_t stored[kStoredHeaderSize] = {};
  bool foreignDates = false;  // bytes 176-183 hold no plausible dates (other convention)
  MessageHeader header;       // as handed out
  std::string control;        // leading kludges, INTL/FMPT/TOPT taken out
  size_t bodyStart = 0;       // offset of the text in raw
  // Write state.
  bool headerGiven = false;
  bool controlDone = false;  // control information fixed by the first write
  bool dirty = false;        // the file must be rewritten at close
  std::string text;          // text to be written
};

namespace {

// ---- Names and listing ---------------------------------------------------------------------

std::string canonical_name(uint32_t number) { return std::to_string(number) + ".msg"; }

// Number of a name "N.msg" (any case of the extension, digits only), or 0.
uint32_t number_of(std::string_view name) {
  if (name.size() < 5 || name.size() > 14) return 0;
  size_t digits = name.size() - 4;
  uint64_t n = 0;
  for (size_t i = 0; i < digits; i++) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + uint64_t(name[i] - '0');
  }
  if (n > kMaxNumber) return 0;
  return uint32_t(n);
}

// True when name is exactly "N.msg" for its number n > 0: lower-case extension, no leading
// zero. "7.msg" -> true; "7.MSG", "07.msg" -> false.
bool is_canonical_name(std::string_view name) {
  return name.size() > 4 && name[0] != '0' && name.substr(name.size() - 4) == ".msg";
}

// Lists the directory: every file N.msg with N > 0 that holds at least a stored header. When
// one number has several names ("7.msg", "7.MSG"), the exact lower-case name wins, else the
// first in name order. Files too short for a header, but not empty, go to shortFiles. A
// directory may hold a hundred thousand messages: of the usual names "N.msg" only the numbers
// are kept, and only the other names are kept as text.
void list_messages(AreaImpl& a) {
  struct Found {
    uint32_t number;
    uint32_t odd;  // 0 for the name "N.msg", else 1 + its index in odd
  };
  std::vector<Found> found;
  std::vector<std::string> odd;
  a.shortFiles.clear();
  visit_directory_sizes(a.dir, "*.msg", [&](const char* name, std::optional<uint64_t> size) {
    uint32_t n = number_of(name);
    if (n == 0 || !size) return;
    if (*size < kStoredHeaderSize) {
      if (*size > 0) a.shortFiles.push_back({n, name, *size});
      return;
    }
    if (is_canonical_name(name)) {
      found.push_back({n, 0});
    } else {
      odd.emplace_back(name);
      found.push_back({n, uint32_t(odd.size())});
    }
  });
  // By number, and within a number the name that wins first.
  auto wins = [&odd](const Found& x, const Found& y) {
    if (x.number != y.number) return x.number < y.number;
    if ((x.odd == 0) != (y.odd == 0)) return x.odd == 0;
    return x.odd != 0 && odd[x.odd - 1] < odd[y.odd - 1];
  };
  std::sort(found.begin(), found.end(), wins);
  auto by_number = [](const ShortMessageFile& x, const ShortMessageFile& y) {
    return x.number != y.number ? x.number < y.number : x.name < y.name;
  };
  std::sort(a.shortFiles.begin(), a.shortFiles.end(), by_number);
  a.numbers.clear();
  a.oddNames.clear();
  a.numbers.reserve(found.size());
  for (const Found& f : found) {
    if (!a.numbers.empty() && a.numbers.back() == f.number) continue;
    a.numbers.push_back(f.number);
    if (f.odd != 0) a.oddNames[f.number] = std::move(odd[f.odd - 1]);
  }
}

// Highest number among all N.msg names, whatever their size (empty files of writers included).
uint32_t highest_name(const AreaImpl& a) {
  uint32_t high = 0;
  for (const std::string& name : list_directory(a.dir, "*.msg")) high = std::max(high, number_of(name));
  return high;
}

void update_counts(Area* area) {
  const AreaImpl& a = *area->impl;
  area->numMsg = uint32_t(a.numbers.size());
  area->highMsg = a.numbers.empty() ? 0 : a.numbers.back();
}

void add_number(Area* area, uint32_t n) {
  auto& v = area->impl->numbers;
  auto it = std::lower_bound(v.begin(), v.end(), n);
  if (it == v.end() || *it != n) v.insert(it, n);
  update_counts(area);
}

void remove_number(Area* area, uint32_t n) {
  auto& v = area->impl->numbers;
  auto it = std::lower_bound(v.begin(), v.end(), n);
  if (it != v.end() && *it == n) v.erase(it);
  area->impl->oddNames.erase(n);
  update_counts(area);
}

// The file of message n as it exists: the listed name, "N.msg", or "N.MSG"; empty if none.
std::string existing_file(const AreaImpl& a, uint32_t n) {
  auto odd = a.oddNames.find(n);
  if (odd != a.oddNames.end()) {
    std::string name = join_path(a.dir, odd->second);
    if (file_exists(name)) return name;
  }
  std::string lower = join_path(a.dir, canonical_name(n));
  if (file_exists(lower)) return lower;
  std::string upper = join_path(a.dir, std::to_string(n) + ".MSG");
  if (file_exists(upper)) return upper;
  return "";
}

// ---- Dates ---------------------------------------------------------------------------------

// Packed dates that a writer of the binary-date convention could have stored. Zones and points
// of the other convention (small numbers) fail here: day 0, month 0 or a year before 1987.
bool plausible_date(PackedDate d) {
  if (d.date == 0 && d.time == 0) return false;
  int day = d.date & 31, month = (d.date >> 5) & 15, year = d.date >> 9;
  int seconds2 = d.time & 31, minute = (d.time >> 5) & 63, hour = d.time >> 11;
  return day != 0 && month >= 1 && month <= 12 && year >= 7 && hour <= 23 && minute <= 59 &&
         seconds2 <= 29;
}

bool parse_uint(const std::string& s, int* out) {
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// The date text "DD Mon YY  HH:MM:SS" (or "Www DD Mon YY HH:MM") as a packed date; 0 if the text
// is no date.
PackedDate parse_date_text(const char* field, size_t width) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i <= width; i++) {
    char c = i < width ? field[i] : '\0';
    if (c == '\0' || c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (c == '\0') break;
    } else {
      word += c;
    }
  }
  PackedDate none;
  if (!words.empty() && !words[0].empty() && !(words[0][0] >= '0' && words[0][0] <= '9'))
    words.erase(words.begin());  // weekday
  if (words.size() < 4) return none;
  int day, year, hour = 0, minute = 0, second = 0;
  if (!parse_uint(words[0], &day) || !parse_uint(words[2], &year)) return none;
  int month = -1;
  for (int m = 0; m < 12; m++) {
    bool same = words[1].size() == 3;
    for (size_t i = 0; same && i < 3; i++) same = (words[1][i] | 0x20) == kMonths[m][i];
    if (same) month = m;
  }
  const std::string& t = words[3];
  size_t c1 = t.find(':');
  if (month < 0 || c1 == std::string::npos) return none;
  size_t c2 = t.find(':', c1 + 1);
  if (!parse_uint(t.substr(0, c1), &hour) ||
      !parse_uint(t.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1),
                  &minute))
    return none;
  if (c2 != std::string::npos && !parse_uint(t.substr(c2 + 1), &second)) return none;
  if (year < 100) year += year < 80 ? 2000 : 1900;
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 || year < 1980 ||
      year > 2107)
    return none;
  struct tm tm = {};
  tm.tm_mday = day;
  tm.tm_mon = month;
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return pack_date(tm);
}

// "DD Mon YY  HH:MM:SS" from a packed date; day 0 counts as 1 and a month out of range as Jan.
std::string date_text_of(PackedDate d) {
  struct tm t = unpack_date(d);
  if (t.tm_mday == 0) t.tm_mday = 1;
  if (t.tm_mon < 0 || t.tm_mon > 11) t.tm_mon = 0;
  return fts_date_text(t);
}

// ---- Header mapping ------------------------------------------------------------------------

// Copies a stored text field into a header field: up to the first NUL, control bytes made blanks.
void copy_in(char* out, size_t outWidth, const uint8_t* in, size_t inWidth) {
  std::memset(out, 0, outWidth);
  for (size_t i = 0; i < inWidth && i < outWidth && in[i] != 0; i++)
    out[i] = in[i] < 0x20 ? ' ' : char(in[i]);
}

// Copies a header field into the stored header: at most width - 1 bytes, NUL-padded.
void copy_out(uint8_t* out, size_t width, const char* in, size_t inWidth) {
  std::memset(out, 0, width);
  for (size_t i = 0; i < width - 1 && i < inWidth && in[i] != '\0'; i++) out[i] = uint8_t(in[i]);
}

// The stored header decoded: names, addresses (zones from the default zone, points 0), dates.
void decode_stored(MessageImpl& m, uint16_t defaultZone) {
  const uint8_t* s = m.stored;
  MessageHeader& h = m.header;
  h = MessageHeader();
  copy_in(h.from, sizeof h.from, s + kFrom, 36);
  copy_in(h.to, sizeof h.to, s + kTo, 36);
  copy_in(h.subject, sizeof h.subject, s + kSubject, 72);
  copy_in(h.ftsDate, sizeof h.ftsDate - 1, s + kDate, 20);
  h.orig = {defaultZone, get_u16(s + kOrigNet), get_u16(s + kOrigNode), 0};
  h.dest = {defaultZone, get_u16(s + kDestNet), get_u16(s + kDestNode), 0};
  PackedDate written{get_u16(s + kDateWritten), get_u16(s + kDateWritten + 2)};
  PackedDate arrived{get_u16(s + kDateArrived), get_u16(s + kDateArrived + 2)};
  m.foreignDates = !plausible_date(written);
  h.dateWritten = m.foreignDates ? parse_date_text(reinterpret_cast<const char*>(s + kDate), 20)
                                 : written;
  h.dateArrived = plausible_date(arrived) ? arrived : PackedDate();
  h.replyTo = get_u16(s + kReplyTo);
  h.replyLinks[0] = get_u16(s + kNextReply);
  h.attr = get_u16(s + kAttr);
}

// The stored header for h. keepFrom, when given, is the stored header of the message being
// rewritten: its times-read/cost pair and, under the other date convention, bytes 176-183 stay.
void encode_stored(const MessageHeader& h, const uint8_t* keepFrom, uint8_t* s) {
  std::memset(s, 0, kStoredHeaderSize);
  copy_out(s + kFrom, 36, h.from, sizeof h.from);
  copy_out(s + kTo, 36, h.to, sizeof h.to);
  copy_out(s + kSubject, 72, h.subject, sizeof h.subject);
  if (h.ftsDate[0] == '\0') {
    std::string text = date_text_of(h.dateWritten);
    std::memcpy(s + kDate, text.data(), std::min<size_t>(text.size(), 19));
  } else {
    copy_out(s + kDate, 20, h.ftsDate, sizeof h.ftsDate);
  }
  put_u16(s + kDestNode, h.dest.node);
  put_u16(s + kOrigNode, h.orig.node);
  put_u16(s + kOrigNet, h.orig.net);
  put_u16(s + kDestNet, h.dest.net);
  put_u16(s + kDateWritten, h.dateWritten.date);
  put_u16(s + kDateWritten + 2, h.dateWritten.time);
  put_u16(s + kDateArrived, h.dateArrived.date);
  put_u16(s + kDateArrived + 2, h.dateArrived.time);
  put_u16(s + kReplyTo, uint16_t(h.replyTo));
  put_u16(s + kAttr, uint16_t(h.attr));
  put_u16(s + kNextReply, uint16_t(h.replyLinks[0]));
  if (keepFrom) {
    std::memcpy(s + kTimesRead, keepFrom + kTimesRead, 2);
    std::memcpy(s + kCost, keepFrom + kCost, 2);
    PackedDate written{get_u16(keepFrom + kDateWritten), get_u16(keepFrom + kDateWritten + 2)};
    if (!plausible_date(written)) std::memcpy(s + kDateWritten, keepFrom + kDateWritten, 8);
  } else if (h.orig.point != 0) {
    // Readers of the binary-date convention find the origin point here as well.
    put_u16(s + kTimesRead, h.orig.point);
    put_u16(s + kCost, uint16_t(~h.orig.point));
  }
}

// ---- Zones and points ----------------------------------------------------------------------

// Takes zones and points from INTL, FMPT and TOPT and removes the kludges it used.
void apply_zone_kludges(MessageImpl& m) {
  MessageHeader& h = m.header;
  std::string value;
  if (find_kludge(m.control.c_str(), "INTL ", &value)) {
    Address dest, orig;
    bool ok = read_intl(std::string_view(value).substr(5), dest, orig) == 6;
    // A gate-routed message keeps its INTL: its header names the gate, not the addresses.
    if (ok && dest.net == h.dest.net && dest.node == h.dest.node && orig.net == h.orig.net &&
        orig.node == h.orig.node) {
      h.dest.zone = dest.zone;
      h.orig.zone = orig.zone;
      remove_kludge(m.control, "INTL ");
    }
  }
  bool fmpt = false;
  struct {
    const char* name;
    uint16_t* point;
    bool* seen;
  } points[] = {{"FMPT ", &h.orig.point, &fmpt}, {"TOPT ", &h.dest.point, nullptr}};
  for (const auto& k : points) {
    if (!find_kludge(m.control.c_str(), k.name, &value)) continue;
    uint16_t point;
    if (!read_point_value(std::string_view(value).substr(5), point)) continue;
    *k.point = point;
    if (k.seen) *k.seen = true;
    remove_kludge(m.control, k.name);
  }
  // Writers of the binary-date convention also keep the origin point as times read = ~cost.
  uint16_t timesRead = get_u16(m.stored + kTimesRead), cost = get_u16(m.stored + kCost);
  if (!fmpt && timesRead != 0 && timesRead == uint16_t(~cost)) h.orig.point = timesRead;
}

// Kludge lines that carry zones and points of a netmail header, each one only when the control
// information does not hold it already.
std::string zone_lines(const MessageHeader& h, const std::string& control, uint16_t defaultZone) {
  std::string out, unused;
  auto zone = [&](uint16_t z) { return z == 0 ? defaultZone : z; };
  uint16_t dz = zone(h.dest.zone), oz = zone(h.orig.zone);
  if ((dz != defaultZone || oz != defaultZone) && !find_kludge(control.c_str(), "INTL", &unused)) {
    Address dest{dz, h.dest.net, h.dest.node, 0}, orig{oz, h.orig.net, h.orig.node, 0};
    out += "\x01INTL " + intl_value(dest, orig) + "\r";
  }
  if (h.orig.point != 0 && !find_kludge(control.c_str(), "FMPT", &unused))
    out += "\x01" "FMPT " + std::to_string(h.orig.point) + "\r";
  if (h.dest.point != 0 && !find_kludge(control.c_str(), "TOPT", &unused))
    out += "\x01TOPT " + std::to_string(h.dest.point) + "\r";
  return out;
}

// ---- Loading and saving --------------------------------------------------------------------

// Opens message n: the listed name, "N.msg" or "N.MSG". Sets the name it opened. A handle that
// may write opens the file for writing at once (and says so in writable), so that marking the
// message, a header-only rewrite, needs no second open; a file that it may only read is opened
// for reading, and the rewrite then opens it anew and fails as it always did.
bool open_message_file(const AreaImpl& a, uint32_t n, bool forWriting, File* f,
                       std::string* fileName, bool* writable) {
  std::string refused;  // a name that is there but would not open, and why
  ApiErrorKind refusedKind = ApiErrorKind::kNone;
  auto open = [&](std::string name) {
    *fileName = std::move(name);
    *writable = false;
    if (forWriting) {
      if (f->open(*fileName, File::kReadWrite)) return *writable = true;
      // Missing, or a directory: no use trying to read it either.
      if (errno == ENOENT || errno == ENOTDIR) return false;
      if (errno == EISDIR) {
        if (refused.empty()) {
          refused = *fileName + ": a directory, not a message file";
          refusedKind = ApiErrorKind::kDamaged;
        }
        return false;
      }
    }
    if (f->open(*fileName, File::kRead)) return true;
    if (errno != ENOENT && errno != ENOTDIR && refused.empty()) {
      refusedKind = errno_kind();
      refused = *fileName + ": cannot open: " + std::strerror(errno);
    }
    return false;
  };
  auto odd = a.oddNames.find(n);
  if (odd != a.oddNames.end() && open(join_path(a.dir, odd->second))) return true;
  if (open(join_path(a.dir, canonical_name(n)))) return true;
  if (open(join_path(a.dir, std::to_string(n) + ".MSG"))) return true;
  // No name to open: the message's file is gone (or was never there).
  if (refused.empty()) return failed(ApiErrorKind::kNotFound);
  set_api_error(refused, refusedKind);
  return false;
}

// Reads a whole message file into raw: one read into a buffer that holds most messages. A
// longer file is measured first and refused when it is larger than kMaxMessageFile, before
// more of it is read. False, with the reason set, when the file cannot be read or is too long.
bool read_message_file(const File& f, const std::string& name, std::string& raw) {
  auto cannot_read = [&name] {
    ApiErrorKind kind = errno_kind();  // before the text is made
    return refuse(name, std::string("cannot read: ") + std::strerror(errno), kind);
  };
  char first[4096];
  long got = f.read_once_at(0, first, sizeof first);
  if (got < 0) return cannot_read();
  raw.assign(first, size_t(got));
  size_t have = size_t(got);
  if (have < sizeof first) return true;
  std::optional<uint64_t> size = f.size();
  if (!size) return cannot_read();
  if (*size > kMaxMessageFile)
    return refuse(name, "file larger than 64 MiB", ApiErrorKind::kDamaged);
  // One byte more than the size shows a file that grew meanwhile; it is read on, within limits.
  size_t want = size_t(std::max<uint64_t>(*size, have)) + 1;
  for (;;) {
    raw.resize(want);
    got = f.read_once_at(have, raw.data() + have, want - have);
    if (got < 0) return cannot_read();
    have += size_t(got);
    raw.resize(have);
    if (have < want) return true;
    if (have > kMaxMessageFile)
      return refuse(name, "file larger than 64 MiB", ApiErrorKind::kDamaged);
    want = size_t(std::min<uint64_t>(uint64_t(have) * 2, kMaxMessageFile + 1));
  }
}

// Reads and decodes message n. False for a missing, short or oversized file. A handle that may
// write keeps the file open in m.file.
bool load(const AreaImpl& a, uint32_t n, MessageImpl& m) {
  File f;
  bool writable = false;
  if (!open_message_file(a, n, m.mode != kMsgRead, &f, &m.fileName, &writable)) return false;
  if (!read_message_file(f, m.fileName, m.raw)) return false;
  // An empty file is a number that a writer has reserved (or left behind): no message yet.
  if (m.raw.empty()) return failed(ApiErrorKind::kNotFound);
  if (m.raw.size() < kStoredHeaderSize)
    return refuse(
        m.fileName,
        "cut short: " + std::to_string(m.raw.size()) + " bytes, shorter than the 190-byte header",
        ApiErrorKind::kDamaged);
  if (writable) m.file = std::move(f);
  std::memcpy(m.stored, m.raw.data(), kStoredHeaderSize);
  decode_stored(m, a.defaultZone);
  size_t start = 0;
  m.control = split_kludges(m.raw.data() + kStoredHeaderSize, m.raw.size() - kStoredHeaderSize,
                            &start);
  m.bodyStart = kStoredHeaderSize + start;
  apply_zone_kludges(m);
  m.loaded = true;
  return true;
}

size_t body_length(const MessageImpl& m) { return m.raw.size() - m.bodyStart; }

// Text length as handed out: the stored text, plus the NUL that a text stored without one lacks.
uint32_t text_length(const MessageImpl& m) {
  size_t n = body_length(m);
  if (n == 0 || m.raw.back() != '\0') n++;
  return uint32_t(n);
}

// Writes content into a temporary file beside target and renames it over target. On failure
// the kind is set from the call that failed.
bool replace_file(const std::string& dir, const std::string& target, const std::string& content) {
  std::string temp = join_path(dir, base_name(target) + "." + std::to_string(current_pid()) + ".tmp");
  File f;
  if (!f.open(temp, File::kTruncate)) return failed(errno_kind());
  bool ok = f.write_at(0, content.data(), content.size()) || failed(errno_kind());
  f.close();
  if (ok) ok = rename_file(temp, target) || failed(errno_kind());
  if (!ok) remove_file(temp);
  return ok;
}

// The complete file of a message whose write is pending.
std::string compose(const Area* area, const MessageImpl& m) {
  std::string out(reinterpret_cast<const char*>(m.stored), kStoredHeaderSize);
  if (!(area->type & kAreaEcho))
    out += zone_lines(m.header, m.control, area->impl->defaultZone);
  out += expand_kludges(m.control.c_str());
  out += m.text;
  // Every text on disk ends with a NUL, even when the writer's total did not count one.
  if (out.back() != '\0') out += '\0';
  return out;
}

// Finishes a message: writes what is pending, drops an unused reservation. Returns 0 or -1.
int finish(Area* area, Message* msg) {
  MessageImpl& m = *msg->impl;
  int rc = 0;
  if (m.dirty && m.headerGiven) {
    if (!replace_file(area->impl->dir, m.fileName, compose(area, m))) rc = -1;
  } else if (m.dirty) {
    rc = -1;  // text without a header: nothing sensible to store
    failed(ApiErrorKind::kInvalidArgument);
  }
  if (m.isNew && (rc != 0 || !m.dirty)) {
    remove_file(m.fileName);
    remove_number(area, msg->number);
  }
  return rc;
}

void free_message(Message* msg) {
  auto& open = msg->area->impl->open;
  open.erase(std::remove(open.begin(), open.end(), msg), open.end());
  delete msg->impl;
  delete msg;
}

// Reserves a new message number: creates the empty file N.msg exclusively. The number is one
// above the highest; in echomail areas never 1, which holds the high water mark.
bool reserve_number(Area* area, uint32_t* number, std::string* fileName) {
  AreaImpl& a = *area->impl;
  uint32_t n = std::max<uint32_t>(area->highMsg + 1, a.echo ? 2 : 1);
  for (int tries = 0; tries < kMaxCreateTries && n <= kMaxNumber; tries++) {
    std::string name = join_path(a.dir, canonical_name(n));
    File f;
    if (f.open(name, File::kCreateExclusive)) {
      *number = n;
      *fileName = name;
      return true;
    }
    if (errno != EEXIST) return failed(errno_kind());
    // Another writer got there first: continue above everything in the directory now.
    n = std::max(n + 1, highest_name(a) + 1);
  }
  return failed(ApiErrorKind::kFull);  // no free number left (or none found in many tries)
}

}  // namespace

int msgdir_validate(const char* path) {
  return is_directory(resolve_existing(normalize_path(path))) ? 1 : 0;
}

Area* msgdir_open_area(const char* path, int mode, int type, uint16_t defaultZone) {
  std::string dir = resolve_existing(normalize_path(path));
  if (dir.empty()) return nullptr;
  if (!is_directory(dir)) {
    if (mode != kOpenCreate) return failed(ApiErrorKind::kNotFound), nullptr;
    // A new directory goes into its parent as the parent exists, in whatever case the path
    // names it ("MAIL/netmail" beside an existing "mail").
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (std::string parent = dir_name(dir); !parent.empty())
      dir = join_path(resolve_existing(parent), base_name(dir));
    if (path_exists(dir)) return failed(ApiErrorKind::kIo), nullptr;  // a file, not a directory
    if (!make_directory(dir)) return failed(errno_kind()), nullptr;
  }
  Area* area = new Area;
  area->type = type;
  area->impl = new AreaImpl;
  area->impl->dir = dir;
  area->impl->defaultZone = defaultZone;
  area->impl->echo = (type & kAreaEcho) != 0;
  list_messages(*area->impl);
  update_counts(area);
  return area;
}

int msgdir_close_area(Area* area) {
  int rc = 0;
  while (!area->impl->open.empty()) {
    Message* msg = area->impl->open.back();
    if (finish(area, msg) != 0) rc = -1;
    free_message(msg);
  }
  delete area->impl;
  delete area;
  return rc;
}

Message* msgdir_open_message(Area* area, int mode, uint32_t number) {
  if (number > kMaxNumber) return failed(ApiErrorKind::kNotFound), nullptr;
  AreaImpl& a = *area->impl;
  auto* m = new MessageImpl;
  m->mode = mode;
  if (mode == kMsgCreate && number == 0) {
    if (!reserve_number(area, &number, &m->fileName)) {
      delete m;
      return nullptr;
    }
    m->isNew = true;
    add_number(area, number);
  } else if (mode == kMsgCreate) {
    // Create over an existing number replaces that message; a free number is taken as given.
    m->fileName = existing_file(a, number);
    if (m->fileName.empty()) {
      m->fileName = join_path(a.dir, canonical_name(number));
      File f;
      if (!f.open(m->fileName, File::kCreateExclusive)) {
        failed(errno_kind());
        delete m;
        return nullptr;
      }
      m->isNew = true;
      add_number(area, number);
    }
  } else if (mode == kMsgRead || mode == kMsgReadWrite || mode == 2) {
    if (number == 0) {
      failed(ApiErrorKind::kNotFound);
      delete m;
      return nullptr;
    }
    if (!load(a, number, *m)) {
      delete m;
      return nullptr;
    }
  } else {
    delete m;
    return nullptr;
  }
  Message* msg = new Message;
  msg->area = area;
  msg->number = number;
  msg->impl = m;
  a.open.push_back(msg);
  return msg;
}

int msgdir_close_message(Message* msg) {
  int rc = finish(msg->area, msg);
  free_message(msg);
  return rc;
}

int32_t msgdir_read(Message* msg, MessageHeader* header, uint32_t offset, uint32_t textLength,
                    char* text, uint32_t controlLength, char* control) {
  const MessageImpl& m = *msg->impl;
  if (!m.loaded) return -1;
  if (header) *header = m.header;
  if (controlLength > 0 && control) {
    size_t n = std::min<size_t>(controlLength, m.control.size() + 1);
    std::memcpy(control, m.control.c_str(), n);
    control[n - 1] = '\0';
  }
  int32_t delivered = 0;
  if (textLength > 0 && text) {
    uint32_t total = text_length(m);
    if (offset < total) {
      uint32_t n = std::min(textLength, total - offset);
      n = std::min<uint32_t>(n, 0x7FFFFFFF);
      size_t stored = body_length(m);
      size_t fromFile = offset < stored ? std::min<size_t>(n, stored - offset) : 0;
      if (fromFile) std::memcpy(text, m.raw.data() + m.bodyStart + offset, fromFile);
      if (fromFile < n) text[fromFile] = '\0';  // the NUL the file lacks
      delivered = int32_t(n);
    }
  }
  return delivered;
}

int msgdir_write(Message* msg, int append, const MessageHeader* header, const char* piece,
                 uint32_t pieceLength, uint32_t /*total*/, uint32_t controlLength,
                 const char* control) {
  MessageImpl& m = *msg->impl;
  if (m.mode == kMsgRead) return -1;
  if (!piece) pieceLength = 0;
  if (!control) controlLength = 0;
  if (!header && pieceLength == 0 && controlLength == 0) return 0;  // nothing to write
  bool existing = m.loaded;
  // Header only on an existing message: the first 190 bytes change, nothing else.
  if (existing && header && pieceLength == 0 && controlLength == 0 && !m.dirty) {
    uint8_t stored[kStoredHeaderSize];
    encode_stored(*header, m.stored, stored);
    // Through the descriptor that the read opened for writing, else opened anew (which
    // fails on a file that may only be read).
    File reopened;
    File* f = &m.file;
    if (!m.file.is_open()) {
      if (!reopened.open(m.fileName, File::kReadWrite)) return file_failed(), -1;
      f = &reopened;
    }
    if (!f->write_at(0, stored, kStoredHeaderSize)) return failed(errno_kind()), -1;
    std::memcpy(m.stored, stored, kStoredHeaderSize);
    std::memcpy(m.raw.data(), stored, kStoredHeaderSize);
    m.header = *header;
    return 0;
  }
  if (!header && !m.headerGiven && !existing) return -1;  // the first write carries the header
  if (header) {
    uint8_t stored[kStoredHeaderSize];
    encode_stored(*header, existing ? m.stored : nullptr, stored);
    std::memcpy(m.stored, stored, kStoredHeaderSize);
    m.header = *header;
    m.headerGiven = true;
  } else if (existing) {
    m.headerGiven = true;
  }
  if (existing && !m.dirty) {
    // A rewrite starts from the message as stored; the text keeps no trailing NUL so that
    // appended pieces follow the last character.
    m.text = m.raw.substr(m.bodyStart);
    while (!m.text.empty() && m.text.back() == '\0') m.text.pop_back();
  }
  if (!m.controlDone && controlLength > 0) {
    m.control.assign(control, strnlen(control, controlLength));
    m.controlDone = true;
  }
  if (!append && pieceLength > 0) m.text.clear();
  m.text.append(piece ? piece : "", pieceLength);
  m.controlDone = true;
  m.dirty = true;
  return 0;
}

int msgdir_kill(Area* area, uint32_t number) {
  if (number == 0 || number > kMaxNumber) return failed(ApiErrorKind::kNotFound), -1;
  std::string name = existing_file(*area->impl, number);
  if (name.empty()) return failed(ApiErrorKind::kNotFound), -1;
  if (!remove_file(name)) return file_failed(), -1;
  remove_number(area, number);
  return 0;
}

uint32_t msgdir_number_to_uid(Area* /*area*/, uint32_t number) { return number; }

uint32_t msgdir_uid_to_number(Area* area, uint32_t uid, int mode) {
  if (uid == 0) return 0;
  const auto& v = area->impl->numbers;
  auto it = std::lower_bound(v.begin(), v.end(), uid);
  bool exact = it != v.end() && *it == uid;
  switch (mode) {
    case kUidExact:
      return exact ? uid : 0;
    case kUidNext:
      return it != v.end() ? *it : 0;
    case kUidPrevious:
      if (exact) return uid;
      return it == v.begin() ? 0 : *(it - 1);
    default:
      return 0;
  }
}

uint32_t msgdir_message_uid(Message* msg) {
  return msg->impl->mode == kMsgCreate ? 0 : msg->number;
}

uint32_t msgdir_text_length(Message* msg) {
  const MessageImpl& m = *msg->impl;
  if (!m.loaded) return 0;
  return text_length(m);
}

uint32_t msgdir_control_length(Message* msg) {
  const MessageImpl& m = *msg->impl;
  if (!m.loaded || m.control.empty()) return 0;
  return uint32_t(m.control.size() + 1);
}

const BackEnd kMsgDirBackEnd = {
    .traits =
        {
            .renumbersAfterKill = false,  // a kill leaves a gap
            .marksByUid = false,          // UIDs are the numbers; lastread is a time
            .namesEveryDamage = false,
            .directory = true,
        },
    .validate = msgdir_validate,
    .open_area = msgdir_open_area,
    .close_area = msgdir_close_area,
    .open_message = msgdir_open_message,
    .close_message = msgdir_close_message,
    .read = msgdir_read,
    .write = msgdir_write,
    .kill = msgdir_kill,
    .number_to_uid = msgdir_number_to_uid,
    .uid_to_number = msgdir_uid_to_number,
    .message_uid = msgdir_message_uid,
    .text_length = msgdir_text_length,
    .control_length = msgdir_control_length,
};

std::vector<ShortMessageFile> msgdir_short_files(const Area* area) {
  return area->impl->shortFiles;
}
