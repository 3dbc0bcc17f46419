// PIKREP driven through its standard input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kPatternPrompt = "Enter pattern: ";
const std::string kTextPrompt = "\nEnter match (empty=quit): ";

TEST(Pikrep, Dialogue) {
  TempDir dir;
  // Arguments other than --help and --version are ignored.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-v", "*.txt", "--helpme"}}) {
    RunResult r = run_program("PIKREP", args, dir.path, "*[0-9]*\nab12\nabc\n\nnot read\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kPatternPrompt + kTextPrompt + "\tMatch valid\n" + kTextPrompt + "\tNo match\n" +
                  kTextPrompt,
              r.output);
    EXPECT_EQ("", r.error);
  }
}

TEST(Pikrep, InvalidPatternsEndAtOnce) {
  TempDir dir;
  const struct {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"a\\", "\tInvalid Escape character\n"},
      {"[a-]", "\tUnlimited range in bracket\n"},
      {"[abc", "\tUnmatched bracket\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run_program("PIKREP", {}, dir.path, std::string(c.pattern) + "\nabc\n\n");
    EXPECT_EQ(255, r.status) << c.pattern;
    EXPECT_EQ(kPatternPrompt + c.message, r.output) << c.pattern;
  }
}

TEST(Pikrep, CasesAndLineEnds) {
  TempDir dir;
  const struct {
    std::string input, results;
  } cases[] = {
      // Case-sensitive; arguments are ignored.
      {"abc\nABC\nabc\n\n", "\tNo match\n|\tMatch valid\n|"},
      // An empty pattern is valid, and no text that can be entered matches it.
      {"\nx\n\n", "\tNo match\n|"},
      // CR LF line ends are read like LF.
      {"a*\r\nabc\r\nb\r\n\r\n", "\tMatch valid\n|\tNo match\n|"},
      // The end of input ends the dialogue like an empty line; a last line without line end counts.
      {"FIDO.*\nFIDO.GER", "\tMatch valid\n|"},
      {"*", ""},  // the pattern line itself without line end, then the end of input
  };
  for (const auto& c : cases) {
    RunResult r = run_program("PIKREP", {"-ignored", "x"}, dir.path, c.input);
    EXPECT_EQ(0, r.status) << c.input;
    std::string want = kPatternPrompt;
    size_t from = 0;
    for (size_t bar; (bar = c.results.find('|', from)) != std::string::npos; from = bar + 1)
      want += kTextPrompt + c.results.substr(from, bar - from);
    want += kTextPrompt;
    EXPECT_EQ(want, r.output) << c.input;
  }
}

TEST(Pikrep, LongLinesAreCutNotSpilled) {
  TempDir dir;
  // 199 characters are kept; the rest of the line is dropped and is not read as a next line.
  std::string pattern(250, 'a');
  std::string input = pattern + "\n" + std::string(199, 'a') + "\n" + std::string(300, 'a') + "\n" +
                      std::string(200, 'a') + "b\n\n";
  RunResult r = run_program("PIKREP", {}, dir.path, input);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kPatternPrompt + kTextPrompt + "\tMatch valid\n" + kTextPrompt + "\tMatch valid\n" +
                kTextPrompt + "\tMatch valid\n" + kTextPrompt,
            r.output);
}

TEST(Pikrep, EmptyInput) {
  TempDir dir;
  RunResult r = run_program("PIKREP", {}, dir.path, "");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kPatternPrompt, r.output);
}

}  // namespace
