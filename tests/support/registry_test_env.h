// What the registry tests share: a private registry file per test, hive comparison,
// and a file as regedit exports it on Windows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/registry_store.h"
#include "tests/support/test_files.h"

namespace platform::registry {
bool operator==(const Value& a, const Value& b);
bool operator==(const Key& a, const Key& b);
bool operator==(const Hive& a, const Hive& b);
void PrintTo(const Value& value, std::ostream* out);
}  // namespace platform::registry

// Each test gets a fresh folder and TORVANE_REGISTRY naming "registry.reg" in it.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string ReadStore() const;
  void WriteStore(std::string_view bytes) const;
  void WriteFile(const std::string& path, std::string_view bytes) const;

  std::string folder_;  // ends without "/"
  std::string path_;    // the registry file
};

// The UTF-16LE bytes (with byte-order mark) of text, with LF turned into CR LF.
std::string WindowsExportBytes(std::u16string_view text);
// An export of the filter's key as regedit writes it, as text (LF line ends).
std::u16string RegeditExportText();
// Checks a hive read from RegeditExportText().
void ExpectRegeditExportValues(const platform::registry::Hive& hive);
