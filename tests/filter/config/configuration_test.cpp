#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/registry.h"
#include "filter/core/response_buffer.h"
#include "filter/core/settings.h"
#include "filter/request/reload_configuration.h"
#include "filter/scan/engine_library.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/lines_in_order.h"

namespace {

class ConfigurationTest : public FilterTest {
 protected:
  // The returned pointer shares ownership of the record, so a test can go on reading it after a
  // later reload has put another one in its place.
  std::shared_ptr<const Settings> Reload() {
    ReloadConfiguration();
    return CurrentSettings();
  }
  // The registry file as an administrator's editor may leave it.
  void WriteRegistryFile(const std::string& text) {
    // The text is the whole file, so it needs its own header and key line, unless the test is
    // about a file without them.
    WriteWholeFile(Dir().File("registry.reg"), text);
  }
  static std::string KeyFile(const std::string& values) {
    return "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brindlecote\\Torvane]\n" +
           values;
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
  // The buffer holds at most kBodyBytesInMemory of a body, and 1 MiB beyond.
  EXPECT_EQ(s->MaxPages, (kBodyBytesInMemory + 1048576u) / PageSize.load());
  EXPECT_EQ(s->MaxScanTime, 60u);
  EXPECT_TRUE(s->ConcurrentDatabaseReload);
  EXPECT_EQ(s->RangeRequests, RangeRequestMode::Whole);
}

// RangeRequests: "pass" in any letter case passes parts; anything else asks for the
// whole, and a text that is neither is logged.
TEST_F(ConfigurationTest, RangeRequestsAreWholeUnlessPass) {
  const struct {
    const char* value;
    RangeRequestMode mode;
    bool logged;
  } cases[] = {{"whole", RangeRequestMode::Whole, false},
               {"pass", RangeRequestMode::Pass, false},
               {"PASS", RangeRequestMode::Pass, false},
               {"Whole", RangeRequestMode::Whole, false},
               {"parts", RangeRequestMode::Whole, true}};
  for (const auto& c : cases) {
    SetString("RangeRequests", c.value);
    EXPECT_EQ(Reload()->RangeRequests, c.mode) << c.value;
    EXPECT_EQ(output_.Contains(std::string("ReloadConfiguration: RangeRequests \"") + c.value +
                               "\" is neither whole nor pass, whole is used"),
              c.logged)
        << c.value;
  }
}

// The engine's settings: the concurrent reload is switched off by exactly "off" only,
// the scan time is taken as it stands (0: no limit).
TEST_F(ConfigurationTest, EngineSettings) {
  const struct {
    const char* value;
    bool on;
  } switches[] = {{"off", false}, {"on", true}, {"Off", true}, {"", true}, {"no", true}};
  // Here an unknown text leaves the switch on, the reverse of Debug, where an unknown text leaves
  // it off.
  for (const auto& c : switches) {
    SetString("ConcurrentDatabaseReload", c.value);
    EXPECT_EQ(Reload()->ConcurrentDatabaseReload, c.on) << '"' << c.value << '"';
  }
  for (uint32_t seconds : {0u, 1u, 600u}) {
    SetDword("MaxScanTime", seconds);
    EXPECT_EQ(Reload()->MaxScanTime, seconds);
  }
}

TEST_F(ConfigurationTest, DebugIsOnOnlyForExactlyOn) {
  // Without a stored file name Debug stays off whatever its text is, and the "on" case would fail.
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

// The default file name is filled in, but it does not count as a stored one: only a DebugFilename
// in the key lets "on" take effect.
TEST_F(ConfigurationTest, DebugWithoutDebugFilenameStaysOff) {
  SetString("Debug", "on");
  auto s = Reload();
  EXPECT_FALSE(s->Debug);
  EXPECT_EQ(s->DebugFilename, "/tmp/Torvane.log");
}

TEST_F(ConfigurationTest, FolderSeparatorsAreNormalised) {
  // There are three rules. The statistic, program and scan folders end in a separator, added only
  // if it is absent, so an empty text becomes "/". The database folder loses one trailing
  // separator, so "/var/db//" keeps one of its two and an empty text stays empty. The temp folder
  // is taken as stored.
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
  // This reload brings the four values into the settings; without it there would be nothing to
  // keep or to reset once the key is gone.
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
  // 1000 seconds has no text of its own. The number is still used as it stands; only its
  // description is "unknown".
  EXPECT_EQ(s->MaxCacheAgeText, "unknown");
  // The stored 0 is used as 1, and the division drops the remainder: (1 + 1048576) / 4096 gives
  // 256, the same as for the 1 MiB alone.
  EXPECT_EQ(s->MaxPages, 1048576u / PageSize.load());
  EXPECT_EQ(s->ReloadInterval, 5u);
  if (PageSize.load() == 4096) {
    EXPECT_EQ(s->MaxPages, 256u);
  }

  // The text is found by exact match, not by rounding or by counting units: 4233600 seconds is
  // exactly 7 weeks and still "unknown".
  const struct {
    uint32_t seconds;
    const char* text;
  } ages[] = {{3600, "1h"},       {7200, "2h"},         {14400, "4h"},        {86400, "24 hours"},
              {604800, "1 week"}, {2592000, "1 month"}, {31536000, "1 year"}, {4233600, "unknown"}};
  for (const auto& age : ages) EXPECT_STREQ(MaxCacheAgeText(age.seconds), age.text);
}

TEST_F(ConfigurationTest, ValueOf256CharactersCountsAsMissingAndIsLogged) {
  SetString("ClamAVDirectory", "/kept");
  Reload();
  // The limit of 256 bytes includes the closing NUL. The slash and 255 letters make 256
  // characters, so 257 bytes are stored and the value is refused; the folder from the reload
  // before stays.
  SetString("ClamAVDirectory", "/" + std::string(255, 'a'));
  EXPECT_EQ(Reload()->ClamAVDirectory, "/kept/");
  EXPECT_TRUE(
      output_.Contains("ReloadConfiguration: ClamAVDirectory ignored: 257 bytes, more than the 256 "
                       "a text can have"));
  // One letter fewer gives 255 characters and 256 bytes, which just fits. The separator is added
  // after the check, so the setting itself may grow to 256 characters.
  SetString("ClamAVDirectory", "/" + std::string(254, 'b'));
  EXPECT_EQ(Reload()->ClamAVDirectory, "/" + std::string(254, 'b') + "/");
}

// A value stored with another type than its own counts as absent: a number written as
// text is not read as the bytes of the text, a text written as a number is no text.
// Each is logged, also with Debug off.
TEST_F(ConfigurationTest, ValuesOfTheWrongTypeCountAsAbsentAndAreLogged) {
  SetString("ClamAVDirectory", "/kept");
  Reload();
  // The numbers fail in different ways: ReloadInterval has the right type but 3 bytes instead of
  // 4, MaxCacheAge has 4 bytes but the binary type. Read as a number, those bytes would be 0x0e10
  // = 3600, so the default of 14400 below shows that they were not used.
  WriteRegistryFile(
      KeyFile("\"DebugFilename\"=dword:00000001\n"
              "\"Debug\"=\"on\"\n"
              "\"ClamAVDirectory\"=dword:00000002\n"
              "\"SessionDebugForIP\"=hex:31,30,2e,00\n"
              "\"MaxSizeForScanning\"=\"2097152\"\n"
              "\"ReloadInterval\"=hex(4):10,0e,00\n"
              "\"MaxCacheAge\"=hex:10,0e,00,00\n"));
  auto s = Reload();
  EXPECT_EQ(s->DebugFilename, "/tmp/Torvane.log");
  // Debug is well formed here, but the file name it depends on was refused and counts as absent,
  // so it stays off.
  EXPECT_FALSE(s->Debug);
  EXPECT_EQ(s->ClamAVDirectory, "/kept/");
  EXPECT_EQ(s->SessionDebugForIP, "");
  EXPECT_EQ(s->MaxSizeForScanning, 2097152u);
  EXPECT_EQ(s->ReloadInterval, 43200u);
  EXPECT_EQ(s->MaxCacheAge, 14400u);
  // For a number the message also gives the size, because the type alone can be right while the
  // length is wrong. "2097152" is 8 bytes: seven digits and the NUL.
  for (const char* line : {
           "ReloadConfiguration: DebugFilename ignored: stored as REG_DWORD, REG_SZ expected",
           "ReloadConfiguration: ClamAVDirectory ignored: stored as REG_DWORD, REG_SZ expected",
           "ReloadConfiguration: SessionDebugForIP ignored: stored as REG_BINARY, REG_SZ expected",
           "ReloadConfiguration: MaxSizeForScanning ignored: stored as REG_SZ of 8 bytes, "
           "REG_DWORD expected",
           "ReloadConfiguration: ReloadInterval ignored: stored as REG_DWORD of 3 bytes, "
           "REG_DWORD expected",
           "ReloadConfiguration: MaxCacheAge ignored: stored as REG_BINARY of 4 bytes, "
           "REG_DWORD expected",
       }) {
    EXPECT_TRUE(output_.Contains(line)) << line;
  }
}

// Numbers the filter cannot use are replaced by the nearest usable one: a scanning
// size of 0 would hold nothing back, one near 4 GiB would ask for a buffer larger than
// the buffer's 32-bit size.
TEST_F(ConfigurationTest, NumbersOutsideTheirRangeAreLoggedAndReplacedByTheNearest) {
  // This is 4293918719, the largest size to which the extra 1 MiB can be added without passing the
  // 32-bit maximum; the sum is exactly UINT32_MAX.
  const uint32_t largest = UINT32_MAX - 1048576u;
  const struct {
    const char* name;
    uint32_t stored;
    uint32_t Settings::*field;
    uint32_t used;
    bool logged;
  } cases[] = {
      {"MaxSizeForScanning", 0, &Settings::MaxSizeForScanning, 1, true},
      {"MaxSizeForScanning", 1, &Settings::MaxSizeForScanning, 1, false},
      {"MaxSizeForScanning", largest, &Settings::MaxSizeForScanning, largest, false},
      {"MaxSizeForScanning", largest + 1, &Settings::MaxSizeForScanning, largest, true},
      {"MaxSizeForScanning", UINT32_MAX, &Settings::MaxSizeForScanning, largest, true},
      {"ReloadInterval", 0, &Settings::ReloadInterval, 1, true},
      {"ReloadInterval", UINT32_MAX, &Settings::ReloadInterval, UINT32_MAX, false},
      {"MaxCacheAge", 0, &Settings::MaxCacheAge, 0, false},
      {"MaxCacheAge", UINT32_MAX, &Settings::MaxCacheAge, UINT32_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.stored));
    SetDword(c.name, c.stored);
    // The log keeps the lines of the earlier cases, and several cases share a name, so this check
    // looks at the growth. Counting by name also leaves out MaxSizeForScanning, whose last bad
    // value is still stored while the other names are tried.
    const int before = output_.Count(std::string("ReloadConfiguration: ") + c.name + " ");
    auto s = Reload();
    EXPECT_EQ((*s).*(c.field), c.used);
    const std::string line = std::string("ReloadConfiguration: ") + c.name + " " +
                             std::to_string(c.stored) + " is outside ";
    // This line contains the stored number, which differs between the cases of one name, so a
    // plain count is enough.
    EXPECT_EQ(output_.Count(line), c.logged ? 1 : 0);
    EXPECT_EQ(output_.Count(std::string("ReloadConfiguration: ") + c.name + " "),
              before + (c.logged ? 1 : 0));
  }
  EXPECT_TRUE(
      output_.Contains("ReloadConfiguration: MaxSizeForScanning 4294967295 is outside 1 "
                       "to 4293918719, 4293918719 is used"));
}

// The largest scanning size still gives a buffer that can be reserved: the memory part
// of a body and 1 MiB beyond (the rest of a larger body lies in the scan folder).
TEST_F(ConfigurationTest, LargestScanningSizeGivesABufferThatCanBeReserved) {
  SetDword("MaxSizeForScanning", UINT32_MAX);
  auto s = Reload();
  EXPECT_LE(static_cast<uint64_t>(s->MaxPages) * PageSize.load(), UINT32_MAX);
  RawData record;
  ASSERT_EQ(ReserveVirtualMemory(&record), 1);
  EXPECT_EQ(record.dwBufferSize, kBodyBytesInMemory + 1048576u);
  EXPECT_NE(ReleaseVirtualMemory(&record), 0);
}

// A registry file that is no export file at all is named in the log with the line that
// failed; one with a broken line among good ones says how many were ignored, and the
// good values are read. A file that cannot be read is named with the reason.
TEST_F(ConfigurationTest, BrokenRegistryFilesAreNamedInTheLog) {
  const std::string path = Dir().File("registry.reg");
  WriteRegistryFile("REGEDIT5 garbage\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brindlecote\\Torvane]\n");
  Reload();
  EXPECT_TRUE(output_.Contains("ReloadConfiguration: registry file " + path +
                               " cannot be parsed, line 1: REGEDIT5 garbage ("));

  WriteRegistryFile(KeyFile("\"MaxCacheAge\"=dword:00000e10\n\"Debug\"=on\nnot a line\n"));
  EXPECT_EQ(Reload()->MaxCacheAge, 3600u);
  EXPECT_TRUE(output_.Contains("ReloadConfiguration: registry file " + path +
                               ": 2 lines ignored, the first is line 5: \"Debug\"=on ("));

  std::remove(path.c_str());
  // A folder at this path exists but cannot be read as a file, which tells a read error apart from
  // a missing file.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // The 3600 of the previous reload is not kept: with nothing readable, the cache age goes back to
  // its default.
  EXPECT_EQ(Reload()->MaxCacheAge, 14400u);
  EXPECT_TRUE(output_.Contains("ReloadConfiguration: error reading registry file " + path + ": "));
  rmdir(path.c_str());

  // Taken after the folder is gone, so that the next reload finds nothing at the path and must
  // leave both counts as they are.
  const int logged = output_.Count("ReloadConfiguration: registry file");
  Reload();  // no file at all is an empty key, nothing to report
  EXPECT_EQ(output_.Count("ReloadConfiguration: registry file"), logged);
  EXPECT_EQ(output_.Count("ReloadConfiguration: error reading"), 1);
}

// The start-up reads the log switches before the configuration: a wrong value is
// reported once, by the configuration reload; the engine switch, read at start only,
// by the start-up.
TEST_F(ConfigurationTest, StartUpReportsEachWrongValueOnce) {
  WriteDefaultConfiguration();
  SetDword("Debug", 1);
  SetDword(kEngineLibrarySwitch, 1);
  // The text is read back and extended, so the two wrong values stay in the file beside the broken
  // line.
  WriteWholeFile(Dir().File("registry.reg"),
                 ReadWholeFile(Dir().File("registry.reg")) + "broken line\n");
  ASSERT_TRUE(Start());
  EXPECT_EQ(output_.Count("ReloadConfiguration: Debug ignored: stored as REG_DWORD"), 1);
  EXPECT_EQ(output_.Count(
                "GetFilterVersion: UseClamAVLibrary ignored: stored as REG_DWORD, REG_SZ expected"),
            1);
  // The start-up reads the registry at more than one point, yet the broken line may be reported
  // only once.
  EXPECT_EQ(output_.Count(": 1 lines ignored, the first is line "), 1);
  EXPECT_FALSE(DebugOn());
  EXPECT_FALSE(UseClamAVLibrary);
  Stop();
}

TEST_F(ConfigurationTest, DebugOnLogsEverySettingInOrder) {
  SetString("DebugFilename", LogPath());
  SetString("Debug", "on");
  // An age that has a text of its own, so that the log line shows both forms, "1 week" and the
  // seconds.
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
      "ReloadConfiguration: Max scan time: 60 seconds",
      "ReloadConfiguration: Concurrent database reload: on",
      "ReloadConfiguration succeed",
  };
  EXPECT_TRUE(LinesInOrder(output_.Messages(), order));
}

// A reader never sees a half-written record while another thread reloads.
TEST_F(ConfigurationTest, ReadersSeeConsistentSnapshotsDuringReloads) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  SetString("ClamAVDirectory", "/first");
  // The first folder must be in place before the reader starts; otherwise it could see the setting
  // from before and count it as torn.
  Reload();
  std::thread reader([&] {
    while (!stop) {
      // The local pointer keeps this record alive while dir refers into it, even if a reload
      // replaces the current one meanwhile.
      auto s = CurrentSettings();
      const std::string& dir = s->ClamAVDirectory;
      if (dir != "/first/" && dir != "/second/") torn++;
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Even rounds store the second folder and odd rounds the first. As the test begins with the
    // first, each reload really changes the value.
    SetString("ClamAVDirectory", i % 2 ? "/first" : "/second");
    Reload();
  }
  // The reader loops until this is set, so it must come before the join.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
