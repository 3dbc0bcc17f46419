#include "platform.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {


// A fresh directory, removed at the end of the test.
using Scratch = TempDir;

TEST(Platform, NameHelpers) {
  EXPECT_EQ("C:/FD/OUT", normalize_path("C:\\FD\\OUT"));
  EXPECT_EQ("a/b", normalize_path("a/b"));
  const struct {
    const char* name;
    const char* dir;
    const char* base;
  } cases[] = {
      {"a/b/c", "a/b", "c"},
      {"c", "", "c"},
      {"/c", "/", "c"},
      {"out/", "out", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.dir, dir_name(c.name)) << c.name;
    EXPECT_EQ(c.base, base_name(c.name)) << c.name;
  }
  EXPECT_EQ("out/x.pkt", join_path("out", "x.pkt"));
  EXPECT_EQ("out/x.pkt", join_path("out/", "x.pkt"));
  EXPECT_EQ("x.pkt", join_path("", "x.pkt"));
}

TEST(Platform, ResolvesNamesIgnoringCase) {
  Scratch d;
  ASSERT_TRUE(make_directory(d / "Mail"));
  ASSERT_TRUE(make_directory(d / "Mail/NetMail"));
  ASSERT_TRUE(write_file(d / "Mail/NetMail/1.MSG", "x"));
  ASSERT_TRUE(write_file(d / "SQUISH.CFG", "x"));
  // Two names that differ only in case, and one of them exact.
  ASSERT_TRUE(write_file(d / "twin.cfg", "lower"));
  ASSERT_TRUE(write_file(d / "TWIN.cfg", "upper"));

  const struct {
    std::string asked, want;
  } cases[] = {
      {d / "SQUISH.CFG", d / "SQUISH.CFG"},
      {d / "squish.cfg", d / "SQUISH.CFG"},
      {d / "mail/netmail/1.msg", d / "Mail/NetMail/1.MSG"},
      {d / "MAIL/./NETMAIL/1.Msg", d / "Mail/./NetMail/1.MSG"},
      {d / "twin.cfg", d / "twin.cfg"},  // exact names win
      {d / "TWIN.cfg", d / "TWIN.cfg"},
      {d / "Twin.CFG", d / "Twin.CFG"},  // ambiguous: not found, name unchanged
      {d / "mail/nothing.msg", d / "mail/nothing.msg"},
      {d / "SQUISH.CFG/x", d / "SQUISH.CFG/x"},  // a file where a directory should be
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, resolve_existing(c.asked)) << c.asked;
}

TEST(Platform, SearchFileAlongPath) {
  Scratch d;
  ASSERT_TRUE(make_directory(d / "bin1"));
  ASSERT_TRUE(make_directory(d / "bin2"));
  ASSERT_TRUE(make_directory(d / "bin2/vesk.cfg"));  // a directory is no configuration file
  ASSERT_TRUE(write_file(d / "bin2/Kaplo.Cfg", "k"));
  ASSERT_TRUE(write_file(d / "local.cfg", "l"));
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", (d / "bin1:" + d.path + "/bin2").c_str(), 1);

  EXPECT_EQ(d / "local.cfg", search_file(d / "LOCAL.CFG"));
  EXPECT_EQ(d / "bin2/Kaplo.Cfg", search_file("KAPLO.CFG"));
  EXPECT_EQ(std::nullopt, search_file("vesk.cfg"));
  EXPECT_EQ(std::nullopt, search_file(d / "bin1/Kaplo.Cfg"));  // absolute names skip PATH
  EXPECT_EQ(std::nullopt, search_file(""));
  EXPECT_EQ("missing.cfg", locate_file("missing.cfg"));
  EXPECT_EQ(d / "bin2/Kaplo.Cfg", locate_file("kaplo.cfg"));

  setenv("PATH", saved.c_str(), 1);
}

TEST(Platform, FilesAndDirectories) {
  Scratch d;
  EXPECT_TRUE(make_directory(d / "out"));
  EXPECT_TRUE(make_directory(d / "out"));  // already there
  EXPECT_TRUE(is_directory(d / "out"));
  EXPECT_FALSE(file_exists(d / "out"));
  ASSERT_TRUE(write_file(d / "file", "abc"));
  EXPECT_FALSE(make_directory(d / "file"));  // a file where a directory should be
  EXPECT_FALSE(make_directory(d / "no/such"));
  EXPECT_TRUE(file_exists(d / "file"));
  EXPECT_TRUE(path_exists(d / "out"));
  EXPECT_EQ(3u, file_size(d / "file"));
  EXPECT_EQ(std::nullopt, file_size(d / "none"));
  EXPECT_TRUE(rename_file(d / "file", d / "moved"));
  EXPECT_EQ("abc", read_file(d / "moved"));
  EXPECT_EQ(std::nullopt, read_file(d / "file"));
  EXPECT_TRUE(remove_file(d / "moved"));
  EXPECT_FALSE(remove_file(d / "moved"));
  EXPECT_FALSE(write_file(d / "no/such/file", "x"));
}

TEST(Platform, FileTimes) {
  Scratch d;
  ASSERT_TRUE(write_file(d / "1.msg", "x"));
  time_t before = local_now();
  auto t = file_times(d / "1.msg");
  ASSERT_TRUE(t);
  EXPECT_NEAR(double(before), double(t->birth), 5);
  ASSERT_TRUE(set_file_times(d / "1.msg", 1000000000, 1100000000));
  t = file_times(d / "1.msg");
  ASSERT_TRUE(t);
  EXPECT_EQ(1000000000, t->access);
  EXPECT_EQ(1100000000, t->write);
  // Birth time, where the file system keeps one, is not moved by setting the other times;
  // otherwise it falls back to the write time.
  EXPECT_TRUE(t->birth == 1100000000 || std::abs(double(t->birth - before)) <= 5);
  EXPECT_EQ(std::nullopt, file_times(d / "none"));
}

TEST(Platform, ListDirectoryByWildcard) {
  Scratch d;
  for (const char* n : {"POINTS24.001", "points24.002", "POINTS24", "POINT4D.001", "readme"})
    ASSERT_TRUE(write_file(d / n, "x"));
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"POINTS24.001", "points24.002"}), list_directory(d.path, "POINTS24.*"));
  EXPECT_EQ((V{"POINT4D.001", "POINTS24.001"}), list_directory(d.path, "point*.001"));
  EXPECT_EQ((V{"POINT4D.001", "POINTS24", "POINTS24.001", "points24.002", "readme"}),
            list_directory(d.path, "*"));
  EXPECT_EQ((V{"POINTS24"}), list_directory(d.path, "*24"));
  EXPECT_EQ(V{}, list_directory(d / "none", "*"));
}

TEST(Platform, OpenFilesAndLocks) {
  Scratch d;
  File f;
  EXPECT_FALSE(f.open(d / "base.sqd", File::kRead));
  EXPECT_FALSE(f.open(d.path, File::kRead));  // a directory is not a file
  ASSERT_TRUE(f.open(d / "base.sqd", File::kCreateExclusive));
  ASSERT_TRUE(f.write_at(10, "0123456789", 10));
  EXPECT_EQ(20u, f.size());
  char buf[32] = {};
  EXPECT_EQ(5, f.read_at(12, buf, 5));
  EXPECT_EQ("23456", std::string(buf, 5));
  EXPECT_EQ(3, f.read_at(17, buf, 10));  // short at the end of the file
  EXPECT_EQ(0, f.read_at(100, buf, 10));
  EXPECT_TRUE(f.truncate(4));
  EXPECT_EQ(4u, f.size());

  File again;
  EXPECT_FALSE(again.open(d / "base.sqd", File::kCreateExclusive));  // busy flags rely on this
  ASSERT_TRUE(again.open(d / "base.sqd", File::kReadWrite));

  // fcntl locks belong to the process, so a second process has to test them.
  ASSERT_TRUE(f.lock(0, 1, true, 0));
  pid_t child = fork();
  if (child == 0) {
    File other;
    bool opened = other.open(d / "base.sqd", File::kReadWrite);
    bool refused = opened && !other.lock(0, 1, true, 100);
    bool otherByte = opened && other.lock(1, 1, true, 0);
    _exit(refused && otherByte ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  f.unlock(0, 1);

  File moved = std::move(f);
  EXPECT_FALSE(f.is_open());
  EXPECT_TRUE(moved.is_open());

  File log;
  ASSERT_TRUE(log.open(d / "x.log", File::kAppend));
  EXPECT_TRUE(log.write("ab", 2));
  log.close();
  ASSERT_TRUE(log.open(d / "x.log", File::kAppend));
  EXPECT_TRUE(log.write("cd", 2));
  log.close();
  EXPECT_EQ("abcd", read_file(d / "x.log"));
  ASSERT_TRUE(log.open(d / "x.log", File::kTruncate));
  EXPECT_EQ(0u, log.size());
}

// A shared view shows what another process writes through its own descriptor, with no call
// made by the viewer; it refuses a file too short for it and outlives the File it came from.
TEST(Platform, FileViewShowsWritesOfOtherProcesses) {
  Scratch d;
  File f;
  ASSERT_TRUE(f.open(d / "base.sqd", File::kCreateExclusive));
  FileView view;
  EXPECT_FALSE(view.map_shared(f, 256));  // empty file: a read would raise SIGBUS
  ASSERT_TRUE(f.write_at(0, std::string(300, 'a').data(), 300));
  EXPECT_FALSE(view.map_shared(f, 0));
  ASSERT_TRUE(view.map_shared(f, 256));
  f.close();
  EXPECT_EQ(256u, view.size());
  EXPECT_EQ(std::string(256, 'a'), std::string(reinterpret_cast<const char*>(view.data()), 256));

  pid_t child = fork();
  if (child == 0) {
    File other;
    bool ok = other.open(d / "base.sqd", File::kReadWrite) && other.write_at(250, "XYZ", 3);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ("aaXYZa", std::string(reinterpret_cast<const char*>(view.data()) + 248, 6));

  FileView moved = std::move(view);
  EXPECT_FALSE(view.is_mapped());
  ASSERT_TRUE(moved.is_mapped());
  EXPECT_EQ('X', moved.data()[250]);
  moved.unmap();
  EXPECT_FALSE(moved.is_mapped());
}

// A run lock keeps out a second process until the first lets go, and does not touch the fcntl
// record locks of the same process on other files.
TEST(Platform, RunLockKeepsOutASecondProcess) {
  Scratch d;
  std::string name = d / "area.lck";
  int toChild[2], fromChild[2];
  ASSERT_EQ(0, pipe(toChild));
  ASSERT_EQ(0, pipe(fromChild));
  // The child is forked before the parent takes the lock: a forked copy of the lock's
  // descriptor would hold the lock as well.
  pid_t child = fork();
  if (child == 0) {
    RunLock other;
    char c = 0;
    if (read(toChild[0], &c, 1) != 1) _exit(2);  // the parent holds the lock
    c = other.acquire(name, 50) ? 'y' : 'n';
    if (write(fromChild[1], &c, 1) != 1) _exit(2);
    if (read(toChild[0], &c, 1) != 1) _exit(2);  // the parent has released it
    _exit(other.acquire(name, 60000) ? 0 : 1);
  }
  RunLock held;
  ASSERT_TRUE(held.acquire(name, 0));
  ASSERT_EQ(1, write(toChild[1], "h", 1));
  char answer = 0;
  ASSERT_EQ(1, read(fromChild[0], &answer, 1));
  EXPECT_EQ('n', answer);
  held.release();
  EXPECT_FALSE(held.held());
  ASSERT_EQ(1, write(toChild[1], "g", 1));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(RunLock().acquire(d / "missing-dir/x.lck", 0));
}

// A lock file is never followed through a link and need not be writable: a link planted at its
// name creates nothing where it points and is reported as what it is; a file left by a run of
// another user (here: one this process may only read) is locked all the same and still keeps
// out a second holder.
TEST(Platform, RunLockRefusesLinksAndTakesReadOnlyFiles) {
  Scratch d;
  ASSERT_EQ(0, symlink((d / "victim").c_str(), (d / "link.lck").c_str()));
  RunLock viaLink;
  EXPECT_FALSE(viaLink.acquire(d / "link.lck", 0));
  EXPECT_FALSE(viaLink.busy());
  EXPECT_EQ("it is a symbolic link", viaLink.failure());
  EXPECT_FALSE(path_exists(d / "victim"));

  RunLock none;
  EXPECT_FALSE(none.acquire(d / "missing-dir/x.lck", 0));
  EXPECT_FALSE(none.busy());
  EXPECT_EQ("No such file or directory", none.failure());

  ASSERT_EQ(0, mkfifo((d / "fifo.lck").c_str(), 0644));
  RunLock fifo;
  EXPECT_FALSE(fifo.acquire(d / "fifo.lck", 0));
  EXPECT_EQ("it is not a regular file", fifo.failure());

  // Read-only for its owner, and owned by root when the test runs as root: the child drops to
  // nobody, for whom it is read-only as it is for anyone but root.
  const std::string name = d / "area.lck";
  ASSERT_TRUE(write_file(name, ""));
  ASSERT_EQ(0, chmod(name.c_str(), 0444));
  ASSERT_EQ(0, chmod(d.path.c_str(), 0755));
  auto in_child = [&](bool expectHeld, bool expectBusy) {
    pid_t child = fork();
    if (child == 0) {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
      RunLock lock;
      bool held = lock.acquire(name, 0);
      _exit(held == expectHeld && lock.busy() == expectBusy ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(0, in_child(true, false));
  RunLock held;
  ASSERT_TRUE(held.acquire(name, 0));
  EXPECT_EQ(0, in_child(false, true));
}

// Configuration files are read whole, but only files: a device never ends, and a file past the
// limit is refused before it is read into memory. A pipe is read up to the same limit.
TEST(Platform, ReadConfigFileRefusesDevicesAndHugeFiles) {
  Scratch d;
  std::string problem = "old";
  EXPECT_EQ("Zone 2\n", read_config_file(d.write("a.cfg", "Zone 2\n"), &problem));
  EXPECT_EQ("", problem);
  EXPECT_EQ(std::nullopt, read_config_file(d / "missing.cfg", &problem));
  EXPECT_EQ("", problem);
  EXPECT_EQ(std::nullopt, read_config_file("/dev/zero", &problem));
  EXPECT_EQ("not a regular file", problem);
  EXPECT_EQ(std::nullopt, read_config_file(d.path, &problem));
  EXPECT_EQ("a directory", problem);
  // A sparse file one byte past the limit.
  File big;
  ASSERT_TRUE(big.open(d / "big.cfg", File::kTruncate));
  ASSERT_TRUE(big.truncate(kMaxConfigFileSize + 1));
  big.close();
  EXPECT_EQ(std::nullopt, read_config_file(d / "big.cfg", &problem));
  EXPECT_EQ("larger than 16 MB", problem);
  ASSERT_TRUE(big.open(d / "big.cfg", File::kReadWrite));
  ASSERT_TRUE(big.truncate(kMaxConfigFileSize));
  big.close();
  EXPECT_EQ(kMaxConfigFileSize, read_config_file(d / "big.cfg", &problem)->size());

  // A pipe that would go on for ever stops at the limit.
  ASSERT_EQ(0, mkfifo((d / "pipe").c_str(), 0600));
  pid_t writer = fork();
  if (writer == 0) {
    FILE* out = fopen((d / "pipe").c_str(), "w");
    static char block[65536];
    while (out != nullptr && fwrite(block, 1, sizeof block, out) == sizeof block) {
    }
    _exit(0);
  }
  EXPECT_EQ(std::nullopt, read_config_file(d / "pipe", &problem));
  EXPECT_EQ("larger than 16 MB", problem);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

// Whether a directory could be made, asked without making it.
TEST(Platform, CanMakeDirectory) {
  Scratch d;
  d.write("file", "x");
  ASSERT_TRUE(make_directory(d / "dir"));
  ASSERT_EQ(0, symlink((d / "nowhere").c_str(), (d / "dangling").c_str()));
  EXPECT_TRUE(can_make_directory(d / "dir"));
  EXPECT_TRUE(can_make_directory(d / "new"));
  EXPECT_TRUE(can_make_directory(d / "dir/new"));
  EXPECT_FALSE(can_make_directory(d / "file"));
  EXPECT_FALSE(can_make_directory(d / "dangling"));
  EXPECT_FALSE(can_make_directory(d / "file/new"));
  EXPECT_FALSE(can_make_directory(d / "missing/new"));
  EXPECT_FALSE(path_exists(d / "new"));
}

TEST(Platform, LocalTimeFollowsTz) {
  setenv("TZ", "UTC0", 1);
  tzset();
  struct tm t = local_time(86400 + 3600);
  EXPECT_EQ(70, t.tm_year);
  EXPECT_EQ(2, t.tm_mday);
  EXPECT_EQ(1, t.tm_hour);
  EXPECT_EQ(86400 + 3600, make_local_time(t));
  EXPECT_EQ(std::nullopt, get_env("FIDO_SURELY_NOT_SET"));
  EXPECT_GT(current_pid(), 0);
}

// The stop hook counts every call that changes what is on disk, in order, and none that only
// reads; a stop at the n-th leaves the changes before it made and the n-th not.
TEST(Platform, StopBeforeWriteCountsEveryChange) {
  Scratch d;
  // Twelve changes, numbered, and calls that only read between them.
  auto job = [&] {
    File f, g;
    f.open(d / "a", File::kCreate);  // 1
    f.write_at(0, "abcdef", 6);      // 2
    g.open(d / "a", File::kReadWrite);
    char c;
    g.read_at(0, &c, 1);
    f.truncate(3);  // 3
    f.close();
    rename_file(d / "a", d / "b");   // 4
    make_directory(d / "dir");       // 5
    write_file(d / "c", "x");        // 6 (open), 7 (write)
    g.open(d / "c", File::kAppend);  // 8
    g.write("y", 1);                 // 9
    g.close();
    g.open(d / "e", File::kTruncate);         // 10
    g.open(d / "e", File::kCreateExclusive);  // 11 (fails: e exists)
    remove_file(d / "b");                     // 12
  };
  // The directory as "name:size" words in name order, a directory as "name/".
  auto state = [&] {
    std::vector<SizedName> names = list_directory_sizes(d.path, "*");
    std::sort(names.begin(), names.end(),
              [](const SizedName& x, const SizedName& y) { return x.name < y.name; });
    std::string s;
    for (const SizedName& n : names)
      s += n.name + (is_directory(d / n.name) ? "/" : ":" + std::to_string(n.size.value_or(0))) +
           " ";
    return s;
  };
  // What the directory holds before each change.
  const char* before[] = {
      "",                   // 1
      "a:0 ",               // 2
      "a:6 ",               // 3
      "a:3 ",               // 4
      "b:3 ",               // 5
      "b:3 dir/ ",          // 6
      "b:3 c:0 dir/ ",      // 7
      "b:3 c:1 dir/ ",      // 8
      "b:3 c:1 dir/ ",      // 9
      "b:3 c:2 dir/ ",      // 10
      "b:3 c:2 dir/ e:0 ",  // 11
      "b:3 c:2 dir/ e:0 ",  // 12
  };
  const long changes = long(std::size(before));
  for (long n = 1; n <= changes + 1; ++n) {
    remove_tree(d.path);
    ASSERT_TRUE(make_directory(d.path));
    std::vector<std::string> seen;
    platform_stop_before_write(n, [&] { seen.push_back(state()); });
    job();
    platform_stop_before_write(0);
    if (n <= changes) {
      // Called once, before the change; the change then went ahead.
      EXPECT_EQ(std::vector<std::string>{before[n - 1]}, seen) << n;
    } else {
      EXPECT_TRUE(seen.empty()) << "the job makes " << changes << " changes";
    }
    EXPECT_EQ("c:2 dir/ e:0 ", state()) << n;
  }
  // Without a function the process ends at once with kStopBeforeWriteStatus: the changes
  // before the stop are on disk, the stopped one is not.
  remove_tree(d.path);
  ASSERT_TRUE(make_directory(d.path));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    platform_stop_before_write(3);
    job();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(kStopBeforeWriteStatus, WEXITSTATUS(status));
  EXPECT_EQ("abcdef", read_file(d / "a").value_or(""));
}

}  // namespace
