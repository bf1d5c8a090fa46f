/*
 * Writes the files an engine test starts from: signature databases, single signature lines,
 * version headers and a registry for library mode. The functions share no state and work on the
 * paths they are given. Just the database script reports failure, by an exception.
 */
#include "tests/support/engine_files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/registry.h"
#include "filter/core/settings.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_clamd.h"

// Anything but a zero status from the shell throws, so a test does not go on without its database.
// Only standard output is dropped; the script's error messages still show.
void MakeSignatureDatabase(const std::string& folder, int mainVersion, int dailyVersion) {
  const std::string command =
      "bash '" + ProjectSourceDir() + "/scripts/make-test-signatures.sh' '" + folder + "' " +
      std::to_string(mainVersion) + " " + std::to_string(dailyVersion) + " >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-signatures failed");
}

void WriteHashSignatures(const std::string& path, uint64_t count) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  // The generator only shifts and xors, so a state of 0 would stay 0 for good. The fixed start
  // gives the same file for the same count.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (uint64_t i = 0; i < count; ++i) {
    // Drawn in separate statements because the order in which call arguments are evaluated is not
    // fixed. The third draw gives a size from 1000 to 1000999, and i keeps the names distinct.
    const uint64_t high = next();
    const uint64_t low = next();
    std::fprintf(file, "%016" PRIx64 "%016" PRIx64 ":%" PRIu64 ":Bench.Synthetic.%" PRIu64 "\n",
                 high, low, 1000 + next() % 1000000, i);
  }
  std::fclose(file);
}

// Target 0 and offset * match any file type at any position. The content follows as lower-case
// hex, two digits a byte: "Az" becomes 417a.
std::string BodySignature(const std::string& name, const std::string& content) {
  std::string line = name + ":0:*:";
  // The unsigned type keeps bytes from 0x80 up from turning into negative indexes.
  for (unsigned char c : content) {
    static const char kDigits[] = "0123456789abcdef";
    line += kDigits[c >> 4];
    line += kDigits[c & 15];
  }
  return line + "\n";
}

// The version is the third field between colons, which is why the time before it is written 00-00.
// For "daily" the file is daily.inc/daily.info, its folder made when absent.
void WriteDatabaseVersion(const std::string& folder, const std::string& database, int version) {
  std::filesystem::create_directories(folder + "/" + database + ".inc");
  WriteWholeFile(folder + "/" + database + ".inc/" + database + ".info",
                 "ClamAV-VDB:01 Jan 2025 00-00 +0000:" + std::to_string(version) +
                     ":2:90:0123456789abcdef0123456789abcdef:X:torvane:1735689600\n");
}

// The names are appended to folder as it stands, so it must end in a slash. A subfolder that
// already exists is kept, since the result of mkdir is not looked at.
void WriteLibraryModeRegistry(const std::string& folder, const std::string& db) {
  for (const char* sub : {"scan", "stat", "tmp"}) mkdir((folder + sub).c_str(), 0700);
  // Set before the first write below, since the variable names the registry file those writes are
  // meant for.
  setenv("TORVANE_REGISTRY", (folder + "registry.reg").c_str(), 1);
  const char* key = kConfigurationKey;
  WriteRegistryString(key, "DebugFilename", (folder + "Torvane.log").c_str());
  WriteRegistryString(key, "Debug", "off");
  WriteRegistryString(key, "UseClamAVLibrary", "on");
  WriteRegistryString(key, "ClamAVDBDirectory", db.c_str());
  WriteRegistryString(key, "ClamAVScanDirectory", (folder + "scan").c_str());
  WriteRegistryString(key, "ClamAVTempDirectory", (folder + "tmp").c_str());
  WriteRegistryString(key, "StatisticDirectory", (folder + "stat").c_str());
  WriteRegistryString(key, "VirusCacheFilename", (folder + "viruscache.txt").c_str());
}
