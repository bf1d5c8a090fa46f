// The table of settings: how a row reads a stored value, and the README's table of
// settings, which must name the same settings with the same types and defaults.
#include "common/settings_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// The Debug and ConcurrentDatabaseReload words must match exactly: "On" and "on " leave Debug off,
// and "Off" leaves ConcurrentDatabaseReload on, none of them flagged as unknown. OnScanFailure
// ignores case and does flag a word it does not have.
TEST(SettingsTable, RowsReadStoredValuesAsTheirKindSays) {
  const struct {
    SettingRef setting;
    const char* stored;  // null: nothing stored
    const char* word;
    bool unknown;
  } words[] = {
      {"Debug", nullptr, "off", false},
      {"Debug", "on", "on", false},
      {"Debug", "On", "off", false},
      {"Debug", "on ", "off", false},
      {"ConcurrentDatabaseReload", "off", "off", false},
      {"ConcurrentDatabaseReload", "Off", "on", false},
      {"OnScanFailure", "REFUSE", "refuse", false},
      {"OnScanFailure", "Deliver", "deliver", false},
      {"OnScanFailure", "block", "deliver", true},
      {"RangeRequests", "", "whole", true},
  };
  for (const auto& c : words) {
    const SettingRow& row = *c.setting;
    SCOPED_TRACE(std::string(row.szName) + " = " + (c.stored ? c.stored : "(none)"));
    const std::string stored = c.stored ? c.stored : "";
    // Starts as the opposite of the expected flag, so the test fails if WordIndex leaves it
    // unwritten.
    bool unknown = !c.unknown;
    // A null pointer stands for no stored value, which differs from a stored empty string:
    // RangeRequests flags the latter as unknown.
    EXPECT_STREQ(row.aWords[WordIndex(row, c.stored ? &stored : nullptr, &unknown)], c.word);
    EXPECT_EQ(unknown, c.unknown);
  }

  // A path ends up with a single trailing slash, whether it came with none, one or two. An empty
  // path becomes "/" for StatisticDirectory but stays empty for ClamAVDBDirectory.
  const struct {
    const char* stored;
    SettingRef setting;
    const char* normalised;
  } paths[] = {{"/srv/stat", "StatisticDirectory", "/srv/stat/"},
               {"", "StatisticDirectory", "/"},
               {"/var/db//", "ClamAVDBDirectory", "/var/db/"},
               {"", "ClamAVDBDirectory", ""},
               {"/var/tmp/", "ClamAVTempDirectory", "/var/tmp/"}};
  for (const auto& c : paths) {
    std::string path = c.stored;
    NormalisePath(*c.setting, &path);
    EXPECT_EQ(path, c.normalised) << c.setting->szName << " = \"" << c.stored << '"';
  }

  // MaxSizeForScanning is moved to the nearest usable value: 0 becomes 1, and the largest 32-bit
  // number comes down by 1048576 to 4293918719. MaxSaveQueueProcessing instead falls back to 1000
  // when out of range, so 86401 gives 1000, not 86400.
  const struct {
    SettingRef setting;
    uint32_t stored;
    uint32_t used;
  } numbers[] = {{"MaxSizeForScanning", 0, 1},
                 {"MaxSizeForScanning", UINT32_MAX, UINT32_MAX - 1048576u},
                 {"MaxCacheAge", 0, 0},
                 {"MaxSaveQueueProcessing", 99, 1000},
                 {"MaxSaveQueueProcessing", 86400, 86400},
                 {"MaxSaveQueueProcessing", 86401, 1000}};
  for (const auto& c : numbers) {
    EXPECT_EQ(MendedNumber(*c.setting, c.stored), c.used) << c.setting->szName << " " << c.stored;
  }
}

// The cells of the README's table of settings: name, type, default, meaning.
std::vector<std::vector<std::string>> ReadmeSettings() {
  // If the file cannot be opened there are no rows, and the test below then reports each setting
  // as missing.
  std::ifstream readme(README_PATH);
  std::vector<std::vector<std::string>> rows;
  bool inTable = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("| Value | Type | Default | Meaning |")) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (!line.starts_with("|")) break;
    if (line.starts_with("|---")) continue;
    std::vector<std::string> cells;
    // Starts behind the leading bar and ends a cell at each following one, so "| a | b |" gives
    // two cells and nothing after the last bar counts.
    for (size_t at = 1, bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
      std::string cell = line.substr(at, bar - at);
      // In a blank cell nothing is found and npos erases the whole text; the next line then erases
      // from 0, which is valid on an empty string.
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    rows.push_back(cells);
  }
  return rows;
}

// Compares in both directions: each setting looks up its row and removes it, so the rows left at
// the end name no setting.
TEST(SettingsTable, ReadmeNamesEverySettingWithItsTypeAndDefault) {
  std::map<std::string, std::vector<std::string>> documented;
  for (const std::vector<std::string>& cells : ReadmeSettings()) {
    // Must stop the test, since columns 1 and 2 are indexed below.
    ASSERT_EQ(cells.size(), 4u) << cells.front();
    EXPECT_TRUE(documented.emplace(cells[0], cells).second) << cells[0] << " twice";
  }
  for (const SettingRow& row : kSettings) {
    // The README writes names in backticks, and the map's keys keep them.
    const std::string name = std::string("`") + row.szName + "`";
    auto found = documented.find(name);
    if (found == documented.end()) {
      ADD_FAILURE() << "README.md has no row for " << row.szName;
      continue;
    }
    EXPECT_EQ(found->second[1], RegistryTypeOf(row)) << row.szName;
    EXPECT_EQ(found->second[2], DocumentedDefault(row)) << row.szName;
    documented.erase(found);
  }
  for (const auto& [name, cells] : documented) ADD_FAILURE() << name << " is no setting";
}

}  // namespace
