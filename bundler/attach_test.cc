/*
 * Tests write_file_lines in a fresh temporary directory for each test: SetUp makes it with mkdtemp
 * and TearDown closes the log and removes the whole tree. The run helper builds a header from
 * attributes and a subject, aims the input at node base "00c8012c" with display number 3, and
 * returns the console parts. The file helper reads a file back from the directory. Each test then
 * checks the flow or request file, the console text, the rewritten subject and, where opened, the
 * log.
 */
#include "attach.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform.h"

namespace {

class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kaplo-att-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl holds the made directory's name
    // afterwards.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    // The log lines the tests search for carry this id, as in " KPLO File attach ...".
    log_.id = "KPLO";
  }
  void TearDown() override {
    log_close(log_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  // Runs write_file_lines for a message with attributes attr and subject; returns the console
  // parts.
  std::string run(uint32_t attr, const std::string& subject, char flavour = 'c',
                  bool kfs = false, bool tfs = false) {
    // A fresh header keeps attributes and subject of an earlier call in the same test from
    // carrying over.
    header_ = MessageHeader();
    header_.attr = attr;
    set_field(header_.subject, subject);
    FileLinesInput in;
    in.header = &header_;
    in.flavour = flavour;
    in.directory = dir_;
    in.base = "00c8012c";
    in.killFileSent = kfs;
    in.truncateFileSent = tfs;
    in.displayNumber = 3;
    std::string console;
    // The time is 0 and the returned flag is not checked; the tests judge by console, files and
    // log.
    write_file_lines(in, log_, 0, &console);
    return console;
  }
  std::string file(const std::string& name) {
    auto text = read_file(dir_ + "/" + name);
    return text ? *text : "<none>";
  }
  std::string dir_;
  LogFile log_;
  MessageHeader header_;
};

TEST_F(AttachTest, LocalAttaches) {
  struct Case {
    const char* name;
    std::string subject;
    char flavour;
    bool kfs, tfs;
    const char* flowFile;
    std::string lines, console, subjectAfter;
  };
  // The first subject's trailing blank is stripped before reading, and ",/a/x" has an empty first
  // entry that is skipped.
  const Case cases[] = {
      {"two names", "C:\\Files\\Nodelist.Zip C:\\Files\\Readme.Txt ", 'c', false, false,
       "00c8012c.clo", "C:\\Files\\Nodelist.Zip\r\nC:\\Files\\Readme.Txt\r\n",
       " (FILE Nodelist.Zip) (FILE Readme.Txt)", "Nodelist.Zip Readme.Txt"},
      {"separators", "/a/one,/b/two, three", 'f', false, false, "00c8012c.flo",
       "/a/one\r\n/b/two\r\nthree\r\n", " (FILE one) (FILE two) (FILE three)",
       "one two three"},
      {"kfs", "/a/x", 'h', true, false, "00c8012c.hlo", "^/a/x\r\n", " (FILE x) (KFS)", "x"},
      {"tfs", "/a/x", 'd', false, true, "00c8012c.dlo", "#/a/x\r\n", " (FILE x) (TFS)", "x"},
      {"kfs and tfs write one directive", "/a/x", 'c', true, true, "00c8012c.clo",
       "^/a/x\r\n", " (FILE x) (KFS) (TFS)", "x"},
      {"leading comma", ",/a/x", 'c', false, false, "00c8012c.clo", "/a/x\r\n", " (FILE x)",
       "x"},
  };
  for (const Case& c : cases) {
    // Lines are appended, so the flow file is removed to leave each case only its own lines.
    remove_file(dir_ + "/" + c.flowFile);
    std::string console = run(kAttrFileAttached | kAttrLocal, c.subject, c.flavour, c.kfs, c.tfs);
    EXPECT_EQ(c.lines, file(c.flowFile)) << c.name;
    EXPECT_EQ(c.console, console) << c.name;
    EXPECT_EQ(c.subjectAfter, field_text(header_.subject)) << c.name;
  }
}

TEST_F(AttachTest, AttachFromElsewhereWritesNoFlowLine) {
  ASSERT_TRUE(log_open(log_, dir_ + "/log"));
  // KFS and TFS are asked for, but without the local attribute no flow file is made at all.
  std::string console = run(kAttrFileAttached, "/etc/shadow", 'c', true, true);
  EXPECT_EQ(" (FILE shadow) (ATTACH NOT LOCAL)", console);
  EXPECT_EQ("<none>", file("00c8012c.clo"));
  EXPECT_EQ("shadow", field_text(header_.subject));
  log_close(log_);
  EXPECT_NE(std::string::npos,
            file("log").find(" KPLO File attach of #3 not sent: message not local\n"))
      << file("log");
}

// A name that begins with a character a mailer reads as a flow-line directive would make it act
// on another file ("-/etc/hostname": send /etc/hostname and delete it): such a name gets no
// line, the others of the message do.
TEST_F(AttachTest, NameLedByADirectiveGetsNoFlowLine) {
  ASSERT_TRUE(log_open(log_, dir_ + "/log"));
  // With KFS on, only the remaining good name gets its "^" line; the bad one adds no line.
  for (const char* lead : {"^", "#", "~", "-", "!", "@"}) {
    remove_file(dir_ + "/00c8012c.clo");
    std::string name = std::string(lead) + "/etc/hostname";
    std::string console = run(kAttrFileAttached | kAttrLocal, name + " /a/ok", 'c', true);
    EXPECT_EQ(" (FILE hostname) (BAD NAME) (FILE ok) (KFS)", console) << lead;
    EXPECT_EQ("^/a/ok\r\n", file("00c8012c.clo")) << lead;
    EXPECT_EQ("hostname ok", field_text(header_.subject)) << lead;
  }
  log_close(log_);
  std::string log = file("log");
  size_t at = log.find(" KPLO File attach `-/etc/hostname' of #3 not sent: name begins with `-'\n");
  ASSERT_NE(std::string::npos, at) << log;
  // The character after the previous line feed starts the log line holding the message, which must
  // be the '!' mark.
  EXPECT_EQ('!', log[log.rfind('\n', at) + 1]) << log;
}

TEST_F(AttachTest, Requests) {
  ASSERT_TRUE(write_file(dir_ + "/have.zip", "x"));
  ASSERT_TRUE(set_file_times(dir_ + "/have.zip", 700000000, 800000000));
  ASSERT_TRUE(log_open(log_, dir_ + "/log"));
  log_.level = 0;  // the missing file is logged at any level

  // The "!secret" entry after files.zip is taken as its password and written on the same line;
  // this request has no local attribute yet is still written.
  EXPECT_EQ(" (REQ files.zip) (REQ x)", run(kAttrFileRequest, "files.zip !secret x"));
  // A request from elsewhere is written as asked.
  EXPECT_EQ(" (UPDREQ have.zip) (UPDREQ gone.zip)\n\tUpdate file " + dir_ +
                "/gone.zip not found!",
            run(kAttrFileUpdateRequest | kAttrLocal, dir_ + "/have.zip " + dir_ + "/gone.zip"));
  // The update request's number is the access time set above, 700000000; the missing gone.zip gets
  // +0.
  EXPECT_EQ("files.zip !secret\r\nx\r\nhave.zip +700000000\r\ngone.zip +0\r\n",
            file("00c8012c.req"));
  EXPECT_EQ("<none>", file("00c8012c.clo"));
  log_close(log_);
  EXPECT_NE(std::string::npos,
            file("log").find(" KPLO Update file `" + dir_ + "/gone.zip' not found!\n"));
}

TEST_F(AttachTest, AppendsBehindAnUnendedLineAndCreatesPointDirectory) {
  // A last line with no line end, as another program might leave it: the next line must not run
  // into it.
  ASSERT_TRUE(write_file(dir_ + "/00c8012c.clo", "/old/file"));
  run(kAttrFileAttached | kAttrLocal, "/new/file");
  EXPECT_EQ("/old/file\r\n/new/file\r\n", file("00c8012c.clo"));

  // Normal mail to a point: its flow file lies in a .pnt directory of the staging directory.
  header_ = MessageHeader();
  header_.attr = kAttrFileAttached | kAttrLocal;
  set_field(header_.subject, "/a/b");
  FileLinesInput in;
  in.header = &header_;
  in.flavour = 'f';
  in.directory = dir_;
  // The base names a .pnt subdirectory that does not exist yet; writing the line makes it.
  in.base = "00c8012c.pnt/00000004";
  std::string console;
  write_file_lines(in, log_, 0, &console);
  EXPECT_EQ("/a/b\r\n", file("00c8012c.pnt/00000004.flo"));
}

}  // namespace
