// The kinds of area as the configurations write them, and the files beside an area.
#include "area_kind.h"

#include <gtest/gtest.h>

#include <string>

#include "msgapi.h"
#include "platform.h"
#include "testutil.h"

namespace {

// Each table pairs a written form with the kind it must give; where a reverse function exists, the
// loop checks the round trip as well.
TEST(AreaKind, Notations) {
  // The last row gives -! and -$ together: the result must be Squish, and the out flag must come
  // back true.
  struct {
    const char* line;
    AreaKind kind;
    bool both;
  } flags[] = {{"FIDO fido", AreaKind::kMsgDir, false},
               {"FIDO fido -$", AreaKind::kSquish, false},
               {"FIDO fido -! -0", AreaKind::kJam, false},
               {"FIDO fido -! -$", AreaKind::kSquish, true}};
  for (const auto& f : flags) {
    // Starting from the opposite of the expected value shows that area_kind_of_flags writes the
    // flag in every case instead of leaving it unchanged.
    bool both = !f.both;
    EXPECT_EQ(f.kind, area_kind_of_flags(f.line, &both)) << f.line;
    EXPECT_EQ(f.both, both) << f.line;
  }
  struct {
    const char* name;
    AreaKind kind;
    const char* rest;
  } names[] = {{"$sq/net", AreaKind::kSquish, "sq/net"},
               {"!jam/net", AreaKind::kJam, "jam/net"},
               {"net", AreaKind::kMsgDir, "net"},
               {"", AreaKind::kMsgDir, ""}};
  for (const auto& n : names) {
    std::string_view v = n.name;
    // area_kind_take_prefix strips the marker from v in place; an empty name stays empty and
    // counts as *.MSG.
    EXPECT_EQ(n.kind, area_kind_take_prefix(v)) << n.name;
    EXPECT_EQ(n.rest, v) << n.name;
    // For "net" the *.MSG prefix must be empty, so that prefix plus "net" gives "net" back.
    EXPECT_EQ(n.name, area_kind_prefix(n.kind) + std::string(v));
  }
  EXPECT_EQ(AreaKind::kSquish, area_kind_of_area_dat(0x82));
  EXPECT_EQ(AreaKind::kMsgDir, area_kind_of_area_dat(0x01));
  // The area.dat result is tested as optional: 0x80 gives no kind at all.
  EXPECT_FALSE(area_kind_of_area_dat(0x80));
  struct {
    const char* text;
    int type;
  } types[] = {{"squish", kAreaSquish},
               {"MSG", kAreaMsgDir},
               {"*.msg", kAreaMsgDir},
               {"Jam", kAreaJam},
               {"0x88", 0x88},
               {"2", 2},
               {"3", -1},
               {"jamx", -1},
               {"", -1},
               {"0x188", -1}};
  // Names match in any case; a number passes through only when the parser accepts it, as "2" and
  // "0x88" do, while "3" and "0x188" give -1 like unknown text.
  for (const auto& t : types) EXPECT_EQ(t.type, area_type_from_text(t.text)) << t.text;
  for (AreaKind k : {AreaKind::kMsgDir, AreaKind::kSquish, AreaKind::kJam}) {
    EXPECT_EQ(k, area_kind_of_type(area_kind_type(k, true)));
    EXPECT_EQ(k, area_kind_of_type(area_kind_type(k, false)));
  }
}

// Lock and lastread names are found in the directory as it exists, whatever case the
// configuration writes; lastread values are kept per user in each kind's own file.
TEST(AreaKind, FilesBesideAnArea) {
  TempDir dir;
  // The directory is NET while the calls name net, so each lock name must come back in the case
  // found on disk. *.MSG puts <name>.lck inside the area directory; Squish and JAM put
  // base.<name>.lck beside the base.
  make_directory(dir / "NET");
  EXPECT_EQ(dir / "NET/vesk.lck", area_run_lock_name(AreaKind::kMsgDir, dir / "net", "vesk"));
  EXPECT_EQ(dir / "NET/base.kaplo.lck",
            area_run_lock_name(AreaKind::kJam, dir / "net/base", "kaplo"));
  EXPECT_EQ(dir / "NET/base.vesk.lck",
            area_run_lock_name(AreaKind::kSquish, dir / "net/base", "vesk"));

  ASSERT_EQ(0, ApiOpen(0, 2, 0));
  for (AreaKind k : {AreaKind::kMsgDir, AreaKind::kSquish, AreaKind::kJam}) {
    SCOPED_TRACE(area_kind_name(k));
    // The names end in the kind's number, so Squish makes NET/b1 and JAM makes NET/b2, which the
    // area_base_of_file checks below rely on.
    std::string path = dir / (std::string("NET/") + (k == AreaKind::kMsgDir ? "md" : "b") +
                              std::to_string(int(k)));
    Area* a = AreaOpen(path.c_str(), kOpenCreate, area_kind_type(k));
    ASSERT_NE(nullptr, a);
    AreaClose(a);
    // The lastread calls get the lower-case spelling, so they too must find NET on disk.
    std::string named = dir / ("net/" + base_name(path));
    EXPECT_EQ(k, area_kind_on_disk(path));
    EXPECT_EQ(0u, area_lastread_get(k, named, 3));
    EXPECT_TRUE(area_lastread_set(k, named, 3, 77));
    EXPECT_TRUE(area_lastread_set(k, named, 5, 99));
    // *.MSG keeps one value for every user, the bases one per user.
    EXPECT_EQ(k == AreaKind::kMsgDir ? 99u : 77u, area_lastread_get(k, named, 3));
    EXPECT_EQ(99u, area_lastread_get(k, named, 5));
    // User 4 was never set: a base gives 0, and *.MSG gives the shared 99.
    EXPECT_EQ(k == AreaKind::kMsgDir ? 99u : 0u, area_lastread_get(k, named, 4));
    EXPECT_TRUE(file_exists(area_lastread_name(k, named))) << area_lastread_name(k, named);
  }
  AreaKind kind = AreaKind::kMsgDir;
  // An upper-case .JHR and a lower-case .sqd both give the base path without its extension and set
  // the kind; x has no files in NET and comes back as given.
  EXPECT_EQ(dir / "NET/b2", area_base_of_file(dir / "NET/b2.JHR", &kind));
  EXPECT_EQ(AreaKind::kJam, kind);
  EXPECT_EQ(dir / "NET/b1", area_base_of_file(dir / "NET/b1.sqd", &kind));
  EXPECT_EQ(AreaKind::kSquish, kind);
  EXPECT_EQ(dir / "NET/x.jhr", area_base_of_file(dir / "NET/x.jhr", &kind));
  ApiClose();
}

}  // namespace
