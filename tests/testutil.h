// Helpers for end-to-end tests: a fresh temporary directory, files in it, and a run of a built
// program with its console output and exit status.
#pragma once

#include <string>
#include <vector>

// A temporary directory that is removed at the end of the test unless KEEP_TEST_DIRS is set.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  // path + "/" + name
  std::string operator/(const std::string& name) const;
  // Writes a file below the directory (creating parent directories) and returns its full name.
  std::string write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
};

struct RunResult {
  int status = -1;     // exit status 0..255, or 128 + signal
  std::string output;  // everything written to standard output
  std::string error;   // everything written to standard error
};

// Full name of a built program ("VESKP", "KAPLOP", "TEBRIXP", "PIKREP", "msgdump").
std::string program_path(const std::string& program);

// Runs program with args in directory cwd, feeding input on standard input. env entries
// "NAME=value" are added to (or replace in) the environment; "NAME=" alone removes NAME.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::string& input = "",
                      const std::vector<std::string>& env = {});

// Replaces every log time stamp "DD Mon HH:MM:SS" in text with "dd Mmm hh:mm:ss" so that
// logs compare byte for byte.
std::string mask_stamps(const std::string& text);
