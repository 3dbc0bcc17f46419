// *.MSG directories: one N.msg file per message.
#include "msg_dir.h"

// Each function here leaves its arguments untouched and returns a fixed value: 0 from validation
// and from the number, UID and length queries, null from both opens, and -1 from closing, reading,
// writing and killing.
int msgdir_validate(const char*) { return 0; }
Area* msgdir_open_area(const char*, int, int, uint16_t) { return nullptr; }
int msgdir_close_area(Area*) { return -1; }
Message* msgdir_open_message(Area*, int, uint32_t) { return nullptr; }
int msgdir_close_message(Message*) { return -1; }
int32_t msgdir_read(Message*, MessageHeader*, uint32_t, uint32_t, char*, uint32_t, char*) {
  return -1;
}
int msgdir_write(Message*, int, const MessageHeader*, const char*, uint32_t, uint32_t, uint32_t,
                 const char*) {
  return -1;
}
int msgdir_kill(Area*, uint32_t) { return -1; }
uint32_t msgdir_number_to_uid(Area*, uint32_t) { return 0; }
uint32_t msgdir_uid_to_number(Area*, uint32_t, int) { return 0; }
uint32_t msgdir_text_length(Message*) { return 0; }
uint32_t msgdir_control_length(Message*) { return 0; }
