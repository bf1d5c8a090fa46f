// A scratch root that the torvane package is installed into with dpkg --root, its
// maintainer scripts run outside a chroot with DPKG_ROOT naming the root (dpkg sets
// it), as they would be on a Debian system.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

// The packages the test command's cpack made.
extern const char kTorvaneDeb[];
extern const char kTorvaneSetupDeb[];

// Whether this process may install into a root (chown, users): root only.
bool MayInstall();

class PackageRoot {
 public:
  PackageRoot();
  const std::string& Path() const { return path_; }
  // A path inside the root, given as on the installed system ("/var/lib/torvane").
  std::string At(const std::string& path) const { return path_ + path; }
  // dpkg --root with these arguments (the package's own dependencies are not in the
  // root: they are those of this machine).
  CommandResult Dpkg(const std::vector<std::string>& args) const;
  CommandResult Install() const { return Dpkg({"--install", kTorvaneDeb}); }
  // The installed reg on the root's registry file.
  CommandResult Reg(const std::vector<std::string>& args) const;
  std::string Registry() const { return ReadWholeFile(At("/var/lib/torvane/registry.reg")); }
  // A field of the torvane account in the root's passwd (3: user id, 4: group id);
  // empty without the account.
  std::string AccountField(int field) const;

 private:
  TempDir dir_;
  std::string path_;
};

// Owner, group and permission bits of a file ("0:999 0750"), or "missing".
std::string Ownership(const std::string& path);
