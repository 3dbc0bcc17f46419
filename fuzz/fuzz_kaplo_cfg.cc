// KAPLO.CFG and the passwords file: any text is read without a crash, and the only things
// said about it are the reader's own warnings and fatal messages.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "config.h"
#include "outbound.h"

namespace {

char scratch[] = "/tmp/fuzz_kaplo_cfg_XXXXXX";
int home = -1;  // the directory the fuzzer started in, open

void remove_scratch() { rmdir(scratch); }

// Each input is read in the scratch directory, and the fuzzer is back in its own directory
// between inputs and when a check fails: a relative corpus or artifact path still names
// what it named at the start.
struct InScratch {
  InScratch() {
    if (home < 0) {
      // DirectPoint lists and area tests look at names relative to an empty directory.
      home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (home < 0 || mkdtemp(scratch) == nullptr) abort();
      atexit(remove_scratch);
    }
    if (chdir(scratch) != 0) abort();
  }
  ~InScratch() { back_home(); }
  static void back_home() {
    if (home >= 0 && fchdir(home) != 0) abort();
  }
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void require(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  fprintf(stderr, "unexpected %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  InScratch::back_home();
  abort();
}

void check_console(const std::string& console) {
  static const char* const kPrefixes[] = {
      "Illegal zone ", "Invalid .MSG-Area '", "Invalid Squish-Area '",
      "  KAPLO may fail to execute properly because of this!", "Too many own addresses, `"};
  size_t pos = 0;
  while (pos < console.size()) {
    size_t end = console.find('\n', pos);
    require(end != std::string::npos, "unterminated console text", console.substr(pos));
    std::string_view line(console.data() + pos, end - pos);
    bool known = false;
    for (const char* p : kPrefixes) known = known || starts_with(line, p);
    require(known, "console line", line);
    pos = end + 1;
  }
}

void check_fatal(const std::string& fatal) {
  static const char* const kPrefixes[] = {
      "Address: `-1' not allowed in `", "Address: `65535' not allowed in `",
      "DirectPoint: @-File ", "Too many `DirectPoint's (use wildcards)!"};
  bool known = false;
  for (const char* p : kPrefixes) known = known || starts_with(fatal, p);
  require(known, "fatal message", fatal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InScratch inScratch;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Names that leave the scratch directory could reach devices that never end.
  if (text.find("@/") != std::string_view::npos || text.find("@\\") != std::string_view::npos ||
      text.find("..") != std::string_view::npos || text.find("@~") != std::string_view::npos) {
    return 0;
  }

  BundlerSettings s;
  std::string console, fatal;
  if (read_configuration_text(s, text, &console, &fatal)) {
    require(fatal.empty(), "fatal text after success", fatal);
  } else {
    check_fatal(fatal);
  }
  check_console(console);
  complete_settings(s);
  fatal.clear();
  if (!read_passwords_text(s, text, &fatal)) check_fatal(fatal);

  // The naming operations on every address the configuration produced.
  auto name = [&](const DomainAddress& a) {
    std::string dir = outbound_dir(s, a);
    require(!dir.empty() && dir.back() == '/', "outbound directory", dir);
    (void)address_text(s, a);
    (void)busy_flag_name(without_separator(dir), node_base_name(a));
  };
  for (int i = 0; i < s.ownCount; ++i) name(s.ownAddresses[i]);
  for (int i = 0; i < s.directPointCount; ++i) name(s.directPoints[i]);
  for (const PasswordEntry& p : s.passwords) name(p.address);
  name(s.boss);
  name(s.mainAddress);
  (void)staging_dir(s);
  return 0;
}
