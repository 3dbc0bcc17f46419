// What a message base back end provides: one table of functions, filled by each back end
// (squish_read.cc with squish_write.cc, msg_dir.cc, jam_read.cc with jam_write.cc) with named
// members in this order, and called only by msgapi.cc, which picks the table from the area
// type. Each function has the meaning of the msgapi.h operation of the same name; handles reach
// a back end only when they are of its type. traits says what the back end is, for callers
// that ask through area_kind_traits.
#pragma once

#include "area_kind.h"
#include "msgapi.h"

struct BackEnd {
  AreaKindTraits traits;
  int (*validate)(const char* path);
  Area* (*open_area)(const char* path, int mode, int type, uint16_t defaultZone);
  int (*close_area)(Area* area);
  Message* (*open_message)(Area* area, int mode, uint32_t number);
  int (*close_message)(Message* msg);
  int32_t (*read)(Message* msg, MessageHeader* header, uint32_t offset, uint32_t textLength,
                  char* text, uint32_t controlLength, char* control);
  int (*write)(Message* msg, int append, const MessageHeader* header, const char* piece,
               uint32_t pieceLength, uint32_t total, uint32_t controlLength, const char* control);
  int (*kill)(Area* area, uint32_t number);
  uint32_t (*number_to_uid)(Area* area, uint32_t number);
  uint32_t (*uid_to_number)(Area* area, uint32_t uid, int mode);
  uint32_t (*message_uid)(Message* msg);
  uint32_t (*text_length)(Message* msg);
  uint32_t (*control_length)(Message* msg);
};

// The table of an area type, by its low seven bits; null for a type that names no back end.
const BackEnd* back_end_of_type(int type);

extern const BackEnd kMsgDirBackEnd;
extern const BackEnd kSquishBackEnd;
extern const BackEnd kJamBackEnd;
