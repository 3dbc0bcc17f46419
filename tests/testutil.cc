/*
 * Gives tests the means to run the built programs and check what they leave behind. TempDir holds
 * a scratch directory and its files, run_program feeds a program its input and collects its
 * output, and the port helpers wait for a server to listen on loopback. post_messages writes test
 * messages through the message API, and packet_tokens checks a packet's layout and reads the token
 * back out of each message. TracedRun starts a program under ptrace, optionally with a seccomp
 * filter, and holds it at chosen system calls. It is driven by run_until, then finish or kill,
 * then result.
 */
#include "testutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "msgapi.h"

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX part in place. If no directory can be made, the whole test run
// aborts.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "fidotest.XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) abort();
  path = made;
}

// Setting KEEP_TEST_DIRS leaves the directory behind for inspection. Errors go into ec, so the
// destructor never throws.
TempDir::~TempDir() {
  if (getenv("KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
}

std::string TempDir::operator/(const std::string& name) const { return path + "/" + name; }

// The parent directories are created first, so a name like "in/a.pkt" works. Any existing file is
// truncated, and the full path is returned.
std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string full = *this / name;
  fs::create_directories(fs::path(full).parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), std::streamsize(content.size()));
  return full;
}

// A missing file gives an empty string.
std::string TempDir::read(const std::string& name) const {
  std::ifstream in(*this / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDir::exists(const std::string& name) const { return fs::exists(*this / name); }

std::string program_path(const std::string& program) {
  return std::string(FIDO_BIN_DIR) + "/" + program;
}

// A name without '/' is taken from the build's binary directory. Each env entry "NAME=value" is
// set in the child, while "NAME" or "NAME=" is removed. If the pipes cannot be made, the default
// RunResult is returned.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::string& input,
                      const std::vector<std::string>& env) {
  RunResult r;
  // A program that ends without reading all its input makes the write below fail with EPIPE;
  // the signal that comes with it would end the test instead.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
  std::string exe = program.find('/') == std::string::npos ? program_path(program) : program;
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored in the program
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The originals are closed after dup2. If the child kept in[1], its own stdin would never
    // reach EOF.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // Code 127 marks both a failed chdir and a failed exec.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& e : env) {
      auto eq = e.find('=');
      std::string name = e.substr(0, eq);
      if (eq == std::string::npos || eq + 1 == e.size())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), e.c_str() + eq + 1, 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // The parent drops the child's ends. While it holds out[1] or err[1], its reads would never see
  // EOF.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed the input and drain both outputs together so that no pipe fills up.
  size_t written = 0;
  // Empty input closes stdin at once, so the program sees EOF. Otherwise the write end is
  // non-blocking, so each write puts in only what fits and the loop returns to draining.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  // The loop runs until both outputs are at EOF. Each pass rebuilds the poll set, because closed
  // descriptors drop out of it.
  while (outOpen || errOpen) {
    struct pollfd fds[3];
    int n = 0;
    int io = -1, ie = -1, ii = -1;
    if (outOpen) fds[io = n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[ie = n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[ii = n++] = {in[1], POLLOUT, 0};
    if (poll(fds, nfds_t(n), -1) < 0) break;
    // revents also reports POLLHUP. The read then returns 0 and the stream counts as closed.
    if (io >= 0 && fds[io].revents) {
      ssize_t k = ::read(out[0], buf, sizeof buf);
      if (k <= 0) outOpen = false; else r.output.append(buf, size_t(k));
    }
    if (ie >= 0 && fds[ie].revents) {
      ssize_t k = ::read(err[0], buf, sizeof buf);
      if (k <= 0) errOpen = false; else r.error.append(buf, size_t(k));
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t k = ::write(in[1], input.data() + written, input.size() - written);
      if (k > 0) written += size_t(k);
      // A failed write, such as EPIPE after the program has exited, also closes stdin.
      if (k < 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A killed program reports 128 plus the signal number, so SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// For example, "05 Mar 14:02:09" becomes "dd Mmm hh:mm:ss", so output with timestamps can be
// compared. The regex is static and is compiled once.
std::string mask_stamps(const std::string& text) {
  static const std::regex stamp(
      "[0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(text, stamp, "dd Mmm hh:mm:ss");
}

// The condition is checked before the deadline test, so it runs at least once even with a zero
// deadline. It is then polled every millisecond.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The anonymous MAP_SHARED mapping stays shared across fork, so increments made in a child are
// seen by the parent. Placement new builds the atomic inside the mapping.
SharedCounter::SharedCounter() {
  void* p = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  value_ = new (p) std::atomic<long>(0);
}

SharedCounter::~SharedCounter() { munmap(value_, sizeof(std::atomic<long>)); }

namespace {

// The port goes into network byte order. Port 0 lets bind pick one.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

}  // namespace

// The port is bound with 0, read back through getsockname, then released by closing the socket.
// Returns -1 on failure.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool port_answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The loop stops early if the process exits, and the result is then false. waitpid reaps the
// process in that case, so the caller cannot wait for it again.
bool wait_for_port(int port, pid_t pid) {
  bool ended = false;
  bool up = wait_for([&] {
    if (port_answers(port)) return true;
    int status = 0;
    ended = waitpid(pid, &status, WNOHANG) == pid;
    return ended;
  });
  return up && !ended;
}

// token('T', 7) gives "T0007". A number with more than four digits is printed in full, so 12345
// gives "T12345".
std::string token(char prefix, int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "%c%04d", prefix, i);
  return buf;
}

// Returns the first 'T' or 'A' followed by four digits, or "" if there is none. For example, "Re:
// T0042 x" gives "T0042", and "T12345" gives "T1234".
std::string find_token(const std::string& s) {
  for (size_t at = 0; at + 5 <= s.size(); ++at) {
    if ((s[at] == 'T' || s[at] == 'A') &&
        std::all_of(s.begin() + long(at) + 1, s.begin() + long(at) + 5,
                    [](char c) { return c >= '0' && c <= '9'; }))
      return s.substr(at, 5);
  }
  return "";
}

// Returns the token of each message's subject, in packet order. On a layout error, *why is set and
// the tokens found so far are returned. A subject/text mismatch is noted in *why, but parsing goes
// on, so a later mismatch overwrites an earlier one. why must not be null.
std::vector<std::string> packet_tokens(const std::string& p, std::string* why) {
  std::vector<std::string> out;
  // The smallest valid packet is the 58 bytes before the first message plus the two-byte
  // terminator.
  if (p.size() < 60) return *why = "short", out;
  size_t at = 58;
  for (;;) {
    if (at + 2 > p.size()) return *why = "no terminator", out;
    // Two zero bytes end the packet, and they must be its last bytes.
    if (p[at] == 0 && p[at + 1] == 0)
      return at + 2 == p.size() ? out : (*why = "bytes behind terminator", out);
    if (p[at] != 2 || p[at + 1] != 0) return *why = "bad message start", out;
    // The 34 bytes starting at the 2,0 marker are skipped, which lands on the four zero-terminated
    // strings.
    at += 34;
    std::string f[4];  // to, from, subject, text
    for (std::string& x : f) {
      size_t end = p.find('\0', at);
      if (end == std::string::npos) return *why = "field without zero", out;
      x = p.substr(at, end - at);
      at = end + 1;
    }
    std::string t = find_token(f[2]);
    if (t != find_token(f[3])) *why = "subject " + t + " over the text of " + find_token(f[3]);
    out.push_back(t);
  }
}

// The ASSERT_ macros return from this void function on failure, leaving the area open. Header
// fields have fixed widths: fill zero-pads the field and cuts off text that is too long, so a text
// exactly as long as the field has no terminating zero.
void post_messages(const std::string& path, int type, const std::vector<TestMessage>& msgs) {
  ApiOpen(0, 2, 0);
  Area* a = AreaOpen(path.c_str(), kOpenCreate, type);
  ASSERT_NE(nullptr, a) << path;
  auto fill = [](char* field, size_t width, const std::string& text) {
    memset(field, 0, width);
    memcpy(field, text.data(), std::min(text.size(), width));
  };
  for (const TestMessage& t : msgs) {
    Message* m = MessageOpen(a, kMsgCreate, 0);
    ASSERT_NE(nullptr, m) << path;
    MessageHeader h;
    h.attr = t.attr;
    fill(h.from, sizeof h.from, t.from);
    fill(h.to, sizeof h.to, t.to);
    fill(h.subject, sizeof h.subject, t.subject);
    set_field(h.ftsDate, t.ftsDate);
    h.orig = t.orig;
    h.dest = t.dest;
    h.dateWritten = t.dateWritten;
    h.dateArrived = t.dateArrived;
    h.replyTo = t.replyTo;
    h.replyLinks[0] = t.firstReply;
    // Both lengths count the terminating zero, so "abc\r" gives 5. An empty control string is
    // passed as a null pointer with length 0.
    const uint32_t textLength = uint32_t(t.text.size() + 1);
    const uint32_t controlLength = t.control.empty() ? 0 : uint32_t(t.control.size() + 1);
    ASSERT_EQ(0, MessageWrite(m, 0, &h, t.text.c_str(), textLength, textLength, controlLength,
                              t.control.empty() ? nullptr : t.control.c_str()))
        << path;
    ASSERT_EQ(0, MessageClose(m)) << path;
  }
  AreaClose(a);
}

// Each text is textPrefix + subject + "\r". find_token then finds the same token in subject and
// text, as packet_tokens expects, unless the prefix itself holds a token.
void post_subjects(const std::string& path, int type, const std::vector<std::string>& subjects,
                   const std::string& to, const std::string& textPrefix) {
  std::vector<TestMessage> msgs;
  for (const std::string& s : subjects) {
    TestMessage m;
    m.attr = 0;
    m.from = "Joe Doe";
    m.to = to;
    m.subject = s;
    m.orig = {2, 240, 3, 0};
    m.dest = {2, 240, 1, 0};
    m.text = textPrefix + s + "\r";
    m.ftsDate = "";
    msgs.push_back(m);
  }
  post_messages(path, type, msgs);
}

// ---- Holding a program at a known point ---------------------------------------------------------

bool changes_files(const Syscall& call) {
  // The call is judged from its number and arguments. open and openat count only with O_CREAT or
  // O_TRUNC. The flags are args[1] for open, but args[2] for openat, whose first argument is the
  // directory descriptor.
  switch (call.nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_ftruncate:
    case SYS_truncate:
    case SYS_fallocate:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlinkat:
    case SYS_linkat:
    case SYS_symlinkat:
    case SYS_mkdirat:
#ifdef SYS_rename
    // These older calls exist only on architectures that define them, which is why SYS_rename
    // guards them.
    case SYS_rename:
    case SYS_unlink:
    case SYS_link:
    case SYS_symlink:
    case SYS_mkdir:
    case SYS_rmdir:
    case SYS_creat:
#endif
      return true;
#ifdef SYS_open
    case SYS_open:
      return (call.args[1] & (O_CREAT | O_TRUNC)) != 0;
#endif
    case SYS_openat:
      return (call.args[2] & (O_CREAT | O_TRUNC)) != 0;
    default:
      return false;
  }
}

// Lists every number changes_files can accept, for use as a seccomp filter list. Open calls are
// included whatever their flags, since the filter sees only the number; changes_files then checks
// the flags. Both lists must be kept in step.
std::vector<long> file_changing_calls() {
  std::vector<long> calls = {SYS_write,     SYS_pwrite64,   SYS_writev,    SYS_pwritev,
                             SYS_pwritev2,  SYS_ftruncate,  SYS_truncate,  SYS_fallocate,
                             SYS_renameat,  SYS_renameat2,  SYS_unlinkat,  SYS_linkat,
                             SYS_symlinkat, SYS_mkdirat,    SYS_openat};
#ifdef SYS_rename
  for (long nr : {SYS_rename, SYS_unlink, SYS_link, SYS_symlink, SYS_mkdir, SYS_rmdir, SYS_creat,
                  SYS_open})
    calls.push_back(nr);
#endif
  return calls;
}

namespace {

// In the child before exec: the calls in only go to the tracer, every other call runs.
bool install_filter(const std::vector<long>& only) {
  // Layout: index 0 loads the call number, indices 1 to n compare it, n+1 allows and n+2 traces.
  // The compare at index 1+i jumps n-i past its next instruction and lands at n+2. With n=3, i=0
  // jumps from 2 to 5. The jump field is 8 bits, so n must stay at most 255.
  std::vector<sock_filter> code;
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  const size_t n = only.size();
  for (size_t i = 0; i < n; ++i)  // jump to the last instruction on a match
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(only[i]), uint8_t(n - i), 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  sock_fprog prog{uint16_t(code.size()), code.data()};
  // PR_SET_NO_NEW_PRIVS lets an unprivileged process install the filter.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// mkstemp creates an empty file. Only its name is kept, and the child later opens it for output.
std::string scratch_file() {
  std::string tmpl = (fs::temp_directory_path() / "fidorun.XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) abort();
  close(fd);
  return tmpl;
}

std::string slurp_and_remove(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  unlink(name.c_str());
  return s.str();
}

}  // namespace

// Output goes to scratch files, so nothing has to drain it while the program is held at a stop. In
// the child, code 126 marks a ptrace or filter failure and 127 marks an open, chdir or exec
// failure.
TracedRun::TracedRun(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& env,
                     const std::vector<long>& only)
    : filtered_(!only.empty()), outName_(scratch_file()), errName_(scratch_file()) {
  std::string exe = program.find('/') == std::string::npos ? program_path(program) : program;
  pid_ = fork();
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outName_.c_str(), O_WRONLY | O_TRUNC);
    int err = open(errName_.c_str(), O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& e : env) {
      auto eq = e.find('=');
      std::string name = e.substr(0, eq);
      if (eq == std::string::npos || eq + 1 == e.size())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), e.c_str() + eq + 1, 1);
    }
    // When filtered, ":detect_leaks=0" is appended to ASAN_OPTIONS, so an unset value becomes
    // ":detect_leaks=0".
    if (filtered_) {
      const char* asan = getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The program stops with SIGTRAP when exec has loaded it; the tracer sets its options
    // there, before the filter sends it a call.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    if (filtered_ && !install_filter(only)) _exit(126);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // Waits for the stop at exec. Any other outcome marks the run as ended and records its status.
  int st = 0;
  if (pid_ < 0 || waitpid(pid_, &st, 0) != pid_ || !WIFSTOPPED(st)) {
    ADD_FAILURE() << "cannot start " << exe << " under ptrace";
    ended_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 127;
    return;
  }
  // The program dies with this process, and system call stops are told from signals.
  ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL |
                                 PTRACE_O_TRACESECCOMP));
}

// Calling unlink after result() has removed the files only fails quietly.
TracedRun::~TracedRun() {
  if (!ended_) {
    kill();
  }
  unlink(outName_.c_str());
  unlink(errName_.c_str());
}

// Returns true with the program held at the call that stop accepted. Returns false once the
// program has ended or ptrace has failed. Each call is shown to stop twice: at entry, then at exit
// with its result. A signal seen at a stop is delivered on the next restart.
bool TracedRun::run_until(const std::function<bool(const Syscall&)>& stop) {
  int signal = 0;
  while (!ended_) {
    // Filtered, the program runs freely to the next call that is sent to the tracer and is
    // then followed to that call's exit.
    auto restart = filtered_ && !pendingExit_ ? PTRACE_CONT : PTRACE_SYSCALL;
    if (ptrace(restart, pid_, nullptr, reinterpret_cast<void*>(long(signal))) != 0) {
      ADD_FAILURE() << "ptrace: " << strerror(errno);
      kill();
      return false;
    }
    signal = 0;
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) continue;
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      ended_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    if (!WIFSTOPPED(st)) continue;
    // The seccomp event number sits in bits 16 and up of the wait status.
    bool seccomp = WSTOPSIG(st) == SIGTRAP && (st >> 16) == PTRACE_EVENT_SECCOMP;
    // TRACESYSGOOD marks system call stops as SIGTRAP|0x80. Any other stop is the program's own
    // signal.
    if (!seccomp && WSTOPSIG(st) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(st);  // the program's own signal, passed on
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, reinterpret_cast<void*>(sizeof info), &info) <= 0)
      continue;
    // When filtered, an entry report that comes while an exit is pending is skipped, so the
    // seccomp stop alone stands for the call's entry.
    if (info.op == PTRACE_SYSCALL_INFO_SECCOMP ||
        (info.op == PTRACE_SYSCALL_INFO_ENTRY && !(filtered_ && pendingExit_))) {
      bool fromFilter = info.op == PTRACE_SYSCALL_INFO_SECCOMP;
      last_.nr = long(fromFilter ? info.seccomp.nr : info.entry.nr);
      last_.entry = true;
      for (int i = 0; i < 6; ++i) last_.args[i] = fromFilter ? info.seccomp.args[i] : info.entry.args[i];
      last_.result = 0;
      // pendingExit_ makes the next restart use PTRACE_SYSCALL, so the call's exit is seen.
      pendingExit_ = true;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      last_.entry = false;
      last_.result = info.exit.rval;
      pendingExit_ = false;
    } else {
      continue;
    }
    // At the exit stop, last_ still holds the number and arguments from entry, next to the result.
    if (stop(last_)) return true;
  }
  return false;
}

// Reads a zero-terminated string from the stopped program through /proc/<pid>/mem in 256-byte
// chunks. It stops at the zero, at a failed read, or once more than 4096 bytes are read.
std::string TracedRun::read_string(uint64_t addr) const {
  std::string out;
  int fd = open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[256];
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off_t(addr + out.size()));
    if (n <= 0) break;
    const char* end = static_cast<const char*>(memchr(buf, 0, size_t(n)));
    out.append(buf, end ? size_t(end - buf) : size_t(n));
    if (end || out.size() > 4096) break;
  }
  close(fd);
  return out;
}

// A name is given only at the exit of a successful open or openat with O_CREAT. The path is
// returned as the program passed it, so it may be relative.
std::string TracedRun::created_name(const Syscall& call) const {
  if (call.entry || call.result < 0) return "";
#ifdef SYS_open
  if (call.nr == SYS_open && (call.args[1] & O_CREAT)) return read_string(call.args[0]);
#endif
  if (call.nr == SYS_openat && (call.args[2] & O_CREAT)) return read_string(call.args[1]);
  return "";
}

// The killed program is reaped here, so its status is 128 + 9 = 137.
void TracedRun::kill() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  ended_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Unfiltered, the program is detached and runs on freely, and result() waits for it. Filtered, it
// is followed to its end, stopping nowhere.
void TracedRun::finish() {
  if (ended_) return;
  // A filtered program must stay traced: without a tracer its filtered calls would fail.
  if (filtered_)
    run_until([](const Syscall&) { return false; });
  else
    ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
}

// Reads and removes the scratch files, so a second call returns empty output and error.
RunResult TracedRun::result() {
  if (!ended_) {
    int st = 0;
    waitpid(pid_, &st, 0);
    ended_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  RunResult r;
  r.status = status_;
  r.output = slurp_and_remove(outName_);
  r.error = slurp_and_remove(errName_);
  return r;
}

// A /proc/locks line reads like "1: POSIX ADVISORY WRITE 1234 08:01:99 0 EOF". Lines for waiting
// locks carry an extra "->", which is dropped so that w[1] is the lock type and w[4] the pid. Only
// POSIX record locks are counted.
bool holds_no_record_lock(pid_t pid) {
  std::ifstream in("/proc/locks");
  std::string owner = std::to_string(pid);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;)
      if (x != "->") w.push_back(x);
    if (w.size() > 4 && w[1] == "POSIX" && w[4] == owner) return false;
  }
  return true;
}
