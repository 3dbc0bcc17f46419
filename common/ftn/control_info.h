// Control information: the kludges of a message, and their line form in message text.
#pragma once

#include <cstddef>
#include <string>

// Splits the leading kludge run off a text of `length` bytes (which need not be NUL-terminated
// and may hold NULs further on). Leading CR/LF bytes are skipped; then each line that starts
// with ^A or "AREA:" is one kludge, copied up to its CR, LF or NUL, and exactly one line end
// (CR, LF, CR LF or LF CR) behind it is skipped. Returns the control information ("^AA^AB",
// without a terminating NUL; empty when there are no kludges) and sets bodyStart to the offset
// where the remaining text begins (0 when there are no kludges).
// Example: "\x01" "A\r\x01" "B\r\rHello" -> "\x01" "A\x01" "B", bodyStart 6 (at "\rHello").
std::string split_kludges(const char* text, size_t length, size_t* bodyStart);

// Kludge lines for message text: "^Aname value\r" for each kludge of control (up to its first
// NUL), "AREA:" kludges without the ^A.
std::string expand_kludges(const char* control);

// The value of the first kludge whose text starts with name (case-sensitive), from the name up to
// the next ^A, CR or the end; false when absent.
bool find_kludge(const char* control, const char* name, std::string* out);

// Removes every kludge of control whose text starts with name (as KludgeRemove).
void remove_kludge(std::string& control, const char* name);

// Control information helpers. Results are malloc'd; the caller frees them with free().
// The first kludge whose text begins with name, from the name to the next ^A, or null.
char* KludgeFind(const char* control, const char* name);
// Removes every kludge starting with name, in place.
void KludgeRemove(char* control, const char* name);
// Control information from text that starts with kludges (^A-led, or "AREA:").
char* ControlBuild(const char* text, const char** restOut, int* restLenOut);
// Kludge lines "^Aname value\r..." NUL-terminated, ready for message text.
char* ControlExpand(const char* control);
