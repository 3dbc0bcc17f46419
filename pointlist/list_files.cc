// Line reading, the search for the newest list, and the outputs: written under temporary
// names, put in place together.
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

// ---- Outputs -------------------------------------------------------------------------------

bool create_output(OutputFile& out) {
  if (is_directory(out.name)) return false;
  // The temporary file is always a new one: whatever stands under its name (the file of a
  // killed run, or a link planted there) is unlinked, never followed, and the file is then
  // created exclusively, which fails rather than open anything that appeared meanwhile. So the
  // run never writes into a file elsewhere, however the directory was prepared.
  remove_file(out.temp_name());
  out.created = out.file.open(out.temp_name(), File::kCreateExclusive);
  return out.created;
}

bool write_output(OutputFile& out, std::string& text, bool flush) {
  if ((!flush && text.size() < out.writeSize) || text.empty()) return true;
  if (!out.file.write(text.data(), text.size())) return false;
  text.clear();
  return true;
}

void discard_output(OutputFile& out) {
  if (!out.created) return;
  out.file.close();
  remove_file(out.temp_name());
  out.created = false;
}

OutputFile* commit_outputs(OutputFile* outputs, size_t count) {
  // A directory under a final name is the one obstacle to a rename in the directory where the
  // temporary files were created: it is found before anything is replaced.
  for (size_t i = 0; i < count; ++i) {
    outputs[i].file.close();
    if (is_directory(outputs[i].name)) return &outputs[i];
  }
  for (size_t i = 0; i < count; ++i) {
    if (!rename_file(outputs[i].temp_name(), outputs[i].name)) return &outputs[i];
    outputs[i].created = false;
  }
  auto is_new = [&](const std::string& name) {
    for (size_t i = 0; i < count; ++i)
      if (outputs[i].name == name) return true;
    return false;
  };
  auto remove_old = [&](const char* wildcard, bool needsDay) {
    for (const std::string& name : list_directory("", wildcard))
      if (!is_new(name) && (!needsDay || day_number(name)) && file_exists(name)) remove_file(name);
  };
  remove_old("POINT4D.???", true);
  remove_old("4DPOINTS.DAT", false);
  remove_old("DIRECTP.DAT", false);
  remove_old("POINT4D.???.tmp", false);
  remove_old("4DPOINTS.DAT.tmp", false);
  remove_old("DIRECTP.DAT.tmp", false);
  return nullptr;
}
