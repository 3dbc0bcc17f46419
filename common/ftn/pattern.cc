// The wildcard matcher. Works in place on the two NUL-terminated strings: no copies, no
// allocation, no state outside the call. Every step looks at a character only after the one
// before it was seen not to be the terminator, so not even an invalid pattern leads a read
// past its NUL.

#include "pattern.h"

#include <cstring>

namespace {

// Does the set whose '[' stands at s accept c? A leading '!' or '^' negates; members are single
// characters or ranges "a-z", each character possibly escaped by '\'. Example: "[!a-c]" accepts
// 'd' and refuses 'b'. Members are read until one accepts c or a ']' follows a member. Behind a
// '!' they can group otherwise than validation grouped them ("[!--]" holds the range '-' to ']')
// and so run on past the closing ']'; reading then stops at the terminator.
bool set_accepts(const char* s, unsigned char c) {
  const char* p = s + 1;
  bool negated = false;
  if (*p == '!' || *p == '^') {
    negated = true;
    ++p;
  }
  bool found = false;
  if (*p != ']') {
    while (*p != '\0') {
      if (*p == '\\') {
        ++p;
        if (*p == '\0') break;
      }
      unsigned char first = static_cast<unsigned char>(*p);
      if (p[1] == '-') {
        const char* end = p + 2;
        if (*end == '\\') ++end;
        if (*end == '\0') break;
        unsigned char last = static_cast<unsigned char>(*end);
        found = first <= c && c <= last;
        p = end;
      } else {
        found = c == first;
      }
      ++p;
      if (found || *p == ']') break;
    }
  }
  return negated ? !found : found;
}

// The position behind the set whose '[' stands at s: the first unescaped ']' after s, passed.
// Stops at the terminator of an unclosed set.
const char* skip_set(const char* s) {
  const char* p = s + 1;
  while (*p != '\0' && *p != ']') {
    if (*p == '\\' && p[1] != '\0') ++p;
    ++p;
  }
  return *p == ']' ? p + 1 : p;
}

// The first character of text that the set whose '[' stands at s accepts, or null when none
// does. A set of plain members ("[Ww]": no leading '!' or '^', no '\' or '-' before its ']')
// accepts exactly those characters, and is searched for with strpbrk; any other set is asked
// character by character.
const char* first_accepted(const char* s, const char* text) {
  char members[32];
  size_t n = 0;
  const char* p = s + 1;
  if (*p != '!' && *p != '^') {
    while (n + 1 < sizeof members && *p != ']' && *p != '\0' && *p != '\\' && *p != '-')
      members[n++] = *p++;
    if (*p == ']') {
      members[n] = '\0';
      return strpbrk(text, members);
    }
  }
  const char* t = text;
  while (*t != '\0' && !set_accepts(s, static_cast<unsigned char>(*t))) ++t;
  return *t != '\0' ? t : nullptr;
}

}  // namespace

int is_valid_pattern(const char* pattern) {
  const char* p = pattern;
  while (*p != '\0') {
    if (*p == '\\') {
      if (p[1] == '\0') return 1;
      p += 2;
    } else if (*p == '[') {
      ++p;
      while (*p != '\0' && *p != ']') {
        // One member: a character or an escaped one, maybe the start of a range.
        if (*p == '\\') {
          if (p[1] == '\0') return 1;  // "[ab\": nothing left to escape
          ++p;
        }
        ++p;
        if (*p == '-') {
          ++p;
          if (*p == '\0' || *p == ']') return 2;
          if (*p == '\\') {
            if (p[1] == '\0') return 1;  // "[a-\"
            ++p;
          }
          ++p;
        }
      }
      if (*p != ']') return 3;
      ++p;
    } else {
      ++p;
    }
  }
  return 0;
}

namespace {

// Backtracking of one match_pattern call is kept from repeating failed work in two exact ways,
// so that patterns such as "*free*money*now*" against a long message text stay near linear
// instead of growing with the text length to the power of the literals (a crafted text could
// otherwise hold the scan for hours). No result changes.
// - Memo: trying the rest of the pattern from a literal at a text position is a pure function of
//   the two positions. When every try of a literal from some text position on has failed, a later
//   search for that literal from there or further on fails too and is cut short.
// - Exhaustion: when the elements between a literal and the next backtracking literal have fixed
//   widths, a try at a later text position reaches that next search at a later position too; once
//   that search has failed from its start on, the later tries are not made.
// The memo slots are filled only when a literal behind a wildcard is first met; patterns longer
// than the table go without the memo beyond it.
constexpr size_t kMemoSlots = 320;
struct MatchMemo {
  const char* pattern = nullptr;
  size_t slots = 0;  // valid entries of failedFrom, 0 until first used
  // Per pattern offset of a literal: the lowest text position from which every try failed.
  const char* failedFrom[kMemoSlots];
};

// Results of match_from: a match, no match, or no match from this text position nor from any
// later one (see Exhaustion above).
constexpr int kMatch = 0, kNoMatch = 1, kExhausted = 2;

int match_from(const char* pattern, const char* text, MatchMemo& memo) {
  const char* p = pattern;
  const char* t = text;
  int result = kMatch;
  unsigned pending = 0;    // wildcards ('*', '+') whose run is not yet decided
  bool fixedWidth = true;  // no element so far consumed a run of text of varying length
  while (result == 0 && *p != '\0' && *t != '\0') {
    switch (*p) {
      case '*':
        ++p;
        ++pending;
        break;
      case '+':
        ++t;
        ++p;
        ++pending;
        break;
      case '?':
        // One character, and it takes the place of one pending wildcard: "*?" is exactly "?".
        ++t;
        ++p;
        if (pending > 0) --pending;
        break;
      case '[':
        if (pending == 0) {
          if (!set_accepts(p, static_cast<unsigned char>(*t))) result = kNoMatch;
          ++t;
        } else {
          // Behind a wildcard the set takes the first character it accepts, with no retry at a
          // later one: "*[0-9]" refuses "ab12".
          const char* accepted = first_accepted(p, t);
          if (accepted != nullptr)
            t = accepted + 1;
          else
            result = kNoMatch;
          pending = 0;
          fixedWidth = false;
        }
        p = skip_set(p);
        break;
      default: {
        const char* literal = p;
        char c = *p;
        const char* next = p + 1;
        if (c == '\\' && p[1] != '\0') {
          c = p[1];
          next = p + 2;
        } else if (c == '\\') {
          c = '\0';  // a '\' that ends an invalid pattern matches no text character
        }
        if (pending == 0) {
          if (*t != c) result = kNoMatch;
          ++t;
          p = next;
          break;
        }
        // Behind a wildcard: try the rest of the pattern, from this literal on, at every place
        // where the literal's character stands. This is the only backtracking; its depth is at
        // most one call per literal of the pattern.
        if (c == '\0') return kNoMatch;
        size_t at = size_t(literal - memo.pattern);
        if (at < kMemoSlots && memo.slots == 0) {
          memo.slots = strnlen(memo.pattern, kMemoSlots);
          for (size_t i = 0; i < memo.slots; ++i) memo.failedFrom[i] = nullptr;
        }
        const char* known = at < memo.slots ? memo.failedFrom[at] : nullptr;
        const char* from = t;
        for (t = strchr(t, c); t != nullptr && (known == nullptr || t < known);
             t = strchr(t + 1, c)) {
          int tried = match_from(literal, t, memo);
          if (tried == kMatch) return kMatch;
          if (tried == kExhausted) break;
        }
        // Every try from `from` on has failed.
        if (at < memo.slots && (known == nullptr || from < known)) memo.failedFrom[at] = from;
        return fixedWidth ? kExhausted : kNoMatch;
      }
    }
  }
  // A pending wildcard takes the rest of the text.
  bool textLeft = pending == 0 && *t != '\0';
  while (*p == '*') ++p;
  if (result == kMatch && (*p != '\0' || textLeft)) result = kNoMatch;
  return result;
}

}  // namespace

int match_pattern(const char* pattern, const char* text) {
  MatchMemo memo;
  memo.pattern = pattern;
  return match_from(pattern, text, memo) == kMatch ? 0 : 1;
}
