// Control information: the kludges of a message as one string, each opened by ^A and without line
// ends, e.g. "\x01MSGID: 2:200/1 2f0b4a1c\x01PID: X 1.0". These helpers move kludges between that
// form and kludge lines in message text.
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "control_info.h"

namespace {

constexpr char kSoh = '\x01';

// A malloc'd copy of s (NUL-terminated); null when memory runs out.
char* malloc_copy(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// Running out of memory gives no result rather than ending the program.
template <typename F>
char* or_null(F&& make) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

}  // namespace

std::string split_kludges(const char* text, size_t length, size_t* bodyStart) {
  std::string control;
  size_t pos = 0;
  while (pos < length && is_line_end(text[pos])) pos++;
  bool any = false;
  size_t end = 0;
  while (pos < length) {
    bool soh = text[pos] == kSoh;
    bool area = !soh && length - pos >= 5 && std::memcmp(text + pos, "AREA:", 5) == 0;
    if (!soh && !area) break;
    if (soh) pos++;
    control += kSoh;
    while (pos < length && text[pos] != '\0' && !is_line_end(text[pos])) control += text[pos++];
    // Exactly one line end belongs to the kludge; a blank line behind it stays in the text.
    if (pos < length && is_line_end(text[pos])) {
      char first = text[pos++];
      if (pos < length && is_line_end(text[pos]) && text[pos] != first) pos++;
    }
    any = true;
    end = pos;
    if (pos < length && text[pos] == '\0') break;
  }
  // An empty kludge ("^A" CR) leaves a trailing ^A; the buffer never ends with one.
  while (!control.empty() && control.back() == kSoh) control.pop_back();
  *bodyStart = any ? end : 0;
  return control;
}

std::string expand_kludges(const char* control) {
  std::string out;
  if (!control) return out;
  const char* p = control;
  while (p[0] == kSoh && p[1] != '\0') {
    p++;
    const char* next = std::strchr(p, kSoh);
    size_t len = next ? size_t(next - p) : std::strlen(p);
    if (std::strncmp(p, "AREA:", 5) != 0) out += kSoh;
    out.append(p, len);
    out += '\r';
    p += len;
  }
  return out;
}

bool find_kludge(const char* control, const char* name, std::string* out) {
  if (!control || !name) return false;
  size_t nameLen = std::strlen(name);
  for (const char* p = std::strchr(control, kSoh); p; p = std::strchr(p, kSoh)) {
    p++;
    if (std::strncmp(p, name, nameLen) != 0) continue;
    size_t len = std::strcspn(p, "\x01\r");
    out->assign(p, len);
    return true;
  }
  return false;
}

char* KludgeFind(const char* control, const char* name) {
  return or_null([&]() -> char* {
    std::string value;
    if (!find_kludge(control, name, &value)) return nullptr;
    return malloc_copy(value);
  });
}

void KludgeRemove(char* control, const char* name) {
  if (!control || !name) return;
  size_t nameLen = std::strlen(name);
  char* p = control;
  while ((p = std::strchr(p, kSoh)) != nullptr) {
    if (std::strncmp(p + 1, name, nameLen) != 0) {
      p++;
      continue;
    }
    // Delete from this ^A up to the next ^A or the end; the rest moves left, NUL included.
    char* next = std::strchr(p + 1, kSoh);
    if (!next) next = p + std::strlen(p);
    std::memmove(p, next, std::strlen(next) + 1);
  }
}

void remove_kludge(std::string& control, const char* name) {
  // The string's own terminator ends the block; the result ends at its first NUL.
  KludgeRemove(control.data(), name);
  control.resize(std::strlen(control.c_str()));
}

char* ControlBuild(const char* text, const char** restOut, int* restLenOut) {
  if (!text) return nullptr;
  return or_null([&]() -> char* {
    size_t length = std::strlen(text);
    size_t bodyStart = 0;
    std::string control = split_kludges(text, length, &bodyStart);
    if (restOut) *restOut = text + bodyStart;
    if (restLenOut) *restLenOut = int(length - bodyStart);
    return malloc_copy(control);
  });
}

char* ControlExpand(const char* control) {
  if (!control) return nullptr;
  return or_null([&]() -> char* { return malloc_copy(expand_kludges(control)); });
}
