// The message base operations: each area or message call goes to the table of functions of the
// back end that the area's type names (type & 0x7F: 1 *.MSG directory, 2 Squish base, 8 JAM base). Unknown
// types and missing handles fail. Every call starts with the reason of the last failure cleared
// and turns running out of memory into a failure.
#include "msgapi.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_error.h"
#include "back_end.h"
#include "msg_dir.h"

namespace {

uint16_t g_defaultZone = 0;
// Every area opened and not yet closed, so that ApiClose can close what callers left open.
std::vector<Area*>& open_areas() {
  static std::vector<Area*> areas;
  return areas;
}

std::string& api_error() {
  static std::string text;
  return text;
}

ApiErrorKind g_errorKind = ApiErrorKind::kNone;

const BackEnd* back_end(int type) { return back_end_of_type(type); }

const BackEnd* back_end(const Area* area) { return area ? back_end(area->type) : nullptr; }

const BackEnd* back_end(const Message* msg) { return msg ? back_end(msg->area) : nullptr; }

// Runs one back-end operation with the reason of the last failure cleared; failure when there
// is no back end. Running out of memory makes it fail instead of ending the program (the
// programs report failures in their own words).
template <typename R, typename F>
R call(const BackEnd* be, R failure, F&& operation) {
  clear_api_error();
  if (!be) return failure;
  try {
    return operation(*be);
  } catch (const std::bad_alloc&) {
    set_api_error("out of memory", ApiErrorKind::kIo);
    return failure;
  } catch (const std::length_error&) {
    set_api_error("out of memory", ApiErrorKind::kIo);
    return failure;
  }
}

void forget_area(Area* area) {
  auto& areas = open_areas();
  areas.erase(std::remove(areas.begin(), areas.end(), area), areas.end());
}

}  // namespace

const BackEnd* back_end_of_type(int type) {
  switch (type & 0x7F) {
    case kAreaMsgDir:
      return &kMsgDirBackEnd;
    case kAreaSquish:
      return &kSquishBackEnd;
    case kAreaJam:
      return &kJamBackEnd;
    default:
      return nullptr;
  }
}

void set_api_error(std::string text, ApiErrorKind kind) {
  api_error() = std::move(text);
  g_errorKind = kind;
}

void clear_api_error() {
  api_error().clear();
  g_errorKind = ApiErrorKind::kNone;
}

ApiErrorKind errno_kind() {
  return errno == ENOSPC || errno == EFBIG || errno == EDQUOT ? ApiErrorKind::kFull
                                                              : ApiErrorKind::kIo;
}

bool corrupt(const std::string& path, uint64_t offset, const char* what) {
  set_api_error(path + " at " + std::to_string(offset) + ": " + what, ApiErrorKind::kDamaged);
  return false;
}

bool failed(const std::string& path, const char* what, ApiErrorKind kind) {
  set_api_error(path + ": " + what, kind);
  return false;
}

bool failed(const std::string& path, const char* what) {
  ApiErrorKind kind = errno_kind();  // before anything else can change errno
  return failed(path, what, kind);
}

bool failed(ApiErrorKind kind) {
  set_api_error(std::string(), kind);
  return false;
}

int ApiOpen(uint16_t /*version*/, uint16_t defaultZone, uint16_t /*sharing*/) {
  g_defaultZone = defaultZone;
  return 0;
}

int ApiClose() {
  // Close from the newest to the oldest; AreaClose removes each from the list.
  while (!open_areas().empty()) {
    Area* area = open_areas().back();
    if (AreaClose(area) != 0) forget_area(area);
  }
  return 0;
}

Area* AreaOpen(const char* path, int mode, int type) {
  return call<Area*>(path ? back_end(type) : nullptr, nullptr, [&](const BackEnd& be) -> Area* {
    open_areas().reserve(open_areas().size() + 1);  // so that remembering the area cannot fail
    Area* area = be.open_area(path, mode, type, g_defaultZone);
    if (area) open_areas().push_back(area);
    return area;
  });
}

int AreaValidate(int type, const char* path) {
  return call<int>(path ? back_end(type) : nullptr, 0,
                   [&](const BackEnd& be) { return be.validate(path); });
}

int AreaClose(Area* area) {
  // An area closed before (or never opened here) is refused rather than freed twice.
  auto& areas = open_areas();
  if (std::find(areas.begin(), areas.end(), area) == areas.end()) return -1;
  int rc = call<int>(back_end(area), -1, [&](const BackEnd& be) { return be.close_area(area); });
  // The back end has freed the area whatever rc says; drop it from the list in any case.
  forget_area(area);
  return rc;
}

Message* MessageOpen(Area* area, int mode, uint32_t number) {
  Message* msg = call<Message*>(back_end(area), nullptr, [&](const BackEnd& be) {
    return be.open_message(area, mode, number);
  });
  // A reason stays only with a failure: empty after "no such message", set when a message
  // that is there cannot be read.
  if (msg) clear_api_error();
  return msg;
}

int MessageClose(Message* msg) {
  return call<int>(back_end(msg), -1, [&](const BackEnd& be) { return be.close_message(msg); });
}

int32_t MessageRead(Message* msg, MessageHeader* header, uint32_t offset, uint32_t textLength,
                    char* text, uint32_t controlLength, char* control) {
  return call<int32_t>(back_end(msg), -1, [&](const BackEnd& be) {
    return be.read(msg, header, offset, textLength, text, controlLength, control);
  });
}

int MessageWrite(Message* msg, int append, const MessageHeader* header, const char* piece,
                 uint32_t pieceLength, uint32_t total, uint32_t controlLength,
                 const char* control) {
  return call<int>(back_end(msg), -1, [&](const BackEnd& be) {
    return be.write(msg, append, header, piece, pieceLength, total, controlLength, control);
  });
}

int MessageKill(Area* area, uint32_t number) {
  return call<int>(back_end(area), -1, [&](const BackEnd& be) { return be.kill(area, number); });
}

// 0 from a look-up names no message: not found, unless the back end met something worse.
uint32_t NumberToUid(Area* area, uint32_t number) {
  return call<uint32_t>(back_end(area), 0u, [&](const BackEnd& be) {
    uint32_t uid = be.number_to_uid(area, number);
    if (uid == 0 && g_errorKind == ApiErrorKind::kNone) failed(ApiErrorKind::kNotFound);
    return uid;
  });
}

uint32_t UidToNumber(Area* area, uint32_t uid, int mode) {
  return call<uint32_t>(back_end(area), 0u, [&](const BackEnd& be) {
    uint32_t number = be.uid_to_number(area, uid, mode);
    if (number == 0 && g_errorKind == ApiErrorKind::kNone) failed(ApiErrorKind::kNotFound);
    return number;
  });
}

uint32_t MessageUid(Message* msg) {
  return call<uint32_t>(back_end(msg), 0u, [&](const BackEnd& be) { return be.message_uid(msg); });
}

uint32_t TextLength(Message* msg) {
  return call<uint32_t>(back_end(msg), 0u, [&](const BackEnd& be) { return be.text_length(msg); });
}

uint32_t ControlLength(Message* msg) {
  return call<uint32_t>(back_end(msg), 0u,
                        [&](const BackEnd& be) { return be.control_length(msg); });
}

std::vector<ShortMessageFile> AreaShortFiles(const Area* area) {
  if (back_end(area) != &kMsgDirBackEnd) return {};
  return msgdir_short_files(area);
}

const char* ApiLastError() { return api_error().c_str(); }

ApiErrorKind ApiLastErrorKind() { return g_errorKind; }
