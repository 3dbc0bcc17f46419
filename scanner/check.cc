// --check: the configuration readers run as in a real run, with error_exit turned into an
// exception so that one file's error does not hide the next file's; then the settings.

#include "check.h"

#include <cstdio>
#include <string>
#include <vector>

#include "actions.h"
#include "areas.h"
#include "msgapi.h"
#include "platform.h"
#include "rules.h"

namespace {

struct Problem {
  std::string where;  // "vesk.cfg", "vesk.cfg(3)"
  std::string text;
  int code = 0;  // the fatal code a real run would end with; 0 for a warning
};

// The number of the first line of the file name that holds needle, or 0.
int line_holding(const std::string& name, std::string_view needle) {
  if (needle.empty()) return 0;
  std::optional<std::string> found = search_file(normalize_path(name));
  std::optional<std::string> content;
  std::string problem;
  if (found) content = read_config_file(*found, &problem);
  if (!content) return 0;
  int number = 1;
  size_t start = 0;
  while (start <= content->size()) {
    size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    if (std::string_view(*content).substr(start, end - start).find(needle) != std::string::npos)
      return number;
    start = end + 1;
    ++number;
  }
  return 0;
}

// True when message begins with its own place, "vesk.cfg(7): ", as the rule file's do.
bool placed(const std::string& file, const std::string& message) {
  if (message.compare(0, file.size(), file) != 0 || message.size() <= file.size() + 3 ||
      message[file.size()] != '(')
    return false;
  size_t close = message.find("): ", file.size());
  return close != std::string::npos &&
         message.find_first_not_of("0123456789", file.size() + 1) == close;
}

// Where a message of the reader of file belongs: nothing when the message begins with its
// place, else the file, with the line when the message names a text of the file between `
// and '.
std::string place(const std::string& file, const std::string& message) {
  if (placed(file, message)) return "";
  int line = 0;
  size_t open = message.find('`');
  size_t close = open == std::string::npos ? open : message.find('\'', open + 1);
  if (close != std::string::npos)
    line = line_holding(file, std::string_view(message).substr(open + 1, close - open - 1));
  return line > 0 ? file + "(" + std::to_string(line) + ")" : file;
}

// Runs one reader; its warnings and its error go to problems under the name of file.
template <typename Reader>
bool run_reader(const std::string& file, std::vector<Problem>& problems, Reader reader) {
  error_exit_warnings().clear();
  bool ok = true;
  std::string fatal;
  int code = 0;
  try {
    reader();
  } catch (const ScannerExit& e) {
    ok = false;
    fatal = e.message;
    code = e.code;
  }
  for (const std::string& w : error_exit_warnings()) problems.push_back({place(file, w), w, 0});
  error_exit_warnings().clear();
  if (!ok) problems.push_back({place(file, fatal), fatal, code});
  return ok;
}

const char* function_name(RuleFunction f) {
  switch (f) {
    case RuleFunction::Forward:
      return "Forward";
    case RuleFunction::Kill:
      return "Kill";
    case RuleFunction::Reply:
      return "Reply";
    case RuleFunction::ReAddress:
      return "ReAddress";
    case RuleFunction::Notify:
      return "Notify";
    case RuleFunction::Twit:
      return "Twit";
  }
  return "?";
}

// "echomail areas", "netmail areas", "echomail and netmail areas" or "no area".
std::string scope(const Rule& r) {
  if (r.echomail && r.netmail) return "echomail and netmail areas";
  if (r.echomail) return "echomail areas";
  if (r.netmail) return "netmail areas";
  return "no area (NoEchomail and NoNetmail)";
}

std::string address_string(const Address& a) {
  auto part = [](uint16_t v) { return v == 0xFFFF ? std::string("*") : std::to_string(v); };
  return part(a.zone) + ":" + part(a.net) + "/" + part(a.node) + "." + part(a.point);
}

// "a | !b": the patterns of a list, as written.
std::string patterns(const PatternList& list) {
  std::string out;
  for (char c : list) out += c == '\x01' ? std::string(" | ") : std::string(1, c);
  return out;
}

void show_names(const char* keyword, const std::vector<NameAddress>& list) {
  for (const NameAddress& n : list) {
    printf("    %-8s %s", keyword, n.name.c_str());
    if (address_is_set(n.address)) printf(" %s", address_string(n.address).c_str());
    printf("\n");
  }
}

bool area_exists(const std::string& path, bool isSquish) {
  return AreaValidate(isSquish ? kAreaSquish : kAreaMsgDir, path.c_str()) != 0;
}

bool primary_missing(const ScannerSettings& s) {
  return !s.primaryNetmail.path.empty() &&
         !area_exists(s.primaryNetmail.path, s.primaryNetmail.isSquish);
}

// Why name cannot be written or created: its directory is missing or closed to this user.
std::string why_not_writable(const std::string& name) {
  std::string dir = parent_directory(name);
  if (path_exists(resolve_existing(normalize_path(name)))) return "it cannot be written to";
  if (!is_directory(dir)) return "the directory `" + dir + "' does not exist";
  return "the directory `" + dir + "' cannot be written in";
}

// "vesk.log (opened for appending)", or why it cannot be; the check opens nothing.
std::string log_state(const ScannerSettings& s) {
  if (!s.logFile) return "none (no -l)";
  if (s.logFile->empty()) return "none (-l without a name)";
  if (is_directory(resolve_existing(normalize_path(*s.logFile))))
    return *s.logFile + " (cannot be opened: it is a directory; the run goes on without a log)";
  if (can_write_or_create(*s.logFile)) return *s.logFile + " (can be opened for appending)";
  return *s.logFile + " (cannot be opened: " + why_not_writable(*s.logFile) +
         "; the run goes on without a log)";
}

void show_settings(const ScannerSettings& s, const AreaList& areas, const RuleList& rules,
                   bool rulesRead) {
  printf("Own addresses:");
  for (int i = 0; i < s.akaTable.count; ++i)
    printf(" %s", address_string(s.akaTable.slots[i]).c_str());
  printf("\nSysop: %s", s.sysopName.c_str());
  if (address_is_set(s.sysopAddress)) printf(" %s", address_string(s.sysopAddress).c_str());
  printf("\nPrimary netmail area: %s (%s%s)\n",
         s.primaryNetmail.path.empty() ? "none" : s.primaryNetmail.path.c_str(),
         s.primaryNetmail.isSquish ? "Squish" : "*.MSG",
         !primary_missing(s)                          ? ""
         : can_write_or_create(s.primaryNetmail.path) ? ", does not exist yet: the run creates it"
                                                      : ", does not exist and cannot be created");
  printf("Log file: %s\n", log_state(s).c_str());

  printf("\nAreas:\n");
  for (const AreaEntry* a = areas.head; a != nullptr; a = a->next) {
    const char* scanned =
        (s.echotoss && a->isEcho && !a->isSelected) ? "  (not selected by -f)" : "";
    printf("  %-30s %-4s %-6s %s%s\n", a->tag.c_str(), a->isEcho ? "echo" : "net",
           a->isSquish ? "Squish" : "*.MSG", a->path.c_str(), scanned);
  }

  printf("\nRules, in the order they are tried%s:\n",
         rulesRead ? "" : " (as far as read: the rule file has an error)");
  int index = 0;
  for (const Rule* r = rules.head; r != nullptr; r = r->next) {
    printf("  %d. %s, in %s\n", ++index, function_name(r->function), scope(*r).c_str());
    if (!r->areaPatterns.empty()) printf("    Area     %s\n", patterns(r->areaPatterns).c_str());
    show_names("From", r->fromList);
    show_names("To", r->toList);
    if (!r->subjPatterns.empty()) printf("    Subj     %s\n", patterns(r->subjPatterns).c_str());
    if (!r->textPatterns.empty()) printf("    Text     %s\n", patterns(r->textPatterns).c_str());
    if (r->attrib != 0) printf("    Attrib   0x%04x\n", unsigned(r->attrib));
    if (!r->file.empty()) printf("    File     %s\n", r->file.c_str());
    printf("    -> %s\n", describe_action(*r, s).c_str());
  }
  if (index == 0) printf("  none\n");
}

// The areas and files that a run opens or creates, each as the run would meet it: the primary
// netmail area (created when missing; the run ends with 201 when it cannot be), the areas it
// scans (passed over when missing), destination areas (created with the first copy; 205 when
// they cannot be), the Files of the rules (206) and the log (the run goes on without it).
void files_the_run_writes(const ScannerSettings& s, const AreaList& areas, const RuleList& rules,
                          std::vector<Problem>& problems) {
  const PrimaryNetmail& primary = s.primaryNetmail;
  if (primary_missing(s) && !can_write_or_create(primary.path))
    problems.push_back({"",
                        "Can't open/create primary netmail area `" + primary.path +
                            "': " + why_not_writable(primary.path) + "!",
                        201});
  for (const AreaEntry* a = areas.head; a != nullptr; a = a->next) {
    if (area_exists(a->path, a->isSquish)) continue;
    if (a->isSquish == primary.isSquish && normalize_path(a->path) == normalize_path(primary.path))
      continue;  // said above
    bool destination = false;
    for (const Rule* r = rules.head; r != nullptr; r = r->next)
      destination = destination || r->destArea == a;
    if (!destination)
      problems.push_back({a->tag, "Area " + a->tag + " `" + a->path + "' does not exist!", 0});
    else if (!can_write_or_create(a->path))
      problems.push_back({a->tag,
                          "Can't open destination area " + a->tag + " `" + a->path +
                              "': " + why_not_writable(a->path) + "!",
                          205});
    else
      problems.push_back({a->tag,
                          "Area " + a->tag + " `" + a->path +
                              "' does not exist yet: the first copy into it creates it",
                          0});
  }
  int index = 0;
  for (const Rule* r = rules.head; r != nullptr; r = r->next) {
    ++index;
    if (r->file.empty()) continue;
    std::string where = "rule " + std::to_string(index);
    if (r->function == RuleFunction::Twit) {
      if (!can_write_or_create(r->file))
        problems.push_back(
            {where, "Error appending `" + r->file + "': " + why_not_writable(r->file) + "!", 206});
    } else if (!search_file(normalize_path(r->file))) {
      problems.push_back({where, "Error opening `" + r->file + "'!", 206});
    }
  }
  if (s.logFile && !s.logFile->empty() && log_state(s).find(" (cannot") != std::string::npos)
    problems.push_back(
        {"", "Log file `" + *s.logFile + "' cannot be opened; the run goes on without a log!", 0});
}

}  // namespace

int check_configuration(ScannerSettings& settings) {
  error_exit_throws(true);
  AreaList areas;
  RuleList rules;
  std::vector<Problem> problems;

  bool squishRead =
      run_reader(settings.squishCfg, problems, [&] { read_squish_cfg(settings, areas); });
  if (settings.areaDatFile)
    run_reader(*settings.areaDatFile, problems, [&] { read_area_dat(settings, areas); });
  bool rulesRead =
      run_reader(settings.ruleFile, problems, [&] { read_rule_file(settings, areas, rules); });
  if (settings.echotoss)
    run_reader(*settings.echotoss, problems, [&] { select_areas(settings, areas); });
  error_exit_throws(false);

  if (squishRead && settings.primaryNetmail.path.empty())
    problems.push_back(
        {settings.squishCfg, "No NetArea statement: there is no primary netmail area!", 201});
  files_the_run_writes(settings, areas, rules, problems);

  if (!settings.quiet) show_settings(settings, areas, rules, rulesRead);

  int code = 0;
  int errors = 0, warnings = 0;
  if (!settings.quiet) printf("\n");
  for (const Problem& p : problems) {
    printf("%s: %s%s%s\n", p.code != 0 ? "Error" : "Warning", p.where.c_str(),
           p.where.empty() ? "" : ": ", p.text.c_str());
    if (p.code != 0) {
      ++errors;
      if (code == 0) code = p.code;
    } else {
      ++warnings;
    }
  }
  if (!settings.quiet || !problems.empty())
    printf("%d error(s), %d warning(s).\n", errors, warnings);
  return code;
}
