// The rule file: global statements, function blocks and their keywords, checked strictly.

#include "rules.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pattern.h"
#include "platform.h"

namespace {

// Lines outside blocks may hold 299 characters and lines inside blocks 253; a longer line ends the
// run.
constexpr size_t kOutsideLineLength = 299;
constexpr size_t kInsideLineLength = 253;
constexpr size_t kMaxNameLength = 79;

// Functions as bits, for the table of allowed keywords.
constexpr unsigned kF = 1 << 0, kK = 1 << 1, kRp = 1 << 2, kRA = 1 << 3, kN = 1 << 4, kT = 1 << 5;
constexpr unsigned kAll = kF | kK | kRp | kRA | kN | kT;

enum class Key {
  Area,
  Attrib,
  DestArea,
  Echomail,
  File,
  From,
  Kill,
  MarkReceived,
  Move,
  Netmail,
  NewAddress,
  NewAttrib,
  NoEchomail,
  NoNetmail,
  Quiet,
  Quote,
  ReplyAttrib,
  ReplyFrom,
  ReplySubj,
  Report,
  Subj,
  Text,
  To,
};

// With hasArgument set, the keyword must be followed by a blank and its argument. Without it, the
// whole line must equal the name, ignoring case.
struct KeywordInfo {
  const char* name;
  bool hasArgument;
  unsigned allowed;
  Key key;
};

// Searched in order, and the first fit wins. allowed lists the functions whose blocks may use the
// keyword.
constexpr KeywordInfo kKeywords[] = {
    {"Area", true, kAll, Key::Area},
    {"Attrib", true, kAll, Key::Attrib},
    {"DestArea", true, kF | kRp | kRA, Key::DestArea},
    {"Echomail", false, kAll, Key::Echomail},
    {"File", true, kAll, Key::File},
    {"From", true, kAll, Key::From},
    {"Kill", false, kF | kRp | kN | kT, Key::Kill},
    {"MarkReceived", false, kF | kRp | kN | kT, Key::MarkReceived},
    {"Move", false, kF, Key::Move},
    {"Netmail", false, kAll, Key::Netmail},
    {"NewAddress", true, kRA, Key::NewAddress},
    {"NewAttrib", true, kF | kRA, Key::NewAttrib},
    {"NoEchomail", false, kAll, Key::NoEchomail},
    {"NoNetmail", false, kAll, Key::NoNetmail},
    {"Quiet", false, kF, Key::Quiet},
    {"Quote", false, kRp, Key::Quote},
    {"ReplyAttrib", true, kRp, Key::ReplyAttrib},
    {"ReplyFrom", true, kRp, Key::ReplyFrom},
    {"ReplySubj", true, kRp, Key::ReplySubj},
    {"Report", false, kF, Key::Report},
    {"Subj", true, kAll, Key::Subj},
    {"Text", true, kAll, Key::Text},
    {"To", true, kAll, Key::To},
};

struct Opener {
  const char* line;
  RuleFunction function;
};
// The whole cleaned line must equal an opener, ignoring case, so "forward {" opens a block and
// "Forward{" does not.
constexpr Opener kOpeners[] = {
    {"Forward {", RuleFunction::Forward}, {"Kill {", RuleFunction::Kill},
    {"Reply {", RuleFunction::Reply},     {"ReAddress {", RuleFunction::ReAddress},
    {"Notify {", RuleFunction::Notify},   {"Twit {", RuleFunction::Twit},
};

// Attribute names; each is found anywhere in the text, case ignored.
struct AttributeName {
  const char* name;
  uint32_t bit;
};
// Several names share a bit. Because names are found as substrings, "PRIVATE" sets 0x0001 through
// "PRIV", and "CRASH" also contains "CRA".
constexpr AttributeName kAttributeNames[] = {
    {"PRIV", 0x0001},     {"CRASH", 0x0002}, {"CRA", 0x0002},  {"RCV", 0x0004},
    {"RECEIVED", 0x0004}, {"READ", 0x0004},  {"FILE", 0x0010}, {"ATT", 0x0010},
    {"ATTACH", 0x0010},   {"KSENT", 0x0080}, {"KILL", 0x0080}, {"KSNT", 0x0080},
    {"LOCAL", 0x0100},    {"LOC", 0x0100},   {"HOLD", 0x0200}, {"HLD", 0x0200},
    {"FREQ", 0x0800},     {"FRQ", 0x0800},   {"RRQ", 0x1000},  {"CPT", 0x2000},
};

// The sizes are compared first, so strncasecmp never reads past the shorter view.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// "Joe Doe 2:240/3": the name up to the first digit, trailing blanks removed and cut to
// 79 characters; the address behind it, if any.
void name_and_address(std::string_view text, std::string& name, Address& address, bool wildcards) {
  text = skip_blanks(text);
  size_t digit = 0;
  while (digit < text.size() && !is_digit(text[digit])) ++digit;
  std::string_view n = text.substr(0, digit);
  while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
  name.assign(n.substr(0, kMaxNameLength));
  // A name with no digit yields no address, and the address is left as the caller had it.
  if (digit < text.size()) parse_address(text.substr(digit), address, wildcards);
}

// Appends areas, settings and rules straight into the caller's objects as lines are read. buffer
// holds the current line and is overwritten by each next().
struct RuleReader {
  ScannerSettings& settings;
  AreaList& areas;
  RuleList& rules;
  LineReader lines;
  std::string buffer;

  // "vesk.cfg(7): Unknown keyword `Bogus'!": the file as the user named it, the line, the text.
  [[noreturn]] void fatal(std::string_view a, std::string_view b = "", std::string_view c = "") {
    error_exit(202, false,
               {settings.ruleFile, "(", std::to_string(lines.number), "): ", a, b, c, "!"});
    abort();  // not reached: error_exit ends the run (or throws, in tests)
  }

  // A pattern of the current line, refused with the file and line when the matcher refuses it.
  void pattern(PatternList& list, std::string_view text) {
    // Checked here so that the message names the file and the line; add_pattern checks once more.
    if (const char* problem = pattern_problem(text)) fatal(problem, text, "'");
    add_pattern(list, text);
  }

  // The next line, too long lines refused. False at the end of the file.
  bool next(size_t maxLength) {
    bool tooLong = false;
    if (!lines.next(buffer, maxLength, tooLong)) return false;
    if (tooLong) fatal("Line longer than ", std::to_string(maxLength), " characters");
    return true;
  }

  // Empty lines and lines starting with ';' are skipped. An unknown line starting with 'E' or 'e'
  // is ignored; any other unknown line ends the run.
  void read_file_lines() {
    while (next(kOutsideLineLength)) {
      std::string_view line = clean_line(buffer);
      if (line.empty() || line[0] == ';') continue;
      std::string_view rest;
      if (keyword_with_blank(line, "EchoArea", rest)) {
        add_area(areas, rest, true, false, settings.passthrough);
      } else if (keyword_with_blank(line, "NetArea", rest)) {
        primary_netmail_step(settings, rest);
        add_area(areas, rest, false, false, settings.passthrough);
      } else if (keyword_with_blank(line, "Sysop", rest)) {
        sysop_statement(rest);
      } else if (const Opener* opener = find_opener(line)) {
        read_function(opener->function);
      } else if (toupper(static_cast<unsigned char>(line[0])) != 'E') {
        fatal("Unknown keyword `", line, "'");
      }
    }
  }

  static const Opener* find_opener(std::string_view line) {
    for (const Opener& o : kOpeners)
      if (equal_ignoring_case(line, o.line)) return &o;
    return nullptr;
  }

  void sysop_statement(std::string_view rest) {
    std::string name;
    // Parsed without wildcards, straight into settings.sysopAddress.
    name_and_address(rest, name, settings.sysopAddress, false);
    // A line that gives only an address keeps the name known so far.
    if (!name.empty()) settings.sysopName = name;
  }

  void read_function(RuleFunction function) {
    // The rule is linked at the tail, so rules stay in file order when head and next are followed.
    Rule& r = rules.storage.emplace_back();
    if (rules.tail != nullptr)
      rules.tail->next = &r;
    else
      rules.head = &r;
    rules.tail = &r;
    r.function = function;
    // Each function starts from its own defaults, which the block's keywords may change. Reply and
    // ReAddress start on netmail, the others on echomail.
    switch (function) {
      case RuleFunction::Forward:
        r.echomail = true, r.withText = true;
        break;
      case RuleFunction::Kill:
        r.echomail = true, r.killScanned = true, r.withText = true;
        break;
      case RuleFunction::Reply:
        r.netmail = true;
        break;
      case RuleFunction::ReAddress:
        r.netmail = true, r.killScanned = true, r.withText = true;
        break;
      case RuleFunction::Notify:
        r.echomail = true, r.withText = true, r.report = true;
        break;
      case RuleFunction::Twit:
        r.echomail = true, r.withText = true;
        break;
    }
    // These flags track keywords whose presence cannot be told from the rule's fields alone.
    bool seenReplyFrom = false, seenReplySubj = false, seenFile = false, closed = false;
    const int openerLine = lines.number;
    // The opener's text and line are kept before the block is read, because next() overwrites
    // buffer and the line number.
    const std::string opener(clean_line(buffer));
    while (next(kInsideLineLength)) {
      std::string_view line = clean_line(buffer);
      if (line.empty() || line[0] == ';') continue;
      // A line starting with '}' ends the block; anything after the brace is not read.
      if (line[0] == '}') {
        closed = true;
        break;
      }
      block_line(r, line, seenReplyFrom, seenReplySubj, seenFile);
    }
    // The block runs to the end of the file and is taken as it is; a file cut short, or a
    // brace forgotten, is named so that the sysop can tell.
    if (!closed)
      error_exit(0, false,
                 {settings.ruleFile, "(", std::to_string(openerLine), "): Block `", opener,
                  "' has no closing `}', it runs to the end of the file!"});
    // Checked only after the whole block, since the required keyword may come on any of its lines.
    if (function == RuleFunction::Twit && r.file.empty())
      fatal("Function `Twit' - keyword `File' missing");
    if (function == RuleFunction::ReAddress && !address_is_set(r.newAddress))
      fatal("Function `Readdress' - keyword `NewAddress' missing");
  }

  void block_line(Rule& r, std::string_view line, bool& seenReplyFrom, bool& seenReplySubj,
                  bool& seenFile) {
    const KeywordInfo* info = nullptr;
    std::string_view rest;
    for (const KeywordInfo& k : kKeywords) {
      if (k.hasArgument ? keyword_with_blank(line, k.name, rest)
                        : equal_ignoring_case(line, k.name)) {
        info = &k;
        break;
      }
    }
    // Example: a Reply block gives bit kRp, so Move (allowed only for kF) is refused there as
    // invalid.
    unsigned bit = 1u << unsigned(r.function);
    if (info == nullptr || (info->allowed & bit) == 0) fatal("Invalid keyword `", line, "'");
    auto once = [&](bool given) {
      if (given) fatal("`", line, "' can only be defined once");
    };
    switch (info->key) {
      case Key::Area:
        // Area, Subj and Text may repeat; each line adds one more pattern to the rule's list.
        pattern(r.areaPatterns, skip_blanks(rest));
        break;
      case Key::Subj:
        pattern(r.subjPatterns, skip_blanks(rest));
        break;
      case Key::Text:
        pattern(r.textPatterns, skip_blanks(rest));
        break;
      case Key::Attrib:
        // Attrib counts as given only when its mask is nonzero. After an Attrib line that names no
        // known attribute, a second Attrib is accepted.
        once(r.attrib != 0);
        r.attrib = parse_attributes(rest);
        break;
      case Key::DestArea: {
        once(r.destArea != nullptr);
        std::string_view tag = skip_blanks(rest);
        // Areas are added as their lines are read, so a DestArea can name only an area declared
        // earlier in the file.
        r.destArea = find_area(areas, tag);
        if (r.destArea == nullptr) fatal("Unknown destination area `", tag, "'");
        break;
      }
      case Key::Echomail:
        // Echomail, NoEchomail, Netmail and NoNetmail may repeat, and the last one read wins.
        r.echomail = true;
        break;
      case Key::NoEchomail:
        r.echomail = false;
        break;
      case Key::Netmail:
        r.netmail = true;
        break;
      case Key::NoNetmail:
        r.netmail = false;
        break;
      case Key::File:
        once(seenFile);
        seenFile = true;
        r.file.assign(skip_blanks(rest));
        break;
      case Key::From:
      case Key::To: {
        NameAddress entry;
        name_and_address(rest, entry.name, entry.address, true);
        // A line that gives only an address accepts any name from or to that address.
        if (entry.name.empty()) entry.name = "*";
        (info->key == Key::From ? r.fromList : r.toList).push_back(entry);
        break;
      }
      case Key::Kill:
      // Kill and Move set the same flag.
      case Key::Move:
        r.killScanned = true;
        break;
      case Key::MarkReceived:
        r.markReceived = true;
        break;
      case Key::NewAddress:
        once(address_is_set(r.newAddress));
        parse_address(skip_blanks(rest), r.newAddress, false);
        break;
      case Key::NewAttrib:
      case Key::ReplyAttrib:
        once(r.newAttrib != kNoNewAttrib);
        // NewAttrib and ReplyAttrib share one field and are allowed in different functions. The
        // result always includes 0x0100, which kAttributeNames calls LOCAL.
        r.newAttrib = parse_attributes(rest) | 0x0100;
        break;
      case Key::Quiet:
        r.quiet = true;
        break;
      case Key::Quote:
        r.withText = true;
        break;
      case Key::Report:
        r.report = true;
        break;
      case Key::ReplyFrom:
        once(seenReplyFrom);
        seenReplyFrom = true;
        name_and_address(rest, r.replyFromName, r.replyFromAddress, false);
        break;
      case Key::ReplySubj:
        once(seenReplySubj);
        seenReplySubj = true;
        r.replySubj.assign(skip_blanks(rest));
        break;
    }
  }
};

}  // namespace

// An all-zero address counts as unset, so a rule can never give 0:0/0.0 on purpose.
bool address_is_set(const Address& a) {
  return a.zone != 0 || a.net != 0 || a.node != 0 || a.point != 0;
}

// Each message ends with an opening quote, and callers append the pattern and the closing "'".
const char* pattern_problem(std::string_view pattern) {
  switch (is_valid_pattern(std::string(pattern).c_str())) {
    case 1:
      return "Invalid escape character in regular expression `";
    case 2:
      return "Unlimited range in bracket in regular expression `";
    case 3:
      return "Unmatched bracket in regular expression `";
    default:
      return nullptr;
  }
}

void add_pattern(PatternList& list, std::string_view pattern) {
  if (const char* problem = pattern_problem(pattern))
    error_exit(202, false, {problem, pattern, "'!"});
  // Patterns are kept in one string, with '\x01' between entries.
  if (!list.empty()) list += '\x01';
  list += pattern;
}

uint32_t parse_attributes(std::string_view text) {
  // Split the text into runs of single-byte characters; a lead byte 0x81-0xFE followed by a
  // trail byte 0x40-0x7E or 0xA1-0xFE is one double-byte character and ends a run.
  uint32_t mask = 0;
  std::string run;
  auto scan_run = [&] {
    for (const AttributeName& a : kAttributeNames)
      if (run.find(a.name) != std::string::npos) mask |= a.bit;
    run.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t c = uint8_t(text[i]);
    // A lead byte that is the text's last byte has no trail byte and is taken as a single-byte
    // character.
    if (c >= 0x81 && c <= 0xFE && i + 1 < text.size()) {
      uint8_t t = uint8_t(text[i + 1]);
      if ((t >= 0x40 && t <= 0x7E) || (t >= 0xA1 && t <= 0xFE)) {
        scan_run();
        ++i;
        continue;
      }
    }
    // Upper-cased, so "priv crash" gives 0x0001 | 0x0002.
    run += char(toupper(c));
  }
  scan_run();
  return mask;
}

// Parses rule text already in memory, with the same checks as the file read by read_rule_file.
void parse_rule_file(ScannerSettings& settings, AreaList& areas, RuleList& rules,
                     std::string_view content) {
  RuleReader reader{settings, areas, rules, LineReader{content}, {}};
  reader.read_file_lines();
}

void read_rule_file(ScannerSettings& settings, AreaList& areas, RuleList& rules) {
  std::optional<std::string> found = search_file(normalize_path(settings.ruleFile));
  std::optional<std::string> content;
  std::string problem;
  if (found) content = read_config_file(*found, &problem);
  // A file that cannot be found and a file that cannot be read both end the run with 203. problem
  // adds the reason, when read_config_file gave one.
  if (!content)
    error_exit(203, false,
               {"Error opening `", settings.ruleFile, "'", problem.empty() ? "" : ": ", problem,
                "!"});
  parse_rule_file(settings, areas, rules, *content);
}
