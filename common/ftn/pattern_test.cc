#include "pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct MatchCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(Pattern, MatchTable) {
  const MatchCase cases[] = {
      // Empty pattern, pure wildcards.
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"**", "", true},
      {"**", "abc", true},
      {"?", "", false},
      {"+", "", false},
      {"+", "a", true},
      {"+", "abc", true},
      {"a+", "a", false},
      {"a+", "ab", true},
      {"a+", "abc", true},
      // '?' cancels one pending wildcard.
      {"*?", "a", true},
      {"*?", "abc", false},
      {"?*", "abc", true},
      {"**?", "abc", true},
      {"**?", "", false},
      {"*??x", "abx", true},
      {"*??x", "aabx", false},
      {"*?x", "ax", true},
      {"*?x", "aax", false},
      {"+?", "ab", true},
      {"+?", "a", false},
      {"+?", "abc", false},
      // Literals and backtracking.
      {"abc", "abc", true},
      {"abc", "ABC", false},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"*a", "ba", true},
      {"*a", "ab", false},
      {"*ab", "aab", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXcYb", false},
      {"*spam*", "Buy spam now", true},
      {"*spam*", "Buy spa now", false},
      {"FIDO.*", "FIDO.GERMAN", true},
      {"FIDO.*", "fido.german", false},
      {"*@*", "user@example.org", true},
      // Sets.
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[c-a]", "b", false},
      {"[c-a]", "c", false},
      {"[]", "a", false},
      {"[]", "]", false},
      {"[!]", "x", true},
      {"[!]", "]", true},
      {"[^]", "!", true},
      {"[!]", "", false},
      {"[^ab]", "a", false},
      {"[!ab]", "c", true},
      {"[!ab]", "b", false},
      {"[-a]", "-", true},
      {"[-a]", "a", true},
      {"[-a]", "b", false},
      {"[a-b-c]", "-", true},
      {"[a-c-e]", "d", false},
      {"[a-c-e]", "e", true},
      {"[\\]]", "]", true},
      {"[\\!a]", "!", true},
      {"[\\!a]", "b", false},
      {"[a-\\]]", "]", false},  // 'a' (0x61) lies above ']' (0x5d): the range is empty
      {"[A-\\]]", "]", true},
      {"[A-\\]]", "Z", true},
      {"[A-\\]]", "^", false},
      {"[*+?[]", "+", true},
      {"[*+?[]", "a", false},
      {"[\x80-\xff]", "\xe4", true},  // ranges compare unsigned bytes
      {"[\x01-\x7f]", "\xe4", false},
      // Behind the '!' the members group as "-" to "]"; the set is negated.
      {"[!--]", "a", true},
      {"[!--]", "A", false},
      // Escapes.
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"\\?", "?", true},
      {"\\?", "x", false},
      {"]!^-", "]!^-", true},
      // Sets behind a wildcard take the first accepted character.
      {"*[0-9]", "ab1", true},
      {"*[0-9]", "ab12", false},
      {"*[0-9]*", "ab12", true},
      {"*[ab]", "xa", true},
      {"*[ab]", "xay", false},
      {"*[ab]c", "xac", true},
      {"*[ab]c", "xbac", false},
      {"*[bc]c", "xc", false},
      {"*[!a-z]*", "abc1def", true},
      {"[!a-z]*", "Re: hello", true},
      {"[!a-z]*", "re: hello", false},
      // Escaped literals behind a wildcard.
      {"*\\[a]", "x[a]", true},
      {"*\\*x", "a*x", true},
      {"*\\*x", "a*bx", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, is_valid_pattern(c.pattern)) << c.pattern;
    EXPECT_EQ(c.matches ? 0 : 1, match_pattern(c.pattern, c.text))
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

// A set of plain members behind a wildcard is searched for in one pass; escaping its first
// member makes it an ordinary set that is asked character by character. Both must agree.
TEST(Pattern, PlainMemberSetsAgreeWithEscapedOnes) {
  const char* members[] = {"Ww", "0123456789", "a", "ab[", "*?+", "\xe4\xc4", "xyzXYZ!^"};
  const char* around[][2] = {{"*", ""}, {"*", "*"}, {"*", "inner*"}, {"a*", "c"}, {"*", "?"}};
  const char* texts[] = {"",     "W",   "winner",   "xWinner now",   "abc",    "aXc", "a[c", "1",
                         "ab12", "x*y", "\xe4nner", "no hit at all", "WINNER", "caa", "!x"};
  for (const char* m : members) {
    for (const auto& a : around) {
      std::string plain = std::string(a[0]) + "[" + m + "]" + a[1];
      std::string escaped = std::string(a[0]) + "[\\" + m + "]" + a[1];
      ASSERT_EQ(0, is_valid_pattern(plain.c_str())) << plain;
      for (const char* t : texts)
        EXPECT_EQ(match_pattern(escaped.c_str(), t), match_pattern(plain.c_str(), t))
            << plain << " / " << t;
    }
  }
  std::string longText(3000, 'x');
  EXPECT_EQ(1, match_pattern("*[ab]*", longText.c_str()));
  EXPECT_EQ(0, match_pattern("*[ab]*", (longText + "b").c_str()));
}

TEST(Pattern, ValidationCodes) {
  const struct {
    const char* pattern;
    int code;
  } cases[] = {
      {"", 0},     {"abc", 0}, {"[]", 0},      {"[!]", 0},   {"[]]", 0},
      {"a]", 0},   {"[[]", 0}, {"[a-\\]]", 0}, {"\\\\", 0},  {"*+?", 0},
      {"a\\", 1},  {"\\", 1},  {"[ab\\", 1},   {"[a-\\", 1}, {"x\\[a-", 0},
      {"[a-]", 2}, {"[a-", 2}, {"[!-]", 2},    {"[^-]", 2},  {"[a-]x[", 2},
      {"[", 3},    {"[a", 3},  {"[a-z", 3},    {"[!", 3},    {"ok[\\]", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, is_valid_pattern(c.pattern)) << c.pattern;
}

// Patterns and texts placed at the very end of a heap block, so that AddressSanitizer reports
// any read past either terminator, also for patterns that validation refuses.
TEST(Pattern, NeverReadsPastTerminators) {
  const char* patterns[] = {"a\\", "\\", "[ab\\", "[a-\\", "[a-", "[", "[!", "*[", "*[a-", "*a\\",
                            "+[^", "*\\", "[a-z", "*?[x-",
                            // Valid, but a negated set whose members, read behind the '!',
                            // run past the closing ']' up to the terminator.
                            "[!--]", "*[!--]", "[!----[-]\\\x08", "[^--]x"};
  const char* texts[] = {"", "a", "ab", "a\\", "[", "xyz"};
  for (const char* pat : patterns) {
    for (const char* txt : texts) {
      std::vector<char> p(pat, pat + strlen(pat) + 1), t(txt, txt + strlen(txt) + 1);
      is_valid_pattern(p.data());
      int r = match_pattern(p.data(), t.data());
      EXPECT_TRUE(r == 0 || r == 1) << pat;
    }
  }
}

TEST(Pattern, LongTextsStayBounded) {
  std::string text(5000, 'a');
  EXPECT_EQ(0, match_pattern("*a", text.c_str()));
  EXPECT_EQ(1, match_pattern("*b", text.c_str()));
  EXPECT_EQ(0, match_pattern("*aa*a", text.c_str()));
  text += "spam";
  EXPECT_EQ(0, match_pattern("*spam", text.c_str()));

  // Many candidates for every literal, but never the whole: without cutting repeated failed
  // searches short this takes about (text length / 11) ^ 3 tries and does not finish.
  std::string crafted;
  for (int i = 0; i < 20000; ++i) crafted += "free money ";
  EXPECT_EQ(1, match_pattern("*free*money*now*", crafted.c_str()));
  EXPECT_EQ(1, match_pattern("*f?ee*m[aeiou]ney*now*", crafted.c_str()));
  EXPECT_EQ(1, match_pattern("+free*mone[xy]*now", crafted.c_str()));
  EXPECT_EQ(1, match_pattern("*free*[m]oney*now*", crafted.c_str()));
  EXPECT_EQ(0, match_pattern("*free*money*now*", (crafted + "now").c_str()));
  EXPECT_EQ(0, match_pattern("*free*money*n?w", (crafted + "new").c_str()));
}

}  // namespace
