/*
 * Builds an empty dpkg database in a temporary folder, runs dpkg and the installed reg against it,
 * and reads accounts and ownership back from the files they leave. The constructor's folders must
 * exist before dpkg runs, and Reg works only once an install has put the program into the root.
 * Account lookups read passwd afresh, so they show the state after the latest step.
 */
#include "tests/package/package_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

const char kTorvaneDeb[] = TORVANE_DEB;
const char kTorvaneSetupDeb[] = TORVANE_SETUP_DEB;

bool MayInstall() { return geteuid() == 0; }

// path_ is computed from dir_, so dir_ must stay declared before it in the class.
PackageRoot::PackageRoot() : path_(dir_.File("root")) {
  // The service user must reach the programs and files inside.
  chmod(dir_.Path().c_str(), 0755);
  std::filesystem::create_directories(At("/var/lib/dpkg/info"));
  std::filesystem::create_directories(At("/var/lib/dpkg/updates"));
  WriteWholeFile(At("/var/lib/dpkg/status"), "");
}

CommandResult PackageRoot::Dpkg(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"dpkg", "--root=" + path_, "--log=" + dir_.File("dpkg.log"),
                                   "--force-script-chrootless", "--force-depends"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, {}, 120000);
}

CommandResult PackageRoot::Reg(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {At("/usr/sbin/reg")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, {{"TORVANE_REGISTRY", At("/var/lib/torvane/registry.reg")}});
}

std::string PackageRoot::AccountField(int field) const {
  std::istringstream lines(ReadWholeFile(At("/etc/passwd")));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("torvane:")) continue;
    std::istringstream fields(line);
    std::string value;
    // Fields count from 1: for 3, three reads of "torvane:x:990:990:..." leave "990" in value.
    for (int i = 0; i < field && std::getline(fields, value, ':'); ++i) {
    }
    return value;
  }
  return "";
}

std::string Ownership(const std::string& path) {
  struct stat st {};
  // lstat describes a symbolic link itself, not its target.
  if (lstat(path.c_str(), &st) != 0) return "missing";
  char text[64];
  // The mask drops the file type: a folder's mode 040750 prints as "0750".
  std::snprintf(text, sizeof text, "%u:%u %04o", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
  return text;
}
