// Writing unsigned numbers in decimal on hot paths (progress counters, point list lines):
// two digits at a time from a table of pairs, without a library call.
#pragma once

#include <cstdint>
#include <cstring>

// Writes value in decimal so that its last digit stands right before end; returns where its
// first digit stands. 0 gives "0". REQUIRES: end has room before it for ten digits.
inline char* put_decimal_before(char* end, uint32_t value) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = end;
  while (value >= 100) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (value >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * value, 2);
  } else {
    *--p = char('0' + value);
  }
  return p;
}
