// The wildcard matcher behind rule patterns, area tag selection and PIKREP.
// Patterns: '*' any run, '+' one or more, '?' one character (cancels one pending wildcard),
// '[...]' sets with '!'/'^' negation and ranges, '\' escapes. Anchored at both ends, exact bytes.
#pragma once

// 0 valid; 1 '\' at the end; 2 range without end in a set; 3 set not closed.
int is_valid_pattern(const char* pattern);
// 0 when text matches pattern, 1 otherwise. pattern must have passed is_valid_pattern.
int match_pattern(const char* pattern, const char* text);
