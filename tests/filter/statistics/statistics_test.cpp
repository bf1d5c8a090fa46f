// The monthly statistics file, written directly.
#include "filter/statistics/statistics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "filter/core/settings.h"
#include "tests/support/filter_fixture.h"

namespace {

class StatisticsTest : public ::testing::Test {
 protected:
  StatisticsTest() { UseFolder(dir_.Path()); }
  ~StatisticsTest() override { PublishSettings(std::make_shared<Settings>(before_)); }

  static void UseFolder(const std::string& folder) {
    auto settings = std::make_shared<Settings>(*CurrentSettings());
    settings->StatisticDirectory = folder;
    PublishSettings(settings);
  }

  static DetectionRecord Record(const char* url, const char* virus, const char* address,
                                const char* user, int64_t time) {
    DetectionRecord record;
    record.szURI = url;
    record.szRemoteAddr = address;
    record.szRemoteUser = user;
    record.szVirusName = virus;
    record.lTime = time;
    return record;
  }

  const Settings before_ = *CurrentSettings();
  TempDir dir_;
};

TEST_F(StatisticsTest, OneLinePerRecordInTheFileOfTheMonth) {
  EXPECT_EQ(StatisticsFileName(), MonthlyStatisticsFile(dir_.Path()));
  AppendStatisticsLine(Record("http://o.test/a b", "V.One", "10.0.0.1", "anonymous", 100));
  AppendStatisticsLine(Record("http://o.test/%", "V.Two", "unknown", "unknown", -1));
  AppendStatisticsLine(Record("http://o.test/2038", "V.Three", "a", "u", 2147483648));  // 2038
  EXPECT_EQ(ReadWholeFile(StatisticsFileName()),
            "100; V.One; http://o.test/a b; 10.0.0.1; anonymous\n"
            "-1; V.Two; http://o.test/%; unknown; unknown\n"
            "2147483648; V.Three; http://o.test/2038; a; u\n");
}

// Control characters in any field would split a line or forge one, the separator ";"
// would forge fields: they are written percent-encoded, every other byte as it is. The
// URL is decoded first, so an encoded one is caught as well.
TEST_F(StatisticsTest, ControlCharactersAndSeparatorsOfEveryFieldAreEncoded) {
  AppendStatisticsLine(Record("http://o.test/\r\n1; x%3B%20fake.virus%3b%2010.0.0.1", "V\tName;",
                              "10.0.0.1\n;", "user\x7F\x1F\xC3\xA4;admin", 5));
  EXPECT_EQ(ReadWholeFile(StatisticsFileName()),
            "5; V%09Name%3B; http://o.test/%0D%0A1%3B x%3B fake.virus%3B 10.0.0.1; "
            "10.0.0.1%0A%3B; user%7F%1F\xC3\xA4%3Badmin\n");
}

TEST_F(StatisticsTest, LinkAtTheFileOrMissingFolderLosesTheLine) {
  const std::string target = dir_.File("elsewhere.txt");
  WriteWholeFile(target, "kept\n");
  ASSERT_EQ(symlink(target.c_str(), StatisticsFileName().c_str()), 0);
  AppendStatisticsLine(Record("http://o.test/", "V", "a", "u", 1));
  EXPECT_EQ(ReadWholeFile(target), "kept\n");

  UseFolder(dir_.File("no-such-folder/"));
  AppendStatisticsLine(Record("http://o.test/", "V", "a", "u", 1));
  EXPECT_FALSE(FileExists(dir_.File("no-such-folder")));
}

// A FIFO at the month's file: without a reader open() would block the working thread, with
// one the line would go to that reader. Neither happens; the line is lost (the file
// cannot be opened) and the FIFO stays.
TEST_F(StatisticsTest, FifoAtTheFileIsNeitherWaitedForNorWritten) {
  for (FifoAtPath::OtherEnd end : {FifoAtPath::OtherEnd::kNone, FifoAtPath::OtherEnd::kReader}) {
    SCOPED_TRACE(end == FifoAtPath::OtherEnd::kNone ? "without a reader" : "with a reader");
    FifoAtPath fifo(StatisticsFileName(), end);
    ASSERT_TRUE(fifo.Made());
    ExpectFinishes("the statistics line", [] {
      AppendStatisticsLine(Record("http://o.test/f", "V.Fifo", "10.0.0.1", "anonymous", 7));
    });
    EXPECT_EQ(fifo.Received(), "");
    EXPECT_TRUE(fifo.StillAFifo());
  }
}

}  // namespace
