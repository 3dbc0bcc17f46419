/*
 * Checks the notes file's byte layout against a fixed example. It also checks that decoding
 * refuses files that are truncated, padded, have counts beyond the file, or have records out of
 * order. hex prints each byte as two hex digits followed by a space.
 */
#include "lastread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

// 24 bytes: the three header words, one left id and one seen pair. Decoding them gives the same
// notes back.
TEST(NextRunNotes, EncodesTheDocumentedExample) {
  NextRunNotes notes;
  notes.stamp = 1000000000;
  notes.left = {7};
  notes.seen = {{12, 1000000001}};
  std::string bytes = encode_next_run(notes);
  EXPECT_EQ("00 ca 9a 3b 01 00 00 00 01 00 00 00 07 00 00 00 0c 00 00 00 01 ca 9a 3b ",
            hex(bytes));
  std::optional<NextRunNotes> back = decode_next_run(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(notes.stamp, back->stamp);
  EXPECT_EQ(notes.left, back->left);
  EXPECT_EQ(notes.seen, back->seen);
}

TEST(NextRunNotes, RefusesFilesThatDoNotAddUp) {
  NextRunNotes two;
  two.left = {3, 9};
  two.seen = {{4, 100}, {4, 101}};
  const std::string good = encode_next_run(two);
  ASSERT_TRUE(decode_next_run(good));
  std::string descending = good;
  // Byte 12 is the first left id, right after the 12-byte header.
  descending[12] = 10;  // left 10, 9
  std::string repeated = good;
  repeated[12] = 9;  // left 9, 9
  std::string seenBack = good;
  // Byte 20 is the number of the first seen pair: a 12-byte header plus two 4-byte left ids.
  seenBack[20] = 5;  // seen (5, 100) before (4, 101)
  const std::string refused[] = {
      "",
      good.substr(0, 11),
      good.substr(0, good.size() - 1),
      good + std::string(4, '\0'),
      std::string("\0\0\0\0\xff\xff\xff\x7f\0\0\0\0", 12),  // a count far beyond the file
      descending,
      repeated,
      seenBack,
  };
  for (const std::string& bytes : refused) EXPECT_FALSE(decode_next_run(bytes)) << hex(bytes);
}

}  // namespace
