// The platform layer on POSIX systems (Linux): the only file that includes the OS headers.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

// Lowers only the ASCII letters A to Z and passes every other byte through unchanged, so case
// folding never depends on the locale or touches non-ASCII names.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Names of different lengths never match, so the loop can index both views with one counter.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Shell wildcard of directory listings: '*' any run, '?' one character, everything else itself,
// ASCII case ignored. Iterative with one backtrack point, so "POINTS24.*" costs one pass.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  // p and n are the read positions in pattern and name; starP is the last '*' seen (npos until
  // there is one) and starN the name position that star is currently taken to end at.
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || ascii_lower(pattern[p]) == ascii_lower(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty rest, so "POINTS24.*" accepts "POINTS24." but not "POINTS24",
  // which has no dot.
  return p == pattern.size();
}

// Uses lstat, so a symbolic link counts as present even when its target does not exist.
bool exists_exactly(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

// The entry of dir whose name equals component ignoring ASCII case, when exactly one does.
std::optional<std::string> find_ignoring_case(const std::string& dir,
                                              const std::string& component) {
  // An empty dir is the current directory, which is how the first component of a relative name is
  // looked up.
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> found;
  bool ambiguous = false;
  while (dirent* e = readdir(d)) {
    if (!equal_ignoring_case(e->d_name, component)) continue;
    // A second case-insensitive match makes the answer unusable, so the search stops at once and
    // nothing is returned.
    if (found) {
      ambiguous = true;
      break;
    }
    found = e->d_name;
  }
  closedir(d);
  if (ambiguous) return std::nullopt;
  return found;
}

// Unlike exists_exactly, this follows links, so it reports on the target.
bool stat_of(const std::string& name, struct stat& st) { return stat(name.c_str(), &st) == 0; }

// The test hook of platform_stop_before_write: changes left before the stop (0: never).
long g_changesBeforeStop = 0;
// The function run at the stop; when it is empty the process exits instead.
std::function<void()> g_atStop;

// Every call that changes what is on disk passes here first.
void before_change() {
  // A count of zero or less means the hook is off. For n = 3, the first two changes take the count
  // to 2 and 1 and return; the third reaches 0 and stops. The count then stays 0, so later changes
  // pass freely.
  if (g_changesBeforeStop <= 0 || --g_changesBeforeStop > 0) return;
  if (!g_atStop) std::_Exit(kStopBeforeWriteStatus);
  // The function is moved out and the global cleared before it runs, so a call to
  // platform_stop_before_write from inside it cannot destroy the function object while it
  // executes.
  std::function<void()> atStop = std::move(g_atStop);
  g_atStop = nullptr;
  atStop();
}

}  // namespace

// ---- Names -------------------------------------------------------------------------------

std::string normalize_path(std::string_view name) {
  // Only turns backslashes into slashes; it does not collapse "//", "." or "..".
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string resolve_existing(std::string_view name) {
  std::string exact(name);
  // A name that exists exactly as written is returned untouched, so an exact name beats a
  // case-insensitive twin.
  if (exact.empty() || exists_exactly(exact)) return exact;
  // Walk the components; keep every one that exists as written, look up the others.
  std::string resolved;
  size_t pos = 0;
  // A leading slash is kept, and lookups start at the root instead of the current directory.
  if (name[0] == '/') {
    resolved = "/";
    pos = 1;
  }
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    size_t end = slash == std::string_view::npos ? name.size() : slash;
    std::string component(name.substr(pos, end - pos));
    if (!component.empty()) {
      std::string candidate = resolved + component;
      // "." and ".." are kept as written, because a directory listing would not match them by
      // name.
      if (component != "." && component != ".." && !exists_exactly(candidate)) {
        std::optional<std::string> match = find_ignoring_case(resolved, component);
        // If any component is missing, or matches more than one entry, the caller gets back the
        // whole name exactly as given, not a partly corrected one.
        if (!match) return exact;
        candidate = resolved + *match;
      }
      resolved = candidate;
    }
    if (slash == std::string_view::npos) break;
    // The separator is appended even after an empty component, so "out/" comes back as "out/" and
    // repeated slashes are kept.
    resolved += '/';
    pos = slash + 1;
  }
  return resolved;
}

// Looks first relative to the current directory, then in each PATH entry. file_exists rejects
// directories, so a directory with the wanted name is skipped.
std::optional<std::string> search_file(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string here = resolve_existing(name);
  if (file_exists(here)) return here;
  // An absolute name is never looked for along PATH.
  if (name[0] == '/') return std::nullopt;
  std::optional<std::string> path = get_env("PATH");
  if (!path) return std::nullopt;
  size_t pos = 0;
  // The test is <=, so a trailing colon gives one last empty entry, which like any empty entry
  // stands for the current directory.
  while (pos <= path->size()) {
    size_t colon = path->find(':', pos);
    if (colon == std::string::npos) colon = path->size();
    std::string dir = path->substr(pos, colon - pos);
    std::string candidate = resolve_existing(join_path(dir.empty() ? "." : dir, name));
    if (file_exists(candidate)) return candidate;
    pos = colon + 1;
  }
  return std::nullopt;
}

std::string locate_file(std::string_view name) {
  std::optional<std::string> found = search_file(name);
  return found ? *found : std::string(name);
}

// "/c" gives "/", "c" gives "", and "out/" gives "out".
std::string dir_name(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(name.substr(0, slash));
}

// A name that ends in a slash has an empty base name.
std::string base_name(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// A slash is added only when dir does not already end in one.
std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// ---- Files and directories ---------------------------------------------------------------

bool file_exists(const std::string& name) {
  struct stat st;
  // Follows links, so a link to a regular file counts as a file; any non-directory, a device
  // included, counts too.
  return stat_of(name, st) && !S_ISDIR(st.st_mode);
}

bool is_directory(const std::string& name) {
  struct stat st;
  return stat_of(name, st) && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& name) { return exists_exactly(name); }

bool make_directory(const std::string& name) {
  before_change();
  if (mkdir(name.c_str(), 0777) == 0) return true;
  // An existing directory counts as success. An existing file of that name also gives EEXIST but
  // fails the is_directory check.
  return errno == EEXIST && is_directory(name);
}

bool is_writable_directory(const std::string& name) {
  return is_directory(name) && access(name.c_str(), W_OK | X_OK) == 0;
}

// An empty result means appending looks possible. Otherwise the reason comes from the file's own
// write permission or, when the file is missing, from the parent directory's write and search
// permission.
std::string append_problem(const std::string& name) {
  struct stat st;
  if (stat_of(name, st)) {
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    return access(name.c_str(), W_OK) == 0 ? "" : strerror(errno);
  }
  std::string parent = dir_name(name);
  if (parent.empty()) parent = ".";
  if (!is_directory(parent)) return "directory `" + parent + "' does not exist";
  return access(parent.c_str(), W_OK | X_OK) == 0 ? "" : strerror(errno);
}

bool can_make_directory(const std::string& name) {
  if (is_directory(name)) return true;
  // is_directory above follows links, while exists_exactly does not, so a link to a directory
  // counts as a directory.
  if (exists_exactly(name)) return false;  // a file, or a link that leads nowhere
  std::string parent = dir_name(name);
  return is_writable_directory(parent.empty() ? "." : parent);
}

bool remove_file(const std::string& name) {
  before_change();
  return unlink(name.c_str()) == 0;
}

std::optional<std::string> make_temp_directory(std::string_view prefix) {
  std::optional<std::string> tmp = get_env("TMPDIR");
  // An empty TMPDIR is treated as unset. mkdtemp replaces the six X's in place with a unique
  // suffix.
  std::string pattern = join_path(tmp && !tmp->empty() ? *tmp : "/tmp", prefix) + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return pattern;
}

bool remove_tree(const std::string& dir) {
  bool ok = true;
  DIR* d = opendir(dir.c_str());
  if (d != nullptr) {
    // Names are collected before anything is removed, so the directory stream is never read while
    // its entries change.
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
      std::string path = join_path(dir, n);
      struct stat st;
      // lstat keeps a link to a directory from being followed: the link itself is unlinked. Each
      // entry is still tried after a failure, since the removal is evaluated before ok.
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        ok = remove_tree(path) && ok;
      else
        ok = unlink(path.c_str()) == 0 && ok;
    }
  }
  // Never passes through before_change, so the stop hook does not count a tree removal.
  return rmdir(dir.c_str()) == 0 && ok;
}

bool is_writable(const std::string& name) { return access(name.c_str(), W_OK) == 0; }

bool rename_file(const std::string& from, const std::string& to) {
  before_change();
  return rename(from.c_str(), to.c_str()) == 0;
}

// The size of the target when name is a link.
std::optional<uint64_t> file_size(const std::string& name) {
  struct stat st;
  if (!stat_of(name, st)) return std::nullopt;
  return uint64_t(st.st_size);
}

std::optional<FileTimes> file_times(const std::string& name) {
  FileTimes t;
#ifdef STATX_BTIME
  struct statx sx;
  // Birth time needs statx. A field missing from stx_mask, or set to zero, is replaced by the
  // write time.
  if (statx(AT_FDCWD, name.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    t.write = time_t(sx.stx_mtime.tv_sec);
    t.access = (sx.stx_mask & STATX_ATIME) && sx.stx_atime.tv_sec != 0 ? time_t(sx.stx_atime.tv_sec)
                                                                       : t.write;
    t.birth = (sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec != 0 ? time_t(sx.stx_btime.tv_sec)
                                                                      : t.write;
    return t;
  }
  // Only a missing or refused statx falls back to stat; any other failure, such as a missing file,
  // gives no result.
  if (errno != ENOSYS && errno != EPERM) return std::nullopt;
#endif
  // No statx (old kernel, or a sandbox that refuses it): the file system keeps no birth time we
  // can reach, so the last-write time stands in.
  struct stat st;
  if (!stat_of(name, st)) return std::nullopt;
  t.write = st.st_mtime;
  t.access = st.st_atime != 0 ? st.st_atime : st.st_mtime;
  t.birth = st.st_mtime;
  return t;
}

bool set_file_times(const std::string& name, time_t access, time_t write) {
  struct timespec ts[2];
  ts[0].tv_sec = access;
  ts[0].tv_nsec = 0;
  ts[1].tv_sec = write;
  ts[1].tv_nsec = 0;
  // Whole seconds only, with nanoseconds zeroed. Links are followed, and the birth time is left as
  // it is.
  return utimensat(AT_FDCWD, name.c_str(), ts, 0) == 0;
}

// Directory entries come in no defined order, so the result is sorted bytewise, with upper case
// before lower: "POINT4D.001" comes before "POINTS24". The directory name is resolved ignoring
// case, and a missing directory gives an empty list.
std::vector<std::string> list_directory(const std::string& dir, std::string_view wildcard) {
  std::vector<std::string> names;
  std::string where = dir.empty() ? std::string(".") : resolve_existing(dir);
  DIR* d = opendir(where.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (wildcard_match(wildcard, e->d_name)) names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void visit_directory_sizes(const std::string& dir, std::string_view wildcard,
                           const std::function<void(const char* name,
                                                    std::optional<uint64_t> size)>& visit) {
  std::string where = dir.empty() ? std::string(".") : resolve_existing(dir);
  DIR* d = opendir(where.c_str());
  if (d == nullptr) return;
  // Each size is asked for relative to the open directory, so that the path is not walked
  // again for every name.
  int at = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!wildcard_match(wildcard, e->d_name)) continue;
    std::optional<uint64_t> size;
    struct stat st;
    // fstatat follows links, so a dangling link, or an entry removed since readdir, is reported
    // with no size.
    if (fstatat(at, e->d_name, &st, 0) == 0) size = uint64_t(st.st_size);
    visit(e->d_name, size);
  }
  closedir(d);
}

// Kept in directory order, unsorted, unlike list_directory.
std::vector<SizedName> list_directory_sizes(const std::string& dir, std::string_view wildcard) {
  std::vector<SizedName> names;
  visit_directory_sizes(dir, wildcard, [&names](const char* name, std::optional<uint64_t> size) {
    names.push_back({name, size});
  });
  return names;
}

// ---- Open files --------------------------------------------------------------------------

File::~File() { close(); }

// -1 marks a closed File, so the moved-from object's destructor closes nothing.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool File::open(const std::string& name, Mode mode) {
  close();
  int flags = O_CLOEXEC;
  switch (mode) {
    case kRead:
      flags |= O_RDONLY;
      break;
    case kReadWrite:
      flags |= O_RDWR;
      break;
    case kCreate:
      flags |= O_RDWR | O_CREAT;
      break;
    case kCreateExclusive:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case kTruncate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  // Only the modes that may create or truncate count as a change. The count happens before the
  // open, so a kCreateExclusive open that fails still counts.
  if (mode != kRead && mode != kReadWrite) before_change();
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started by exec; opens interrupted by a
    // signal are retried.
    fd = ::open(name.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // A directory opens read-only under POSIX; as a file it is of no use to any caller. Every
  // other mode asks for writing, which the system refuses for a directory itself (EISDIR).
  struct stat st;
  if (mode == kRead && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return false;
  }
  fd_ = fd;
  return true;
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

long File::read_at(uint64_t offset, void* buf, size_t n) const {
  size_t done = 0;
  while (done < n) {
    ssize_t k = pread(fd_, static_cast<char*>(buf) + done, n - done, off_t(offset + done));
    if (k < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Stops at end of file, so fewer bytes than asked means the file ended: with 20 bytes,
    // read_at(17, buf, 10) returns 3. An error returns -1 even after a partial read.
    if (k == 0) break;
    done += size_t(k);
  }
  return long(done);
}

// One pread only, which may return fewer bytes than asked even before end of file.
long File::read_once_at(uint64_t offset, void* buf, size_t n) const {
  for (;;) {
    ssize_t k = pread(fd_, buf, n, off_t(offset));
    if (k >= 0) return long(k);
    if (errno != EINTR) return -1;
  }
}

// ---- Views of open files -----------------------------------------------------------------

FileView::FileView(FileView&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

FileView& FileView::operator=(FileView&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

bool FileView::map_shared(const File& file, size_t length) {
  unmap();
  std::optional<uint64_t> have = file.size();
  // A length of zero, or a file shorter than length, is refused, because touching a mapped page
  // past end of file raises SIGBUS.
  if (length == 0 || !have || *have < length) return false;
  // The mapping starts at offset 0 and is shared, so writes made through any descriptor show up in
  // it. It stays valid after the File is closed.
  void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<const uint8_t*>(p);
  size_ = length;
  return true;
}

void FileView::unmap() {
  // munmap takes a non-const pointer; the view itself only reads.
  if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

bool File::write_at(uint64_t offset, const void* buf, size_t n) {
  before_change();
  size_t done = 0;
  while (done < n) {
    ssize_t k = pwrite(fd_, static_cast<const char*>(buf) + done, n - done, off_t(offset + done));
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress counts as a failure instead of looping forever. The stop hook
    // counts one change per call, whatever n is.
    if (k == 0) return false;
    done += size_t(k);
  }
  return true;
}

// Writes at the current position, which in kAppend mode is always the end of the file.
bool File::write(const void* buf, size_t n) {
  before_change();
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::write(fd_, static_cast<const char*>(buf) + done, n - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (k == 0) return false;
    done += size_t(k);
  }
  return true;
}

std::optional<uint64_t> File::size() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return std::nullopt;
  return uint64_t(st.st_size);
}

// Also extends the file, which reads as zeros there; the test uses this to make a sparse file.
bool File::truncate(uint64_t length) {
  before_change();
  return ftruncate(fd_, off_t(length)) == 0;
}

bool File::lock(uint64_t offset, uint64_t length, bool exclusive, int timeoutMs) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = short(exclusive ? F_WRLCK : F_RDLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  // These are POSIX record locks held by the process. A length of 0 reaches to the end of the
  // file, and another descriptor of the same process never sees a conflict.
  fl.l_len = off_t(length);
  const int stepMs = 50;
  int waited = 0;
  for (;;) {
    if (fcntl(fd_, F_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) return false;
    // Only the time spent sleeping counts. With timeoutMs 120 there are tries at 0, 50, 100 and
    // 150 ms; with 0 there is a single try.
    if (waited >= timeoutMs) return false;
    usleep(useconds_t(stepMs) * 1000);
    waited += stepMs;
  }
}

// The result of fcntl is ignored; unlocking a range that is not held is not an error.
void File::unlock(uint64_t offset, uint64_t length) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  fl.l_len = off_t(length);
  fcntl(fd_, F_SETLK, &fl);
}

bool RunLock::acquire(const std::string& path, int timeoutMs) {
  release();
  busy_ = false;
  failure_.clear();
  // Never through a link, and without waiting on a FIFO: the name must be a plain file.
  const int flags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = open(path.c_str(), O_RDWR | flags, 0644);
  // flock works on a read-only descriptor, so a lock file left by another user can still be
  // locked.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(path.c_str(), O_RDONLY | flags, 0644);
  if (fd < 0) {
    // O_NOFOLLOW makes opening a link fail with ELOOP, and nothing is created where the link
    // points.
    failure_ = errno == ELOOP ? "it is a symbolic link" : strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    failure_ = "it is not a regular file";
    close(fd);
    return false;
  }
  // Polls rather than blocking, so that the wait is bounded; the steps grow from 10 to 200 ms
  // so that a short hold costs little and a long one few wake-ups.
  int waited = 0, stepMs = 10;
  for (;;) {
    // flock locks belong to the open file, apart from the fcntl record locks taken through
    // File::lock.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      failure_ = strerror(errno);
      break;
    }
    if (waited >= timeoutMs) {
      busy_ = true;
      break;
    }
    // Steps run 10, 20, 40, 80, 160 ms, then 200 ms each, clipped to the time left. With timeoutMs
    // 50, it sleeps 10, 20 and 20, then tries once more before setting busy_.
    int step = std::min(stepMs, timeoutMs - waited);
    usleep(useconds_t(step) * 1000);
    waited += step;
    stepMs = std::min(stepMs * 2, 200);
  }
  close(fd);
  return false;
}

void RunLock::release() {
  if (fd_ < 0) return;
  close(fd_);  // closing the only descriptor drops the flock
  fd_ = -1;
}

std::optional<std::string> read_file(const std::string& name) {
  File f;
  if (!f.open(name, File::kRead)) return std::nullopt;
  std::string data;
  char buf[65536];
  uint64_t at = 0;
  for (;;) {
    // Reads in 64 KiB chunks until read_at returns 0. Any read error drops the data read so far,
    // and directories are refused by File::open.
    long k = f.read_at(at, buf, sizeof buf);
    if (k < 0) return std::nullopt;
    if (k == 0) break;
    data.append(buf, size_t(k));
    at += uint64_t(k);
  }
  return data;
}

std::optional<std::string> read_config_file(const std::string& name, std::string* problem) {
  // problem must point to a string. It stays empty when the file is missing or cannot be opened or
  // read, so callers can tell "absent" from "refused".
  problem->clear();
  struct stat st;
  if (!stat_of(name, st)) return std::nullopt;
  // A FIFO passes here with stat size 0, so only the size check while reading limits it.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    *problem = S_ISDIR(st.st_mode) ? "a directory" : "not a regular file";
    return std::nullopt;
  }
  const std::string tooLarge =
      "larger than " + std::to_string(kMaxConfigFileSize >> 20) + " MB";
  // The test is >, so a file of exactly kMaxConfigFileSize bytes is accepted.
  if (uint64_t(st.st_size) > kMaxConfigFileSize) {
    *problem = tooLarge;
    return std::nullopt;
  }
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  // Read up to one byte past the limit, however the file has grown since it was looked at.
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (k == 0) break;
    data.append(buf, size_t(k));
    if (data.size() > kMaxConfigFileSize) {
      ::close(fd);
      *problem = tooLarge;
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

bool write_file(const std::string& name, std::string_view data) {
  // Two counted changes: creating or truncating, then the data. A stop between them can leave an
  // empty file, and the second is counted even for empty data.
  before_change();
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  before_change();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t k = ::write(fd, data.data() + done, data.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      ::close(fd);
      return false;
    }
    done += size_t(k);
  }
  // A failing close is reported as a failed write.
  return ::close(fd) == 0;
}

// ---- Environment and clock ---------------------------------------------------------------

std::optional<std::string> get_env(const char* name) {
  // Tells an unset variable (nullopt) apart from one set to the empty string.
  const char* v = getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

time_t local_now() { return time(nullptr); }

struct tm local_time(time_t when) {
  struct tm t;
  memset(&t, 0, sizeof t);
  // A time that cannot be converted gives all fields zero, not partly filled ones.
  if (localtime_r(&when, &t) == nullptr) memset(&t, 0, sizeof t);
  return t;
}

// mktime normalizes the fields it is given; t is taken by value, so the caller's copy stays as it
// was.
time_t make_local_time(struct tm t) { return mktime(&t); }

int current_pid() { return int(getpid()); }

// By the C standard, setvbuf must come before any other operation on stdout.
void console_unbuffered() { setvbuf(stdout, nullptr, _IONBF, 0); }

// ---- Test hook ---------------------------------------------------------------------------

void platform_stop_before_write(long n, std::function<void()> atStop) {
  // n counts calls to before_change, and 0 turns the hook off. With atStop, the function runs once
  // at the n-th change and that change then goes ahead. Without it, std::_Exit ends the process
  // with kStopBeforeWriteStatus before the change, running no exit handlers and flushing no stdio
  // buffers.
  g_changesBeforeStop = n;
  g_atStop = std::move(atStop);
}
