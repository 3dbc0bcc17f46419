// PIKREP: tries out a wildcard pattern at the keyboard. Reads one pattern, validates it, then
// tests each text line against it until an empty line or the end of input.
//
//   Enter pattern: *[0-9]*
//
//   Enter match (empty=quit): ab12
//           Match valid
//
// Exit status 0 at the end of the dialogue, -1 (255 for the shell) after an invalid pattern.
// Other arguments are ignored, except --help (usage) and --version, which print and end with 0
// before any dialogue.

#include <cstdio>
#include <cstring>

#include "pattern.h"

namespace {

constexpr int kLineSize = 200;  // 199 characters and the terminator

// Reads one line of standard input into line without its line end (LF, or CR LF). Characters
// beyond the buffer are read and dropped, so that a long line stays one line. False when the
// input ended before any character of a line.
bool read_line(char (&line)[kLineSize]) {
  int n = 0;
  int c;
  bool any = false;
  while ((c = getchar()) != EOF) {
    any = true;
    if (c == '\n') break;
    if (n < kLineSize - 1) line[n++] = char(c);
  }
  line[n] = '\0';
  if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
  return any;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0) {
      printf(
          "usage: PIKREP\n"
          "Tries out a wildcard pattern of VESK.CFG: asks for a pattern, checks it, then for\n"
          "texts to match against it until an empty line or the end of input.\n"
          "  --help, --version\n"
          "Exit status: 0 at the end of the dialogue, 255 after an invalid pattern.\n");
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("PIKREP (fidosuite) %s\n", FIDO_VERSION);
      return 0;
    }
  }
  static char pattern[kLineSize];
  static char text[kLineSize];
  setvbuf(stdout, nullptr, _IONBF, 0);

  printf("Enter pattern: ");
  if (!read_line(pattern)) return 0;

  switch (is_valid_pattern(pattern)) {
    case 0:
      break;
    case 1:
      printf("\tInvalid Escape character\n");
      return -1;
    case 2:
      printf("\tUnlimited range in bracket\n");
      return -1;
    case 3:
      printf("\tUnmatched bracket\n");
      return -1;
    default:
      printf("\tInvalid return code from is_valid_pattern\n");
      return -1;
  }

  for (;;) {
    printf("\nEnter match (empty=quit): ");
    if (!read_line(text) || text[0] == '\0') return 0;
    printf(match_pattern(pattern, text) == 0 ? "\tMatch valid\n" : "\tNo match\n");
  }
}
