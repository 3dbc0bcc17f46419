#include "config.h"

#include <cctype>

#include "msgapi.h"
#include "platform.h"

namespace {

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string_view skip_white(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  return text;
}

void strip_trailing_white(std::string& text) {
  while (!text.empty() && is_white(text.back())) text.pop_back();
}

// A decimal number as the C library's atoi reads it: white space, an optional sign, the leading
// digits; 0 without digits. Digits are summed modulo 2^32, so a long run cannot overflow.
int32_t read_number(std::string_view text) {
  text = skip_white(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint32_t value = 0;
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    value = value * 10u + static_cast<uint32_t>(text.front() - '0');
    text.remove_prefix(1);
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

// Splits text into lines the way a reader with a buffer of kConfigLineSize characters sees
// them: a line longer than the buffer comes in pieces of kConfigLineSize - 1 characters. Each
// piece keeps its line feed, if it has one. A NUL byte ends what a line shows. f gets each
// piece and the number of the line it belongs to (1 for the first).
template <typename F>
void for_each_piece(std::string_view text, F&& f) {
  const size_t piece = kConfigLineSize - 1;
  size_t pos = 0;
  int number = 1;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = (end == std::string_view::npos) ? text.size() : end + 1;
    if (end - pos > piece) end = pos + piece;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    const bool lineEnds = line.back() == '\n';
    size_t nul = line.find('\0');
    if (nul != std::string_view::npos) line = line.substr(0, nul);
    f(line, number);
    if (lineEnds) ++number;
  }
}

// The first word of a line, as a warning shows it: up to white space, at most 40 characters.
std::string first_word(std::string_view line) {
  size_t end = 0;
  while (end < line.size() && end < 40 && !is_white(line[end])) ++end;
  return std::string(line.substr(0, end));
}

// Notes a fatal condition of the line being read. Returns what the reader should go on with:
// false (stop, *fatal set) in a run; true (go on, *fatal empty) when notes ask to keep going.
bool refuse(const std::string& message, std::string* fatal, ConfigNotes* notes) {
  if (notes != nullptr) {
    notes->add(true, message);
    if (notes->keepGoing) return true;
  }
  *fatal = message;
  return false;
}

// Removes the line feed of a line, and a carriage return before it.
std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

// Adds one DirectPoint entry. False when the entry was refused (noted, and *fatal set unless
// the notes keep going); *full is set once the table is full, when no later entry can be taken.
bool add_direct_point(BundlerSettings& s, std::string_view text, std::string* fatal,
                      ConfigNotes* notes, bool* full) {
  std::string refused;
  DomainAddress a = read_address(s, text, &refused);
  if (!refused.empty()) {
    refuse(refused, fatal, notes);
    return false;
  }
  if (s.directPointCount + 1 >= kMaxDirectPoints) {
    *full = true;
    refuse("Too many `DirectPoint's (use wildcards)!", fatal, notes);
    return false;
  }
  s.directPoints[s.directPointCount++] = a;
  return true;
}

bool apply_direct_point(BundlerSettings& s, std::string_view value, std::string* fatal,
                        ConfigNotes* notes) {
  const bool keepGoing = notes != nullptr && notes->keepGoing;
  bool full = false;
  value = skip_white(value);
  if (value.empty() || value.front() != '@') {
    return add_direct_point(s, value, fatal, notes, &full) || keepGoing;
  }
  const std::string written(value.substr(1));
  const std::string name = resolve_existing(normalize_path(written));
  std::string problem;
  std::optional<std::string> content = read_config_file(name, &problem);
  if (!content) {
    return refuse("DirectPoint: @-File " + written + (problem.empty() ? " not found" : ": " + problem) +
                      "!",
                  fatal, notes);
  }
  // Problems of the list are noted at their line in the list.
  std::string outerFile;
  int outerLine = 0;
  if (notes != nullptr) {
    outerFile = notes->file;
    outerLine = notes->line;
    notes->file = name;
  }
  // One address per line. Lines are read whole: a long line or an empty one adds no entry of
  // its own.
  bool ok = true;
  size_t pos = 0;
  for (int number = 1; pos < content->size() && ok && !full; ++number) {
    size_t end = content->find('\n', pos);
    if (end == std::string::npos) end = content->size();
    std::string_view line(content->data() + pos, end - pos);
    pos = end + 1;
    if (skip_white(line).empty()) continue;
    if (notes != nullptr) notes->line = number;
    ok = add_direct_point(s, line, fatal, notes, &full) || keepGoing;
  }
  if (notes != nullptr) {
    notes->file = outerFile;
    notes->line = outerLine;
  }
  return ok;
}

void apply_domain(BundlerSettings& s, std::string_view value, std::string* console,
                  ConfigNotes* notes) {
  std::vector<std::string_view> tokens;
  auto separator = [](char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t pos = 0;
  while (pos < value.size() && tokens.size() < 6) {
    while (pos < value.size() && separator(value[pos])) ++pos;
    size_t end = pos;
    while (end < value.size() && !separator(value[end])) ++end;
    if (end > pos) tokens.push_back(value.substr(pos, end - pos));
    pos = end;
  }
  if (tokens.size() < 2) return;
  auto token = [&](size_t i) -> std::string_view { return i < tokens.size() ? tokens[i] : ""; };

  DomainEntry fields;
  fields.outboundName = std::string(tokens[1].substr(0, 8));
  fields.netmailArea = normalize_area_name(token(2), false, true, console);
  if (!fields.netmailArea) fields.netmailArea = "*";
  std::optional<std::string>* others[] = {&fields.receivedArea, &fields.sentArea,
                                          &fields.archiveArea};
  for (size_t i = 0; i < 3; ++i) {
    std::string_view t = token(3 + i);
    if (!t.empty() && t.front() != '-') *others[i] = normalize_area_name(t, false, false, console);
  }

  DomainEntry* entry = nullptr;
  for (int i = 0; i < s.domainCount && entry == nullptr; ++i) {
    if (starts_with_nocase(tokens[0], s.domains[i]->name)) entry = s.domains[i];
  }
  if (entry == nullptr) {
    if (s.domainCount >= kMaxDomains) return;
    entry = &s.domainStore.emplace_back();
    entry->name = std::string(tokens[0]);
    s.domains[s.domainCount++] = entry;
  }
  fields.name = entry->name;
  *entry = std::move(fields);
  if (notes != nullptr) notes->domainLine[entry] = notes->line;
}

bool real_area(const std::optional<std::string>& area) {
  return area && !area->empty() && area->front() != '*';
}

}  // namespace

void ConfigNotes::add(bool error, std::string text, int atLine) {
  ConfigNote note;
  note.file = file;
  note.line = atLine < 0 ? line : atLine;
  note.error = error;
  note.text = std::move(text);
  notes.push_back(std::move(note));
}

std::string note_text(const ConfigNote& note) {
  std::string text = note.file;
  if (note.line > 0) text += ":" + std::to_string(note.line);
  return text + ": " + note.text;
}

void capitalize_words(std::string& text) {
  bool inWord = false;
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      c = static_cast<char>(inWord ? std::tolower(u) : std::toupper(u));
      inWord = true;
    } else {
      inWord = false;
    }
  }
}

std::optional<std::string> normalize_area_name(std::string_view text, bool addSeparator,
                                               bool validate, std::string* console) {
  const std::string_view written = skip_white(text);
  if (written.empty()) return std::nullopt;
  std::string name = normalize_path(written);
  strip_trailing_white(name);
  if (name.size() > 1 && name.back() == '/' && name[name.size() - 2] != ':') name.pop_back();
  // Letters keep their case: on a file system that tells case apart, capitalising the words
  // would name a directory no other program uses.
  if (name.empty() || name.front() != '$') {
    if (validate && !AreaValidate(kAreaMsgDir, name.c_str()) && console != nullptr) {
      *console += "Invalid .MSG-Area '" + std::string(written) + "'!\n";
      *console += "  KAPLO may fail to execute properly because of this!\n";
    }
    if (addSeparator) {
      strip_trailing_white(name);
      if (name.empty() || name.back() != '/') name += '/';
    }
  } else if (validate && !AreaValidate(kAreaSquish, name.c_str() + 1) && console != nullptr) {
    *console += "Invalid Squish-Area '" + std::string(written.substr(1)) + "'!\n";
    *console += "  KAPLO may fail to execute properly because of this!\n";
  }
  return name;
}

std::string parent_directory(std::string_view outboundPath) {
  if (outboundPath.empty()) return "";
  std::string_view path = outboundPath.substr(0, outboundPath.size() - 1);
  size_t at = path.rfind('/');
  if (at == std::string_view::npos) at = path.rfind(':');
  if (at == std::string_view::npos || at == 0) return "";
  return std::string(path.substr(0, at + 1));
}

bool apply_config_line(BundlerSettings& s, std::string_view line, std::string* console,
                       std::string* fatal, ConfigNotes* notes) {
  int number = 0;
  for (int i = 0; KeywordTable[i].length != 0; ++i) {
    if (starts_with_nocase(line, std::string_view(KeywordTable[i].name, KeywordTable[i].length))) {
      number = i + 1;
      break;
    }
  }
  if (number == 0) {
    // A line that begins with white space is passed over as the keywords must begin in the
    // first column; any other line is most likely a misspelt keyword and worth a word.
    if (notes != nullptr && !line.empty() && !is_white(line.front())) {
      notes->add(false, "unknown keyword `" + first_word(line) + "', line ignored");
    }
    return true;
  }
  const std::string_view raw = line.substr(KeywordTable[number - 1].length);
  const std::string_view value = skip_white(raw);
  std::string refused;
  switch (number) {
    case kKwZone:
      s.defaultZone = read_number(raw);
      if (s.defaultZone == 0) *console += "Illegal zone " + std::string(raw) + "!\n";
      break;
    case kKwStatusLog:
      s.logName = normalize_path(value);
      break;
    case kKwBoss:
      s.boss = read_address(s, value, &refused);
      break;
    case kKwPoint:
    case kKwAka:
    case kKwAddress:
      if (s.ownCount >= kMaxOwnAddresses) {
        *console += "Too many own addresses, `" + std::string(value) + "' ignored!\n";
        break;
      }
    {
      DomainAddress own = read_address(s, value, &refused);
      if (!refused.empty()) break;
      if (notes != nullptr) notes->ownLine[s.ownCount] = notes->line;
      s.ownAddresses[s.ownCount++] = own;
      s.defaultZone = s.ownAddresses[0].zone;
      break;
    }
    case kKwHold: {
      auto path = normalize_area_name(value, true, false, console);
      s.outboundPath = path ? *path : "./";
      // A name written like a Squish area ("$out") gets no separator from the normal form;
      // the outbound path must always end with one.
      if (s.outboundPath.back() != '/') s.outboundPath += '/';
      s.parentDir = parent_directory(s.outboundPath);
      break;
    }
    case kKwNodeList:
    case kKwApplication:
      break;
    case kKwNetMail:
      s.netmailArea = normalize_area_name(value, false, true, console);
      break;
    case kKwPrivateNet:
      s.privateNet = read_number(raw);
      break;
    case kKwNoZones:
      s.noZones = true;
      break;
    case kKwDomain:
      apply_domain(s, raw, console, notes);
      break;
    case kKwFlags:
      s.flagsDir = normalize_area_name(value, true, true, console);
      if (s.flagsDir && s.flagsDir->back() != '/') *s.flagsDir += '/';
      break;
    case kKwPasswords:
    case kKwPwFile:
      s.passwordsName = normalize_path(value);
      break;
    case kKwLogLevel:
      s.logLevel = read_number(raw);
      break;
    case kKwNoForward:
      s.noForward = !s.noForward;
      break;
    case kKwSameDirectory:
      s.sameDirectory = !s.sameDirectory;
      break;
    case kKwKillIntransit:
      s.killInTransit = !s.killInTransit;
      break;
    case kKwDirectPoint:
      return apply_direct_point(s, value, fatal, notes);
    case kKwNormalMail: {
      std::string word(value);
      strip_trailing_white(word);
      if (starts_with_nocase(word, "Outbound") && word.size() == 8) {
        s.normalToOutbound = true;
      } else if (starts_with_nocase(word, "Staging") && word.size() == 7) {
        s.normalToOutbound = false;
      } else if (notes != nullptr) {
        notes->add(false, "NormalMail `" + word + "' is neither Outbound nor Staging, line ignored");
      }
      break;
    }
  }
  if (!refused.empty()) return refuse(refused, fatal, notes);
  return true;
}

bool read_configuration_text(BundlerSettings& s, std::string_view text, std::string* console,
                             std::string* fatal, ConfigNotes* notes) {
  bool ok = true;
  for_each_piece(text, [&](std::string_view line, int number) {
    if (!ok || line.empty() || line.front() == '%' || line.front() == ';') return;
    if (line.size() < 3) return;
    const size_t shown = console->size();
    if (notes != nullptr) notes->line = number;
    ok = apply_config_line(s, without_line_end(line), console, fatal, notes);
    if (notes != nullptr && console->size() > shown) {
      // The line's warnings ("Illegal zone ...", invalid areas), with their place.
      std::string said = console->substr(shown);
      while (!said.empty() && said.back() == '\n') said.pop_back();
      notes->add(false, said);
      notes->notes.back().inConsole = true;
    }
  });
  return ok;
}

bool read_configuration(BundlerSettings& s, std::string* console, std::string* fatal,
                        ConfigNotes* notes) {
  const std::string name = locate_file(normalize_path(s.configName));
  std::string problem;
  std::optional<std::string> text = read_config_file(name, &problem);
  if (!text) {
    *fatal = "Error opening `" + s.configName + "'" + (problem.empty() ? "" : ": " + problem) + "!";
    if (notes != nullptr) {
      notes->file = notes->configFile = s.configName;
      notes->add(true, *fatal, 0);
    }
    return false;
  }
  if (notes != nullptr) notes->file = notes->configFile = name;
  return read_configuration_text(s, *text, console, fatal, notes);
}

void complete_settings(BundlerSettings& s) {
  DomainAddress& primary = s.ownAddresses[0];
  if (s.boss.zone == 0) s.boss.zone = primary.zone;
  if (s.boss.net == 0) {
    s.boss = primary;
    s.boss.point = 0;
  }
  if (s.privateNet >= 0 && primary.point != 0) {
    s.mainAddress = s.boss;
    s.mainAddress.point = primary.point;
    primary.net = static_cast<uint16_t>(s.privateNet & 0xFFFF);
    primary.node = primary.point;
    primary.point = 0;
  } else {
    s.mainAddress = primary;
  }
  // The outbound path keeps its default "./" when there was no Hold line.
  s.parentDir = parent_directory(s.outboundPath);
  for (int i = 0; i < s.directPointCount && i < kMaxDirectPoints; ++i) {
    if (s.directPoints[i].domain == nullptr) s.directPoints[i].domain = primary.domain;
  }
  DomainEntry* mainDomain = main_domain(s);
  if (mainDomain == nullptr) return;
  for (int i = 1; i < s.domainCount; ++i) {
    if (s.domains[i] == mainDomain) std::swap(s.domains[0], s.domains[i]);
  }
  if (s.domainCount > 0 && s.domains[0]->netmailArea) s.netmailArea = s.domains[0]->netmailArea;
}

bool read_passwords_text(BundlerSettings& s, std::string_view text, std::string* fatal,
                         ConfigNotes* notes) {
  bool ok = true;
  for_each_piece(text, [&](std::string_view line, int number) {
    if (!ok) return;
    size_t first = 0;
    while (first < line.size() && line[first] == ' ') ++first;
    if (first < line.size() && (line[first] == '%' || line[first] == ';')) return;
    if (line.size() < 3) return;
    line = without_line_end(line);
    if (!starts_with_nocase(line, "Password")) return;
    std::string_view rest = skip_white(line.substr(8));
    std::string refused;
    DomainAddress a = read_address(s, rest, &refused);
    if (!refused.empty()) {
      if (notes != nullptr) notes->line = number;
      ok = refuse(refused, fatal, notes);
      return;
    }
    size_t token = 0;
    while (token < rest.size() && !is_white(rest[token])) ++token;
    s.passwords.push_back(PasswordEntry{a, std::string(skip_white(rest.substr(token)))});
  });
  return ok;
}

bool read_passwords(BundlerSettings& s, std::string* fatal, ConfigNotes* notes) {
  if (s.passwordsName.empty()) return true;
  const std::string name = locate_file(normalize_path(s.passwordsName));
  std::string problem;
  std::optional<std::string> text = read_config_file(name, &problem);
  // A passwords file that is not there means no passwords; one that is there but cannot be a
  // passwords file is refused, since a run would otherwise send every packet without one.
  if (!text && !problem.empty() && !is_directory(name)) {
    if (notes != nullptr) {
      notes->file = name;
      notes->line = 0;
    }
    return refuse("Error opening `" + s.passwordsName + "': " + problem + "!", fatal, notes);
  }
  if (!text) return true;
  if (notes != nullptr) {
    notes->file = name;
    notes->passwordsFile = name;
  }
  return read_passwords_text(s, *text, fatal, notes);
}

void check_settings(const BundlerSettings& s, ConfigNotes& notes) {
  notes.file = notes.configFile;
  if (s.ownCount == 0) {
    notes.add(true, "no own address configured (Address, Aka or Point line)", 0);
  }
  // Each domain's netmail area is matched against the own addresses of that domain only (unless
  // SameDirectory): an address without a domain then belongs to none of them.
  if (s.domainCount > 0 && !s.sameDirectory) {
    // The domain to suggest: the first one that has a Domain line.
    const DomainEntry* suggested = s.domains[0];
    for (int d = s.domainCount - 1; d >= 0; --d) {
      if (notes.domainLine.count(s.domains[d]) != 0) suggested = s.domains[d];
    }
    for (int i = 0; i < s.ownCount && i < kMaxOwnAddresses; ++i) {
      const DomainAddress& own = s.ownAddresses[i];
      if (own.domain != nullptr) continue;
      const std::string text = address_text(s, own);
      notes.add(false,
                "own address " + text + " has no domain while domains are configured: " +
                    "mail to it is not recognised and would be packed for this system; " +
                    "write " + text + "@" + suggested->name,
                notes.ownLine[i]);
    }
  }

  // The walk over the domains as the packing does it: the first area is the NetMail area (the
  // main domain's, once completed), then each later domain's until one has none.
  auto never = [&](int d, const std::string& why) {
    const DomainEntry& e = *s.domains[d];
    auto at = notes.domainLine.find(&e);
    notes.add(
        false,
        "netmail area `" + *e.netmailArea + "' of domain `" + e.name + "' is never packed: " + why,
        at == notes.domainLine.end() ? 0 : at->second);
  };
  if (!s.netmailArea) {
    const DomainEntry* mainDomain = main_domain(s);
    const std::string why = mainDomain == nullptr
                                ? "there is no NetMail line and the primary address has no domain"
                                : "there is no NetMail line and domain `" + mainDomain->name +
                                      "' of the primary address has no Domain line";
    for (int d = 0; d < s.domainCount; ++d) {
      if (real_area(s.domains[d]->netmailArea)) never(d, why);
    }
    return;
  }
  if (s.domainCount > 0 && main_domain(s) == nullptr && real_area(s.domains[0]->netmailArea) &&
      *s.domains[0]->netmailArea != *s.netmailArea) {
    never(0, "the primary address has no domain, so the NetMail area `" + *s.netmailArea +
                 "' is packed in its place");
  }
  int end = 1;
  while (end < s.domainCount && s.domains[end]->netmailArea) ++end;
  for (int d = end + 1; d < s.domainCount; ++d) {
    if (!real_area(s.domains[d]->netmailArea)) continue;
    never(d, "the domains are packed in table order and domain `" + s.domains[end]->name +
                 "' before it, known only from an address, has no netmail area and ends the " +
                 "walk; give `" + s.domains[end]->name + "' a Domain line");
  }
}
