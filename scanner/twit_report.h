// The twit list (one CSV line per message caught by a Twit rule) and the report text that
// Notify rules and Forward rules with Report collect into the "New mail" message.
#pragma once

#include <string>

#include "scan_state.h"

// "\"FIDO.TEST\",\"Joe Doe\",\"2:240/3.1\",\"0007\",\"*spam*\",\"Buy now\"\n". Quotes and
// commas inside fields are written as they are; a CR or LF inside a header field becomes a
// blank, so that one message always gives one line.
std::string twit_line(const Rule& rule, const ScannedMessage& msg, const AreaEntry& area);

// Counts the twit and appends its line to the rule's File (206 when it cannot be appended to).
void twit_step(const Rule& rule, const ScannedMessage& msg, const AreaEntry& area,
               RunStatistics& stats);

// "\r----- FIDO.TEST ----...\r": the line before the first entry of an area, 76 characters
// for tags of up to 30.
std::string report_area_line(const std::string& tag);
// "  01 Jan 95 (0012) Joe Doe: Hello\r".
std::string report_entry_line(const ScannedMessage& msg);

// Appends piece to the report text (207 when no memory can be had).
void add_report(ScanState& state, const std::string& piece);
// Adds msg to the report text, behind the area line of area when it is a new area.
void report_entry(const ScannedMessage& msg, const AreaEntry& area, ScanState& state);
// Writes the "New mail" message to the sysop into the primary netmail area, when the report
// text holds anything; sets stats.reportWritten.
void write_report(ScanState& state);
