// Line reading, the search for the newest list and the outputs of earlier runs.
#include "list_files.h"

#include <algorithm>
#include <cstring>

// ---- LineReader ------------------------------------------------------------------------------

LineReader::LineReader(const File& file, size_t bufferSize)
    : file_(file), buffer_(std::max<size_t>(bufferSize, 1)) {}

bool LineReader::fill() {
  if (eof_ || error_) return false;
  long n = file_.read_at(offset_, buffer_.data(), buffer_.size());
  if (n < 0) {
    error_ = true;
    return false;
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  offset_ += uint64_t(n);
  begin_ = 0;
  end_ = size_t(n);
  return true;
}

LineReader::Result LineReader::next(std::string_view& line) {
  line = {};
  pending_.clear();
  bool any = false;  // some byte of this line has been read
  // One byte more than the limit is kept, for a CR in front of the LF; of a longer line only
  // that much of its start is kept and the rest is passed over.
  auto take = [&](const char* from, size_t n) {
    size_t room = kMaxLineLength + 2 - pending_.size();
    pending_.append(from, std::min(n, room));
  };
  for (;;) {
    if (begin_ == end_ && !fill()) {
      if (error_) return kError;
      if (!any) return kEnd;
      line = pending_;  // a last line without a line end
      break;
    }
    any = true;
    const char* from = buffer_.data() + begin_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
    if (lf == nullptr) {
      take(from, end_ - begin_);
      begin_ = end_;
      continue;
    }
    size_t n = size_t(lf - from);
    begin_ += n + 1;
    if (pending_.empty()) {
      line = std::string_view(from, n);  // the whole line lies in the buffer
    } else {
      take(from, n);
      line = pending_;
    }
    break;
  }
  if (!line.empty() && line.back() == '\r' && line.size() <= kMaxLineLength + 1)
    line.remove_suffix(1);
  if (line.size() > kMaxLineLength) {
    line = line.substr(0, kMaxLineLength);
    return kTooLong;
  }
  return kLine;
}

// ---- Finding the list ----------------------------------------------------------------------

std::optional<int> day_number(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot != 4) return std::nullopt;
  int value = 0;
  for (char c : name.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

int newest_list_number() {
  int newest = 0;
  for (const std::string& name : list_directory("", "POINTS24.???")) {
    std::optional<int> day = day_number(name);
    if (day && *day > newest && file_exists(name)) newest = *day;
  }
  return newest;
}

void delete_old_outputs() {
  for (const std::string& name : list_directory("", "POINT4D.???"))
    if (day_number(name) && file_exists(name)) remove_file(name);
  for (const char* fixed : {"4DPOINTS.DAT", "DIRECTP.DAT"})
    for (const std::string& name : list_directory("", fixed))
      if (file_exists(name)) remove_file(name);
}
