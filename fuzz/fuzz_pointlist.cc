// Fuzz target of the point list converter. The input is an exclude file and a point list,
// separated by a form feed (no form feed: the whole input is the list). Every line goes through
// the converter; the outputs must keep their forms: DIRECTP.DAT holds only "2:net/node.point"
// lines of readable numbers that the exclude list does not name, one for each point written
// to 4DPOINTS.DAT. The list is also read back from a file through LineReader, with a buffer
// size taken from the input, and must give the same lines as splitting it in memory.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "list_files.h"
#include "platform.h"
#include "pointlist.h"

namespace {

std::string_view next_line(std::string_view& text) {
  size_t lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void check(bool ok) {
  if (!ok) abort();
}

// "2:999/10.2" -> 999, 10, 2; anything else fails the run.
void check_address(std::string_view line, const std::vector<ExcludeEntry>& excludes) {
  check(line.substr(0, 2) == "2:");
  line.remove_prefix(2);
  size_t slash = line.find('/'), dot = line.find('.');
  check(slash != std::string_view::npos && dot != std::string_view::npos && slash < dot);
  auto net = parse_address_number(line.substr(0, slash));
  auto node = parse_address_number(line.substr(slash + 1, dot - slash - 1));
  auto point = parse_address_number(line.substr(dot + 1));
  check(net && node && point);
  check(!is_excluded(excludes, *net, *node, *point));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ConvertState state;
  std::string_view list = input;
  size_t ff = input.find('\f');
  if (ff != std::string_view::npos) {
    std::string_view exclude = input.substr(0, ff);
    list = input.substr(ff + 1);
    while (!exclude.empty())
      if (auto e = parse_exclude_line(next_line(exclude))) state.excludes.push_back(*e);
  }
  // A file of this process, removed when it ends.
  static const struct Scratch {
    std::string name = "/tmp/fuzz_pointlist." + std::to_string(current_pid());
    ~Scratch() { remove_file(name); }
  } scratch;
  check(write_file(scratch.name, list));
  File file;
  check(file.open(scratch.name, File::kRead));
  LineReader reader(file, 1 + (size == 0 ? 0 : data[0] % 64));
  std::string_view fromFile;

  ConvertOutputs out;
  size_t lines = 0;
  while (!list.empty()) {
    std::string_view line = next_line(list);
    check(reader.next(fromFile) == LineReader::kLine && fromFile == line);
    convert_line(state, line, out);
    ++lines;
  }
  check(reader.next(fromFile) == LineReader::kEnd);
  // Each input line gives at most two lines in POINT4D.nnn.
  size_t point4dLines = 0;
  for (char c : out.point4d) point4dLines += c == '\n';
  check(point4dLines <= 2 * lines);

  size_t directLines = 0;
  std::string_view directp = out.directp;
  while (!directp.empty()) {
    check_address(next_line(directp), state.excludes);
    ++directLines;
  }
  size_t pointLines = 0;
  std::string_view points4d = out.points4d;
  while (!points4d.empty()) pointLines += next_line(points4d).substr(0, 6) == "Point,";
  check(pointLines == directLines);
  return 0;
}
