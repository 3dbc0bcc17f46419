// KAPLOP on areas it cannot or must not work on as usual: a netmail area that another run holds,
// and messages that cannot be read. It says so on the console and in the log, changes nothing
// it could not read, and packs the rest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

// Writes count crash messages to 2:200/300 into a new area, subjects "Message 1" and up.
void post(int type, const std::string& path, int count) {
  std::vector<TestMessage> msgs(static_cast<size_t>(count));
  for (int i = 1; i <= count; ++i) {
    msgs[size_t(i - 1)].attr = kAttrLocal | kAttrCrash;
    msgs[size_t(i - 1)].subject = "Message " + std::to_string(i);
  }
  post_messages(path, type, msgs);
}

// The subjects in a packet, in order.
std::vector<std::string> packet_subjects(const std::string& p) {
  std::vector<std::string> out;
  size_t at = 58;
  while (at + 34 < p.size() && p[at] == 2) {
    at += 34;
    std::string f[4];
    for (std::string& x : f) {
      size_t end = p.find('\0', at);
      if (end == std::string::npos) return out;
      x = p.substr(at, end - at);
      at = end + 1;
    }
    out.push_back(f[2]);
  }
  return out;
}

class KaplopSafety : public ::testing::Test {
 protected:
  void SetUp() override { make_directory(dir_ / "out"); }
  void config(const std::string& netmail) {
    dir_.write("kaplo.cfg",
               "Address 2:200/1\nHold out\nNetMail " + netmail + "\nStatusLog kaplo.log\n");
  }
  RunResult run(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-ckaplo.cfg", "-p"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program("KAPLOP", args, dir_.path);
  }
  std::vector<std::string> packed() {
    if (!dir_.exists("out/00c8012c.cut")) return {};
    return packet_subjects(dir_.read("out/00c8012c.cut"));
  }
  TempDir dir_;
};

// A netmail area that another run holds is passed over with a console and an error log line,
// untouched; the next run packs it.
TEST_F(KaplopSafety, AreaHeldByAnotherRunIsPassedOver) {
  struct Case {
    int type;
    std::string netmail, lockFile;
  } cases[] = {{kAreaSquish, "$sq/net", "sq/net.kaplo.lck"},
               {kAreaJam, "!sq/jnet", "sq/jnet.kaplo.lck"},
               {kAreaMsgDir, "msgs", "msgs/kaplo.lck"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.netmail);
    std::string path = c.netmail[0] == '$' || c.netmail[0] == '!' ? c.netmail.substr(1) : c.netmail;
    make_directory(dir_ / "sq");
    post(c.type, dir_ / path, 2);
    config(c.netmail);
    remove_file(dir_ / "out/00c8012c.cut");
    {
      RunLock other;
      ASSERT_TRUE(other.acquire(dir_ / c.lockFile, 0));
      RunResult r = run({"--lock-wait=0"});
      EXPECT_EQ(0, r.status);
      std::string line = "Netmail area `" + path + "' is in use by another KAPLOP run, passed over!";
      EXPECT_NE(std::string::npos, r.output.find("\n" + line + "\n")) << r.output;
      EXPECT_EQ(std::string::npos, r.output.find("Packing messages")) << r.output;
      EXPECT_NE(std::string::npos, r.output.find("0 of 0 messages packed")) << r.output;
      std::string log = mask_stamps(dir_.read("kaplo.log"));
      EXPECT_NE(std::string::npos, log.find("! dd Mmm hh:mm:ss KPLO " + line + "\n")) << log;
      EXPECT_TRUE(packed().empty());
    }
    RunResult r = run();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ((std::vector<std::string>{"Message 1", "Message 2"}), packed()) << r.output;
  }
}

// A netmail area named in another case than its directory on disk ("net" for "NET") is locked
// where the directory is and packed; the lock file is one that a second run naming the area in
// any case finds.
TEST_F(KaplopSafety, AreaWhoseDirectoryDiffersInCaseIsLockedAndPacked) {
  struct Case {
    int type;
    std::string onDisk, netmail, lockFile;
  } cases[] = {{kAreaMsgDir, "NET", "net", "NET/kaplo.lck"},
               {kAreaSquish, "SQ/net", "$sq/net", "SQ/net.kaplo.lck"},
               {kAreaJam, "JM/net", "!jm/net", "JM/net.kaplo.lck"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.netmail);
    make_directory(dir_ / c.onDisk.substr(0, c.onDisk.find('/')));
    post(c.type, dir_ / c.onDisk, 1);
    config(c.netmail);
    remove_file(dir_ / "out/00c8012c.cut");
    RunResult dry = run({"--dry-run"});
    EXPECT_EQ(0, dry.status);
    RunResult r = run();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string::npos, r.output.find("Cannot create lock file")) << r.output;
    EXPECT_EQ((std::vector<std::string>{"Message 1"}), packed()) << r.output;
    EXPECT_TRUE(dir_.exists(c.lockFile));
    // A second run that names the area so finds that lock and passes the area over.
    RunLock other;
    ASSERT_TRUE(other.acquire(dir_ / c.lockFile, 0));
    RunResult held = run({"--lock-wait=0"});
    EXPECT_NE(std::string::npos, held.output.find("is in use by another KAPLOP run"))
        << held.output;
  }
}

// *.MSG files that cannot be read: one cut short below its header is reported once and stays as
// it is; an empty one (a writer's reservation of its number) is passed over without a word.
TEST_F(KaplopSafety, DamagedMsgFileIsReportedAndLeftAlone) {
  post(kAreaMsgDir, dir_ / "net", 4);
  std::string cut = dir_.read("net/2.msg").substr(0, 100);
  dir_.write("net/2.msg", cut);
  dir_.write("net/3.msg", "");
  dir_.write("net/9.msg", dir_.read("net/4.msg").substr(0, 189));
  config("net");
  RunResult r = run();
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos,
            r.output.find("Error: Cannot read message #2 of `net': file 2.msg holds 100 bytes, "
                          "less than a message header!\n"))
      << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("Error: Cannot read message #9 of `net': file 9.msg holds 189 bytes, "
                          "less than a message header!\n"))
      << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("message #3")) << r.output;
  // Once, from the listing of the area, not again when the loop comes to its number.
  EXPECT_EQ(r.output.find("message #2"), r.output.rfind("message #2")) << r.output;
  EXPECT_EQ((std::vector<std::string>{"Message 1", "Message 4"}), packed()) << r.output;
  EXPECT_EQ(cut, dir_.read("net/2.msg"));
  EXPECT_EQ("", dir_.read("net/3.msg"));
  std::string log = mask_stamps(dir_.read("kaplo.log"));
  EXPECT_NE(std::string::npos,
            log.find("! dd Mmm hh:mm:ss KPLO Cannot read message #2 of `net': file 2.msg holds "
                     "100 bytes, less than a message header, passed over!\n"))
      << log;
}

// A Squish message whose frame is damaged is reported with the library's reason; the messages
// around it are packed and the damaged frame stays as it was.
TEST_F(KaplopSafety, DamagedSquishFrameIsReportedAndLeftAlone) {
  post(kAreaSquish, dir_ / "net", 3);
  std::string sqi = dir_.read("net.sqi");
  ASSERT_GE(sqi.size(), 36u);
  uint32_t frame = get_u32(reinterpret_cast<const uint8_t*>(sqi.data()) + 12);  // message 2
  std::string sqd = dir_.read("net.sqd");
  ASSERT_GT(sqd.size(), frame + 300u);
  memcpy(&sqd[frame], "XXXX", 4);  // the frame's signature
  dir_.write("net.sqd", sqd);
  const std::string damaged = sqd.substr(frame, 300);
  config("$net");
  RunResult r = run();
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.output.find("Error: Cannot read message #2 of `net': ")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("net.sqd at " + std::to_string(frame))) << r.output;
  EXPECT_EQ((std::vector<std::string>{"Message 1", "Message 3"}), packed()) << r.output;
  EXPECT_EQ(damaged, dir_.read("net.sqd").substr(frame, 300));
  std::string log = mask_stamps(dir_.read("kaplo.log"));
  EXPECT_NE(std::string::npos, log.find("! dd Mmm hh:mm:ss KPLO Cannot read message #2 of `net': "))
      << log;
}

}  // namespace
