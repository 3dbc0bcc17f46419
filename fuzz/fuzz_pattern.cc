// Fuzz target of the wildcard matcher. The input is a pattern, a NUL byte and a text. Each is
// copied into a heap block of exactly its size, so that AddressSanitizer reports any read past
// a terminator. Validation comes first; matching runs for valid and invalid patterns alike,
// since neither may read past an end.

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

  // A pattern of plain characters matches exactly the equal text.
  if (strpbrk(pattern.get(), "*+?[\\") == nullptr &&
      (result == 0) != (strcmp(pattern.get(), text.get()) == 0))
    abort();
  return 0;
}
