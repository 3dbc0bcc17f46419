// Throughput of the wildcard matcher beside glibc fnmatch, on rule patterns of the kinds a
// rule file holds, against realistic subjects, names, area tags and message texts. Both run on
// the same inputs in the same process; the ratio is ours over fnmatch's rate (above 1: faster).
// The patterns mean the same to both matchers, which the equal hit counts confirm.

#include <fnmatch.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pattern.h"

namespace {

std::vector<std::string> make_subjects(std::mt19937& rng, size_t n) {
  static const char* kWords[] = {"Re:",
                                 "Hello",
                                 "spam",
                                 "Linux",
                                 "FIDO",
                                 "nodelist",
                                 "update",
                                 "question",
                                 "about",
                                 "the",
                                 "new",
                                 "point",
                                 "list",
                                 "binkd",
                                 "mailer",
                                 "crash",
                                 "2026",
                                 "help!",
                                 "user@example.org",
                                 "Fwd:"};
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    int words = 2 + int(rng() % 7);
    for (int w = 0; w < words; ++w) {
      if (!s.empty()) s += ' ';
      s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    }
    if (s.size() > 71) s.resize(71);
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> make_tags(std::mt19937& rng, size_t n) {
  static const char* kTags[] = {"FIDO.GERMAN", "FIDO.LINUX", "R24.SYSOP", "LINUX.ECHO",
                                "NETMAIL",     "BADMAIL",    "FIDO.SPAM", "N2426.GENERAL"};
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(kTags[rng() % 8]);
  return out;
}

// Message texts of a few kilobytes: lines ended by CR, a tear line, origin and SEEN-BY.
std::vector<std::string> make_texts(std::mt19937& rng, size_t n) {
  std::vector<std::string> subjects = make_subjects(rng, 40 * n);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string t = "\x01MSGID: 2:240/1 1234abcd\rHello All!\r\r";
    for (int l = 0; l < 40; ++l) t += subjects[i * 40 + size_t(l)] + "\r";
    t += "--- binkd\r * Origin: A node (2:240/1)\rSEEN-BY: 240/1 2 3 4\r";
    out.push_back(t);
  }
  return out;
}

struct Rate {
  double perSecond;
  long hits;
};

template <typename Match>
Rate measure(const std::vector<std::string>& inputs, Match match) {
  using Clock = std::chrono::steady_clock;
  long calls = 0, hits = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (const auto& s : inputs) hits += match(s.c_str()) ? 1 : 0;
    calls += long(inputs.size());
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < 0.15);
  long rounds = calls / long(inputs.size());
  return {double(calls) / elapsed, hits / rounds};
}

}  // namespace

int main() {
  std::mt19937 rng(2426);
  std::vector<std::string> subjects = make_subjects(rng, 2000);
  std::vector<std::string> tags = make_tags(rng, 2000);
  std::vector<std::string> texts = make_texts(rng, 100);
  // A text made to make backtracking matchers repeat failed searches: many candidates for each
  // literal of "*free*money*now*", but never the whole.
  std::vector<std::string> crafted;
  for (int i = 0; i < 10; ++i) {
    std::string t;
    for (int k = 0; k < 100 + i; ++k) t += "free money ";
    crafted.push_back(t);
  }
  struct Case {
    const char* pattern;
    const char* what;
    const std::vector<std::string>* inputs;
  } cases[] = {
      {"*spam*", "subjects", &subjects},         {"FIDO.*", "area tags", &tags},
      {"[!a-z]*", "subjects", &subjects},        {"*@*", "subjects", &subjects},
      {"*Re:*help!*", "subjects", &subjects},    {"*spam*", "texts", &texts},
      {"*SEEN-BY: 240/1 *", "texts", &texts},    {"*viagra*", "texts", &texts},
      {"*free*money*now*", "crafted", &crafted},
  };
  printf("%-20s %-10s %8s %14s %14s %7s\n", "pattern", "inputs", "hits", "ours/s", "fnmatch/s",
         "ratio");
  double worst = 1e9;
  bool agree = true;
  for (const auto& c : cases) {
    if (is_valid_pattern(c.pattern) != 0) return 1;
    // Alternating rounds, best rate of each, so that a busy machine disturbs both alike.
    Rate ours = {0, 0}, floor = {0, 0};
    for (int round = 0; round < 3; ++round) {
      Rate o = measure(*c.inputs, [&](const char* s) { return match_pattern(c.pattern, s) == 0; });
      Rate f = measure(*c.inputs, [&](const char* s) { return fnmatch(c.pattern, s, 0) == 0; });
      if (o.perSecond > ours.perSecond) ours = o;
      if (f.perSecond > floor.perSecond) floor = f;
    }
    double ratio = ours.perSecond / floor.perSecond;
    if (ratio < worst) worst = ratio;
    if (ours.hits != floor.hits) agree = false;
    printf("%-20s %-10s %8ld %14.0f %14.0f %7.2f%s\n", c.pattern, c.what, ours.hits, ours.perSecond,
           floor.perSecond, ratio, ours.hits != floor.hits ? "  (hits differ)" : "");
  }
  printf("lowest ratio %.2f (goal: 1.00 or more)%s\n", worst, agree ? "" : "; hit counts differ");
  return 0;
}
