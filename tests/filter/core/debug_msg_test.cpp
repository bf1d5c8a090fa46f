#include "filter/core/debug_msg.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/filter_fixture.h"

namespace {

TEST(DebugMsgTest, LineHasStampThreadIdAndText) {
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
  EXPECT_EQ(*queued, lines[0]);
}

TEST(DebugMsgTest, LongLinesAreNotCut) {
  DebugOutputCapture output;
  std::string url(9000, 'u');
  DebugMsg("OnSendRawData: URL %s", url.c_str());
  ASSERT_EQ(output.Messages().size(), 1u);
  EXPECT_EQ(output.Messages()[0], "OnSendRawData: URL " + url);
}

}  // namespace
