/*
 * Tests for the outbound naming and busy-flag functions. The naming tests configure
 * BundlerSettings from config text and compare the names they get, with no disk access. The
 * busy-flag and staging tests work in a fresh temporary directory, which is deleted afterwards.
 * Those tests then check which directories and flags exist after each call.
 */
#include "outbound.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "config.h"
#include "platform.h"
#include "settings.h"

namespace {

// Settings as KAPLOP has them after reading cfg and completing it.
void configure(BundlerSettings& s, const std::string& cfg) {
  std::string console, fatal;
  // The configuration text must parse; on failure the fatal message is shown.
  ASSERT_TRUE(read_configuration_text(s, cfg, &console, &fatal)) << fatal;
  complete_settings(s);
  // The configuration must also produce no console output, so a warning in any test's config fails
  // that test.
  ASSERT_EQ("", console);
}

// Net and node are written as four hex digits each: 200 is c8 and 300 is 12c, which gives
// "00c8012c". A point adds ".pnt/" and its own eight digits.
TEST(Outbound, NodeBaseName) {
  struct {
    DomainAddress a;
    const char* want;
  } cases[] = {
      {{2, 200, 300, 0}, "00c8012c"},
      {{2, 200, 300, 4}, "00c8012c.pnt/00000004"},
      {{1, 0xffff, 0xabcd, 0xffff}, "ffffabcd.pnt/0000ffff"},
      {{1, 0, 0, 0}, "00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, node_base_name(c.a));
}

// The Address line makes zone 2 the primary zone. The backslashes of the Hold path come back as
// '/'.
TEST(Outbound, DirectoryByDomainAndZone) {
  BundlerSettings s;
  configure(s,
            "Address 2:200/1@fidonet\n"
            "Hold C:\\Out\n"
            "Domain othernet othernet\n"
            "Domain bare\n");  // no outbound name: no effect, entry made by the address below
  DomainEntry* fidonet = intern_domain(s, "fidonet");
  DomainEntry* othernet = intern_domain(s, "othernet");
  DomainEntry* bare = intern_domain(s, "bare");
  ASSERT_EQ(fidonet, main_domain(s));
  EXPECT_EQ("C:/", s.parentDir);
  struct {
    DomainAddress a;
    const char* want;
    const char* wantNoZones;
  } cases[] = {
      {{2, 200, 300, 0, nullptr}, "C:/Out/", "C:/Out/"},
      {{2, 200, 300, 4, fidonet}, "C:/Out/", "C:/Out/"},
      {{1, 200, 300, 0, nullptr}, "C:/Out.001/", "C:/Out/"},
      {{1, 200, 300, 0, fidonet}, "C:/Out.001/", "C:/Out/"},
      {{10, 1, 1, 0, nullptr}, "C:/Out.00a/", "C:/Out/"},
      {{4096, 1, 1, 0, nullptr}, "C:/Out.1000/", "C:/Out/"},
      {{1, 1, 1, 0, othernet}, "C:/othernet.001/", "C:/othernet/"},
      {{2, 1, 1, 0, othernet}, "C:/othernet.002/", "C:/othernet/"},
      {{2, 1, 1, 0, bare}, "C:/", "C:/"},
  };
  // Each case is checked twice, with noZones off and on. The address is printed when a check
  // fails.
  for (const auto& c : cases) {
    s.noZones = false;
    EXPECT_EQ(c.want, outbound_dir(s, c.a)) << address_text(s, c.a);
    s.noZones = true;
    EXPECT_EQ(c.wantNoZones, outbound_dir(s, c.a)) << address_text(s, c.a);
  }
  EXPECT_EQ("C:/Out.SQ", staging_dir(s));
}

TEST(Outbound, OtherDomainBesideARelativeOutbound) {
  BundlerSettings s;
  configure(s, "Address 2:200/1\nDomain othernet othernet\nDomain bare x\n");
  DomainEntry* othernet = intern_domain(s, "othernet");
  EXPECT_EQ("./", s.outboundPath);
  EXPECT_EQ("", s.parentDir);
  EXPECT_EQ("./", outbound_dir(s, {2, 1, 1, 0, nullptr}));
  // Zone 3 is not primary, so "./" loses its separator to "." and then gets ".003/".
  EXPECT_EQ("..003/", outbound_dir(s, {3, 1, 1, 0, nullptr}));
  EXPECT_EQ("othernet.002/", outbound_dir(s, {2, 1, 1, 0, othernet}));
  // A domain without an outbound directory of its own: the parent directory, here the current
  // one (never the root).
  s.domains[1]->outboundName.reset();
  EXPECT_EQ("./", outbound_dir(s, {2, 1, 1, 0, s.domains[1]}));
  EXPECT_EQ("..SQ", staging_dir(s));  // "./" without its separator, then ".SQ"

  BundlerSettings t;  // the parent of "C:/" is "C:"
  // With no Address line, othernet becomes the first domain entry.
  configure(t, "Hold C:\\\nDomain othernet onet\nDomain bare x\n");
  EXPECT_EQ("C:", t.parentDir);
  // The parent "C:" has no separator, so the domain name is appended directly.
  EXPECT_EQ("C:onet.001/", outbound_dir(t, {1, 1, 1, 0, t.domains[0]}));
  t.domains[1]->outboundName.reset();
  EXPECT_EQ("C:/", outbound_dir(t, {1, 1, 1, 0, t.domains[1]}));
}

// For flavour 'f' the packet is ".out" and the flow file ".flo", not ".fut" or ".flf".
// flags_dir_busy_name adds no '/' of its own.
TEST(Outbound, FileNames) {
  const DomainAddress point{2, 200, 300, 4};
  EXPECT_EQ("o/00c8012c.bsy", busy_flag_name("o", "00c8012c"));
  EXPECT_EQ("o/00c8012c.pnt/00000004.bsy", busy_flag_name("o", node_base_name(point)));
  EXPECT_EQ("f/00c8012c.bsy", flags_dir_busy_name("f/", "00c8012c"));
  EXPECT_EQ("o/00c8012c.pnt", point_dir_name("o", point));
  EXPECT_EQ("o/00c8012c.pnt/00000004.hlo", flow_file_name("o", node_base_name(point), 'h'));
  EXPECT_EQ("o.SQ/00c8012c.flo", flow_file_name("o.SQ", "00c8012c", 'f'));
  EXPECT_EQ("o/00c8012c.req", request_file_name("o", "00c8012c"));
  EXPECT_EQ("o/00c8012c.cut", packet_file_name("o", "00c8012c", 'c'));
  EXPECT_EQ("o/00c8012c.dut", packet_file_name("o", "00c8012c", 'd'));
  EXPECT_EQ("o/00c8012c.out", packet_file_name("o", "00c8012c", 'f'));
  EXPECT_EQ("o.SQ/5fe4a1b0.out", normal_packet_name("o.SQ", 0x5fe4a1b0));
  EXPECT_EQ("out", without_separator("out/"));
  EXPECT_EQ("/", without_separator("/"));
}

// A scratch directory as the current directory of a test.
struct ScratchDir {
  // mkdtemp replaces the X characters, creates the directory and returns its name.
  ScratchDir() {
    char tmpl[] = "/tmp/kaplo_outbound_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    // Errors are ignored so that a failed cleanup cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

TEST(BusyFlags, ClaimCreatesDirectoriesAndFlagAndKeepsOthersOut) {
  ScratchDir dir;
  BundlerSettings s;
  configure(s, "Address 2:200/1\nHold " + dir.path + "/out\n");
  ASSERT_TRUE(make_directory(dir.path + "/out"));
  const DomainAddress point{2, 200, 300, 4};
  const DomainAddress foreign{3, 5, 6, 0};

  NodeClaim claim;
  // Claiming a point also creates its 00c8012c.pnt directory, because the flag goes inside it.
  ASSERT_TRUE(claim_node(s, point, claim, nullptr));
  EXPECT_EQ(dir.path + "/out", claim.directory);
  EXPECT_EQ(dir.path + "/out/00c8012c.pnt/00000004.bsy", claim.flagName);
  EXPECT_TRUE(file_exists(claim.flagName));

  NodeClaim second;  // a second bundler, or a mailer, meets the flag
  // A failed claim for a busy node leaves flagName empty, so release_node has nothing to delete.
  EXPECT_FALSE(claim_node(s, point, second, nullptr));
  EXPECT_TRUE(second.flagName.empty());
  release_node(claim);
  EXPECT_FALSE(path_exists(dir.path + "/out/00c8012c.pnt/00000004.bsy"));
  EXPECT_TRUE(claim.flagName.empty());

  // A mailer's upper-case flag counts as busy too.
  ASSERT_TRUE(write_file(dir.path + "/out/00c8012c.pnt/00000004.BSY", ""));
  EXPECT_FALSE(claim_node(s, point, second, nullptr));

  // The foreign zone's directory is made on the first claim.
  ASSERT_TRUE(claim_node(s, foreign, claim, nullptr));
  EXPECT_TRUE(is_directory(dir.path + "/out.003"));
  EXPECT_EQ(dir.path + "/out.003/00050006.bsy", claim.flagName);
  release_node(claim);
  release_node(claim);  // harmless twice
}

// The flag 00010002.bsy stands for net 1, node 2.
TEST(BusyFlags, FlagsDirectoryCountsOnlyWhileTheOutboundIsMissing) {
  ScratchDir dir;
  ASSERT_TRUE(make_directory(dir.path + "/flags"));
  ASSERT_TRUE(make_directory(dir.path + "/out"));
  BundlerSettings s;
  configure(s, "Address 2:200/1\nHold " + dir.path + "/out\nFlags " + dir.path + "/flags\n");
  ASSERT_TRUE(write_file(dir.path + "/flags/00010002.bsy", ""));
  NodeClaim claim;
  // out.003 is missing, so the flag in the flags directory makes the node busy. Because busy is
  // decided before any directory is made, out.003 stays absent.
  EXPECT_FALSE(claim_node(s, {3, 1, 2, 0}, claim, nullptr));  // out.003 does not exist yet
  EXPECT_FALSE(path_exists(dir.path + "/out.003"));
  // In zone 2 the outbound exists, so only its own flag counts and the flags-directory flag is
  // ignored.
  EXPECT_TRUE(claim_node(s, {2, 1, 2, 0}, claim, nullptr));   // out exists: its flag counts
  release_node(claim);
}

TEST(BusyFlags, DirectoryThatCannotBeMadeIsReportedAndNothingClaimed) {
  ScratchDir dir;
  ASSERT_TRUE(make_directory(dir.path + "/out"));
  // A plain file named out.003 makes creating the directory fail.
  ASSERT_TRUE(write_file(dir.path + "/out.003", "a file where a directory belongs"));
  BundlerSettings s;
  configure(s, "Address 2:200/1\nHold " + dir.path + "/out\n");
  // buf is zero-filled, so the text written through fmemopen ends with a zero byte.
  char buf[512] = {};
  FILE* console = fmemopen(buf, sizeof buf, "w");
  NodeClaim claim;
  EXPECT_FALSE(claim_node(s, {3, 1, 2, 0}, claim, console));
  // fclose flushes the stream before buf is read.
  fclose(console);
  EXPECT_EQ("Error: Cannot create directory " + dir.path + "/out.003!\n", std::string(buf));
}

TEST(Staging, CreatedWhenMissingAndFoundInAnotherCase) {
  ScratchDir dir;
  BundlerSettings s;
  configure(s, "Hold " + dir.path + "/out\n");
  EXPECT_EQ(dir.path + "/out.SQ", prepare_staging_dir(s, nullptr));
  EXPECT_TRUE(is_directory(dir.path + "/out.SQ"));

  BundlerSettings t;
  configure(t, "Hold " + dir.path + "/other\n");
  ASSERT_TRUE(make_directory(dir.path + "/other.sq"));
  // The existing lower-case "other.sq" is used instead of creating "other.SQ".
  EXPECT_EQ(dir.path + "/other.sq", prepare_staging_dir(t, nullptr));
  EXPECT_FALSE(path_exists(dir.path + "/other.SQ"));
}

}  // namespace
