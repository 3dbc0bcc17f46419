// Line reading and the day numbers of list names.
#include "list_files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(ListFiles, DayNumbers) {
  struct {
    const char* name;
    int want;  // -1: no day number
  } cases[] = {
      {"POINTS24.123", 123}, {"POINTS24.045", 45}, {"POINTS24.000", 0},
      {"POINT4D.999", 999},  {"POINTS24.A23", -1}, {"POINTS24.12A", -1},
      {"POINTS24.1 3", -1},  {"POINTS24.12", -1},  {"POINTS24", -1},
  };
  for (const auto& c : cases) {
    std::optional<int> got = day_number(c.name);
    EXPECT_EQ(c.want, got ? *got : -1) << c.name;
  }
}

struct ScratchFile {
  std::string name =
      (std::filesystem::temp_directory_path() / ("list_files_test." + std::to_string(current_pid())))
          .string();
  ~ScratchFile() { remove_file(name); }
};

std::vector<std::string> read_lines(const std::string& content, size_t bufferSize,
                                    int* tooLong = nullptr) {
  ScratchFile scratch;
  EXPECT_TRUE(write_file(scratch.name, content));
  File f;
  EXPECT_TRUE(f.open(scratch.name, File::kRead));
  LineReader reader(f, bufferSize);
  std::vector<std::string> lines;
  std::string_view line;
  for (;;) {
    LineReader::Result r = reader.next(line);
    if (r == LineReader::kEnd || r == LineReader::kError) break;
    if (r == LineReader::kTooLong) {
      if (tooLong) ++*tooLong;
      EXPECT_EQ(LineReader::kMaxLineLength, line.size());
      lines.push_back("<too long>" + std::string(line.substr(0, 3)));
    } else {
      lines.emplace_back(line);
    }
  }
  return lines;
}

TEST(LineReader, LineEnds) {
  using Lines = std::vector<std::string>;
  struct {
    std::string content;
    Lines want;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},  // the last line without a line end, once
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\nb\r", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},  // only the CR in front of the line end goes
      {"\n\n", {"", ""}},
      {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
      {"\r", {""}},
  };
  // Every buffer size, so that each line end falls on each buffer boundary once.
  for (const auto& c : cases)
    for (size_t size : {1, 2, 3, 4, 5, 7, 64})
      EXPECT_EQ(c.want, read_lines(c.content, size)) << c.content << " buffer " << size;
}

TEST(LineReader, LongLines) {
  // Lines well past 119 characters are handed out whole.
  std::string flags = "Host,1,2:999/10,T,S,49-111,9600," + std::string(300, 'X');
  EXPECT_EQ(std::vector<std::string>({flags, ",1"}), read_lines(flags + "\n,1\n", 64));

  // At the limit a line is still whole (also with a CR); one byte more and it is passed over
  // to its end, so that its tail is not taken for a line of its own.
  std::string atLimit(LineReader::kMaxLineLength, ';');
  std::string over = ";" + std::string(LineReader::kMaxLineLength - 1, 'x') + ",1,P,T,U,49-555,";
  int tooLong = 0;
  std::vector<std::string> lines =
      read_lines(atLimit + "\r\n" + over + "\n,2\n" + over, 4096, &tooLong);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ(atLimit, lines[0]);
  EXPECT_EQ("<too long>;xx", lines[1]);
  EXPECT_EQ(",2", lines[2]);
  EXPECT_EQ("<too long>;xx", lines[3]);
  EXPECT_EQ(2, tooLong);
}

}  // namespace
