/*
 * Prepares on disk what engine tests need: signature databases, made by a shell script or given a
 * new version by rewriting a header, and a registry file that switches the filter to library mode.
 * The functions keep no state of their own, but WriteLibraryModeRegistry changes the environment
 * of the whole process.
 */
#include "tests/support/engine_files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/registry.h"
#include "filter/core/settings.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_clamd.h"

void MakeSignatureDatabase(const std::string& folder, int mainVersion, int dailyVersion) {
  // The single quotes keep a folder name with spaces together as one argument.
  const std::string command =
      "bash '" + ProjectSourceDir() + "/scripts/make-test-signatures.sh' '" + folder + "' " +
      std::to_string(mainVersion) + " " + std::to_string(dailyVersion) + " >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-signatures failed");
}

void WriteDatabaseVersion(const std::string& folder, const std::string& database, int version) {
  std::filesystem::create_directories(folder + "/" + database + ".inc");
  // Only the version field varies: 27001 gives "...+0000:27001:2:90:...".
  WriteWholeFile(folder + "/" + database + ".inc/" + database + ".info",
                 "ClamAV-VDB:01 Jan 2025 00-00 +0000:" + std::to_string(version) +
                     ":2:90:0123456789abcdef0123456789abcdef:X:torvane:1735689600\n");
}

void WriteLibraryModeRegistry(const std::string& folder, const std::string& db) {
  // The folder must end in a slash, because names are appended to it directly. Subfolders that
  // already exist are left as they are.
  for (const char* sub : {"scan", "stat", "tmp"}) mkdir((folder + sub).c_str(), 0700);
  // Set before the first write, so that the values go into this file.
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
