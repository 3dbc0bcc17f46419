#include "address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Address, Printers) {
  Address a{2, 200, 300, 4}, b{1, 100, 1, 0};
  EXPECT_EQ("2:200/300.4", address_text(a));
  EXPECT_EQ("1:100/1.0", address_text(b));
  EXPECT_EQ("2:200/300.4", short_address_text(a, true));
  EXPECT_EQ("200/300.4", short_address_text(a, false));
  EXPECT_EQ("1:100/1", short_address_text(b, true));
  EXPECT_EQ("100/1", short_address_text({0, 100, 1, 0}, true));
  EXPECT_EQ("2:200/300 1:100/1", intl_value(a, b));
}

// The configuration forms, with defaults zone 2 and net 1 for the parts the text leaves out.
TEST(Address, ReadAddressForm) {
  struct {
    const char* text;
    const char* want;
    const char* domain;  // null: none read
  } cases[] = {
      {"2:200/300.4@fidonet", "2:200/300.4", "fidonet"},
      {"2:200/300@fidonet", "2:200/300.0", "fidonet"},
      {"1:200/300", "1:200/300.0", nullptr},
      {"200/300", "2:200/300.0", nullptr},
      {"200/300.4@othernet", "2:200/300.4", "othernet"},
      {"300", "2:1/300.0", nullptr},
      {"300.4", "2:1/300.4", nullptr},
      {"300@fidonet", "2:1/300.0", "fidonet"},
      // A domain after a dot without a point is not read; a bare '@' gives none.
      {"2:200/300.@fido", "2:200/300.0", nullptr},
      {"2:200/300@", "2:200/300.0", nullptr},
      // The first shape that fits: "2:200" is no zone form, so 2 is read as the node.
      {"2:200", "2:1/2.0", nullptr},
      {"abc", "2:1/0.0", nullptr},
      {"", "2:1/0.0", nullptr},
      // Numbers keep their low 16 bits and may carry a sign.
      {"99999:1/1", "34463:1/1.0", nullptr},
      {"+2:-2/3", "2:65534/3.0", nullptr},
  };
  for (const auto& c : cases) {
    std::string_view domain;
    Address a = read_address_form(c.text, 2, 1, &domain);
    EXPECT_EQ(c.want, address_text(a)) << c.text;
    EXPECT_EQ(c.domain ? c.domain : "", std::string(domain)) << c.text;
  }
}

TEST(Address, ParseAddress) {
  struct {
    const char* text;
    bool wildcards;
    const char* want;
  } cases[] = {
      {"2:240/3.4", false, "2:240/3.4"},
      {"240/3", false, "0:240/3.0"},
      {"3", false, "0:0/3.0"},
      {".4", false, "0:0/0.4"},
      {"2:240/3.", false, "2:240/3.0"},
      {"2:240/3@fidonet", false, "2:240/3.0"},
      {"2:240/3.4 1a2b3c4d", false, "2:240/3.4"},
      {"1:234/*", true, "1:234/65535.0"},
      {"*:*/*.*", true, "65535:65535/65535.65535"},
      {"*:*/*.*", false, "0:0/0.0"},
      {"2:240/70000", false, "2:240/4464.0"},
      {"-1:2/3", false, "65535:2/3.0"},
      {"", false, "0:0/0.0"},
      {"abc", false, "0:0/0.0"},
  };
  for (const auto& c : cases) {
    Address a;
    parse_address(c.text, a, c.wildcards);
    EXPECT_EQ(c.want, address_text(a)) << c.text;
  }
  // Parts the text does not give keep their value.
  Address a{2, 240, 3, 9};
  parse_address("5", a, false);
  EXPECT_EQ("2:240/5.9", address_text(a));
}

TEST(Address, ReadIntlAndPoints) {
  struct {
    const char* value;
    int want;
    const char* dest;
    const char* orig;
  } cases[] = {
      {"2:200/300 1:100/1", 6, "2:200/300.9", "1:100/1.9"},
      {" 2:200/300  1:100/1 junk", 6, "2:200/300.9", "1:100/1.9"},
      {"2:200/300\t1:100/1", 6, "2:200/300.9", "1:100/1.9"},  // any white space between
      {"2:200/300", 3, "2:200/300.9", "9:9/9.9"},
      {"2:200", 2, "2:200/9.9", "9:9/9.9"},
      {"x", 0, "9:9/9.9", "9:9/9.9"},
      {"70000:1/1 1:1/1", 6, "4464:1/1.9", "1:1/1.9"},
  };
  for (const auto& c : cases) {
    Address dest{9, 9, 9, 9}, orig{9, 9, 9, 9};
    EXPECT_EQ(c.want, read_intl(c.value, dest, orig)) << c.value;
    EXPECT_EQ(c.dest, address_text(dest)) << c.value;
    EXPECT_EQ(c.orig, address_text(orig)) << c.value;
  }
  uint16_t point = 7;
  EXPECT_TRUE(read_point_value(" 12", point));
  EXPECT_EQ(12, point);
  EXPECT_FALSE(read_point_value("x", point));
  EXPECT_FALSE(read_point_value("", point));
  EXPECT_EQ(12, point);
}

}  // namespace
