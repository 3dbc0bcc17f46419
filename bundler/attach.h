// File attaches and requests of a packed message: flow file and request file lines from the
// names in its subject, the console parts that show them, and the subject cut to bare names.
#pragma once

#include <ctime>
#include <string>

#include "log.h"
#include "msg_header.h"

struct FileLinesInput {
  MessageHeader* header = nullptr;  // attributes and subject; the subject is rewritten
  char flavour = 'f';               // letter of the flow file: 'f', 'h', 'c' or 'd'
  std::string directory;            // outbound or staging directory, no trailing '/'
  std::string base;                 // node_base_name of the route address
  bool killFileSent = false;        // KFS: delete the file after sending
  bool truncateFileSent = false;    // TFS: truncate it after sending
  long displayNumber = 0;           // k, for the log
};

// For a message with the attribute file attached, file request or file update request:
// appends one line per subject entry to the request file (requests) or the flow file
// (attaches), appends the console parts (" (FILE name)", " (KFS)", ...) to *console, and
// leaves the bare file names in the subject.
//
// Flow lines make the mailer send (and with KFS delete) local files, so they are written only
// for messages made on this system (attribute local). For any other message the attach is
// reported (" (ATTACH NOT LOCAL)" and a log line) and no flow line is written.
// A local attach whose name begins with a flow-line directive character (^ # ~ - ! @) gets no
// flow line either: " (BAD NAME)" on the console and a log line say why.
// With KFS and TFS together a line starts with '^' alone: mailers read one directive only.
// Returns false when something was reported (each such report comes with a "!" log line).
bool write_file_lines(const FileLinesInput& in, LogFile& log, time_t now, std::string* console);
