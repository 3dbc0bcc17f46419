// The wildcard matcher. Works in place on the two NUL-terminated strings: no copies, no
// allocation, no state outside the call. Every step looks at a character only after the one
// before it was seen not to be the terminator, so not even an invalid pattern leads a read
// past its NUL.

#include "pattern.h"

#include <cstring>

namespace {

// Does the set whose '[' stands at s accept c? A leading '!' or '^' negates; members are single
// characters or ranges "a-z", each character possibly escaped by '\'. Example: "[!a-c]" accepts
// 'd' and refuses 'b'.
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

int match_pattern(const char* pattern, const char* text) {
  const char* p = pattern;
  const char* t = text;
  int result = 0;
  unsigned pending = 0;  // wildcards ('*', '+') whose run is not yet decided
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
          if (!set_accepts(p, static_cast<unsigned char>(*t))) result = 1;
          ++t;
        } else {
          // Behind a wildcard the set takes the first character it accepts, with no retry at a
          // later one: "*[0-9]" refuses "ab12".
          while (*t != '\0' && !set_accepts(p, static_cast<unsigned char>(*t))) ++t;
          if (*t != '\0')
            ++t;
          else
            result = 1;
          pending = 0;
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
          if (*t != c) result = 1;
          ++t;
          p = next;
        } else {
          // Behind a wildcard: try the rest of the pattern at every place where the literal's
          // character stands. This is the only backtracking; its depth is at most one call per
          // literal of the pattern.
          if (c != '\0')
            for (t = strchr(t, c); t != nullptr; t = strchr(t + 1, c))
              if (match_pattern(literal, t) == 0) return 0;
          return 1;
        }
        break;
      }
    }
  }
  // A pending wildcard takes the rest of the text.
  bool textLeft = pending == 0 && *t != '\0';
  while (*p == '*') ++p;
  if (result == 0 && (*p != '\0' || textLeft)) result = 1;
  return result;
}
