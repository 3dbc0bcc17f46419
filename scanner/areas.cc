// The area list and the scanner's own addresses, read from SQUISH.CFG, AREAS.BBS and a
// Maximus area.dat; the -f selection; pattern lists.

#include "areas.h"

#include <cctype>
#include <cstring>

#include "bytes.h"
#include "pattern.h"
#include "platform.h"

namespace {

// SQUISH.CFG, AREAS.BBS and echotoss lines are read whole: a hub's EchoArea lines list many
// downlinks and easily pass 299 characters, and the flags may stand anywhere on the line.
constexpr size_t kConfigLineLength = std::string::npos;
constexpr size_t kAreaDatRead = 1120;  // one read covers the fields of a record

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The text upper-cased in ASCII, as toupper has it in the C locale these programs run in: the
// form that patterns which ignore case are compiled to and compared with. A message's text goes
// through here once, however many rules test it. The fold is plain arithmetic on each byte, a
// loop that the compiler turns into whole-register work where it can.
std::string upper(std::string_view text) {
  std::string s(text);
  char* p = s.data();
  for (size_t i = 0, n = s.size(); i < n; ++i) {
    char c = p[i];
    p[i] = c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c;
  }
  return s;
}

// Settles the shape of c from its pattern: the literal between a run of '*' at the start and
// one at the end, when it holds no '*', '+', '?', '[' or '\'. "" takes only the empty text.
void settle_shape(CompiledPattern& c) {
  const std::string& p = c.pattern;
  size_t begin = p.find_first_not_of('*');
  if (begin == std::string::npos) {
    c.shape = p.empty() ? PatternShape::kEqual : PatternShape::kAny;
    return;
  }
  size_t end = p.find_last_not_of('*') + 1;
  if (p.find_first_of("*+?[\\", begin) < end) return;  // kGeneral
  bool lead = begin > 0, trail = end < p.size();
  c.shape = lead ? (trail ? PatternShape::kContains : PatternShape::kSuffix)
                 : (trail ? PatternShape::kPrefix : PatternShape::kEqual);
  c.literal = p.substr(begin, end - begin);
}

// Does the valid pattern c take text? The same answer as match_pattern over the text,
// upper-cased unless c is exact.
bool pattern_takes(const CompiledPattern& c, TestedText& t) {
  if (!c.exact && !t.folded) {
    t.upper = upper(t.raw);
    t.folded = true;
  }
  const std::string_view text = c.exact ? t.raw : std::string_view(t.upper);
  const std::string& literal = c.literal;
  switch (c.shape) {
    case PatternShape::kAny:
      return true;
    case PatternShape::kEqual:
      return text == literal;
    case PatternShape::kPrefix:
      return text.starts_with(literal);
    case PatternShape::kSuffix:
      return text.ends_with(literal);
    case PatternShape::kContains:
      // memmem rather than string_view::find, which stops at every byte of the text that
      // equals the literal's first one.
      return memmem(text.data(), text.size(), literal.data(), literal.size()) != nullptr;
    case PatternShape::kGeneral:
      break;
  }
  // Both texts have a NUL behind them: raw by its contract, upper as a std::string.
  return match_pattern(c.pattern.c_str(), text.data()) == 0;
}

// The first two blank-separated words of text.
void first_two_words(std::string_view text, std::string_view& first, std::string_view& second) {
  std::string_view* out[2] = {&first, &second};
  first = second = {};
  size_t i = 0;
  for (auto* word : out) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    *word = text.substr(start, i - start);
  }
}

// Appends or redefines an area. Tags and paths that do not fit the list's limits are refused
// with a warning: a shortened tag could meet another area, a shortened path another base.
void define_area(AreaList& areas, std::string_view tag, const std::string& path, bool isSquish,
                 bool isEcho, bool keepKnown) {
  if (tag.size() > kMaxTagLength) {
    error_exit(0, false, {"Area tag `", tag, "' too long, area ignored!"});
    return;
  }
  if (path.size() > kMaxPathLength) {
    error_exit(0, false, {"Path of area `", tag, "' too long, area ignored!"});
    return;
  }
  AreaEntry* entry = find_area(areas, tag);
  if (entry != nullptr && keepKnown) return;
  if (entry == nullptr) {
    entry = &areas.storage.emplace_back();
    if (areas.tail != nullptr)
      areas.tail->next = entry;
    else
      areas.head = entry;
    areas.tail = entry;
  }
  entry->tag = std::string(tag);
  entry->path = path;
  entry->isSquish = isSquish;
  entry->isEcho = isEcho;
  entry->isSelected = false;
}

void read_areas_bbs(const ScannerSettings& settings, AreaList& areas, const std::string& name) {
  std::string problem;
  std::optional<std::string> content =
      read_config_file(resolve_existing(normalize_path(name)), &problem);
  if (!content) {
    error_exit(0, false, {"Error opening `", name, "'", problem.empty() ? "" : ": ", problem, "!"});
    return;
  }
  LineReader reader{*content};
  std::string line;
  bool tooLong = false;
  if (!reader.next(line, kConfigLineLength, tooLong)) return;  // the origin line
  while (reader.next(line, kConfigLineLength, tooLong)) {
    std::string_view text = clean_line(line);
    if (text.empty() || text[0] == ';') continue;
    add_area(areas, text, true, true, settings.passthrough);
  }
}

void read_addresses(ScannerSettings& settings, std::string_view text) {
  AkaTable& akas = settings.akaTable;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size()) break;
    size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    std::string_view word = text.substr(start, i - start);
    if (akas.count >= kAkaSlots) {
      error_exit(0, false, {"More than 30 addresses, `", word, "' ignored!"});
      continue;
    }
    parse_address(word, akas.slots[akas.count], false);
    ++akas.count;
  }
}

}  // namespace

bool LineReader::next(std::string& line, size_t maxLength, bool& tooLong) {
  tooLong = false;
  if (pos >= content.size()) return false;
  size_t end = content.find('\n', pos);
  size_t next = end == std::string_view::npos ? content.size() : end + 1;
  if (end == std::string_view::npos) end = content.size();
  std::string_view raw = content.substr(pos, end - pos);
  pos = next;
  ++number;
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  size_t nul = raw.find('\0');
  if (nul != std::string_view::npos) raw = raw.substr(0, nul);
  if (raw.size() > maxLength) {
    raw = raw.substr(0, maxLength);
    tooLong = true;
  }
  line.assign(raw);
  return true;
}

std::string_view clean_line(std::string& line) {
  for (char& c : line)
    if (c == '\t') c = ' ';
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::string_view text = line;
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  return text.substr(i);
}

bool keyword_with_blank(std::string_view line, std::string_view keyword, std::string_view& rest) {
  if (line.size() <= keyword.size() || line[keyword.size()] != ' ') return false;
  for (size_t i = 0; i < keyword.size(); ++i)
    if (toupper(static_cast<unsigned char>(line[i])) !=
        toupper(static_cast<unsigned char>(keyword[i])))
      return false;
  rest = line.substr(keyword.size() + 1);
  return true;
}

void add_area(AreaList& areas, std::string_view text, bool isEcho, bool fromAreasBbs,
              bool passthrough) {
  if (!passthrough) {
    if (fromAreasBbs && !text.empty() && text[0] == '#') return;
    if (!fromAreasBbs && text.find("-0") != std::string_view::npos) return;
  }
  bool isSquish = false;
  std::string_view tag, path;
  if (fromAreasBbs) {
    if (!text.empty() && text[0] == '#') text.remove_prefix(1);
    if (!text.empty() && text[0] == '$') {
      isSquish = true;
      text.remove_prefix(1);
    }
    first_two_words(text, path, tag);
  } else {
    isSquish = text.find("-$") != std::string_view::npos;
    first_two_words(text, tag, path);
  }
  if (tag.empty() || path.empty()) {
    error_exit(0, false, {"Incomplete area definition `", text, "' ignored!"});
    return;
  }
  define_area(areas, tag, normalize_path(path), isSquish, isEcho, fromAreasBbs);
}

void primary_netmail_step(ScannerSettings& settings, std::string_view text) {
  PrimaryNetmail& primary = settings.primaryNetmail;
  if (!primary.path.empty()) return;
  primary.isSquish = text.find("-$") != std::string_view::npos;
  std::string_view tag, path;
  first_two_words(text, tag, path);
  primary.path = normalize_path(path);
}

std::string parent_directory(std::string_view name) {
  std::string path = normalize_path(name);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string parent = dir_name(path);
  return parent.empty() ? std::string(".") : resolve_existing(parent);
}

bool can_write_or_create(std::string_view name) {
  std::string path = resolve_existing(normalize_path(name));
  if (path_exists(path)) return is_writable(path);
  std::string parent = parent_directory(name);
  return is_directory(parent) && is_writable(parent);
}

AreaEntry* find_area(const AreaList& areas, std::string_view tag) {
  for (AreaEntry* a = areas.head; a != nullptr; a = a->next) {
    if (a->tag.size() != tag.size()) continue;
    if (strncasecmp(a->tag.data(), tag.data(), tag.size()) == 0) return a;
  }
  return nullptr;
}

CompiledList compile_list(std::string_view list) {
  CompiledList out;
  if (list.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t end = list.find('\x01', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view p = list.substr(pos, end - pos);
    CompiledPattern c;
    c.negated = !p.empty() && p[0] == '!';
    if (c.negated) p.remove_prefix(1);
    c.exact = !p.empty() && p[0] == '"';
    if (c.exact) {
      p.remove_prefix(1);
      if (!p.empty() && p.back() == '"') p.remove_suffix(1);
      c.pattern.assign(p);
    } else {
      c.pattern = upper(p);
    }
    // The matcher reads the pattern as a C string: it ends at a NUL.
    c.pattern.resize(strlen(c.pattern.c_str()));
    c.valid = is_valid_pattern(c.pattern.c_str()) == 0;
    if (c.valid) settle_shape(c);
    out.push_back(std::move(c));
    if (end == list.size()) break;
    pos = end + 1;
  }
  return out;
}

int match_compiled_list(TestedText& text, const CompiledList& list) {
  for (const CompiledPattern& c : list) {
    // From and To names are stored untested; a pattern the matcher refuses matches nothing.
    if (c.valid && pattern_takes(c, text)) return c.negated ? -1 : 1;
  }
  return !list.empty() && list.back().negated ? 1 : 0;
}

int match_compiled_list(std::string_view text, const CompiledList& list) {
  std::string copy(text);
  TestedText t;
  t.raw = copy.c_str();
  return match_compiled_list(t, list);
}

int match_pattern_list(std::string_view text, std::string_view list) {
  return match_compiled_list(text, compile_list(list));
}

void parse_squish_cfg(ScannerSettings& settings, AreaList& areas, std::string_view content) {
  LineReader reader{content};
  std::string line;
  bool tooLong = false;
  while (reader.next(line, kConfigLineLength, tooLong)) {
    std::string_view text = clean_line(line);
    if (text.empty() || text[0] == ';') continue;
    std::string_view rest;
    if (keyword_with_blank(text, "EchoArea", rest) || keyword_with_blank(text, "LocalArea", rest)) {
      add_area(areas, rest, true, false, settings.passthrough);
    } else if (keyword_with_blank(text, "NetArea", rest)) {
      primary_netmail_step(settings, rest);
      add_area(areas, rest, false, false, settings.passthrough);
    } else if (keyword_with_blank(text, "AreasBBS", rest)) {
      while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
      read_areas_bbs(settings, areas,
                     settings.areasBbsFile ? *settings.areasBbsFile : std::string(rest));
    } else if (keyword_with_blank(text, "Address", rest)) {
      read_addresses(settings, rest);
    }
  }
}

void read_squish_cfg(ScannerSettings& settings, AreaList& areas) {
  std::optional<std::string> found = search_file(normalize_path(settings.squishCfg));
  std::optional<std::string> content;
  std::string problem;
  if (found) content = read_config_file(*found, &problem);
  if (!content)
    error_exit(203, false,
               {"Error opening `", settings.squishCfg, "'", problem.empty() ? "" : ": ", problem,
                "!"});
  parse_squish_cfg(settings, areas, *content);
}

void parse_area_dat(const std::string& name, AreaList& areas, std::string_view content) {
  if (content.size() < 4 || content.substr(0, 4) != "ADAT")
    error_exit(206, false, {"`", name, "' is not in Maximus-Format!"});
  // Bytes that a record does not have read as 0.
  auto byte_at = [](std::string_view rec, size_t i) -> uint8_t {
    return i < rec.size() ? uint8_t(rec[i]) : 0;
  };
  size_t recordLength = size_t(byte_at(content, 4)) | size_t(byte_at(content, 5)) << 8;
  for (size_t offset = 0; offset < content.size(); offset += recordLength) {
    std::string_view rec = content.substr(offset, kAreaDatRead);
    if (rec.size() < 4 || rec.substr(0, 4) != "ADAT") break;
    unsigned type = unsigned(byte_at(rec, 48)) | unsigned(byte_at(rec, 49)) << 8;
    if ((type & 0x03) != 0) {
      std::string_view path = rec.size() > 50 ? rec.substr(50, 80) : std::string_view();
      path = path.substr(0, path.find('\0'));
      std::string_view tag = rec.size() > 130 ? rec.substr(130) : std::string_view();
      tag = tag.substr(0, tag.find('\0'));
      // A record without tag or path names no area that could be opened.
      if (!tag.empty() && !path.empty())
        define_area(areas, tag, normalize_path(path), (type & 0x02) != 0, (type & 0x80) != 0,
                    false);
    }
    // A record length of 0 would read the first record for ever.
    if (recordLength == 0) break;
  }
}

void read_area_dat(ScannerSettings& settings, AreaList& areas) {
  const std::string& name = *settings.areaDatFile;
  std::optional<std::string> found = search_file(normalize_path(name));
  std::optional<std::string> content;
  std::string problem;
  if (found) content = read_config_file(*found, &problem);
  if (!content)
    error_exit(206, false, {"Error opening `", name, "'", problem.empty() ? "" : ": ", problem, "!"});
  parse_area_dat(name, areas, *content);
}

void select_areas(const ScannerSettings& settings, AreaList& areas) {
  if (!settings.echotoss) return;
  const std::string& value = *settings.echotoss;
  std::optional<std::string> found = search_file(normalize_path(value));
  std::optional<std::string> content;
  std::string problem;
  if (found) content = read_config_file(*found, &problem);
  if (!problem.empty()) error_exit(206, false, {"Error opening `", value, "': ", problem, "!"});
  if (content) {
    LineReader reader{*content};
    std::string line;
    bool tooLong = false;
    while (reader.next(line, kConfigLineLength, tooLong)) {
      for (char& c : line)
        if (c == '\t') c = ' ';
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (AreaEntry* a = find_area(areas, line)) a->isSelected = true;
    }
    return;
  }
  if (is_valid_pattern(value.c_str()) != 0) error_exit(210, true, {"Invalid tag `", value, "'!"});
  for (AreaEntry* a = areas.head; a != nullptr; a = a->next)
    if (match_pattern_list(a->tag, value) == 1) a->isSelected = true;
}
