#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "msgapi.h"

namespace {

// Takes ownership of a malloc'd result; "(null)" stands for no result.
std::string take(char* p) {
  if (!p) return "(null)";
  std::string s(p);
  std::free(p);
  return s;
}

const char kControl[] = "\x01MSGID: 2:200/1 2f0b4a1c\x01PID: X 1.0\x01" "FLAGS DIR KFS";

TEST(ControlInfo, KludgeFind) {
  struct {
    const char* control;
    const char* name;
    const char* want;
  } cases[] = {
      {kControl, "MSGID:", "MSGID: 2:200/1 2f0b4a1c"},
      {kControl, "FLAGS", "FLAGS DIR KFS"},
      {kControl, "PID:", "PID: X 1.0"},
      {kControl, "REPLY:", "(null)"},
      {kControl, "msgid:", "(null)"},  // names compare with case
      // The name inside an earlier kludge's value does not hide the kludge that starts with it.
      {"\x01PID: INTL tool\x01INTL 1:2/3 4:5/6", "INTL", "INTL 1:2/3 4:5/6"},
      {"\x01" "FLAGS DIR\rjunk", "FLAGS", "FLAGS DIR"},  // a CR ends the kludge
      {"", "MSGID:", "(null)"},
      {"MSGID: no soh", "MSGID:", "(null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, take(KludgeFind(c.control, c.name))) << c.name;
  EXPECT_EQ(nullptr, KludgeFind(nullptr, "MSGID:"));
  EXPECT_EQ(nullptr, KludgeFind(kControl, nullptr));
}

TEST(ControlInfo, KludgeRemove) {
  struct {
    const char* control;
    const char* name;
    const char* want;
  } cases[] = {
      {"\x01INTL 1:2/3 4:5/6\x01MSGID: x", "INTL", "\x01MSGID: x"},
      {"\x01MSGID: x\x01TOPT 4", "TOPT", "\x01MSGID: x"},
      {"\x01" "FMPT 1\x01MSGID: x\x01" "FMPT 2\x01PID: y", "FMPT", "\x01MSGID: x\x01PID: y"},
      {"\x01INTLX a\x01INTL b", "INTL", ""},  // prefix match: both go
      {"\x01MSGID: x", "REPLY:", "\x01MSGID: x"},
      {"", "INTL", ""},
  };
  for (const auto& c : cases) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", c.control);
    KludgeRemove(buf, c.name);
    EXPECT_EQ(c.want, std::string(buf)) << c.control;
  }
  KludgeRemove(nullptr, "INTL");  // no crash
}

TEST(ControlInfo, ControlBuild) {
  struct {
    const char* text;
    const char* want;
    const char* rest;
  } cases[] = {
      // Kludges without line ends, as the programs pass them, stay exactly as given.
      {"\x01MSGID: 2:200/1 1\x01PID: VESK", "\x01MSGID: 2:200/1 1\x01PID: VESK", ""},
      {"\x01" "A\r\x01" "B\r\rHello", "\x01" "A\x01" "B", "\rHello"},
      {"\r\n\x01" "A\r\nHello\r", "\x01" "A", "Hello\r"},
      {"AREA:TEST\r\x01MSGID: x\rBody", "\x01" "AREA:TEST\x01MSGID: x", "Body"},
      {"Hello\r\x01" "A\r", "", "Hello\r\x01" "A\r"},
      {"", "", ""},
      {"\x01\r\x01" "A\n", "\x01\x01" "A", ""},
  };
  for (const auto& c : cases) {
    const char* rest = nullptr;
    int restLen = -1;
    EXPECT_EQ(c.want, take(ControlBuild(c.text, &rest, &restLen))) << c.text;
    EXPECT_EQ(c.rest, std::string(rest)) << c.text;
    EXPECT_EQ(int(std::string(c.rest).size()), restLen);
  }
  EXPECT_EQ("\x01" "A", take(ControlBuild("\x01" "A", nullptr, nullptr)));
}

TEST(ControlInfo, ControlExpand) {
  struct {
    const char* control;
    const char* want;
  } cases[] = {
      {"\x01MSGID: x\x01" "FLAGS DIR", "\x01MSGID: x\r\x01" "FLAGS DIR\r"},
      {"\x01" "AREA:TEST\x01MSGID: x", "AREA:TEST\r\x01MSGID: x\r"},
      {"", ""},
      {"\x01", ""},
      {"no soh", ""},
      {"\x01" "A\x01", "\x01" "A\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, take(ControlExpand(c.control))) << c.control;
  // Build and expand are inverse for kludge lines ending in CR.
  const char* lines = "\x01MSGID: 2:200/1 1\r\x01PID: X\r";
  char* control = ControlBuild(lines, nullptr, nullptr);
  EXPECT_EQ(lines, take(ControlExpand(control)));
  std::free(control);
}

}  // namespace
