// *.MSG directories: one N.msg file per message. Called only through msgapi.
#pragma once

#include "back_end.h"
#include "msgapi.h"

int msgdir_validate(const char* path);
Area* msgdir_open_area(const char* path, int mode, int type, uint16_t defaultZone);
int msgdir_close_area(Area* area);
Message* msgdir_open_message(Area* area, int mode, uint32_t number);
int msgdir_close_message(Message* msg);
// Through MessageRead it returns the count of text bytes read. The text ends with a NUL even when
// the file has none. The control kludges come back joined by \x01, without CR.
int32_t msgdir_read(Message* msg, MessageHeader* header, uint32_t offset, uint32_t textLength,
                    char* text, uint32_t controlLength, char* control);
// The first write of a new message must carry a header. Later pieces with append set extend the
// text.
int msgdir_write(Message* msg, int append, const MessageHeader* header, const char* piece,
                 uint32_t pieceLength, uint32_t total, uint32_t controlLength, const char* control);
int msgdir_kill(Area* area, uint32_t number);
uint32_t msgdir_number_to_uid(Area* area, uint32_t number);
// For exact, next or previous lookups, it returns 0 when no message fits. For example, uid 5 with
// next gives 0 when 4 is highest.
uint32_t msgdir_uid_to_number(Area* area, uint32_t uid, int mode);
uint32_t msgdir_text_length(Message* msg);
uint32_t msgdir_control_length(Message* msg);
std::vector<ShortMessageFile> msgdir_short_files(const Area* area);
