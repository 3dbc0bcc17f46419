// Why the last message base operation failed: one text and one kind for every back end. The
// operations of msgapi.h clear both when they start; a back end sets them where it refuses or
// fails, the text as "path at offset: what" for damaged data and "path: what" otherwise.
// ApiLastError and ApiLastErrorKind show them.
#pragma once

#include <cstdint>
#include <string>

#include "msgapi.h"

void set_api_error(std::string text, ApiErrorKind kind);
void clear_api_error();

// The kind of a system call that failed just now, from errno: kFull for ENOSPC, EFBIG (a file
// size limit) and EDQUOT, kIo for everything else.
ApiErrorKind errno_kind();

// Every refusal of damaged data, in every back end, goes through here: a base that does not add
// up is reported ("path at offset: what"), never followed. Kind kDamaged; returns false.
bool corrupt(const std::string& path, uint64_t offset, const char* what);
// A failure of a known kind that is not damage: sets "path: what" and returns false.
bool failed(const std::string& path, const char* what, ApiErrorKind kind);
// A system call that failed just now (errno still its own): sets "path: what", the kind from
// errno, and returns false.
bool failed(const std::string& path, const char* what);
// A failure that has no words of its own (a number without a message): sets the kind, with an
// empty text. Returns false.
bool failed(ApiErrorKind kind);
