// The torvane package installed, upgraded, removed and purged in a scratch root by
// dpkg, with its maintainer scripts: the service user, the folders, the production
// defaults, the registration, and what each step keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/package/package_root.h"

namespace {

class PackageLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MayInstall()) GTEST_SKIP() << "installing into a root needs root";
  }
  // The line of a value of Torvane's key in the registry file ("Name"=data).
  bool HoldsValue(const std::string& name, const std::string& data) const {
    return root_.Registry().find("\"" + name + "\"=" + data + "\n") != std::string::npos;
  }
  // The folders the service may write to, from its unit's ReadWritePaths.
  std::vector<std::string> WritableFolders() const {
    std::vector<std::string> folders;
    std::istringstream lines(ReadWholeFile(root_.At("/lib/systemd/system/torvane-proxy.service")));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("ReadWritePaths=")) continue;
      std::istringstream paths(line.substr(line.find('=') + 1));
      for (std::string path; paths >> path;) folders.push_back(path);
    }
    return folders;
  }

  PackageRoot root_;
};

TEST_F(PackageLifecycle, InstallUpgradeRemovePurge) {
  CommandResult install = root_.Install();
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

  // A system account without a login, and the folders: the registry's folder is
  // root's, readable by the service; what the service writes is its own.
  const std::string uid = root_.AccountField(3);
  const std::string gid = root_.AccountField(4);
  ASSERT_FALSE(uid.empty()) << ReadWholeFile(root_.At("/etc/passwd"));
  EXPECT_LT(std::stoi(uid), 1000);
  EXPECT_EQ(root_.AccountField(6), "/var/lib/torvane");
  EXPECT_EQ(root_.AccountField(7), "/usr/sbin/nologin");
  EXPECT_EQ(Ownership(root_.At("/var/lib/torvane")), "0:" + gid + " 0750");
  for (const char* folder : {"/var/lib/torvane/cache", "/var/lib/torvane/statistics",
                             "/var/lib/torvane/scan", "/var/lib/torvane/tmp", "/var/log/torvane"}) {
    EXPECT_EQ(Ownership(root_.At(folder)), uid + ":" + gid + " 0750") << folder;
  }

  // The production defaults, naming the paths inside the root.
  const std::string r = root_.Path();
  const struct {
    const char* name;
    std::string data;
  } kDefaults[] = {
      {"Debug", "\"off\""},
      {"UseClamAVLibrary", "\"on\""},
      {"ClamAVDBDirectory", "\"/var/lib/clamav\""},
      {"DebugFilename", "\"" + r + "/var/log/torvane/Torvane.log\""},
      {"ClamAVScanDirectory", "\"" + r + "/var/lib/torvane/scan/\""},
      {"ClamAVTempDirectory", "\"" + r + "/var/lib/torvane/tmp\""},
      {"StatisticDirectory", "\"" + r + "/var/lib/torvane/statistics/\""},
      {"VirusCacheFilename", "\"" + r + "/var/lib/torvane/cache/viruscache.txt\""},
      {"AccessForbiddenPageTemplateFilename", "\"" + r + "/usr/share/torvane/access-denied.html\""},
      {"URIexceptionFilename", "\"" + r + "/etc/torvane/uri-exceptions.txt\""},
      {"MaxSizeForScanning", "dword:06400000"},
      {"TrickleAfter", "dword:0000000a"},
      {"MaintenanceFromIP", "\"127.0.0.1\""},
  };
  for (const auto& value : kDefaults) {
    EXPECT_TRUE(HoldsValue(value.name, value.data)) << value.name << "=" << value.data;
  }
  EXPECT_TRUE(FileExists(root_.At("/usr/share/torvane/access-denied.html")));
  EXPECT_TRUE(FileExists(root_.At("/etc/torvane/uri-exceptions.txt")));
  // Everything the defaults have the filter write lies where the service may write.
  for (const std::string& written :
       {r + "/var/log/torvane/Torvane.log", r + "/var/lib/torvane/scan/",
        r + "/var/lib/torvane/tmp/", r + "/var/lib/torvane/statistics/",
        r + "/var/lib/torvane/cache/viruscache.txt"}) {
    bool writable = false;
    for (const std::string& folder : WritableFolders()) {
      writable = writable || written.starts_with(r + folder + "/");
    }
    EXPECT_TRUE(writable) << written;
  }
  // The proxy's administration is installed and Torvane registered in it.
  EXPECT_TRUE(HoldsValue("RelativePath", "\"Torvane.so\"")) << root_.Registry();
  EXPECT_NE(root_.Registry().find("@=\"" + r + "/usr/lib/torvane/libwebproxyadmin.so\""),
            std::string::npos);

  // An upgrade keeps the administrator's settings and the virus cache.
  ASSERT_EQ(
      root_.Reg({"add", "HKLM\\SOFTWARE\\Brindlecote\\Torvane", "/v", "Debug", "/d", "on", "/f"})
          .exitCode,
      0);
  const std::string cache = root_.At("/var/lib/torvane/cache/viruscache.txt");
  WriteWholeFile(cache, "kept across the upgrade\n");
  CommandResult upgrade = root_.Install();
  ASSERT_EQ(upgrade.exitCode, 0) << upgrade.out << upgrade.err;
  EXPECT_TRUE(HoldsValue("Debug", "\"on\""));
  EXPECT_EQ(ReadWholeFile(cache), "kept across the upgrade\n");
  EXPECT_EQ(root_.AccountField(3), uid);

  // Removing takes Torvane and the administration out; the settings stay.
  CommandResult remove = root_.Dpkg({"--remove", "torvane"});
  ASSERT_EQ(remove.exitCode, 0) << remove.out << remove.err;
  EXPECT_FALSE(HoldsValue("RelativePath", "\"Torvane.so\""));
  EXPECT_EQ(root_.Registry().find("libwebproxyadmin.so"), std::string::npos);
  EXPECT_TRUE(HoldsValue("Debug", "\"on\""));
  EXPECT_FALSE(FileExists(root_.At("/usr/lib/torvane/webproxy")));
  EXPECT_TRUE(FileExists(root_.At("/etc/default/torvane")));

  // The purge removes what the package made.
  CommandResult purge = root_.Dpkg({"--purge", "torvane"});
  ASSERT_EQ(purge.exitCode, 0) << purge.out << purge.err;
  for (const char* gone : {"/var/lib/torvane", "/var/log/torvane", "/etc/default/torvane",
                           "/etc/torvane", "/usr/lib/torvane"}) {
    EXPECT_FALSE(std::filesystem::exists(root_.At(gone))) << gone;
  }
  EXPECT_EQ(root_.AccountField(3), "");
  EXPECT_EQ(ReadWholeFile(root_.At("/etc/group")).find("torvane:"), std::string::npos);
}

// An account the administrator made beforehand is used, and stays at the purge.
TEST_F(PackageLifecycle, PurgeKeepsAnAccountThePackageDidNotMake) {
  std::filesystem::create_directories(root_.At("/etc"));
  WriteWholeFile(root_.At("/etc/passwd"),
                 "torvane:x:990:990:made by the administrator:/var/lib/torvane:/bin/false\n");
  WriteWholeFile(root_.At("/etc/group"), "torvane:x:990:\n");
  CommandResult install = root_.Install();
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  EXPECT_EQ(Ownership(root_.At("/var/lib/torvane/scan")), "990:990 0750");
  CommandResult purge = root_.Dpkg({"--purge", "torvane"});
  ASSERT_EQ(purge.exitCode, 0) << purge.out << purge.err;
  EXPECT_EQ(root_.AccountField(3), "990");
  EXPECT_FALSE(std::filesystem::exists(root_.At("/var/lib/torvane")));
}

}  // namespace
