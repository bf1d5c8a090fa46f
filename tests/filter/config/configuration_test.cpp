#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/registry.h"
#include "filter/buffer/response_buffer.h"
#include "filter/config/reload_configuration.h"
#include "filter/core/settings.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/lines_in_order.h"

namespace {

class ConfigurationTest : public FilterTest {
 protected:
  std::shared_ptr<const Settings> Reload() {
    ReloadConfiguration();
    return CurrentSettings();
  }
};

TEST_F(ConfigurationTest, EmptyKeyGivesTheDefaults) {
  auto s = Reload();
  EXPECT_FALSE(s->Debug);
  EXPECT_EQ(s->DebugFilename, "/tmp/Torvane.log");
  EXPECT_EQ(s->ClamAVScanDirectory, "/tmp/");
  EXPECT_EQ(s->SessionDebugForIP, "");
  EXPECT_EQ(s->ReloadInterval, 43200u);
  EXPECT_EQ(s->MaxSizeForScanning, 2097152u);
  EXPECT_EQ(s->MaxCacheAge, 14400u);
  EXPECT_EQ(s->MaxCacheAgeText, "4h");
  EXPECT_EQ(s->MaxPages, (2097152u + 1048576u) / PageSize.load());
}

TEST_F(ConfigurationTest, DebugIsOnOnlyForExactlyOn) {
  SetString("DebugFilename", LogPath());
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"on", true}, {"On", false}, {"ON", false}, {"on ", false}, {"off", false}};
  for (const auto& c : cases) {
    SetString("Debug", c.value);
    SetString("ThreadDebug", c.value);
    auto s = Reload();
    EXPECT_EQ(s->Debug, c.on) << '"' << c.value << '"';
    EXPECT_EQ(s->ThreadDebug, c.on) << '"' << c.value << '"';
    EXPECT_EQ(DebugOn(), c.on);
  }
}

TEST_F(ConfigurationTest, DebugWithoutDebugFilenameStaysOff) {
  SetString("Debug", "on");
  auto s = Reload();
  EXPECT_FALSE(s->Debug);
  EXPECT_EQ(s->DebugFilename, "/tmp/Torvane.log");
}

TEST_F(ConfigurationTest, FolderSeparatorsAreNormalised) {
  const struct {
    const char* name;
    const char* stored;
    std::string Settings::*field;
    const char* expected;
  } cases[] = {
      {"StatisticDirectory", "/srv/stat", &Settings::StatisticDirectory, "/srv/stat/"},
      {"StatisticDirectory", "/srv/stat/", &Settings::StatisticDirectory, "/srv/stat/"},
      {"StatisticDirectory", "", &Settings::StatisticDirectory, "/"},
      {"ClamAVDirectory", "/usr/bin", &Settings::ClamAVDirectory, "/usr/bin/"},
      {"ClamAVScanDirectory", "/var/scan", &Settings::ClamAVScanDirectory, "/var/scan/"},
      {"ClamAVDBDirectory", "/var/db//", &Settings::ClamAVDBDirectory, "/var/db/"},
      {"ClamAVDBDirectory", "/var/db", &Settings::ClamAVDBDirectory, "/var/db"},
      {"ClamAVDBDirectory", "", &Settings::ClamAVDBDirectory, ""},
      {"ClamAVTempDirectory", "/var/tmp", &Settings::ClamAVTempDirectory, "/var/tmp"},
  };
  for (const auto& c : cases) {
    SetString(c.name, c.stored);
    auto s = Reload();
    EXPECT_EQ((*s).*(c.field), c.expected) << c.name << " = \"" << c.stored << '"';
  }
}

TEST_F(ConfigurationTest, RemovedValuesKeepOrResetAsTheirRuleSays) {
  SetString("ClamAVDirectory", "/opt/clamav");
  SetString("ClamAVScanDirectory", "/var/scan");
  SetString("SessionDebugForIP", "10.1.");
  SetString("VirusCacheFilename", "/var/cache.txt");
  Reload();
  DeleteRegistryKey("SOFTWARE\\Brindlecote", "Torvane");
  auto s = Reload();
  EXPECT_EQ(s->ClamAVDirectory, "/opt/clamav/");       // kept
  EXPECT_EQ(s->VirusCacheFilename, "/var/cache.txt");  // kept
  EXPECT_EQ(s->ClamAVScanDirectory, "/tmp/");          // default
  EXPECT_EQ(s->SessionDebugForIP, "");                 // emptied
}

TEST_F(ConfigurationTest, NumbersAndDerivedValues) {
  SetDword("MaxCacheAge", 1000);
  SetDword("MaxSizeForScanning", 0);
  SetDword("ReloadInterval", 5);
  auto s = Reload();
  EXPECT_EQ(s->MaxCacheAge, 1000u);
  EXPECT_EQ(s->MaxCacheAgeText, "unknown");
  EXPECT_EQ(s->MaxPages, 1048576u / PageSize.load());
  EXPECT_EQ(s->ReloadInterval, 5u);
  if (PageSize.load() == 4096) {
    EXPECT_EQ(s->MaxPages, 256u);
  }

  const struct {
    uint32_t seconds;
    const char* text;
  } ages[] = {{3600, "1h"},       {7200, "2h"},         {14400, "4h"},        {86400, "24 hours"},
              {604800, "1 week"}, {2592000, "1 month"}, {31536000, "1 year"}, {4233600, "unknown"}};
  for (const auto& age : ages) EXPECT_STREQ(MaxCacheAgeText(age.seconds), age.text);
}

TEST_F(ConfigurationTest, ValueOf256CharactersCountsAsMissing) {
  SetString("ClamAVDirectory", "/kept");
  Reload();
  SetString("ClamAVDirectory", "/" + std::string(255, 'a'));
  EXPECT_EQ(Reload()->ClamAVDirectory, "/kept/");
  SetString("ClamAVDirectory", "/" + std::string(254, 'b'));
  EXPECT_EQ(Reload()->ClamAVDirectory, "/" + std::string(254, 'b') + "/");
}

TEST_F(ConfigurationTest, DebugOnLogsEverySettingInOrder) {
  SetString("DebugFilename", LogPath());
  SetString("Debug", "on");
  SetDword("MaxCacheAge", 604800);
  Reload();
  const std::vector<std::string> order = {
      "ReloadConfiguration: Session Debug: ",
      "ReloadConfiguration: Debug: on",
      "ReloadConfiguration: DebugFilename: ",
      "ReloadConfiguration: ClamAV dir: ",
      "ReloadConfiguration: ClamAV database: ",
      "ReloadConfiguration: ClamAV scandir: /tmp/",
      "ReloadConfiguration: ClamAV tempdir: ",
      "ReloadConfiguration: Statistic dir: ",
      "ReloadConfiguration: AccessForbidden template: ",
      "ReloadConfiguration: Reload interval: 43200",
      "ReloadConfiguration: Max Size for Scanning: 2097152",
      "ReloadConfiguration: URI exeption filename: ",
      "ReloadConfiguration: Virus cache filename: ",
      "ReloadConfiguration: Virus max. cache age: 1 week (604800 seconds)",
      "ReloadConfiguration succeed",
  };
  EXPECT_TRUE(LinesInOrder(output_.Messages(), order));
}

// A reader never sees a half-written record while another thread reloads.
TEST_F(ConfigurationTest, ReadersSeeConsistentSnapshotsDuringReloads) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  SetString("ClamAVDirectory", "/first");
  Reload();
  std::thread reader([&] {
    while (!stop) {
      auto s = CurrentSettings();
      const std::string& dir = s->ClamAVDirectory;
      if (dir != "/first/" && dir != "/second/") torn++;
    }
  });
  for (int i = 0; i < 200; ++i) {
    SetString("ClamAVDirectory", i % 2 ? "/first" : "/second");
    Reload();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
