// The message base operations: each area or message call goes to the back end that the area's
// type names (type & 0x7F: 1 *.MSG directory, 2 Squish base). Unknown types fail.
#include "msgapi.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "api_error.h"
#include "msg_dir.h"
#include "squish_base.h"

namespace {

uint16_t g_defaultZone = 0;
// Every area opened and not yet closed, so that ApiClose can close what callers left open.
std::vector<Area*>& open_areas() {
  static std::vector<Area*> areas;
  return areas;
}

int back_end(int type) { return type & 0x7F; }

int area_back_end(const Area* area) { return area ? back_end(area->type) : 0; }

int message_back_end(const Message* msg) { return msg ? area_back_end(msg->area) : 0; }

std::string& api_error() {
  static std::string text;
  return text;
}

// Runs one back-end operation with the reason of the last failure cleared; running out of
// memory makes it fail instead of ending the program (the programs report failures in their
// own words).
template <typename R, typename F>
R guarded(R failure, F&& operation) {
  clear_api_error();
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    set_api_error("out of memory");
    return failure;
  } catch (const std::length_error&) {
    return failure;
  }
}

void forget_area(Area* area) {
  auto& areas = open_areas();
  areas.erase(std::remove(areas.begin(), areas.end(), area), areas.end());
}

}  // namespace

void set_api_error(std::string text) { api_error() = std::move(text); }
void clear_api_error() { api_error().clear(); }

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
  if (!path) return nullptr;
  return guarded<Area*>(nullptr, [&]() -> Area* {
    open_areas().reserve(open_areas().size() + 1);  // so that remembering the area cannot fail
    Area* area = nullptr;
    switch (back_end(type)) {
      case kAreaMsgDir:
        area = msgdir_open_area(path, mode, type, g_defaultZone);
        break;
      case kAreaSquish:
        area = squish_open_area(path, mode, type);
        break;
      default:
        return nullptr;
    }
    if (area) open_areas().push_back(area);
    return area;
  });
}

int AreaValidate(int type, const char* path) {
  if (!path) return 0;
  return guarded<int>(0, [&]() -> int {
    switch (back_end(type)) {
      case kAreaMsgDir:
        return msgdir_validate(path);
      case kAreaSquish:
        return squish_validate(path);
      default:
        return 0;
    }
  });
}

int AreaClose(Area* area) {
  // An area closed before (or never opened here) is refused rather than freed twice.
  auto& areas = open_areas();
  if (std::find(areas.begin(), areas.end(), area) == areas.end()) return -1;
  int rc = guarded<int>(-1, [&]() -> int {
    switch (area_back_end(area)) {
      case kAreaMsgDir:
        return msgdir_close_area(area);
      case kAreaSquish:
        return squish_close_area(area);
      default:
        return -1;
    }
  });
  // The back end has freed the area whatever rc says; drop it from the list in any case.
  forget_area(area);
  return rc;
}

Message* MessageOpen(Area* area, int mode, uint32_t number) {
  // A reason stays only with a failure: empty after "no such message", set when a message
  // that is there cannot be read.
  Message* msg = guarded<Message*>(nullptr, [&]() -> Message* {
    switch (area_back_end(area)) {
      case kAreaMsgDir:
        return msgdir_open_message(area, mode, number);
      case kAreaSquish:
        return squish_open_message(area, mode, number);
      default:
        return nullptr;
    }
  });
  if (msg) clear_api_error();
  return msg;
}

int MessageClose(Message* msg) {
  return guarded<int>(-1, [&]() -> int {
    switch (message_back_end(msg)) {
      case kAreaMsgDir:
        return msgdir_close_message(msg);
      case kAreaSquish:
        return squish_close_message(msg);
      default:
        return -1;
    }
  });
}

int32_t MessageRead(Message* msg, MessageHeader* header, uint32_t offset, uint32_t textLength,
                    char* text, uint32_t controlLength, char* control) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    switch (message_back_end(msg)) {
      case kAreaMsgDir:
        return msgdir_read(msg, header, offset, textLength, text, controlLength, control);
      case kAreaSquish:
        return squish_read(msg, header, offset, textLength, text, controlLength, control);
      default:
        return -1;
    }
  });
}

int MessageWrite(Message* msg, int append, const MessageHeader* header, const char* piece,
                 uint32_t pieceLength, uint32_t total, uint32_t controlLength,
                 const char* control) {
  return guarded<int>(-1, [&]() -> int {
    switch (message_back_end(msg)) {
      case kAreaMsgDir:
        return msgdir_write(msg, append, header, piece, pieceLength, total, controlLength, control);
      case kAreaSquish:
        return squish_write(msg, append, header, piece, pieceLength, total, controlLength, control);
      default:
        return -1;
    }
  });
}

int MessageKill(Area* area, uint32_t number) {
  return guarded<int>(-1, [&]() -> int {
    switch (area_back_end(area)) {
      case kAreaMsgDir:
        return msgdir_kill(area, number);
      case kAreaSquish:
        return squish_kill(area, number);
      default:
        return -1;
    }
  });
}

uint32_t NumberToUid(Area* area, uint32_t number) {
  return guarded<uint32_t>(0u, [&]() -> uint32_t {
    switch (area_back_end(area)) {
      case kAreaMsgDir:
        return msgdir_number_to_uid(area, number);
      case kAreaSquish:
        return squish_number_to_uid(area, number);
      default:
        return 0;
    }
  });
}

uint32_t UidToNumber(Area* area, uint32_t uid, int mode) {
  return guarded<uint32_t>(0u, [&]() -> uint32_t {
    switch (area_back_end(area)) {
      case kAreaMsgDir:
        return msgdir_uid_to_number(area, uid, mode);
      case kAreaSquish:
        return squish_uid_to_number(area, uid, mode);
      default:
        return 0;
    }
  });
}

uint32_t TextLength(Message* msg) {
  return guarded<uint32_t>(0u, [&]() -> uint32_t {
    switch (message_back_end(msg)) {
      case kAreaMsgDir:
        return msgdir_text_length(msg);
      case kAreaSquish:
        return squish_text_length(msg);
      default:
        return 0;
    }
  });
}

uint32_t ControlLength(Message* msg) {
  return guarded<uint32_t>(0u, [&]() -> uint32_t {
    switch (message_back_end(msg)) {
      case kAreaMsgDir:
        return msgdir_control_length(msg);
      case kAreaSquish:
        return squish_control_length(msg);
      default:
        return 0;
    }
  });
}

const char* ApiLastError() { return api_error().c_str(); }
