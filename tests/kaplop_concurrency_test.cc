// KAPLOP beside other writers of its netmail area: two KAPLOP runs started together on one
// area, and one KAPLOP beside a process that appends and kills messages through the library.
// Afterwards every message is in a packet at most once, a message that is neither in a packet
// nor killed by the other process is still in the area unsent, and every message in the area
// still has its own header (subject and text carry the same token).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

constexpr int kNodes = 6;

// Message i of a batch: crash mail to one of kNodes nodes, every fourth normal mail (no busy
// flag guards those), every third kill/sent (packing removes it, and a Squish base renumbers).
bool post(Area* a, char prefix, int i) {
  Message* m = MessageOpen(a, kMsgCreate, 0);
  if (m == nullptr) return false;
  std::string t = token(prefix, i);
  MessageHeader h;
  h.attr = kAttrLocal | (i % 4 == 0 ? 0 : kAttrCrash) | (i % 3 == 0 ? kAttrKillSent : 0);
  set_field(h.from, "Joe Doe");
  set_field(h.to, "Ann User");
  set_field(h.subject, "Netmail " + t);
  set_field(h.ftsDate, "16 Dec 26  10:00:00");
  h.orig = {2, 200, 1, 0};
  h.dest = {2, 200, uint16_t(300 + i % kNodes), 0};
  std::string text = "Text of " + t + "\r";
  bool ok = MessageWrite(m, 0, &h, text.c_str(), uint32_t(text.size() + 1),
                         uint32_t(text.size() + 1), 0, nullptr) == 0;
  return MessageClose(m) == 0 && ok;
}

void write_netmail(const std::string& path, int type, int count) {
  ASSERT_EQ(0, ApiOpen(0, 2, 0));
  Area* a = AreaOpen(path.c_str(), kOpenCreate, type);
  ASSERT_NE(nullptr, a) << path;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(post(a, 'T', i));
  AreaClose(a);
  ApiClose();
}

// How often each token is in the packets below dir (crash packets and normal ones).
std::map<std::string, int> packed_tokens(const std::string& dir) {
  std::map<std::string, int> c;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string ext = e.path().extension().string();
    if (ext != ".cut" && ext != ".out") continue;
    std::string why;
    for (const auto& t : packet_tokens(*read_file(e.path().string()), &why)) c[t]++;
    EXPECT_EQ("", why) << e.path();
  }
  return c;
}

struct Stored {
  std::string token;
  uint32_t attr = 0;
};

// Every message of the area; each must read, with the same token in subject and text.
std::vector<Stored> walk(const std::string& path, int type) {
  std::vector<Stored> out;
  EXPECT_EQ(0, ApiOpen(0, 2, 0));
  Area* a = AreaOpen(path.c_str(), kOpenExisting, type);
  EXPECT_NE(nullptr, a) << path;
  for (uint32_t n = 1; a != nullptr && n <= a->highMsg; ++n) {
    Message* m = MessageOpen(a, kMsgRead, n);
    if (m == nullptr) {
      EXPECT_EQ(kAreaMsgDir, type) << "Squish message #" << n << " does not open";
      continue;
    }
    MessageHeader h;
    std::string text(TextLength(m) + 1, '\0');
    EXPECT_LE(0, MessageRead(m, &h, 0, TextLength(m), text.data(), 0, nullptr));
    Stored s{find_token(field_text(h.subject)), h.attr};
    EXPECT_EQ(s.token, find_token(text)) << path << " #" << n << ": another message's header";
    out.push_back(s);
    MessageClose(m);
  }
  if (a != nullptr) AreaClose(a);
  ApiClose();
  return out;
}

// ---- Two runs on one area -------------------------------------------------------------------

class TwoKaplopRuns : public ::testing::TestWithParam<int> {};

// Both runs start at once; one holds the area while the other waits for it, so that between
// them every message is packed exactly once.
TEST_P(TwoKaplopRuns, PackEveryMessageOnce) {
  const int type = GetParam();
  const int count = 300;
  TempDir d;
  for (int round = 0; round < 5; ++round) {
    std::string dir = d / ("round" + std::to_string(round));
    SCOPED_TRACE(dir);
    fs::create_directories(dir + "/out");
    write_netmail(dir + "/net", type, count);
    write_file(dir + "/kaplo.cfg", std::string("Address 2:200/1\nHold out\nNetMail ") +
                                       (type == kAreaSquish ? "$net" : "net") + "\n");
    pid_t other = fork();
    if (other == 0) {
      RunResult r = run_program("KAPLOP", {"-ckaplo.cfg"}, dir);
      _exit(r.status);
    }
    RunResult r = run_program("KAPLOP", {"-ckaplo.cfg"}, dir);
    int status = 0;
    waitpid(other, &status, 0);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::map<std::string, int> packed = packed_tokens(dir);
    for (int i = 0; i < count; ++i) EXPECT_EQ(1, packed[token('T', i)]) << token('T', i);
    std::vector<Stored> left = walk(dir + "/net", type);
    EXPECT_EQ(size_t(count - count / 3), left.size());  // the kill/sent ones are gone
    for (const Stored& s : left) EXPECT_TRUE(s.attr & kAttrSent) << s.token;
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Areas, TwoKaplopRuns, ::testing::Values(kAreaSquish, kAreaMsgDir),
                         [](const auto& info) {
                           return std::string(info.param == kAreaSquish ? "Squish" : "Msg");
                         });

// ---- Beside a process that appends and kills ------------------------------------------------

// Until the stop file appears: appends messages "A..." and kills messages at random numbers,
// each time reading the message first; then writes the tokens it killed to dir/killed and the
// number it appended to dir/appended.
[[noreturn]] void editor(const std::string& dir, unsigned seed) {
  std::mt19937 rng(seed);
  std::string killed;
  int appended = 0;
  uint32_t cursor = 1;
  ApiOpen(0, 2, 0);
  while (!file_exists(dir + "/stop")) {
    Area* a = AreaOpen((dir + "/net").c_str(), kOpenExisting, kAreaSquish);
    if (a == nullptr) _exit(2);
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
      if (!post(a, 'A', appended)) _exit(3);
      ++appended;
    } else if (a->numMsg > 0) {
      // Every other kill hits the first message not marked sent yet, the one KAPLOP is most
      // likely at work on; the others hit any message.
      bool atKaplop = std::uniform_int_distribution<int>(0, 1)(rng) == 0;
      uint32_t n = atKaplop ? std::max<uint32_t>(1, std::min(cursor, a->numMsg))
                            : std::uniform_int_distribution<uint32_t>(1, a->numMsg)(rng);
      for (; n <= a->numMsg; ++n) {
        Message* m = MessageOpen(a, kMsgRead, n);
        if (m == nullptr) break;
        MessageHeader h;
        MessageRead(m, &h, 0, 0, nullptr, 0, nullptr);
        MessageClose(m);
        if (atKaplop && (h.attr & kAttrSent)) {
          cursor = n;
          continue;
        }
        // The library kills the message this area opened last by its UID.
        if (MessageKill(a, n) == 0) killed += find_token(field_text(h.subject)) + "\n";
        break;
      }
    }
    AreaClose(a);
    if (killed.size() + size_t(appended) > 0 && !file_exists(dir + "/ready"))
      write_file(dir + "/ready", "");
    usleep(useconds_t(std::uniform_int_distribution<int>(0, 200)(rng)));
  }
  ApiClose();
  write_file(dir + "/killed", killed);
  write_file(dir + "/appended", std::to_string(appended));
  _exit(0);
}

TEST(KaplopBesideAnEditor, LosesNothingAndWritesNoHeaderOntoAnotherMessage) {
  const int count = 1000;
  TempDir d;
  for (int round = 0; round < 12; ++round) {
    std::string dir = d / ("round" + std::to_string(round));
    SCOPED_TRACE(dir);
    fs::create_directories(dir + "/out");
    write_netmail(dir + "/net", kAreaSquish, count);
    write_file(dir + "/kaplo.cfg", "Address 2:200/1\nHold out\nNetMail $net\n");

    pid_t child = fork();
    if (child == 0) editor(dir, unsigned(round * 7919 + 11));
    // KAPLOP starts once the editor is at work.
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(wait_for([&] {
      return file_exists(dir + "/ready") || (ended = waitpid(child, &status, WNOHANG) == child);
    })) << "the editor never got to work";
    ASSERT_FALSE(ended) << "the editor ended early: " << status;
    RunResult r = run_program("KAPLOP", {"-ckaplo.cfg"}, dir);
    EXPECT_EQ(0, r.status) << r.output;
    write_file(dir + "/stop", "");
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // What the first run left (appended late, or numbers that moved under it) goes now.
    RunResult again = run_program("KAPLOP", {"-ckaplo.cfg"}, dir);
    EXPECT_EQ(0, again.status) << again.output;

    std::set<std::string> killed;
    for (const std::string& line : [&] {
           std::vector<std::string> v;
           std::string text = *read_file(dir + "/killed");
           for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
             v.push_back(text.substr(at, end - at));
           return v;
         }())
      killed.insert(line);
    int appended = std::stoi(*read_file(dir + "/appended"));

    std::map<std::string, int> packed = packed_tokens(dir);
    std::map<std::string, uint32_t> left;
    for (const Stored& s : walk(dir + "/net", kAreaSquish)) {
      EXPECT_EQ(0u, left.count(s.token)) << s.token << " twice in the area";
      left[s.token] = s.attr;
    }
    std::vector<std::string> all;
    for (int i = 0; i < count; ++i) all.push_back(token('T', i));
    for (int i = 0; i < appended; ++i) all.push_back(token('A', i));
    for (const std::string& t : all) {
      int n = packed.count(t) ? packed[t] : 0;
      EXPECT_LE(n, 1) << t << " packed twice";
      // Not packed: the editor killed it. In the area: marked sent only when it was packed.
      if (n == 0) {
        EXPECT_EQ(1u, killed.count(t)) << t << " lost";
      }
      if (left.count(t) != 0) {
        EXPECT_EQ(n == 1, (left[t] & kAttrSent) != 0) << t;
      }
    }
    printf("round %d: %zu killed and %d appended beside the run\n", round, killed.size(),
           appended);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
