// Why the last message base operation failed: one text for every back end. The operations of
// msgapi.h clear it when they start; a back end sets it where it refuses or fails, as
// "path at offset: what" for damaged data and "path: what" otherwise. ApiLastError shows it.
#pragma once

#include <cstdint>
#include <string>

void set_api_error(std::string text);
void clear_api_error();

// Every refusal of damaged data, in every back end, goes through here: a base that does not add
// up is reported ("path at offset: what"), never followed. Returns false.
bool corrupt(const std::string& path, uint64_t offset, const char* what);
// A failure that is not damage: sets "path: what" and returns false.
bool failed(const std::string& path, const char* what);
