#include "pointlist.h"

#include <gtest/gtest.h>

#include <filesystem>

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
  };
  for (const auto& c : accepted) {
    std::optional<ExcludeEntry> e = parse_exclude_line(c.line);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(c.net, e->net) << c.line;
    EXPECT_EQ(c.node, e->node) << c.line;
    EXPECT_EQ(c.point, e->point) << c.line;
  }
  const char* refused[] = {"",        "999",      "999/",       "/10",     "1:999/10", "2:2:999/10",
                           "999/10.", "999/10.x", "999/10.2.3", "70000/1", "x/y",      "; 999/10"};
  for (const char* line : refused) EXPECT_FALSE(parse_exclude_line(line)) << line;
  // A NUL byte inside the token is no digit.
  EXPECT_FALSE(
      parse_exclude_line(std::string_view("999/1\0"
                                          "0",
                                          7)));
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
  }
}

TEST(PointList, OverlongBossLineLeavesItsPointsOut) {
  ConvertState state;
  ConvertOutputs out;
  convert_line(state, kHost10, out);
  pass_over_line(state, ";a comment far too long");
  convert_line(state, ",1,Kept,T,U,49-555,9600,", out);
  pass_over_line(state, "Host,1,2:999/11,T,S,49-1111,9600," + std::string(100, 'F'));
  convert_line(state, ",2,Lost,T,U,49-555,9600,", out);
  convert_line(state, "Host,1,2:999/12,T", out);
  convert_line(state, ",3,Kept,T,U,49-555,9600,", out);
  EXPECT_EQ("2:999/10.1\n2:999/12.3\n", out.directp);
}

TEST(PointList, HostLineReportsNetForCounter) {
  ConvertState state;
  ConvertOutputs out;
  EXPECT_EQ(std::optional<uint16_t>(999), convert_line(state, kHost10, out));
  EXPECT_EQ(std::nullopt, convert_line(state, "Host,1,2:999/11,T", out));
  EXPECT_EQ(std::optional<uint16_t>(998), convert_line(state, "Host,1,2:998/11,T", out));
  EXPECT_EQ(std::nullopt, convert_line(state, ",1,P,T,U,49-555,9600,", out));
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

// The program's buffers give the text of the string outputs, and the net of the same lines,
// whatever the lines' lengths: each buffer keeps room for the longest line while it is drained
// only once it is full. The phone is found wherever it stands in the line (the commas are
// searched for sixteen bytes at a time and in one mask of the first 64 bytes).
TEST(PointList, BufferedOutputsGiveTheSameText) {
  std::vector<std::string> lines = {";A", kHost10};
  std::string wantDirect;  // of one round
  // The filler moves the phone over every place in and around the first 64 bytes; the tail
  // gives long lines and short ones.
  for (size_t length = 0; length <= 80; ++length) {
    std::string filler(length, 'x');
    std::string tail = length % 2 ? ",9600,XA,V32B,V42B,VFC,CM,INA:x" : "";
    lines.push_back(",1," + filler + ",T,U,49-99-2222" + tail);  // a phone of its own
    lines.push_back(",2,P," + filler + ",U,49-99-1111" + tail);  // the boss's phone
    lines.push_back(",3,P,T," + filler + ",49-99-3" + std::to_string(length) + "," + tail);
    lines.push_back(",4,P,T,U," + filler + "," + filler);  // direct when longer than 3
    lines.push_back("Pvt,5," + filler);
    wantDirect += "2:999/10.1\n2:999/10.3\n";
    if (length > 3) wantDirect += "2:999/10.4\n";
  }
  std::string longField(LineReader::kMaxLineLength, 'F');
  for (std::string line : {",9,P,T,U,49-99-9999,", "Host,1,2:998/1,T,S,49-1,", ",8,P,T,U,49-88,"})
    lines.push_back((line + longField).substr(0, LineReader::kMaxLineLength));
  wantDirect += "2:999/10.9\n2:998/1.8\n";

  ConvertState strings, buffered;
  ConvertOutputs want;
  BufferedOutputs out;
  std::string point4d, points4d, directp;
  auto drain = [](OutputBuffer& b, std::string& to) {
    to.append(b.data(), b.size());
    b.clear();
  };
  std::string allDirect;
  for (int round = 0; round < 40; ++round) {  // enough to fill every buffer several times
    allDirect += wantDirect;
    for (const std::string& line : lines) {
      std::optional<uint16_t> net = convert_line(strings, line, want);
      EXPECT_EQ(net ? int(*net) : -1, convert_line_net(buffered, line, out)) << line;
      if (out.point4d.full()) drain(out.point4d, point4d);
      if (out.points4d.full()) drain(out.points4d, points4d);
      if (out.directp.full()) drain(out.directp, directp);
    }
  }
  drain(out.point4d, point4d);
  drain(out.points4d, points4d);
  drain(out.directp, directp);
  EXPECT_EQ(allDirect, want.directp);
  EXPECT_EQ(want.point4d, point4d);
  EXPECT_EQ(want.points4d, points4d);
  EXPECT_EQ(want.directp, directp);
}

TEST(PointList, DayNumbers) {
  struct {
    const char* name;
    int want;  // -1: no day number
  } cases[] = {
      {"POINTS24.123", 123}, {"POINTS24.045", 45}, {"POINTS24.000", 0},
      {"POINT4D.999", 999},  {"POINTS24.A23", -1}, {"POINTS24.12A", -1},
      {"POINTS24.1 3", -1},  {"POINTS24.12", -1},  {"POINTS24", -1},
  };
  for (const auto& c : cases) {
    std::optional<int> got = day_number(c.name);
    EXPECT_EQ(c.want, got ? *got : -1) << c.name;
  }
}

// ---- LineReader ------------------------------------------------------------------------------

struct ScratchFile {
  std::string name =
      (std::filesystem::temp_directory_path() / ("pointlist_test." + std::to_string(current_pid())))
          .string();
  ~ScratchFile() { remove_file(name); }
};

std::vector<std::string> read_lines(const std::string& content, size_t bufferSize,
                                    int* tooLong = nullptr) {
  ScratchFile scratch;
  EXPECT_TRUE(write_file(scratch.name, content));
  File f;
  EXPECT_TRUE(f.open(scratch.name, File::kRead));
  LineReader reader(f, bufferSize);
  std::vector<std::string> lines;
  std::string_view line;
  for (;;) {
    LineReader::Result r = reader.next(line);
    if (r == LineReader::kEnd || r == LineReader::kError) break;
    if (r == LineReader::kTooLong) {
      if (tooLong) ++*tooLong;
      EXPECT_EQ(LineReader::kMaxLineLength, line.size());
      lines.push_back("<too long>" + std::string(line.substr(0, 3)));
    } else {
      lines.emplace_back(line);
    }
  }
  return lines;
}

TEST(LineReader, LineEnds) {
  using Lines = std::vector<std::string>;
  struct {
    std::string content;
    Lines want;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},  // the last line without a line end, once
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\nb\r", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},  // only the CR in front of the line end goes
      {"\n\n", {"", ""}},
      {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
      {"\r", {""}},
  };
  // Every buffer size, so that each line end falls on each buffer boundary once.
  for (const auto& c : cases)
    for (size_t size : {1, 2, 3, 4, 5, 7, 64})
      EXPECT_EQ(c.want, read_lines(c.content, size)) << c.content << " buffer " << size;
}

TEST(LineReader, LongLines) {
  // Lines well past 119 characters are handed out whole.
  std::string flags = "Host,1,2:999/10,T,S,49-111,9600," + std::string(300, 'X');
  EXPECT_EQ(std::vector<std::string>({flags, ",1"}), read_lines(flags + "\n,1\n", 64));

  // At the limit a line is still whole (also with a CR); one byte more and it is passed over
  // to its end, so that its tail is not taken for a line of its own.
  std::string atLimit(LineReader::kMaxLineLength, ';');
  std::string over = ";" + std::string(LineReader::kMaxLineLength - 1, 'x') + ",1,P,T,U,49-555,";
  int tooLong = 0;
  std::vector<std::string> lines =
      read_lines(atLimit + "\r\n" + over + "\n,2\n" + over, 4096, &tooLong);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ(atLimit, lines[0]);
  EXPECT_EQ("<too long>;xx", lines[1]);
  EXPECT_EQ(",2", lines[2]);
  EXPECT_EQ("<too long>;xx", lines[3]);
  EXPECT_EQ(2, tooLong);
}

}  // namespace
