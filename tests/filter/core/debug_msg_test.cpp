#include "filter/core/debug_msg.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/filter_fixture.h"

namespace {

TEST(DebugMsgTest, LineHasStampThreadIdAndText) {
  while (LogQueue.TryTake()) {  // lines of earlier tests in this program
  }
  DebugOutputCapture output;
  DebugMsg("WorkingThread: %s %d%% %lu", "started", 50, 7ul);
  DebugMsg("%s", "");
  auto lines = output.Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex shape(R"(^\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}\.\d{3} \(\d+\): (.*)\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
  EXPECT_EQ(match[1], "WorkingThread: started 50% 7");
  ASSERT_TRUE(std::regex_match(lines[1], match, shape)) << lines[1];
  EXPECT_EQ(match[1], "");
  // The same line is queued for the file.
  auto queued = LogQueue.TryTake();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->szText, lines[0]);
}

TEST(DebugMsgTest, LongLinesAreNotCut) {
  DebugOutputCapture output;
  std::string url(9000, 'u');
  DebugMsg("OnSendRawData: URL %s", url.c_str());
  ASSERT_EQ(output.Messages().size(), 1u);
  EXPECT_EQ(output.Messages()[0], "OnSendRawData: URL " + url);
}

// Values from outside may hold line breaks and other control characters (a
// percent-decoded URL, a header block): they are written as %XX, so that each call
// gives exactly one line and no value can forge another.
TEST(DebugMsgTest, ControlCharactersInValuesAreEscaped) {
  DebugOutputCapture output;
  DebugMsg("WorkingThread: [1] pRecord->szURL: %s",
           "http://o.test/a\r\n21-12-2026 10:00:00.000 (1): forged\tline\x7f\x01");
  DebugMsg("OnPreProcHeaders: Length: %d Header: %s", 2, "Content-Length: 2\r\n\r\n");
  DebugMsg("%s", "plain text, 100% \xc3\xa4 unchanged");
  const auto lines = output.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_EQ(MessageOfLine(lines[0]),
            "WorkingThread: [1] pRecord->szURL: http://o.test/a%0D%0A21-12-2026 10:00:00.000 (1): "
            "forged%09line%7F%01");
  EXPECT_EQ(MessageOfLine(lines[1]),
            "OnPreProcHeaders: Length: 2 Header: Content-Length: 2%0D%0A%0D%0A");
  EXPECT_EQ(MessageOfLine(lines[2]), "plain text, 100% \xc3\xa4 unchanged");
}

}  // namespace
