// The packages as files: what lintian says of them, what they hold and where, what
// they depend on, and their service units as systemd reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "tests/package/package_root.h"

namespace {

// path -> symbolic link target ("" for anything else), from dpkg-deb --contents.
std::map<std::string, std::string> Contents(const std::string& deb) {
  CommandResult listing = RunCommand({"dpkg-deb", "--contents", deb});
  EXPECT_EQ(listing.exitCode, 0) << listing.err;
  std::map<std::string, std::string> contents;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" ./");
    if (at == std::string::npos) continue;
    std::string path = line.substr(at + 2);
    std::string target;
    if (const size_t arrow = path.find(" -> "); arrow != std::string::npos) {
      target = path.substr(arrow + 4);
      path.resize(arrow);
    }
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    contents[path] = target;
  }
  return contents;
}

std::string Field(const std::string& deb, const std::string& field) {
  CommandResult result = RunCommand({"dpkg-deb", "--field", deb, field});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

TEST(PackageFiles, LintianFindsNoError) {
  CommandResult result =
      RunCommand({"lintian", "--fail-on", "error", kTorvaneDeb, kTorvaneSetupDeb}, {}, 300000);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out.find("E: "), std::string::npos) << result.out;
}

// Programs and modules side by side in /usr/lib/torvane, the links to the programs,
// the documentation and data where Debian has them, and nothing of the tests.
TEST(PackageFiles, HoldTheInstalledLayoutAndNoTestPrograms) {
  const auto torvane = Contents(kTorvaneDeb);
  const auto setup = Contents(kTorvaneSetupDeb);
  for (const char* file : {"/usr/lib/torvane/Torvane.so",
                           "/usr/lib/torvane/libplatform.so",
                           "/usr/lib/torvane/libVantlow.so",
                           "/usr/lib/torvane/libVanthigh.so",
                           "/usr/lib/torvane/libwebproxyadmin.so",
                           "/usr/lib/torvane/webproxy",
                           "/usr/lib/torvane/icapd",
                           "/usr/lib/torvane/reg",
                           "/usr/lib/torvane/regsvr32",
                           "/usr/lib/torvane/write-settings",
                           "/usr/share/torvane/access-denied.html",
                           "/etc/default/torvane",
                           "/etc/logrotate.d/torvane",
                           "/etc/torvane/uri-exceptions.txt",
                           "/lib/systemd/system/torvane-proxy.service",
                           "/lib/systemd/system/torvane-icap.service",
                           "/usr/share/man/man8/webproxy.8.gz",
                           "/usr/share/man/man8/icapd.8.gz",
                           "/usr/share/man/man8/reg.8.gz",
                           "/usr/share/man/man8/regsvr32.8.gz",
                           "/usr/share/man/man5/torvane.5.gz",
                           "/usr/share/doc/torvane/copyright"}) {
    EXPECT_EQ(torvane.count(file), 1u) << file;
  }
  for (const char* program : {"webproxy", "icapd", "reg", "regsvr32"}) {
    EXPECT_EQ(torvane.at(std::string("/usr/sbin/") + program),
              std::string("../lib/torvane/") + program);
  }
  EXPECT_EQ(setup.count("/usr/lib/torvane/TorvaneSetup"), 1u);
  EXPECT_EQ(setup.at("/usr/bin/TorvaneSetup"), "../lib/torvane/TorvaneSetup");
  EXPECT_EQ(setup.count("/usr/share/man/man1/TorvaneSetup.1.gz"), 1u);
  EXPECT_EQ(torvane.count("/usr/lib/torvane/TorvaneSetup"), 0u);

  for (const auto* contents : {&torvane, &setup}) {
    for (const auto& [path, target] : *contents) {
      const std::string name = std::filesystem::path(path).filename();
      EXPECT_TRUE(name.find("test") == std::string::npos &&
                  name.find("bench") == std::string::npos && name.find("fuzz") == std::string::npos)
          << path;
      EXPECT_TRUE(path == "/usr" || path.starts_with("/usr/") || path == "/etc" ||
                  path.starts_with("/etc/") || path == "/lib" || path.starts_with("/lib/systemd"))
          << path;
    }
  }
}

// The engine library, loaded at run time, is a dependency of its own; the others come
// from dpkg-shlibdeps; the setup dialog needs the filter of the same version.
TEST(PackageFiles, NameTheirDependencies) {
  const std::string depends = Field(kTorvaneDeb, "Depends");
  for (const char* package : {"libclamav12", "passwd", "libc6", "libstdc++6", "libsystemd0"}) {
    EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
  }
  EXPECT_EQ(depends.find("libqt6"), std::string::npos) << depends;
  EXPECT_NE(Field(kTorvaneDeb, "Recommends").find("clamav-freshclam"), std::string::npos);
  EXPECT_NE(Field(kTorvaneDeb, "Suggests").find("clamdscan"), std::string::npos);
  const std::string setup = Field(kTorvaneSetupDeb, "Depends");
  EXPECT_NE(setup.find("torvane (= " + Field(kTorvaneDeb, "Version") + ")"), std::string::npos)
      << setup;
  EXPECT_NE(setup.find("libqt6widgets6"), std::string::npos) << setup;
}

// systemd-analyze verify reads the units inside the unpacked package, beside this
// machine's own units (the targets they name) and kill (ExecReload's, from procps), and
// checks their programs and man pages.
TEST(PackageFiles, UnitsPassSystemdAnalyzeVerify) {
  TempDir dir;
  const std::string root = dir.File("root");
  CommandResult unpack = RunCommand({"dpkg-deb", "--extract", kTorvaneDeb, root});
  ASSERT_EQ(unpack.exitCode, 0) << unpack.err;
  std::filesystem::copy("/usr/lib/systemd/system", root + "/lib/systemd/system",
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::skip_existing |
                            std::filesystem::copy_options::copy_symlinks);
  std::filesystem::create_directories(root + "/bin");
  std::filesystem::copy_file("/bin/kill", root + "/bin/kill");
  for (const char* unit : {"torvane-proxy.service", "torvane-icap.service"}) {
    CommandResult verify = RunCommand(
        {"systemd-analyze", "verify", "--root=" + root, std::string("/lib/systemd/system/") + unit},
        {{"MANPATH", root + "/usr/share/man"}});
    EXPECT_EQ(verify.exitCode, 0) << unit << ": " << verify.out << verify.err;
    EXPECT_EQ(verify.out + verify.err, "") << unit;
  }
}

}  // namespace
