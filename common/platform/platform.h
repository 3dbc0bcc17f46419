// The platform layer: the only place that calls the operating system. Files, directories,
// file times, wildcard listing, environment and clock. Everything above it works on names
// with '/' separators and on byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- Names -------------------------------------------------------------------------------

// Turns every '\' of a file or directory name into '/'. "C:\FD\OUT" -> "C:/FD/OUT".
std::string normalize_path(std::string_view name);

// The name under which an existing file or directory can be opened. Each component that does
// not exist under its exact name is looked up in its directory ignoring ASCII case; a unique
// match wins, two that differ only in case fail. Returns the name unchanged when nothing is
// found (the caller's open then fails with the usual error).
std::string resolve_existing(std::string_view name);

// Looks for a configuration file: the name, its case-insensitive match, then each directory of
// PATH (split at ':') the same way. Returns the name that opens, or nothing.
std::optional<std::string> search_file(std::string_view name);
// Same as search_file, but returns the name unchanged when nothing is found.
std::string locate_file(std::string_view name);

// Directory part of a name ("a/b/c" -> "a/b", "c" -> ""), and the last component.
std::string dir_name(std::string_view name);
std::string base_name(std::string_view name);
// Joins a directory and a name with one '/'; an empty directory gives the name.
std::string join_path(std::string_view dir, std::string_view name);

// ---- Files and directories ---------------------------------------------------------------

bool file_exists(const std::string& name);  // exists and is not a directory
bool is_directory(const std::string& name);
bool path_exists(const std::string& name);  // anything under that name
// Creates one directory level (mode 0777 before umask). True when it exists afterwards.
bool make_directory(const std::string& name);
// Whether make_directory(name) would leave a directory there, without creating it: true when
// name is a directory already, or when nothing stands at name and its parent directory is a
// directory this process may create entries in. A dry run asks this for each directory that a
// real run would make.
bool can_make_directory(const std::string& name);
// True when name is a directory this process may create entries in.
bool is_writable_directory(const std::string& name);
// Why name could not be opened for appending (created when missing), found without opening or
// creating it: "" when it could be; else "directory `/var/log/fido' does not exist", "it is a
// directory" or the system's reason ("Permission denied").
std::string append_problem(const std::string& name);
bool remove_file(const std::string& name);
// A new empty directory of this process alone (mode 0700), in $TMPDIR or /tmp, named
// "<prefix>XXXXXX"; nothing when none can be made.
std::optional<std::string> make_temp_directory(std::string_view prefix);
// Removes a directory made by make_temp_directory with everything below it. Symbolic links
// are removed, never followed. False when something stays.
bool remove_tree(const std::string& dir);
// True when this process may write the existing file or directory name (a directory: create
// files in it). Asks the system only; opens and changes nothing.
bool is_writable(const std::string& name);
bool rename_file(const std::string& from, const std::string& to);
std::optional<uint64_t> file_size(const std::string& name);

struct FileTimes {
  time_t birth = 0;   // creation (statx birth time), else the last-write time
  time_t access = 0;  // last access, else the last-write time
  time_t write = 0;   // last write
};
std::optional<FileTimes> file_times(const std::string& name);
// Sets access and write time of a file (used by tests and by lastread marks).
bool set_file_times(const std::string& name, time_t access, time_t write);

// Names (not paths) in a directory whose name matches a shell wildcard ('*', '?'), ignoring
// ASCII case, sorted by name. "." and ".." are never listed. An empty dir means ".".
std::vector<std::string> list_directory(const std::string& dir, std::string_view wildcard);

// The same names with their sizes (nothing for a name that cannot be looked at), in the order
// the directory gives them: for listings of thousands of files that the caller orders itself.
struct SizedName {
  std::string name;
  std::optional<uint64_t> size;  // as file_size gives it
};
std::vector<SizedName> list_directory_sizes(const std::string& dir, std::string_view wildcard);
// The same names and sizes handed to visit one at a time, in the order the directory gives
// them, for a caller that keeps only a little of each of many thousand names.
void visit_directory_sizes(const std::string& dir, std::string_view wildcard,
                           const std::function<void(const char* name,
                                                    std::optional<uint64_t> size)>& visit);

// ---- Open files --------------------------------------------------------------------------

// An open file descriptor that closes itself. Positioned reads and writes, so one descriptor can
// serve a whole message base.
class File {
 public:
  enum Mode {
    kRead,             // existing file, read only
    kReadWrite,        // existing file, read and write
    kCreate,           // read and write, create if missing, keep contents
    kCreateExclusive,  // read and write, fails if the name exists (a symbolic link too)
    kTruncate,         // read and write, create or empty
    kAppend,           // write only, create if missing, every write at the end
  };
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens name in mode; false on failure (errno kept).
  bool open(const std::string& name, Mode mode);
  bool is_open() const { return fd_ >= 0; }
  void close();

  // Reads up to n bytes at offset; returns bytes read or -1. Loops over short reads.
  long read_at(uint64_t offset, void* buf, size_t n) const;
  // Reads up to n bytes at offset with a single read; returns bytes read or -1. A regular file
  // gives fewer than n bytes only at its end, so a short result ends a whole-file read without
  // the second call that read_at makes to see the end.
  long read_once_at(uint64_t offset, void* buf, size_t n) const;
  // Writes all n bytes at offset; false on failure.
  bool write_at(uint64_t offset, const void* buf, size_t n);
  // Writes at the end (kAppend) or at the current position.
  bool write(const void* buf, size_t n);
  std::optional<uint64_t> size() const;
  bool truncate(uint64_t length);

  // Advisory fcntl lock of one byte range. exclusive: F_WRLCK, else F_RDLCK. Waits up to
  // timeoutMs (polling), 0 = try once. unlock releases it.
  bool lock(uint64_t offset, uint64_t length, bool exclusive, int timeoutMs);
  void unlock(uint64_t offset, uint64_t length);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A read-only shared mapping of the first bytes of an open file. Because it shares the page
// cache with every descriptor of the file, a write by any process, through any descriptor, shows
// in data() at once, and looking costs no system call. The mapping outlives the File it was made
// from and goes with the view (destructor or unmap()).
// Beware: a read of data() after the file has been truncated so that the mapped page lies
// wholly beyond its end (to 0 bytes) raises SIGBUS; bytes beyond a shorter end read as zeros.
class FileView {
 public:
  FileView() = default;
  ~FileView() { unmap(); }
  FileView(FileView&& other) noexcept;
  FileView& operator=(FileView&& other) noexcept;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  // Maps bytes [0, length) of file, MAP_SHARED and PROT_READ. False (and no view) when length
  // is 0, the file is shorter than length, or the system refuses (a file system without mmap).
  bool map_shared(const File& file, size_t length);
  void unmap();
  bool is_mapped() const { return data_ != nullptr; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A lock that one run of a program holds for as long as it works on what the lock file stands
// for (an area, an outbound), against a second run of the same program. It is flock() on a file
// of its own, created when missing and left in place: other software ignores it, and it is
// independent of the fcntl record locks that message bases take for their short writes. The
// lock file must never be a file that the message base library opens, since closing any
// descriptor of a file drops the process's fcntl locks on it. Released by release(), by the
// destructor, or when the process ends, however it ends. A child forked while the lock is held
// holds it too, through its copy of the descriptor.
// The lock file is never followed through a symbolic link (a link planted there would make the
// run create or lock a file wherever it points) and must be a regular file. A lock file that
// this process may read but not write (left by a run of another user) is locked through a
// read-only descriptor: flock() needs no write access.
class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock() { release(); }
  // Takes the lock on path, waiting up to timeoutMs while another process holds it (0 = try
  // once). False when it is still held then (busy() is true), or when the file cannot be opened
  // or created (busy() is false, failure() says why).
  bool acquire(const std::string& path, int timeoutMs);
  void release();
  bool held() const { return fd_ >= 0; }
  // After a failed acquire: another process holds the lock.
  bool busy() const { return busy_; }
  // After a failed acquire that was not busy: why the file did not open, as "it is a symbolic
  // link" or the system's text ("Permission denied").
  const std::string& failure() const { return failure_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
  std::string failure_;
};

// Reads a whole file into a string; nothing on failure.
std::optional<std::string> read_file(const std::string& name);

// The largest configuration file (or list read like one) that the programs read. A real
// SQUISH.CFG, AREAS.BBS or area.dat of thousands of areas is a few megabytes at most; a name
// that gives more is a mistake (a device, a log, a base) and would fill the memory.
constexpr uint64_t kMaxConfigFileSize = 16u << 20;
// Reads a configuration file whole, as read_file does, but refuses a name that is not a file
// (a device such as /dev/zero, a directory, a socket) and a file of more than
// kMaxConfigFileSize bytes. A pipe is read, up to the same size. On refusal *problem says why
// ("not a regular file", "a directory", "larger than 16 MB"), for a message such as
// "Error opening `/dev/zero': not a regular file!"; it is left empty when the file does not
// exist or does not open, so that the caller's usual "Error opening `x'!" stands as it is.
std::optional<std::string> read_config_file(const std::string& name, std::string* problem);
// Writes a whole file (create or truncate); false on failure.
bool write_file(const std::string& name, std::string_view data);

// ---- Environment and clock ---------------------------------------------------------------

std::optional<std::string> get_env(const char* name);
time_t local_now();                   // calendar seconds
struct tm local_time(time_t when);    // localtime_r
time_t make_local_time(struct tm t);  // mktime
int current_pid();
// Console: makes standard output unbuffered.
void console_unbuffered();

// ---- Test hook ---------------------------------------------------------------------------

// Test hook, for tests only: stops the process before the n-th call from now that changes what
// is on disk, as a kill -9 at that moment would stop it. Counted are File::open in a mode that
// may create or empty a file (kCreate, kCreateExclusive, kTruncate, kAppend), File::write_at,
// File::write, File::truncate, rename_file, remove_file, make_directory, and write_file (its
// open and its write). Every message base writes through these, so one hook stops any back end
// at each step of its work. The stop ends the process at once with status
// kStopBeforeWriteStatus (std::_Exit: nothing flushed, no destructors, locks dropped by the
// system). When atStop is given, that is called instead and the call then goes ahead: a test
// holds a writer there (its base locked, its work half done) while it looks or lets a second
// process try. n = 0 switches the hook off; it fires once and is then off.
constexpr int kStopBeforeWriteStatus = 86;
void platform_stop_before_write(long n, std::function<void()> atStop = nullptr);
