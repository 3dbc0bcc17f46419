// KAPLOP packing speed: 10,000 netmail messages to 100 nodes of mixed flavour (normal, crash,
// hold, direct), packed from a *.MSG area and from a Squish base, beside crashmail's export of
// the same *.MSG area to the same outbound in the same run. Each figure is the best of three
// runs over a fresh copy of the area (warm file cache).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "msgapi.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 10000;
constexpr int kNodes = 100;
constexpr int kRuns = 3;

// Writes the area: message 1 is an old sent message (crashmail keeps 1.msg for itself), then
// kMessages messages from 2:200/1 to 2:200/1000 ... 2:200/1099.
bool make_area(const std::string& path, int type) {
  Area* area = AreaOpen(path.c_str(), kOpenCreate, type);
  if (area == nullptr) return false;
  std::string text;
  for (int line = 0; line < 12; ++line) {
    text += "A line of netmail text, as long as most of them are.\r";
  }
  for (int i = -1; i < kMessages; ++i) {
    Message* msg = MessageOpen(area, kMsgCreate, 0);
    if (msg == nullptr) return false;
    MessageHeader h;
    h.attr = kAttrLocal | kAttrPrivate;
    std::string control = "\x01MSGID: 2:200/1 " + std::to_string(10000000 + i);
    switch (i < 0 ? -1 : i % 4) {
      case -1:
        h.attr |= kAttrSent;
        break;
      case 1:
        h.attr |= kAttrCrash;
        break;
      case 2:
        h.attr |= kAttrHold;
        break;
      case 3:
        control += "\x01" "FLAGS DIR";
        break;
    }
    set_field(h.from, "Joe Sysop");
    set_field(h.to, "Node Sysop");
    set_field(h.subject, "Message " + std::to_string(i));
    h.orig = {2, 200, 1, 0};
    h.dest = {2, 200, uint16_t(1000 + (i < 0 ? 0 : i % kNodes)), 0};
    memcpy(h.ftsDate, "16 Dec 26  10:00:00", 20);
    if (MessageWrite(msg, 0, &h, text.c_str(), uint32_t(text.size() + 1),
                     uint32_t(text.size() + 1), uint32_t(control.size() + 1),
                     control.c_str()) != 0) {
      return false;
    }
    MessageClose(msg);
  }
  AreaClose(area);
  return true;
}

void fresh_copy(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

void clean_outbound(const fs::path& dir) {
  for (const char* d : {"out", "out.SQ", "out.sq"}) fs::remove_all(dir / d);
  fs::create_directory(dir / "out");
}

// Runs a command line in dir with its output to a file; seconds taken, or -1 on failure.
double timed(const fs::path& dir, const std::string& command) {
  std::string line = "cd '" + dir.string() + "' && " + command + " > run.out 2>&1";
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(line.c_str());
  auto end = std::chrono::steady_clock::now();
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) return -1;
  return std::chrono::duration<double>(end - start).count();
}

bool output_holds(const fs::path& dir, const std::string& text) {
  std::optional<std::string> out = read_file((dir / "run.out").string());
  return out && out->find(text) != std::string::npos;
}

double best_of(const fs::path& dir, const fs::path& area, const fs::path& pristine,
               const std::string& command, const std::string& expect) {
  double best = -1;
  for (int run = 0; run < kRuns; ++run) {
    fresh_copy(pristine, area);
    clean_outbound(dir);
    double t = timed(dir, command);
    if (t < 0 || !output_holds(dir, expect)) {
      std::optional<std::string> out = read_file((dir / "run.out").string());
      fprintf(stderr, "run failed in %s: %s\n%s\n", dir.c_str(), command.c_str(),
              out ? out->c_str() : "");
      return -1;
    }
    if (best < 0 || t < best) best = t;
  }
  return best;
}

}  // namespace

int main() {
  fs::path self = fs::read_symlink("/proc/self/exe");
  std::string kaplop = (self.parent_path().parent_path() / "bin" / "KAPLOP").string();
  if (!fs::exists(kaplop)) {
    fprintf(stderr, "KAPLOP not found at %s\n", kaplop.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/bench-kaplop-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  fs::path dir = tmpl;

  if (ApiOpen(0, 2, 0) != 0 || !make_area((dir / "msg.orig").string(), kAreaMsgDir) ||
      !make_area((dir / "sq.orig").string(), kAreaSquish)) {
    fprintf(stderr, "cannot build the areas in %s\n", dir.c_str());
    return 1;
  }
  ApiClose();
  fs::create_directory(dir / "sqd.orig");
  for (const char* ext : {".sqd", ".sqi"}) {
    fs::rename(dir / (std::string("sq.orig") + ext), dir / "sqd.orig" / (std::string("sq") + ext));
  }
  write_file((dir / "msg.cfg").string(), "Address 2:200/1\nHold out\nNetMail net\n");
  write_file((dir / "sq.cfg").string(), "Address 2:200/1\nHold out\nNetMail $sqd/sq\n");

  const std::string packedText = "\n" + std::to_string(kMessages) + " of " +
                                 std::to_string(kMessages + 1) + " messages packed";
  double msgTime = best_of(dir, dir / "net", dir / "msg.orig",
                           "'" + kaplop + "' -cmsg.cfg -p", packedText);
  double sqTime = best_of(dir, dir / "sqd", dir / "sqd.orig", "'" + kaplop + "' -csq.cfg -p",
                          packedText);

  double cmTime = -1;
  if (fs::exists("/usr/bin/crashmail")) {
    std::string d = dir.string();
    fs::create_directories(dir / "cm");
    for (const char* sub : {"in", "tmp", "pkt"}) fs::create_directories(dir / "cm" / sub);
    write_file((dir / "cm.prefs").string(),
               "SYSOP \"Joe\"\nLOGFILE \"" + d + "/cm/log\"\nLOGLEVEL 3\n"
               "DUPEFILE \"" + d + "/cm/dupes\" 200\nDEFAULTZONE 2\n"
               "INBOUND \"" + d + "/cm/in\"\nOUTBOUND \"" + d + "/out\"\n"
               "TEMPDIR \"" + d + "/cm/tmp\"\nCREATEPKTDIR \"" + d + "/cm/tmp\"\n"
               "PACKETDIR \"" + d + "/cm/pkt\"\nSTATSFILE \"" + d + "/cm/stats\"\n"
               "AKA 2:200/1.0\nDOMAIN \"FidoNet\"\n"
               "ROUTE \"*:*/*.*\" \"*:*/*.0\" 2:200/1.0\n"
               "NETMAIL \"NETMAIL\" 2:200/1.0 MSG \"" + d + "/net\"\n"
               "AREA \"BAD\" 2:200/1.0 MSG \"" + d + "/cm/bad\"\n");
    cmTime = best_of(dir, dir / "net", dir / "msg.orig",
                     "/usr/bin/crashmail SETTINGS cm.prefs SCAN",
                     std::to_string(kMessages) + " messages exported");
  }

  auto rate = [](double t) { return t > 0 ? kMessages / t : 0.0; };
  printf("KAPLOP packing %d netmail messages to %d nodes (normal, crash, hold, direct)\n",
         kMessages, kNodes);
  printf("  %-34s %8.3f s %10.0f msgs/s\n", "KAPLOP from a *.MSG area", msgTime, rate(msgTime));
  printf("  %-34s %8.3f s %10.0f msgs/s\n", "KAPLOP from a Squish base", sqTime, rate(sqTime));
  if (cmTime > 0) {
    printf("  %-34s %8.3f s %10.0f msgs/s\n", "crashmail export, same *.MSG area", cmTime,
           rate(cmTime));
    printf("  ratio KAPLOP *.MSG / crashmail: %.2f   KAPLOP Squish / crashmail: %.2f\n",
           rate(msgTime) / rate(cmTime), rate(sqTime) / rate(cmTime));
  } else {
    printf("  crashmail not installed: no floor measured\n");
  }
  if (getenv("KEEP_BENCH_DIR") == nullptr) fs::remove_all(dir);
  return msgTime > 0 && sqTime > 0 ? 0 : 1;
}
