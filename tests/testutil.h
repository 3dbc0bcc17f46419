// Helpers for end-to-end tests: a fresh temporary directory, files in it, and a run of a built
// program with its console output and exit status.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "msgapi.h"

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

// ---- Waiting on other processes --------------------------------------------------------------
// Tests wait for what they can see (a file, a port, a counter), never for a fixed time: the
// sanitizer build on a loaded machine runs many times slower than a plain build on an idle one.

// How long a wait may last before it counts as hung. Only ends a test that would otherwise
// hang; a correct program on the slowest machine is far inside it.
constexpr std::chrono::seconds kHungAfter{300};

// Polls cond, about every millisecond, until it holds (true) or the deadline has passed (false).
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline = kHungAfter);

// A counter in memory shared with forked children: a child counts what it has done, and the
// parent waits until the child has shown that it is at work.
class SharedCounter {
 public:
  SharedCounter();
  ~SharedCounter();
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;
  void add() { value_->fetch_add(1); }
  void set(long v) { value_->store(v); }
  long get() const { return value_->load(); }

 private:
  std::atomic<long>* value_;
};

// A TCP port on 127.0.0.1 that nobody listens on at the moment, or -1.
int free_port();
// True when something accepts a connection on 127.0.0.1:port.
bool port_answers(int port);
// Waits until a server started as process pid accepts connections on port. False when the
// process has ended or the port does not answer within the deadline.
bool wait_for_port(int port, pid_t pid);

// Tokens that tell test messages apart in subjects and texts: token('T', 42) is "T0042".
std::string token(char prefix, int i);
// The first token ("T0042", "A0007") in s, or "".
std::string find_token(const std::string& s);

// The tokens of a packet's messages, in order, after checking that the packet is whole: a
// 58-byte header, messages that start with 2 0 and carry the same token in subject and text,
// and the terminator 0 0 at its end. why (left alone when all is well) tells what is wrong.
std::vector<std::string> packet_tokens(const std::string& packet, std::string* why);

// ---- Messages for tests ----------------------------------------------------------------------

// A message a test writes into an area; each field holds what most tests want. The first three
// come first so that {attr, dest, subject} names a message. A name or subject as long as its
// field fills it without a NUL, as a stored header may.
struct TestMessage {
  uint32_t attr = kAttrLocal;
  Address dest{2, 200, 300, 0};
  std::string subject = "Hi";
  Address orig{2, 200, 1, 0};
  std::string from = "Joe Sysop", to = "Ann User";
  std::string text = "Hello\r";
  std::string control = "";  // ^A-led kludges without line ends; "" for none
  std::string ftsDate = "16 Dec 26  10:00:00";
  PackedDate dateWritten{}, dateArrived{};
  uint32_t replyTo = 0, firstReply = 0;
};

// Writes msgs into the area at path (created when missing, the message base library open).
// Fails the test when the area or a message cannot be written.
void post_messages(const std::string& path, int type, const std::vector<TestMessage>& msgs);
// The same for a test's own message type derived from TestMessage (other defaults).
template <typename M>
void post_messages(const std::string& path, int type, const std::vector<M>& msgs) {
  post_messages(path, type, std::vector<TestMessage>(msgs.begin(), msgs.end()));
}

// Writes one message for each subject into the area at path (created when missing, the message
// base library open): from "Joe Doe" at 2:240/3 to `to` at 2:240/1, with the text
// "<textPrefix><subject>\r". Fails the test when the area or a message cannot be written.
void post_subjects(const std::string& path, int type, const std::vector<std::string>& subjects,
                   const std::string& to, const std::string& textPrefix);

// ---- Holding a program at a known point ---------------------------------------------------------
// A built program run under ptrace, stopped at each of its system calls: a test lets it run up
// to a point it recognises (a busy flag just created, the k-th write) and holds it there while
// another process works, or kills it there. The point is reached by the program's own progress,
// never by a clock, so what the test arranges holds however slow or loaded the machine.

// One system call as the traced program makes it: at its entry (number and arguments) or its
// exit (the same number and arguments, and its result).
struct Syscall {
  long nr = -1;
  bool entry = true;
  uint64_t args[6] = {};
  int64_t result = 0;  // at exit: the value or -errno
};

// True for the system calls that change files: writes, truncations, renames, removals, links,
// new directories, and opens that create or truncate.
bool changes_files(const Syscall& call);

// The calls changes_files() is true for (opens of every kind among them), for TracedRun's only.
std::vector<long> file_changing_calls();

class TracedRun {
 public:
  // Starts program (as run_program does) stopped before its first instruction. Standard input
  // is empty; standard output and error are collected. With only, the program stops at those
  // calls alone (a seccomp filter sends the others past the tracer, which makes a long run
  // much faster), and it stays traced to its end; AddressSanitizer's leak check, which cannot
  // run in a traced process, is then off for the run.
  TracedRun(const std::string& program, const std::vector<std::string>& args,
            const std::string& cwd, const std::vector<std::string>& env = {},
            const std::vector<long>& only = {});
  ~TracedRun();
  TracedRun(const TracedRun&) = delete;
  TracedRun& operator=(const TracedRun&) = delete;

  // Lets the program run from system call to system call until stop is true at one of them;
  // the program is then held there. False when the program ended first (its status is then in
  // result()).
  bool run_until(const std::function<bool(const Syscall&)>& stop);
  // The NUL-terminated string at addr in the held program's memory.
  std::string read_string(uint64_t addr) const;
  // At the exit of an open with O_CREAT that succeeded: the name it opened (as the program
  // gave it). Otherwise "".
  std::string created_name(const Syscall& call) const;
  // Kills the held program with SIGKILL where it stands.
  void kill();
  // Lets the program go on to its end: untraced, or (with only) traced without stopping.
  void finish();
  // Waits for the end of the program (after finish(), kill() or a false run_until).
  RunResult result();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool filtered_ = false;     // only was given
  bool pendingExit_ = false;  // the entry of a call was seen, its exit not yet
  bool ended_ = false;
  int status_ = 0;
  std::string outName_, errName_;
  Syscall last_;
};

// The process holds no POSIX record lock (fcntl) on any file at the moment, so other users of
// the message bases it has open can go on while it is held.
bool holds_no_record_lock(pid_t pid);
