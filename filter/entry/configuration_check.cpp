#include "filter/entry/configuration_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filter/config/configuration_reader.h"
#include "filter/config/read_configuration.h"
#include "filter/core/service_address.h"
#include "filter/core/settings.h"
#include "filter/scan/database_folder.h"
#include "platform/last_error.h"

namespace {

using Problems = std::vector<ConfigurationProblem>;

// Not std::to_string: its digit table would keep the module from being unloaded.
std::string Decimal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
  return text;
}

// A row's value as a start reads it, read again by a reader that reports nothing (the
// reading that collects the problems has read it already).
std::string EffectiveValue(const ConfigurationReader& quiet, const SettingRow& row,
                           const Settings& s) {
  // Read only beside a DebugFilename: the record read by ReadSettings says.
  if (&row == &SettingNamed("Debug")) return s.Debug ? "on" : "off";
  if (&row == &SettingNamed("ThreadDebug")) return s.ThreadDebug ? "on" : "off";
  std::string text;
  switch (row.eKind) {
    case SettingKind::Text:
    case SettingKind::Folder:
    case SettingKind::DatabaseFolder:
      quiet.Text(row, &text);
      return text;
    case SettingKind::Switch:
      return quiet.Switch(row) ? "on" : "off";
    case SettingKind::Choice:
      return row.aWords[quiet.Choice(row)];
    case SettingKind::Number:
      return Decimal(quiet.Number(row));
  }
  return text;
}

// A switch takes its other word only when the text is exactly that word; a text that is
// neither word was meant as something and gives the default.
void CheckSwitchTexts(const ConfigurationReader& quiet, const Settings& s, Problems* problems) {
  for (const SettingRow& row : kSettings) {
    std::string text;
    if (row.eKind != SettingKind::Switch || !quiet.Text(row, &text)) continue;
    if (text != row.aWords[0] && text != row.aWords[1]) {
      problems->push_back({row.szName, std::string(row.szName) + " \"" + text +
                                           "\" is neither on nor off, " + row.aWords[0] +
                                           " is used"});
    }
  }
  if (quiet.Switch("Debug") && !s.Debug) {
    problems->push_back({"Debug", "Debug is on, but without DebugFilename nothing is logged"});
  }
}

std::string ErrorText(int error) { return std::strerror(error); }

// What is wrong with folder for the filter's use of it (reading its files, or also making
// files in it), or the empty text.
std::string FolderProblem(const std::string& folder, bool write) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return ErrorText(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (access(folder.c_str(), (write ? W_OK : R_OK) | X_OK) != 0) {
    return (write ? "cannot be written: " : "cannot be read: ") + ErrorText(errno);
  }
  return {};
}

// What is wrong with a file the filter opens by name (never through a symbolic link, only
// a regular file), or the empty text; a missing file is wrong only when mustExist.
std::string FileProblem(const std::string& path, int mode, bool mustExist) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT && !mustExist ? std::string() : ErrorText(errno);
  }
  if (S_ISLNK(st.st_mode)) return "a symbolic link, which the filter does not follow";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (access(path.c_str(), mode) != 0) return "cannot be opened: " + ErrorText(errno);
  return {};
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind(kPathSeparator);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class PathChecks {
 public:
  explicit PathChecks(Problems* problems) : problems_(problems) {}

  void Folder(const char* name, const std::string& folder, bool write) {
    Add(name, folder, FolderProblem(folder, write));
  }
  // A file the filter reads, and writes too when write.
  void File(const char* name, const std::string& path, bool write, bool mustExist) {
    Add(name, path, FileProblem(path, write ? R_OK | W_OK : R_OK, mustExist));
  }
  // A file the filter makes (or replaces) and reads back.
  void MadeFile(const char* name, const std::string& path) {
    const std::string folder = FolderOf(path);
    const std::string problem = FolderProblem(folder, true);
    if (!problem.empty()) {
      Add(name, path, "its folder " + folder + ": " + problem);
      return;
    }
    File(name, path, true, false);
  }
  void Add(const char* name, const std::string& path, const std::string& problem) {
    if (!problem.empty()) problems_->push_back({name, path + ": " + problem});
  }
  void Unset(const char* name, const char* consequence) {
    problems_->push_back({name, std::string(name) + " is not set: " + consequence});
  }

 private:
  Problems* problems_;
};

void CheckDatabaseFolder(const std::string& folder, PathChecks* checks) {
  const std::string problem = FolderProblem(folder, false);
  if (!problem.empty()) {
    checks->Add("ClamAVDBDirectory", folder, problem);
    return;
  }
  bool signatures = false;
  for (const DatabaseFile& file : LookAtDatabaseFolder(folder).files) {
    signatures = signatures || IsSignatureFileName(file.szName);
  }
  if (!signatures) {
    checks->Add("ClamAVDBDirectory", folder,
                "holds no signature files (.cvd, .cld, .ndb, .hdb, ...), the engine cannot load");
  }
  struct stat st {};
  if (lstat((folder + "/.dbLock").c_str(), &st) == 0) {
    checks->Add("ClamAVDBDirectory", folder,
                "holds .dbLock: the database is being updated and is not loaded while it is there");
  }
}

void CheckPaths(const Settings& s, bool library, Problems* problems) {
  PathChecks checks(problems);
  checks.MadeFile("DebugFilename", s.DebugFilename);
  if (s.StatisticDirectory.empty()) {
    checks.Unset("StatisticDirectory", "the monthly statistics files go to the current folder");
  } else {
    checks.Folder("StatisticDirectory", s.StatisticDirectory, true);
  }
  if (s.AccessForbiddenPageTemplateFilename.empty()) {
    checks.Unset("AccessForbiddenPageTemplateFilename", "refusals get no access-denied page");
  } else {
    checks.File("AccessForbiddenPageTemplateFilename", s.AccessForbiddenPageTemplateFilename, false,
                true);
  }
  if (library) {
    if (s.ClamAVDBDirectory.empty()) {
      checks.Unset("ClamAVDBDirectory", "the engine has no signatures to load");
    } else {
      CheckDatabaseFolder(s.ClamAVDBDirectory, &checks);
    }
    const std::string temporary =
        s.ClamAVTempDirectory.empty() ? "" : FolderProblem(s.ClamAVTempDirectory, true);
    if (!temporary.empty()) {
      checks.Add("ClamAVTempDirectory", s.ClamAVTempDirectory,
                 temporary + ", the engine keeps its own temporary folder");
    }
  } else if (!s.ClamdAddress.empty()) {
    std::vector<ServiceAddress> servers;
    std::string why;
    if (!ParseServiceAddressList(s.ClamdAddress, &servers, &why)) {
      checks.Add("ClamdAddress", s.ClamdAddress, why + ": no scan can be made");
    }
  } else {
    const std::string scanner = s.ClamAVDirectory + "clamdscan";
    if (access(scanner.c_str(), X_OK) != 0) {
      checks.Add("ClamAVDirectory", scanner, "cannot be run: " + ErrorText(errno));
    }
  }
  ServiceAddress redis;
  std::string why;
  if (!s.VirusCacheRedis.empty() && !ParseServiceAddress(s.VirusCacheRedis, &redis, &why)) {
    checks.Add("VirusCacheRedis", s.VirusCacheRedis, why + ": the virus cache is not shared");
  }
  checks.Folder("ClamAVScanDirectory", s.ClamAVScanDirectory, true);
  if (!s.URIexceptionFilename.empty()) {
    checks.File("URIexceptionFilename", s.URIexceptionFilename, false, true);
  }
  if (!s.VirusCacheFilename.empty()) checks.MadeFile("VirusCacheFilename", s.VirusCacheFilename);
}

}  // namespace

int32_t CheckConfiguration(PFN_TorvaneCheckReport report, void* context) {
  if (report == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  try {
    Problems problems;
    // A start reads every setting from the initial values; nothing in force changes.
    Settings settings;
    bool library = false;
    {
      const ConfigurationReader reader(&problems);
      library = reader.Switch("UseClamAVLibrary");
      ReadSettings(reader, &settings);
    }
    const ConfigurationReader quiet(ConfigurationReader::Report::kNothing);
    CheckSwitchTexts(quiet, settings, &problems);
    CheckPaths(settings, library, &problems);
    for (const SettingRow& row : kSettings) {
      report(context, TORVANE_CHECK_VALUE, row.szName,
             EffectiveValue(quiet, row, settings).c_str());
    }
    for (const ConfigurationProblem& problem : problems) {
      report(context, TORVANE_CHECK_PROBLEM, problem.szName.c_str(), problem.szText.c_str());
    }
    return static_cast<int32_t>(problems.size());
  } catch (...) {
    // Nothing may leave through the C interface.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
}
