// Flow file and request file lines.

#include "attach.h"

#include <cstdio>
#include <string_view>

#include "outbound.h"
#include "platform.h"

namespace {

// Names in a subject are separated by commas and blanks.
bool ends_name(char c) { return c == ',' || c == ' '; }

// Reads the next entry from subject at pos: the run of characters up to a comma or a blank,
// then past one following character, then past blanks.
std::string next_entry(const std::string& subject, size_t& pos) {
  size_t start = pos;
  while (pos < subject.size() && !ends_name(subject[pos])) ++pos;
  std::string entry = subject.substr(start, pos - start);
  if (pos < subject.size()) ++pos;
  while (pos < subject.size() && subject[pos] == ' ') ++pos;
  return entry;
}

// File name and extension of a name that may carry a drive and a DOS or Unix directory:
// "C:\Files\Nodelist.Zip" -> "Nodelist.Zip".
std::string bare_name(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  if (cut == std::string::npos) cut = name.find(':');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Characters that lead a flow file line as a directive to the mailer ("^" delete after sending,
// "#" truncate, "~" skip, "-" and "!" other actions, "@" send as is): a name that begins with
// one would not be read as the file it names.
bool directive_lead(const std::string& name) {
  return !name.empty() && std::string_view("^#~-!@").find(name[0]) != std::string_view::npos;
}

// Opens a flow or request file for appending. A missing directory (the .pnt directory of a
// point in the staging directory) is made first. A last line without its line end (another
// program's) is ended, so that the new line does not run into it.
bool open_lines_file(const std::string& name, File& file) {
  if (!file.open(name, File::kAppend)) {
    std::string dir = dir_name(name);
    if (dir.empty() || is_directory(dir) || !make_directory(dir)) return false;
    if (!file.open(name, File::kAppend)) return false;
  }
  std::optional<uint64_t> size = file.size();
  if (size && *size > 0) {
    File reader;
    char last = '\n';
    if (reader.open(name, File::kRead) && reader.read_at(*size - 1, &last, 1) == 1 &&
        last != '\n' && last != '\r') {
      file.write("\r\n", 2);
    }
  }
  return true;
}

}  // namespace

bool write_file_lines(const FileLinesInput& in, LogFile& log, time_t now, std::string* console) {
  bool allWell = true;
  MessageHeader& h = *in.header;
  const bool request = (h.attr & (kAttrFileRequest | kAttrFileUpdateRequest)) != 0;
  const bool attached = (h.attr & kAttrFileAttached) != 0;
  const bool local = (h.attr & kAttrLocal) != 0;
  // A message from elsewhere carries names that a remote sender chose: no flow lines for it,
  // and no delete or truncate directives on any line.
  const bool writeLines = request || local;
  const bool directives = attached && local;

  std::string subject = field_text(h.subject);
  strip_trailing_char(subject, ' ');

  std::string fileName = request ? request_file_name(in.directory, in.base)
                                 : flow_file_name(in.directory, in.base, in.flavour);
  File file;
  bool open = false;
  if (writeLines && !subject.empty()) {
    open = open_lines_file(fileName, file);
    if (!open) {
      *console += "\n\tCannot open " + fileName + "!";
      allWell = false;
      log_line(log, '!', 0, now, "Cannot open `" + fileName + "'!");
    }
  }

  std::string bareNames;
  size_t pos = 0;
  while (pos < subject.size()) {
    std::string name = next_entry(subject, pos);
    std::string password;
    if (request && pos < subject.size() && subject[pos] == '!') password = next_entry(subject, pos);
    if (name.empty()) continue;  // a subject starting with a comma or a blank

    std::string bare = bare_name(name);
    bareNames += bare + " ";
    if (h.attr & kAttrFileRequest) {
      *console += " (REQ " + bare + ")";
    } else if (h.attr & kAttrFileUpdateRequest) {
      *console += " (UPDREQ " + bare + ")";
    } else {
      *console += " (FILE " + bare + ")";
    }

    if (attached && !request && local && directive_lead(name)) {
      // Written as it is, the name would tell the mailer what to do with another file ("-x"
      // reads as "send x and delete it"): no flow line for it.
      *console += " (BAD NAME)";
      allWell = false;
      log_line(log, '!', 0, now,
               "File attach `" + name + "' of #" + std::to_string(in.displayNumber) +
                   " not sent: name begins with `" + name.substr(0, 1) + "'");
      continue;
    }

    std::string line;
    if (directives && in.killFileSent) {
      line += "^";
      *console += " (KFS)";
    }
    if (directives && in.truncateFileSent) {
      // Deleting after sending covers truncating; a second directive would become part of the
      // name for the mailer.
      if (line.empty()) line += "#";
      *console += " (TFS)";
    }
    if (h.attr & kAttrFileUpdateRequest) {
      long when = 0;
      std::string onDisk = resolve_existing(normalize_path(name));
      std::optional<FileTimes> times = file_exists(onDisk) ? file_times(onDisk) : std::nullopt;
      if (times) {
        when = long(times->access);
      } else {
        *console += "\n\tUpdate file " + name + " not found!";
        allWell = false;
        log_line(log, '!', 0, now, "Update file `" + name + "' not found!");
      }
      line += bare + " +" + std::to_string(when);
    } else {
      line += name;
    }
    if (!password.empty()) line += " " + password;
    line += "\r\n";
    if (open) file.write(line.data(), line.size());
  }
  if (attached && !local && !request && !bareNames.empty()) {
    *console += " (ATTACH NOT LOCAL)";
    allWell = false;
    log_line(
        log, '!', 0, now,
        "File attach of #" + std::to_string(in.displayNumber) + " not sent: message not local");
  }
  file.close();

  strip_trailing_char(bareNames, ' ');
  if (bareNames.size() > 71) bareNames.resize(71);
  set_field(h.subject, bareNames);
  return allWell;
}
