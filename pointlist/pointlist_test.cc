// The conversion of point list lines and exclude lines.
#include "pointlist.h"

#include <gtest/gtest.h>


namespace {

// Runs lines through a fresh converter and returns the three outputs.
ConvertOutputs convert(const std::vector<std::string>& lines,
                       const std::vector<ExcludeEntry>& excludes = {}) {
  ConvertState state;
  state.excludes = excludes;
  ConvertOutputs out;
  for (const auto& l : lines) convert_line(state, l, out);
  return out;
}

const char* kHost10 = "Host,1,2:999/10,Town,Sysop,49-99-1111,9600,XA";

TEST(PointList, AddressNumber) {
  struct {
    const char* text;
    int want;  // -1: refused
  } cases[] = {
      {"0", 0},      {"17", 17},    {"00017", 17},  {"65534", 65534}, {"65535", -1},
      {"65536", -1}, {"99999", -1}, {"000017", -1}, {"", -1},         {"1a", -1},
      {" 1", -1},    {"-1", -1},    {"+1", -1},
  };
  for (const auto& c : cases) {
    std::optional<uint16_t> got = parse_address_number(c.text);
    EXPECT_EQ(c.want, got ? int(*got) : -1) << c.text;
  }
}

TEST(PointList, ExcludeLines) {
  struct {
    const char* line;
    uint16_t net, node, point;
  } accepted[] = {
      {"998/1", 998, 1, 0},
      {"2:999/10.2", 999, 10, 2},
      {"2:999/10.0", 999, 10, 0},
      {"  999/10  \r", 999, 10, 0},
      {"999/10\tsysop's own board", 999, 10, 0},
      // Whatever follows the address is a comment, also without a blank.
      {"999/10;Sysop Joe", 999, 10, 0},
      {"998/1.7 no calls", 998, 1, 7},
      {"999/10.2.3", 999, 10, 2},
      {"999/10,20", 999, 10, 0},
  };
  for (const auto& c : accepted) {
    std::optional<ExcludeEntry> e = parse_exclude_line(c.line);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(c.net, e->net) << c.line;
    EXPECT_EQ(c.node, e->node) << c.line;
    EXPECT_EQ(c.point, e->point) << c.line;
  }
  // A point that cannot be read is refused rather than taken for the whole node.
  const char* refused[] = {"",         "999",     "999/",    "/10",      "1:999/10",
                           "12:999/10", "2:2:999/10", "999/10.", "999/10.x", "999/100000",
                           "70000/1",  "x/y",     "; 999/10", "Host 999/10"};
  for (const char* line : refused) EXPECT_FALSE(parse_exclude_line(line)) << line;
}

TEST(PointList, ExcludeWholeNodeOrOnePoint) {
  std::vector<ExcludeEntry> ex = {{999, 10, 2}, {998, 1, 0}};
  EXPECT_TRUE(is_excluded(ex, 999, 10, 2));
  EXPECT_FALSE(is_excluded(ex, 999, 10, 3));
  EXPECT_TRUE(is_excluded(ex, 998, 1, 3));
  EXPECT_TRUE(is_excluded(ex, 998, 1, 65534));
  EXPECT_FALSE(is_excluded(ex, 998, 2, 3));
  EXPECT_FALSE(is_excluded(ex, 10, 999, 2));
}

TEST(PointList, HostLines) {
  struct {
    std::vector<std::string> lines;
    const char* point4d;
  } cases[] = {
      // ".0" and "2:" leave the address; the net is written once per change.
      {{"Host,1,2:999/20.0,Town,Sysop,49-111,9600,", "Host,2,999/21,T,S,1,2,"},
       "Host,999\n,20,,Town,Sysop,49-111,9600,\n,21,,T,S,1,2,\n"},
      // Without "/" the net of the previous boss stays in force.
      {{kHost10, "Host,2,11,T,S,49-222,9600,"},
       "Host,999\n,10,,Town,Sysop,49-99-1111,9600,XA\n,11,,T,S,49-222,9600,\n"},
      // A ".0" or "2:" behind the address belongs to the data and stays.
      {{"Host,1,2:999/10,St.0ber,Sysop,49-2:1,9600,INA:10.0.0.1"},
       "Host,999\n,10,,St.0ber,Sysop,49-2:1,9600,INA:10.0.0.1\n"},
      // A net that comes back after another one gets its Host line again.
      {{"Host,1,2:999/1,T", "Host,1,2:998/1,T", "Host,1,2:999/2,T"},
       "Host,999\n,1,,T\nHost,998\n,1,,T\nHost,999\n,2,,T\n"},
      // Net 0 and node 0 are numbers like any other.
      {{"Host,1,2:0/0,T"}, "Host,0\n,0,,T\n"},
      // An address alone, with nothing behind it.
      {{"Host,1,2:999/10"}, "Host,999\n,10,,\n"},
      // Addresses that cannot be read give nothing, and their points stay out.
      {{"Host,1", ",1,P,T,U,49-555,9600,"}, ""},
      {{"Host,1,10,T,S,49-111,9600,", ",1,P,T,U,49-555,9600,"}, ""},  // no net known yet
      {{"Host,1,2:999/x,T", ",1,P"}, ""},
      {{"Host,1,2:999/65535,T", ",1,P"}, ""},
      {{"Host,1,2:70000/1,T", ",1,P"}, ""},
      {{"Host,1,1:999/10,T", ",1,P"}, ""},
      {{"Host,1,2:999/10.5,T", ",1,P"}, ""},
      {{"Host,1,12:999/10,T", ",1,P"}, ""},  // another zone, not net 1999
      {{"Host,1,2:999/10.00,T", ",1,P"}, ""},
      {{"Host,1,2:999/10.0.0,T", ",1,P"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.point4d, convert(c.lines).point4d) << c.lines[0];
    // The boss lines that give nothing are the ones reported as unreadable.
    ConvertState state;
    ConvertOutputs out;
    EXPECT_EQ(std::string(c.point4d).empty(), convert_line(state, c.lines[0], out).unreadableBoss)
        << c.lines[0];
  }
}

TEST(PointList, OverlongBossLineLeavesItsPointsOut) {
  ConvertState state;
  ConvertOutputs out;
  convert_line(state, kHost10, out);
  EXPECT_FALSE(pass_over_line(state, ";a comment far too long"));
  convert_line(state, ",1,Kept,T,U,49-555,9600,", out);
  EXPECT_TRUE(pass_over_line(state, "Host,1,2:999/11,T,S,49-1111,9600," + std::string(100, 'F')));
  convert_line(state, ",2,Lost,T,U,49-555,9600,", out);
  convert_line(state, "Host,1,2:999/12,T", out);
  convert_line(state, ",3,Kept,T,U,49-555,9600,", out);
  EXPECT_EQ("2:999/10.1\n2:999/12.3\n", out.directp);
}

TEST(PointList, HostLineReportsNetForCounter) {
  ConvertState state;
  ConvertOutputs out;
  EXPECT_EQ(std::optional<uint16_t>(999), convert_line(state, kHost10, out).hostNet);
  EXPECT_EQ(std::nullopt, convert_line(state, "Host,1,2:999/11,T", out).hostNet);
  EXPECT_EQ(std::optional<uint16_t>(998), convert_line(state, "Host,1,2:998/11,T", out).hostNet);
  EXPECT_EQ(std::nullopt, convert_line(state, ",1,P,T,U,49-555,9600,", out).hostNet);
}

TEST(PointList, DirectPointTest) {
  struct {
    const char* point;
    bool direct;
  } cases[] = {
      {",2,P,T,U,49-99-2222,9600,", true},
      {",1,P,T,U,49-99-1111,9600,", false},  // the boss's phone
      {",1,P,T,U,4999-111-1,9600,", false},  // the same once the dashes are gone
      {",1,P,T,U,000-0000,9600,", false},    // starts with 0
      {",1,P,T,U,0499,9600,", false},
      {",1,P,T,U,1-2-3,9600,", false},  // three characters
      {",1,P,T,U,1234,9600,", true},
      {",1,P,T,U,-0-499,9600,", false},   // the first digit counts, not the first character
      {",1,P,T,U,-1-2-3-,9600,", false},  // three characters between the dashes
      {",1,P,T,U,-1-2-3-4,9600,", true},
      {",1,P,T,U,49-99-111,9600,", true},      // the start of the boss's phone
      {",1,P,T,U,49-99-11110,9600,", true},    // the boss's phone and more
      {",1,P,T,U,4,9600,", false},             // the same first digit, too short
      {",1,P,T,U,-Unpublished-,9600,", true},  // only "Pvt," marks a private point
      {",1,P,T,U,,9600,", false},              // empty phone
      {",1,P,T,U", false},                     // no phone field at all
      {",x,P,T,U,49-555,9600,", false},        // no point number to write
      {",,P,T,U,49-555,9600,", false},
      {",65535,P,T,U,49-555,9600,", false},
      {",0,P,T,U,49-555,9600,", true},
      // Phones longer than 31 characters are compared in full.
      {",1,P,T,U,49-99-1111-0000000000000000000000000001,9600,", true},
  };
  for (const auto& c : cases) {
    ConvertOutputs out = convert({kHost10, c.point});
    EXPECT_EQ("Host,999\n,10,,Town,Sysop,49-99-1111,9600,XA\nPoint" + std::string(c.point) + "\n",
              out.point4d)
        << c.point;
    EXPECT_EQ(c.direct, !out.directp.empty()) << c.point;
    EXPECT_EQ(c.direct, !out.points4d.empty()) << c.point;
  }
  // A boss phone longer than 31 characters is held in full as well.
  std::string longPhone(40, '7');
  ConvertOutputs out =
      convert({"Host,1,2:999/10,T,S," + longPhone + ",9600,", ",1,P,T,U," + longPhone + ",9600,",
               ",2,P,T,U," + longPhone + "8,9600,"});
  EXPECT_EQ("2:999/10.2\n", out.directp);
}

TEST(PointList, NumbersOfEveryWidthAreWrittenBack) {
  for (const char* n : {"0", "9", "10", "99", "100", "999", "1000", "9999", "10000", "65534"}) {
    std::string s = n;
    ConvertOutputs out =
        convert({"Host,1,2:" + s + "/" + s + ",T,S,49-111,", "," + s + ",P,T,U,49-222,"});
    EXPECT_EQ("Host," + s + "\n," + s + ",,T,S,49-111,\nPoint," + s + ",P,T,U,49-222,\n",
              out.point4d);
    EXPECT_EQ(";\nHost," + s + "\n;\n," + s + "\nPoint," + s + ",P,T,U,49-222,\n", out.points4d);
    EXPECT_EQ("2:" + s + "/" + s + "." + s + "\n", out.directp);
  }
}

TEST(PointList, ExcludedPoints) {
  std::vector<std::string> lines = {kHost10, ",2,P,T,U,49-222,9600,", ",3,P,T,U,49-333,9600,"};
  EXPECT_EQ("2:999/10.2\n2:999/10.3\n", convert(lines).directp);
  EXPECT_EQ("2:999/10.3\n", convert(lines, {{999, 10, 2}}).directp);
  EXPECT_EQ("", convert(lines, {{999, 10, 0}}).directp);
  EXPECT_EQ("2:999/10.2\n2:999/10.3\n", convert(lines, {{999, 11, 0}, {998, 10, 0}}).directp);
}

TEST(PointList, DirectPointHeadings) {
  ConvertOutputs out = convert({
      ";comment",
      kHost10,
      ",1,P,T,U,49-111,9600,",
      ",2,P,T,U,49-222,9600,",
      "Host,1,2:999/20,T,S,49-333,9600,",
      ",3,P,T,U,49-333,9600,",  // not direct: no heading for 999/20 yet
      "Host,1,2:999/30,T,S,49-444,9600,",
      ",4,P,T,U,49-555,9600,",
      "Host,1,2:998/30,T,S,49-444,9600,",
      ",5,P,T,U,49-555,9600,",
      "Host,1,2:999/30,T,S,49-444,9600,",
      ",6,P,T,U,49-555,9600,",
  });
  EXPECT_EQ(
      ";\nHost,999\n;\n,10\nPoint,1,P,T,U,49-111,9600,\nPoint,2,P,T,U,49-222,9600,\n"
      ";\n,30\nPoint,4,P,T,U,49-555,9600,\n"
      ";\nHost,998\n;\n,30\nPoint,5,P,T,U,49-555,9600,\n"
      ";\nHost,999\n;\n,30\nPoint,6,P,T,U,49-555,9600,\n",
      out.points4d);
  EXPECT_EQ("2:999/10.1\n2:999/10.2\n2:999/30.4\n2:998/30.5\n2:999/30.6\n", out.directp);
}

TEST(PointList, OtherLines) {
  ConvertOutputs out = convert({
      ",1,Early,T,U,49-555,9600,",  // before any boss: no node to put it under
      "Pvt,2,Early,T,U,-,9600,",
      "; comment ,with, commas",
      kHost10,
      "Pvt,3,P,T,U,49-555,9600,",  // private: copied, never direct
      "Point,4,P,T,U,49-555,9600,",
      "Hold,5,P,T,U,49-555,9600,",
      "host,1,2:998/1,T",
      "",
      " ,6,P,T,U,49-555,9600,",
      "\x1a",
      std::string("\0,7,P", 5),
  });
  EXPECT_EQ(
      "; comment ,with, commas\nHost,999\n,10,,Town,Sysop,49-99-1111,9600,XA\n"
      "Point,3,P,T,U,49-555,9600,\n",
      out.point4d);
  EXPECT_EQ("", out.points4d);
  EXPECT_EQ("", out.directp);
}

TEST(PointList, BytesPassThrough) {
  // NUL bytes and code page 850 letters are data: copied as they are, never the end of a line.
  std::string comment(";M\x81nchen\0list", 13);
  std::string point(",2,P\0x,M\x81nchen,U,49-22,9600,", 28);
  ConvertOutputs out = convert({comment, kHost10, point});
  EXPECT_EQ(comment + "\nHost,999\n,10,,Town,Sysop,49-99-1111,9600,XA\nPoint" + point + "\n",
            out.point4d);
  EXPECT_EQ("2:999/10.2\n", out.directp);
}

}  // namespace
