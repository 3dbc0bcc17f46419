// TEBRIXP, the point list converter. In the current directory it converts the newest
// POINTS24.nnn into POINT4D.nnn, 4DPOINTS.DAT and DIRECTP.DAT in one pass. The outputs are
// written under temporary names and replace the previous ones only when the whole list has
// been converted: a failed run leaves the previous DIRECTP.DAT for KAPLOP.
//
// Exit codes: 0 done (or --help, --version), 100 wrong number of arguments, 101 the exclude
// file or the list cannot be opened or read, or no valid list was found, 102 an output file
// cannot be created or written. -q (--quiet) keeps the console silent unless something goes
// wrong: warnings and errors are still written. The console texts are German, kept here in
// code page 850, written as octal escapes so that no letter behind them can join them: "\204"
// is a-umlaut (0x84), "\224" o-umlaut (0x94), "\201" u-umlaut (0x81). They reach the console
// in the terminal's character set: converted to UTF-8 when the locale says so, else as these
// bytes.
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "list_files.h"
#include "platform.h"
#include "pointlist.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 100;
constexpr int kExitInput = 101;
constexpr int kExitOutput = 102;

// Converts the code page 850 texts to UTF-8 when the terminal's locale is a UTF-8 one; not
// opened otherwise (the bytes go out as they are).
iconv_t toUtf8 = iconv_t(-1);

// -q: only warnings and errors reach the console.
bool quiet = false;

// True when a character set name is UTF-8, however it is written: "UTF-8", "utf8", "Utf-8".
bool is_utf8_name(std::string_view codeset) {
  std::string letters;
  for (char c : codeset)
    if (c != '-' && c != '_') letters += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return letters == "UTF8";
}

// The locale name that decides the character set of the console, as the C library takes it:
// LC_ALL, else LC_CTYPE, else LANG; a variable set to "" counts as not set.
std::string console_locale_name() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::optional<std::string> value = get_env(variable);
    if (value && !value->empty()) return *value;
  }
  return "";
}

// Reads the terminal's character set from the locale (LC_ALL, LC_CTYPE, LANG). When the C
// library knows the locale, its character set counts. When it does not (a name such as
// "en_US.UTF-8" whose locale was never generated on this machine), the library stays in the
// "C" locale, which says nothing about the terminal; the terminal is then taken to show the
// character set that the name gives behind its '.': "de_DE.UTF-8@euro" is a UTF-8 one.
void choose_console_charset() {
  bool utf8;
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    utf8 = is_utf8_name(nl_langinfo(CODESET));
  } else {
    std::string name = console_locale_name();
    size_t dot = name.find('.');
    utf8 = dot != std::string::npos &&
           is_utf8_name(std::string_view(name).substr(dot + 1, name.find('@', dot) - dot - 1));
  }
  if (utf8) toUtf8 = iconv_open("UTF-8", "CP850");
}

// A text of this program in the terminal's character set. Only the program's own texts are
// converted, never the names filled into them, which come from the command line and the
// directory already in the terminal's own form.
std::string console_text(const char* text) {
  std::string in(text);
  bool ascii = true;
  for (char c : in) ascii = ascii && (c & 0x80) == 0;
  if (ascii || toUtf8 == iconv_t(-1)) return in;
  std::string out(in.size() * 3, '\0');  // each byte of code page 850 is at most 3 in UTF-8
  char* from = in.data();
  size_t fromLeft = in.size();
  char* to = out.data();
  size_t toLeft = out.size();
  iconv(toUtf8, nullptr, nullptr, nullptr, nullptr);
  if (iconv(toUtf8, &from, &fromLeft, &to, &toLeft) == size_t(-1)) return in;
  out.resize(out.size() - toLeft);
  return out;
}

// Console output is unbuffered; each text goes out in one piece, so that the net counter
// costs one write per net.
void say_args(const char* text, va_list args) {
  std::string converted = console_text(text);
  const char* format = converted.c_str();
  char buffer[1024];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n >= 0 && size_t(n) < sizeof buffer) {
    std::fwrite(buffer, 1, size_t(n), stdout);
  } else if (n >= 0) {
    std::string longer(size_t(n) + 1, '\0');  // a long exclude file name
    std::vsnprintf(longer.data(), longer.size(), format, again);
    std::fwrite(longer.data(), 1, size_t(n), stdout);
  }
  va_end(again);
}

void say(const char* text, ...) __attribute__((format(printf, 1, 2)));
// A warning, an error, or text the user asked for: always written.
void say(const char* text, ...) {
  va_list args;
  va_start(args, text);
  say_args(text, args);
  va_end(args);
}

void progress(const char* text, ...) __attribute__((format(printf, 1, 2)));
// The banner, what is converted, the net counter and the end: not written under -q.
void progress(const char* text, ...) {
  if (quiet) return;
  va_list args;
  va_start(args, text);
  say_args(text, args);
  va_end(args);
}

[[noreturn]] void cannot_open(const std::string& name) {
  say("Fehler: kann %s nicht \224ffnen!\n", name.c_str());
  std::exit(kExitInput);
}

void usage() {
  say("Aufruf: TEBRIX [Exclude] [-c]\n");
  say("        Die optionale Datei `Exclude' enth\204lt Nodes, deren Points NICHT in\n");
  say("        die Dateien 4DPOINTS.DAT und DIRECTP.DAT aufgenommen werden sollten.\n");
  say("        Format der Datei: je Zeile ein [2:]XXX/YYY[.ZZZ]\n");
  say("        -c: Komplettes Segment erzeugen (siehe Dok.)\n");
  say("        -q, --quiet: nur Warnungen und Fehler ausgeben\n");
}

// Converts the list into the temporary files of the three outputs (POINT4D.nnn, 4DPOINTS.DAT,
// DIRECTP.DAT) and returns the exit code. Every write is checked: a full disk ends the run with
// code 102 instead of leaving a short file behind a success.
int convert_list(const File& list, const char* listName, ConvertState& state,
                 OutputFile (&outputs)[3]) {
  for (OutputFile& out : outputs) {
    if (!create_output(out)) {
      say("Fehler: kann %s nicht erzeugen!\n", out.name.c_str());
      return kExitOutput;
    }
  }
  progress("\nNetz     ");
  ConvertOutputs out;
  std::string* texts[] = {&out.point4d, &out.points4d, &out.directp};
  // Room for a full write and the longest line, so that the texts never grow during the run.
  for (size_t i = 0; i < 3; ++i)
    texts[i]->reserve(outputs[i].writeSize + LineReader::kMaxLineLength + 64);
  // Writes each text that has reached its write size, in the order of the files; false after
  // a failed write, which has been reported.
  auto write_texts = [&](bool flush) {
    for (size_t i = 0; i < 3; ++i) {
      if (!flush && texts[i]->size() < outputs[i].writeSize) continue;  // the usual case, per line
      if (!write_output(outputs[i], *texts[i], flush)) {
        say("Fehler: kann %s nicht schreiben!\n", outputs[i].name.c_str());
        return false;
      }
    }
    return true;
  };

  // A boss line that cannot be read is reported on a line of its own, and the net counter
  // starts again below it; all in one write.
  auto warn_unreadable_boss = [&](unsigned long number) {
    if (quiet) {
      say("Warnung: %s, Zeile %lu: Host-Zeile nicht lesbar, ihre Points \201bergangen\n", listName,
          number);
      return;
    }
    char counter[8] = "     ";
    if (state.lastHostNet)
      std::snprintf(counter, sizeof counter, "%5u", unsigned(*state.lastHostNet));
    say("\nWarnung: %s, Zeile %lu: Host-Zeile nicht lesbar, ihre Points \201bergangen\nNetz%s",
        listName, number, counter);
  };

  LineReader reader(list, 262144);  // 256 KB reads, as the outputs are written
  std::string_view line;
  for (unsigned long number = 1;; ++number) {
    LineReader::Result r = reader.next(line);
    if (r == LineReader::kEnd) break;
    if (r == LineReader::kError) {
      say("Fehler: kann %s nicht lesen!\n", listName);
      return kExitInput;
    }
    if (r == LineReader::kTooLong) {  // no point list line is that long
      if (pass_over_line(state, line)) warn_unreadable_boss(number);
      continue;
    }
    LineResult result = convert_line(state, line, out);
    if (result.hostNet) progress("\b\b\b\b\b%5u", unsigned(*result.hostNet));
    if (result.unreadableBoss) warn_unreadable_boss(number);
    if (!write_texts(false)) return kExitOutput;
  }
  return write_texts(true) ? kExitOk : kExitOutput;
}

bool is_switch_c(const std::string& arg) { return arg == "-c" || arg == "-C"; }

// Reads the exclude file. Empty lines and lines beginning with ';' are comments; a line that
// begins with an address counts whatever follows it; any other line is reported and passed
// over.
std::vector<ExcludeEntry> read_excludes(const std::string& name) {
  File file;
  if (!file.open(resolve_existing(name), File::kRead)) cannot_open(name);
  std::vector<ExcludeEntry> entries;
  LineReader reader(file, 4096);
  std::string_view line;
  unsigned long number = 0;
  for (;;) {
    LineReader::Result r = reader.next(line);
    if (r == LineReader::kEnd) break;
    if (r == LineReader::kError) cannot_open(name);
    ++number;
    if (r == LineReader::kLine) {
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos || line[start] == ';') continue;
      if (std::optional<ExcludeEntry> e = parse_exclude_line(line)) {
        entries.push_back(*e);
        continue;
      }
    }
    say("Warnung: %s, Zeile %lu ist keine Adresse [2:]XXX/YYY[.ZZZ], \201bergangen\n", name.c_str(),
        number);
  }
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  console_unbuffered();
  choose_console_charset();
  // -q and --quiet may stand anywhere and are taken out before the other arguments are read:
  // an exclude file of that name is given as "./-q".
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-q" || arg == "--quiet")
      quiet = true;
    else
      args.emplace_back(arg);
  }
  // "--version" and "--help" are switches only as the one argument: an exclude file of that
  // name is given as "./--help".
  bool oneArgument = args.size() == 1;
  if (oneArgument && args[0] == "--version") {
    say("TEBRIXP (fidosuite) %s\n", FIDO_VERSION);
    return kExitOk;
  }
  progress("TEBRIX 0.12  Pointlist-Utility\n");
  if (oneArgument && args[0] == "--help") {
    usage();
    return kExitOk;
  }

  // "TEBRIX [Exclude] [-c]": one argument is the switch when it reads -c, else the exclude
  // file; of two, the first is always the exclude file. What -c would add is not settled, so
  // the conversion is the same with and without it.
  std::optional<std::string> excludeName;  // an empty name is a name that cannot be opened
  if (args.size() > 2) {
    usage();
    return kExitUsage;
  }
  if (args.size() == 2 || (args.size() == 1 && !is_switch_c(args[0])))
    excludeName = normalize_path(args[0]);

  ConvertState state;
  if (excludeName) state.excludes = read_excludes(*excludeName);

  // The highest day number wins, whatever the dates of the lists.
  int day = newest_list_number();
  if (day == 0 || day > 366) {
    say("Keine g\201ltige POINTS24-Liste gefunden\n");
    return kExitInput;
  }
  char listName[32], point4dName[32];
  std::snprintf(listName, sizeof listName, "POINTS24.%03d", day);
  std::snprintf(point4dName, sizeof point4dName, "POINT4D.%03d", day);
  progress("\nKonvertiere %s nach %s\nErstelle %s und %s\n", listName, point4dName, "4DPOINTS.DAT",
           "DIRECTP.DAT");

  File list;
  if (!list.open(resolve_existing(listName), File::kRead)) cannot_open(listName);
  // 256 KB writes for each file: a list of some million lines then costs a few hundred writes
  // per file instead of thousands.
  OutputFile outputs[] = {{point4dName, 262144}, {"4DPOINTS.DAT", 262144}, {"DIRECTP.DAT", 262144}};
  int code = convert_list(list, listName, state, outputs);
  if (code == kExitOk) {
    if (const OutputFile* failed = commit_outputs(outputs, std::size(outputs))) {
      say("Fehler: kann %s nicht erzeugen!\n", failed->name.c_str());
      code = kExitOutput;
    }
  }
  // After a failure the previous outputs stay as they were; only this run's files go.
  for (OutputFile& out : outputs) discard_output(out);
  if (code == kExitOk) progress("Ende. (TEBRIX)\n");
  return code;
}
