// End-to-end tests of TEBRIXP: each runs the program in a fresh directory with a small point
// list and compares console output, exit code and the three files it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

using namespace std::string_literals;

const char* kBanner = "TEBRIX 0.12  Pointlist-Utility\n";

// The console texts come in the terminal's character set; the tests expect the code page 850
// bytes of a locale that is not UTF-8, unless a test names another locale.
const bool kCLocale = setenv("LC_ALL", "C", 1) == 0;

// The example list, with the POINT4D, 4DPOINTS and DIRECTP text it must give when 998/1 is
// excluded.
const char* kList =
    ";A point list\n"
    "Host,1,2:999/10,Town,Sysop_One,49-99-1111,9600,XA\n"
    ",1,Point_One,Town,User_One,49-99-1111,9600,\n"
    ",2,Point_Two,Town,User_Two,49-99-2222,9600,\n"
    "Pvt,3,Point_Three,Town,User_Three,-Unpublished-,9600,\n"
    "Host,2,2:999/20.0,Town,Sysop_Two,49-99-3333,9600,\n"
    ",5,Point_Five,Town,User_Five,49-99-5555,9600,\n"
    "Host,3,2:998/1,Town,Sysop_Three,49-99-7777,9600,\n"
    ",7,Point_Seven,Town,User_Seven,49-99-8888,9600,\n";
const char* kPoint4d =
    ";A point list\n"
    "Host,999\n"
    ",10,,Town,Sysop_One,49-99-1111,9600,XA\n"
    "Point,1,Point_One,Town,User_One,49-99-1111,9600,\n"
    "Point,2,Point_Two,Town,User_Two,49-99-2222,9600,\n"
    "Point,3,Point_Three,Town,User_Three,-Unpublished-,9600,\n"
    ",20,,Town,Sysop_Two,49-99-3333,9600,\n"
    "Point,5,Point_Five,Town,User_Five,49-99-5555,9600,\n"
    "Host,998\n"
    ",1,,Town,Sysop_Three,49-99-7777,9600,\n"
    "Point,7,Point_Seven,Town,User_Seven,49-99-8888,9600,\n";
const char* k4dPoints =
    ";\nHost,999\n;\n,10\n"
    "Point,2,Point_Two,Town,User_Two,49-99-2222,9600,\n"
    ";\n,20\n"
    "Point,5,Point_Five,Town,User_Five,49-99-5555,9600,\n";
const char* kDirectP = "2:999/10.2\n2:999/20.5\n";

// Console text of a run that converted POINTS24.<day> with the given net counter.
std::string run_console(const std::string& day, const std::string& counter) {
  return std::string(kBanner) + "\nKonvertiere POINTS24." + day + " nach POINT4D." + day +
         "\nErstelle 4DPOINTS.DAT und DIRECTP.DAT\n\nNetz     " + counter + "Ende. (TEBRIX)\n";
}

const char* kUsage =
    "Aufruf: TEBRIX [Exclude] [-c]\n"
    "        Die optionale Datei `Exclude' enth\204lt Nodes, deren Points NICHT in\n"
    "        die Dateien 4DPOINTS.DAT und DIRECTP.DAT aufgenommen werden sollten.\n"
    "        Format der Datei: je Zeile ein [2:]XXX/YYY[.ZZZ]\n"
    "        -c: Komplettes Segment erzeugen (siehe Dok.)\n"
    "        -q, --quiet: nur Warnungen und Fehler ausgeben\n";

TEST(Tebrixp, ExampleListGivesExactOutputs) {
  TempDir dir;
  dir.write("POINTS24.123", kList);
  dir.write("EXCLUDE", "998/1\n");
  dir.write("Lists/Exclude.Txt", "998/1\n");
  // A name with '\' and in another case finds the file as well.
  for (const auto& args :
       {std::vector<std::string>{"EXCLUDE"}, {"EXCLUDE", "-c"}, {"LISTS\\exclude.txt", "-c"}}) {
    RunResult r = run_program("TEBRIXP", args, dir.path);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(run_console("123", "\b\b\b\b\b  999\b\b\b\b\b  998"), r.output);
    EXPECT_EQ(kPoint4d, dir.read("POINT4D.123"));
    EXPECT_EQ(k4dPoints, dir.read("4DPOINTS.DAT"));
    EXPECT_EQ(kDirectP, dir.read("DIRECTP.DAT"));
  }
}

TEST(Tebrixp, ListVariantsGiveTheSameOutputs) {
  // CR LF line ends, and a last line without a line end, convert like the plain list; the
  // last line is not repeated. The list is found under a lower-case name too.
  std::string crlf;
  for (char c : std::string(kList)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string unterminated(kList);
  unterminated.pop_back();
  std::string crlfUnterminated = crlf.substr(0, crlf.size() - 2);
  struct {
    const char* name;
    std::string list;
  } cases[] = {{"POINTS24.123", crlf},
               {"POINTS24.123", unterminated},
               {"POINTS24.123", crlfUnterminated},
               {"points24.123", kList}};
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(c.name, c.list);
    dir.write("EXCLUDE", "2:998/1\r\n");
    RunResult r = run_program("TEBRIXP", {"EXCLUDE"}, dir.path);
    EXPECT_EQ(0, r.status) << c.name;
    EXPECT_EQ(kPoint4d, dir.read("POINT4D.123"));
    EXPECT_EQ(k4dPoints, dir.read("4DPOINTS.DAT"));
    EXPECT_EQ(kDirectP, dir.read("DIRECTP.DAT"));
  }
}

TEST(Tebrixp, ArgumentForms) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      // No exclude file: point 7 below 998/1 is direct as well.
      {{}, 0, run_console("123", "\b\b\b\b\b  999\b\b\b\b\b  998")},
      {{"-C"}, 0, run_console("123", "\b\b\b\b\b  999\b\b\b\b\b  998")},
      // Of two arguments the first is always the exclude file.
      {{"-c", "-c"}, 101, std::string(kBanner) + "Fehler: kann -c nicht \224ffnen!\n"},
      {{"MISSING"}, 101, std::string(kBanner) + "Fehler: kann MISSING nicht \224ffnen!\n"},
      {{""}, 101, std::string(kBanner) + "Fehler: kann  nicht \224ffnen!\n"},
      {{"a", "-c", "b"}, 100, std::string(kBanner) + kUsage},
      // The long switches count only as the one argument; "./--help" is a file.
      {{"--help"}, 0, std::string(kBanner) + kUsage},
      {{"--version"}, 0, "TEBRIXP (fidosuite) " FIDO_VERSION "\n"},
      {{"./--help"}, 101, std::string(kBanner) + "Fehler: kann ./--help nicht \224ffnen!\n"},
      {{"--help", "-c"}, 101, std::string(kBanner) + "Fehler: kann --help nicht \224ffnen!\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("POINTS24.123", kList);
    RunResult r = run_program("TEBRIXP", c.args, dir.path);
    std::string args = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(c.status, r.status) << args;
    EXPECT_EQ(c.output, r.output) << args;
    if (c.output.ends_with("Ende. (TEBRIX)\n")) {
      EXPECT_EQ(std::string(kDirectP) + "2:998/1.7\n", dir.read("DIRECTP.DAT")) << args;
    } else {
      EXPECT_FALSE(dir.exists("POINT4D.123")) << args;
    }
  }
}

TEST(Tebrixp, ConsoleCharacterSet) {
  // The program's own letters are converted; a name from the command line is never touched.
  std::string name = "Ausschl\xc3\xbcsse";  // UTF-8, as a UTF-8 terminal gives it
  const std::string utf8NoList = "Keine g\xc3\xbcltige POINTS24-Liste gefunden\n";
  const std::string cp850NoList = "Keine g\201ltige POINTS24-Liste gefunden\n";
  struct {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"LC_ALL=C.UTF-8"}, {name}, "Fehler: kann " + name + " nicht \xc3\xb6" "ffnen!\n"},
      {{"LC_ALL=C"}, {name}, "Fehler: kann " + name + " nicht \224ffnen!\n"},
      {{"LC_ALL=C.UTF-8"}, {"a", "b", "c"}, "Die optionale Datei `Exclude' enth\xc3\xa4lt"},
      {{"LC_ALL=C"}, {"a", "b", "c"}, "Die optionale Datei `Exclude' enth\204lt"},
      {{"LC_ALL=C.UTF-8"}, {"E"}, "Zeile 1 ist keine Adresse [2:]XXX/YYY[.ZZZ], \xc3\xbc"},
      {{"LC_ALL=C.UTF-8"}, {}, utf8NoList},
      // Without LC_ALL the locale comes from LC_CTYPE, else from LANG.
      {{"LC_ALL=", "LC_CTYPE=", "LANG=C.UTF-8"}, {}, utf8NoList},
      {{"LC_ALL=", "LC_CTYPE=", "LANG=C"}, {}, cp850NoList},
      {{"LC_ALL=", "LC_CTYPE=C.UTF-8", "LANG=C"}, {}, utf8NoList},
      // A locale that is not installed on this machine: its name still says what the terminal
      // shows, however the character set is written.
      {{"LC_ALL=xx_XX.UTF-8"}, {}, utf8NoList},
      {{"LC_ALL=xx_XX.utf8@euro"}, {}, utf8NoList},
      {{"LC_ALL=", "LC_CTYPE=", "LANG=xx_XX.UTF-8"}, {}, utf8NoList},
      {{"LC_ALL=xx_XX.ISO-8859-1"}, {}, cp850NoList},
      {{"LC_ALL=xx_XX"}, {}, cp850NoList},
      {{"LC_ALL=xx_XX.UTF-16"}, {}, cp850NoList},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("E", "nonsense\n");
    RunResult r = run_program("TEBRIXP", c.args, dir.path, "", c.env);
    EXPECT_NE(std::string::npos, r.output.find(c.output)) << c.env.back() << ": " << r.output;
  }
}

TEST(Tebrixp, ExcludeEntries) {
  const std::string notAddress = " ist keine Adresse [2:]XXX/YYY[.ZZZ], \201bergangen\n";
  struct {
    std::string exclude;
    const char* directp;
    std::string warnings;
  } cases[] = {
      {"2:999/10.2\n", "2:999/20.5\n2:998/1.7\n", ""},
      {"999/10\n", "2:999/20.5\n2:998/1.7\n", ""},
      {"999/10.0\n999/20.4\n", "2:999/20.5\n2:998/1.7\n", ""},
      {"", "2:999/10.2\n2:999/20.5\n2:998/1.7\n", ""},
      // Comments and empty lines are passed over; other lines that are no address are reported
      // and passed over, and the good lines around them still count.
      {"; bosses\n\n1:999/10\n998/1\nnonsense\n999/20.5", "2:999/10.2\n",
       "Warnung: EXCLUDE, Zeile 3" + notAddress + "Warnung: EXCLUDE, Zeile 5" + notAddress},
      {"99\0/10\n998/1\n"s, "2:999/10.2\n2:999/20.5\n", "Warnung: EXCLUDE, Zeile 1" + notAddress},
      // Text behind an address is a comment: the address counts, and point 7 stays out.
      {"998/1;Sysop Joe\n999/20.5 no calls\n", "2:999/10.2\n", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("POINTS24.123", kList);
    dir.write("EXCLUDE", c.exclude);
    RunResult r = run_program("TEBRIXP", {"EXCLUDE"}, dir.path);
    EXPECT_EQ(0, r.status) << c.exclude;
    EXPECT_EQ(c.directp, dir.read("DIRECTP.DAT")) << c.exclude;
    EXPECT_EQ(std::string(kBanner) + c.warnings, r.output.substr(0, r.output.find("\nKonv")))
        << c.exclude;
  }
}

TEST(Tebrixp, NewestListWins) {
  const char* noList = "Keine g\201ltige POINTS24-Liste gefunden\n";
  struct {
    std::vector<std::string> names;
    int status;
    std::string output;
  } cases[] = {
      {{"POINTS24.045", "POINTS24.123"}, 0, run_console("123", "\b\b\b\b\b  999\b\b\b\b\b  998")},
      {{"POINTS24.045", "POINTS24.123", "POINTS24.400"}, 101, std::string(kBanner) + noList},
      {{"POINTS24.000"}, 101, std::string(kBanner) + noList},
      {{}, 101, std::string(kBanner) + noList},
      // Archives beside the list do not count.
      {{"POINTS24.045", "POINTS24.A23", "POINTS24.4ZZ"},
       0,
       run_console("045", "\b\b\b\b\b  999\b\b\b\b\b  998")},
      {{"POINTS24.A23"}, 101, std::string(kBanner) + noList},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& n : c.names) dir.write(n, kList);
    RunResult r = run_program("TEBRIXP", {}, dir.path);
    std::string names = c.names.empty() ? "(none)" : c.names.back();
    EXPECT_EQ(c.status, r.status) << names;
    EXPECT_EQ(c.output, r.output) << names;
  }
  // A directory of that name is no list.
  TempDir dir;
  dir.write("POINTS24.045", kList);
  std::filesystem::create_directory(dir / "POINTS24.200");
  RunResult r = run_program("TEBRIXP", {}, dir.path);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(dir.exists("POINT4D.045"));
}

// Every entry of a directory with its content ("<dir>" for a directory), to compare a
// directory before and after a run byte for byte.
std::map<std::string, std::string> snapshot(const TempDir& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
    std::string name = e.path().filename().string();
    entries[name] = e.is_directory() ? "<dir>" : dir.read(name);
  }
  return entries;
}

// The outputs of an earlier run, and archives beside them.
void write_previous_outputs(const TempDir& dir) {
  dir.write("POINT4D.045", "Host,1\n");
  dir.write("POINT4D.123", "Host,2\n");
  dir.write("4DPOINTS.DAT", ";\nHost,1\n;\n,1\nPoint,2,P,T,U,49-2,9600,\n");
  dir.write("DIRECTP.DAT", "2:1/1.2\n");
  dir.write("POINT4D.Z23", "an archive\n");
}

TEST(Tebrixp, FailedRunKeepsPreviousOutputs) {
  struct {
    const char* what;
    std::vector<std::string> args;
    std::function<void(const TempDir&)> setup;
    int status;
    const char* message;
  } cases[] = {
      {"missing exclude file", {"MISSING"}, [](const TempDir&) {}, 101,
       "Fehler: kann MISSING nicht \224ffnen!\n"},
      {"no valid list", {}, [](const TempDir& d) { d.write("POINTS24.400", kList); }, 101,
       "Keine g\201ltige POINTS24-Liste gefunden\n"},
      // Reading a process's memory at offset 0 fails: a read error in the middle of a run.
      {"unreadable list", {},
       [](const TempDir& d) {
         std::filesystem::remove(d / "POINTS24.123");
         std::filesystem::create_symlink("/proc/self/mem", d / "POINTS24.123");
       },
       101, "Netz     Fehler: kann POINTS24.123 nicht lesen!\n"},
      {"directory under an output name", {},
       [](const TempDir& d) {
         std::filesystem::remove(d / "4DPOINTS.DAT");
         std::filesystem::create_directory(d / "4DPOINTS.DAT");
       },
       102, "DIRECTP.DAT\nFehler: kann 4DPOINTS.DAT nicht erzeugen!\n"},
      {"temporary file cannot be created", {},
       [](const TempDir& d) { std::filesystem::create_directory(d / "DIRECTP.DAT.tmp"); }, 102,
       "DIRECTP.DAT\nFehler: kann DIRECTP.DAT nicht erzeugen!\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("POINTS24.123", kList);
    write_previous_outputs(dir);
    c.setup(dir);
    std::map<std::string, std::string> before = snapshot(dir);
    RunResult r = run_program("TEBRIXP", c.args, dir.path);
    EXPECT_EQ(c.status, r.status) << c.what;
    EXPECT_TRUE(r.output.ends_with(c.message)) << c.what << ": " << r.output;
    EXPECT_EQ(before, snapshot(dir)) << c.what;
  }
}

TEST(Tebrixp, SuccessReplacesPreviousOutputs) {
  TempDir dir;
  dir.write("POINTS24.123", kList);
  dir.write("EXCLUDE", "998/1\n");
  write_previous_outputs(dir);
  // Names in another case, and the temporary files of a killed run, go as well.
  for (const char* old : {"point4d.100", "directp.dat", "POINT4D.045.tmp", "DIRECTP.DAT.tmp"})
    dir.write(old, "old\n");
  RunResult r = run_program("TEBRIXP", {"EXCLUDE"}, dir.path);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(run_console("123", "\b\b\b\b\b  999\b\b\b\b\b  998"), r.output);
  std::map<std::string, std::string> want = {
      {"POINTS24.123", kList},  {"EXCLUDE", "998/1\n"},        {"POINT4D.123", kPoint4d},
      {"4DPOINTS.DAT", k4dPoints}, {"DIRECTP.DAT", kDirectP}, {"POINT4D.Z23", "an archive\n"}};
  EXPECT_EQ(want, snapshot(dir));
}

TEST(Tebrixp, UnreadableList) {
  TempDir dir;
  std::string list = dir.write("POINTS24.123", kList);
  chmod(list.c_str(), 0);
  if (access(list.c_str(), R_OK) == 0) GTEST_SKIP() << "running with rights to read anything";
  RunResult r = run_program("TEBRIXP", {}, dir.path);
  EXPECT_EQ(101, r.status);
  EXPECT_NE(std::string::npos, r.output.find("Fehler: kann POINTS24.123 nicht \224ffnen!\n"));
}

TEST(Tebrixp, FailedWriteIsAnError) {
  // A file size limit makes writes fail as a full disk does: the run must not end as a success.
  std::string list = "Host,1,2:999/10,Town,Sysop,49-99-1111,9600,\n";
  for (int i = 1; i < 4000; ++i)
    list +=
        "," + std::to_string(i) + ",Point,Town,User,49-99-" + std::to_string(1000 + i) + ",9600,\n";
  TempDir dir;
  dir.write("POINTS24.123", list);
  write_previous_outputs(dir);
  std::map<std::string, std::string> before = snapshot(dir);
  RunResult r = run_program(
      "/bin/sh", {"-c", "ulimit -f 64; trap '' XFSZ; exec \"$0\"", program_path("TEBRIXP")},
      dir.path);
  EXPECT_EQ(102, r.status);
  EXPECT_EQ(before, snapshot(dir));
  // The texts stay below the size at which they are written until the list ends; then
  // POINT4D.123, the first of the files and the largest, is written first and fails.
  std::string console = run_console("123", "\b\b\b\b\b  999");
  EXPECT_EQ(
      console.substr(0, console.find("Ende.")) + "Fehler: kann POINT4D.123 nicht schreiben!\n",
      r.output);
}

TEST(Tebrixp, BadInputIsHandled) {
  // A boss whose flags run far past 119 characters, a phone of 40 digits, NUL bytes, a stray
  // DOS end-of-file byte, points before any boss, below a boss that cannot be read and below
  // a boss line too long to be read. The boss lines that cannot be read are reported with
  // their line numbers, and the net counter starts again below each warning.
  std::string flags(300, 'F');
  std::string phone(40, '5');
  std::string list =
      "Host,1\n"s + ",9,Early,T,U,49-99-9999,9600,\n"s + "Host,1,2:999/10,Town,Sysop,49-99-1111,9600," + flags +
      "\n" + ",1,P\0\0x,T,U,"s + phone + ",9600," + flags + "\n" + ",2,P,T,U,49-99-\0-2,9600,\n"s +
      "Host,2,2:999/x,T,S,49-99-1234,9600,\n" + ",3,Lost,T,U,49-99-3333,9600,\n" +
      "Host,1,2:999/10,T,S,49-99-1111,9600,\n" + "Host,1,2:999/30,T,S,49-99-1111," +
      std::string(70000, 'F') + "\n" + ",4,Lost,T,U,49-99-4444,9600,\n" + "\x1a";
  TempDir dir;
  dir.write("POINTS24.001", list);
  RunResult r = run_program("TEBRIXP", {}, dir.path);
  EXPECT_EQ(0, r.status);
  auto warning = [](int line) {
    return "\nWarnung: POINTS24.001, Zeile " + std::to_string(line) +
           ": Host-Zeile nicht lesbar, ihre Points \201bergangen\nNetz";
  };
  EXPECT_EQ(run_console("001", warning(1) + "     \b\b\b\b\b  999" + warning(6) + "  999" +
                                   warning(9) + "  999"),
            r.output);
  EXPECT_EQ("Host,999\n,10,,Town,Sysop,49-99-1111,9600," + flags + "\n" + "Point,1,P\0\0x,T,U,"s +
                phone + ",9600," + flags + "\n" + "Point,2,P,T,U,49-99-\0-2,9600,\n"s +
                ",10,,T,S,49-99-1111,9600,\n",
            dir.read("POINT4D.001"));
  EXPECT_EQ("2:999/10.1\n2:999/10.2\n", dir.read("DIRECTP.DAT"));
}

TEST(Tebrixp, QuietRunSaysOnlyWhatWentWrong) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"-q"}, 0, ""},
      {{"--quiet", "EXCLUDE"}, 0, ""},
      {{"EXCLUDE", "-q", "-c"}, 0, ""},
      // Warnings and errors are still written, without the banner and the net counter.
      {{"-q", "BAD"}, 0, "Warnung: BAD, Zeile 1 ist keine Adresse [2:]XXX/YYY[.ZZZ], \201bergangen\n"},
      {{"-q", "MISSING"}, 101, "Fehler: kann MISSING nicht \224ffnen!\n"},
      {{"a", "-q", "b", "c"}, 100, std::string(kUsage)},
      {{"-q", "--version"}, 0, "TEBRIXP (fidosuite) " FIDO_VERSION "\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("POINTS24.123", kList);
    dir.write("EXCLUDE", "998/1\n");
    dir.write("BAD", "nonsense\n998/1\n");
    RunResult r = run_program("TEBRIXP", c.args, dir.path);
    std::string args = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(c.status, r.status) << args;
    EXPECT_EQ(c.output, r.output) << args;
    if (c.status == 0 && c.args.back() != "--version") {
      EXPECT_EQ(kPoint4d, dir.read("POINT4D.123")) << args;
    }
  }
  // A boss line that cannot be read is reported on its own line, without the counter.
  TempDir dir;
  dir.write("POINTS24.001", "Host,1,2:999/x,T,S,49-99-1234,9600,\n,3,P,T,U,49-99-3333,9600,\n");
  RunResult r = run_program("TEBRIXP", {"-q"}, dir.path);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Warnung: POINTS24.001, Zeile 1: Host-Zeile nicht lesbar, ihre Points \201bergangen\n",
            r.output);
}

// A link planted under the name of a temporary output, pointing at a file elsewhere or at a
// name that does not exist yet: the run writes its own new file, never through the link.
TEST(Tebrixp, PlantedLinksAreNeverWrittenThrough) {
  for (const char* temp : {"POINT4D.123.tmp", "4DPOINTS.DAT.tmp", "DIRECTP.DAT.tmp"}) {
    for (bool dangling : {false, true}) {
      TempDir dir, elsewhere;
      dir.write("POINTS24.123", kList);
      dir.write("EXCLUDE", "998/1\n");
      if (!dangling) elsewhere.write("victim", "precious\n");
      std::filesystem::create_symlink(elsewhere / "victim", dir / temp);
      RunResult r = run_program("TEBRIXP", {"EXCLUDE"}, dir.path);
      std::string what = std::string(temp) + (dangling ? " dangling" : "");
      EXPECT_EQ(0, r.status) << what << ": " << r.output;
      if (dangling) {
        EXPECT_FALSE(elsewhere.exists("victim")) << what;
      } else {
        EXPECT_EQ("precious\n", elsewhere.read("victim")) << what;
      }
      EXPECT_EQ(kPoint4d, dir.read("POINT4D.123")) << what;
      EXPECT_EQ(k4dPoints, dir.read("4DPOINTS.DAT")) << what;
      EXPECT_EQ(kDirectP, dir.read("DIRECTP.DAT")) << what;
      EXPECT_FALSE(std::filesystem::is_symlink(dir / temp)) << what;
      EXPECT_FALSE(std::filesystem::exists(dir / temp)) << what;
    }
  }
}

// DIRECTP.DAT as KAPLOP reads it: crash mail to a point named there goes to the point itself,
// crash mail to another point of the same boss goes to the boss.
TEST(Tebrixp, KaplopRoutesToTheDirectPoints) {
  TempDir dir;
  dir.write("POINTS24.123",
            "Host,1,2:200/300,Town,Sysop,49-99-1111,9600,\n"
            ",4,Own_Phone,Town,User,49-99-4444,9600,\n"
            ",5,Boss_Phone,Town,User,49-99-1111,9600,\n");
  ASSERT_EQ(0, run_program("TEBRIXP", {}, dir.path).status);
  ASSERT_EQ("2:200/300.4\n", dir.read("DIRECTP.DAT"));

  ASSERT_EQ(0, ApiOpen(0, 2, 0));
  Area* area = AreaOpen((dir / "net").c_str(), kOpenCreate, kAreaMsgDir);
  ASSERT_NE(nullptr, area);
  for (uint16_t point : {4, 5}) {
    Message* msg = MessageOpen(area, kMsgCreate, 0);
    ASSERT_NE(nullptr, msg);
    MessageHeader h;
    h.attr = kAttrLocal | kAttrCrash;
    set_field(h.from, "Joe Sysop");
    set_field(h.to, "Ann User");
    set_field(h.subject, "Hi");
    h.orig = {2, 200, 1, 0};
    h.dest = {2, 200, 300, point};
    set_field(h.ftsDate, "16 Dec 26  10:00:00");
    std::string text = "Hello\r";
    ASSERT_EQ(0, MessageWrite(msg, 0, &h, text.c_str(), uint32_t(text.size() + 1),
                              uint32_t(text.size() + 1), 0, nullptr));
    MessageClose(msg);
  }
  AreaClose(area);
  ApiClose();

  make_directory(dir / "out");
  dir.write("kaplo.cfg",
            "Address 2:200/1\nHold out\nNetMail net\nStatusLog kaplo.log\n"
            "DirectPoint @DIRECTP.DAT\n");
  RunResult r = run_program("KAPLOP", {"-ckaplo.cfg"}, dir.path);
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("(#0001): 2:200/300.4 (CRASH)")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("(#0002): 2:200/300.5 (CRASH)")) << r.output;
  EXPECT_EQ(std::vector<std::string>{"00000004.cut"},
            list_directory(dir / "out/00c8012c.pnt", "*"));
  EXPECT_TRUE(dir.exists("out/00c8012c.cut"));
}

}  // namespace
