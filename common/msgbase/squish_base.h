// Squish message bases (.sqd data, .sqi index, .sql lastread). Called only through msgapi.
#pragma once

#include "back_end.h"
#include "msgapi.h"

int squish_validate(const char* path);
Area* squish_open_area(const char* path, int mode, int type);
int squish_close_area(Area* area);
Message* squish_open_message(Area* area, int mode, uint32_t number);
int squish_close_message(Message* msg);
int32_t squish_read(Message* msg, MessageHeader* header, uint32_t offset, uint32_t textLength,
                    char* text, uint32_t controlLength, char* control);
int squish_write(Message* msg, int append, const MessageHeader* header, const char* piece,
                 uint32_t pieceLength, uint32_t total, uint32_t controlLength, const char* control);
int squish_kill(Area* area, uint32_t number);
uint32_t squish_number_to_uid(Area* area, uint32_t number);
uint32_t squish_uid_to_number(Area* area, uint32_t uid, int mode);
uint32_t squish_text_length(Message* msg);
uint32_t squish_control_length(Message* msg);
// What the last refused or failed Squish operation found wrong ("P.sqd at 256: bad frame id").
const char* squish_last_error();
// Test hook: the process ends with status 86 (std::_Exit, nothing flushed) instead of making the
// n-th write to a base file from now on, as a kill -9 at that moment would. 0 switches it off.
void squish_stop_before_write(long n);
