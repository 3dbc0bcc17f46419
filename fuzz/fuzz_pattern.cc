// Fuzz target of the wildcard matcher. The input is a pattern, a NUL byte and a text. Each is
// copied into a heap block of exactly its size, so that AddressSanitizer reports any read past
// a terminator. Validation comes first; matching runs for valid and invalid patterns alike,
// since neither may read past an end. For valid patterns the result must equal that of a plain
// step-by-step matcher below, which has neither the memo nor the fast searches of the real one.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pattern.h"

namespace {

// Backtracking at literals behind wildcards costs up to text length to the power of the
// number of wildcards. Texts are cut so that one input stays within about a million steps.
size_t text_limit(const char* pattern) {
  int wildcards = 0;
  for (const char* p = pattern; *p != '\0'; ++p)
    if (*p == '*' || *p == '+') ++wildcards;
  static const size_t kLimits[] = {4096, 4096, 1000, 100, 31, 16, 10, 7};
  return wildcards < 8 ? kLimits[wildcards] : 6;
}

bool reference_set(const char* s, unsigned char c) {
  const char* p = s + 1;
  bool negated = *p == '!' || *p == '^';
  if (negated) ++p;
  bool found = false;
  if (*p != ']') {
    // In a valid pattern the members of a negated set can be grouped differently from the way
    // validation grouped them ("[!--]": the range "-" to "]"), and then run on past the ']'.
    // Reading stops at the terminator, as the real matcher's does.
    while (*p != '\0') {
      if (*p == '\\') ++p;
      if (*p == '\0') break;
      unsigned char first = static_cast<unsigned char>(*p);
      if (p[1] == '-') {
        p += 2;
        if (*p == '\\') ++p;
        if (*p == '\0') break;
        found = first <= c && c <= static_cast<unsigned char>(*p);
      } else {
        found = c == first;
      }
      ++p;
      if (found || *p == ']') break;
    }
  }
  return negated != found;
}

const char* reference_skip_set(const char* p) {
  while (*p != ']') {
    if (*p == '\\') ++p;
    ++p;
  }
  return p + 1;
}

// The matching steps one by one, for valid patterns only.
int reference_match(const char* p, const char* t) {
  int result = 0;
  unsigned pending = 0;
  while (result == 0 && *p != '\0' && *t != '\0') {
    if (*p == '*') {
      ++p;
      ++pending;
    } else if (*p == '+') {
      ++t;
      ++p;
      ++pending;
    } else if (*p == '?') {
      ++t;
      ++p;
      if (pending > 0) --pending;
    } else if (*p == '[') {
      if (pending == 0) {
        if (!reference_set(p, static_cast<unsigned char>(*t))) result = 1;
        ++t;
      } else {
        while (*t != '\0' && !reference_set(p, static_cast<unsigned char>(*t))) ++t;
        if (*t == '\0')
          result = 1;
        else
          ++t;
        pending = 0;
      }
      p = reference_skip_set(p);
    } else {
      const char* literal = p;
      char c = *p == '\\' ? p[1] : *p;
      if (pending == 0) {
        if (*t != c) result = 1;
        ++t;
        p += *p == '\\' ? 2 : 1;
      } else {
        for (; *t != '\0'; ++t)
          if (*t == c && reference_match(literal, t) == 0) return 0;
        result = 1;
      }
    }
  }
  if (pending > 0)
    while (*t != '\0') ++t;
  while (*p == '*') ++p;
  if (result == 0 && (*p != '\0' || *t != '\0')) result = 1;
  return result;
}

std::unique_ptr<char[]> exact_copy(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> s(new char[size + 1]);
  memcpy(s.get(), data, size);
  s[size] = '\0';
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  size_t patternSize = nul != nullptr ? size_t(nul - data) : size;
  if (patternSize > 256) return 0;
  std::unique_ptr<char[]> pattern = exact_copy(data, patternSize);
  const uint8_t* textStart = nul != nullptr ? nul + 1 : data + size;
  size_t textSize = size_t(data + size - textStart);
  const uint8_t* textNul = static_cast<const uint8_t*>(memchr(textStart, 0, textSize));
  if (textNul != nullptr) textSize = size_t(textNul - textStart);
  size_t limit = text_limit(pattern.get());
  if (textSize > limit) textSize = limit;
  std::unique_ptr<char[]> text = exact_copy(textStart, textSize);

  int code = is_valid_pattern(pattern.get());
  if (code < 0 || code > 3) abort();
  int result = match_pattern(pattern.get(), text.get());
  if (result != 0 && result != 1) abort();
  if (code != 0) return 0;
  if (result != reference_match(pattern.get(), text.get())) abort();

  // A pattern of plain characters matches exactly the equal text.
  if (strpbrk(pattern.get(), "*+?[\\") == nullptr &&
      (result == 0) != (strcmp(pattern.get(), text.get()) == 0))
    abort();
  return 0;
}
