// Why the last message base operation failed: one text for both back ends. The operations of
// msgapi.h clear it when they start; a back end sets it where it refuses or fails, as
// "path at offset: what" for damaged data and "path: what" otherwise. ApiLastError shows it.
#pragma once

#include <string>

void set_api_error(std::string text);
void clear_api_error();
