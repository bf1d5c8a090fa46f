// The registry file: readers and writers, locking and atomic replacement.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/last_error.h"
#include "tests/support/registry_test_env.h"

namespace reg = platform::registry;

namespace {

constexpr const char* kKey = "SOFTWARE\\Brindlecote\\Torvane";

class RegistryStore : public RegistryTest {};

ino_t InodeOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_ino;
}

TEST_F(RegistryStore, MissingFileIsAnEmptyHive) {
  EXPECT_TRUE(reg::LoadHive().keys.empty());
  EXPECT_FALSE(reg::KeyExists(kKey));
  EXPECT_FALSE(reg::QueryValue(kKey, "Debug"));
  EXPECT_TRUE(reg::ListValues(kKey).empty());
  EXPECT_TRUE(reg::ListSubKeys("SOFTWARE").empty());
  EXPECT_EQ(reg::DeleteValue(kKey, "Debug"), static_cast<long>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reg::DeleteKeyTree(kKey), static_cast<long>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryStore, PathComesFromTheEnvironmentOnEachCall) {
  EXPECT_EQ(reg::StorePath(), path_);
  unsetenv("TORVANE_REGISTRY");
  EXPECT_EQ(reg::StorePath(), "/var/lib/torvane/registry.reg");
  setenv("TORVANE_REGISTRY", path_.c_str(), 1);
}

TEST_F(RegistryStore, ValuesRoundTripWithNamesInAnyCase) {
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Text("Debug", "on")), 0);
  ASSERT_EQ(
      reg::SetValue("software\\BRINDLECOTE\\torvane\\", reg::Value::Dword("MaxCacheAge", 3600)), 0);
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Text("DEBUG", "off")), 0);
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Text("", "default")), 0);

  auto debug = reg::QueryValue("\\Software\\brindlecote\\TORVANE", "debug");
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->name, "Debug");  // the name as first written, the data as last
  EXPECT_EQ(debug->AsText(), "off");
  EXPECT_EQ(reg::QueryValue(kKey, "maxcacheage")->AsDword(), 3600u);
  EXPECT_EQ(reg::QueryValue(kKey, "")->AsText(), "default");
  EXPECT_EQ(reg::ListValues(kKey).size(), 3u);
  EXPECT_EQ(reg::LoadHive().keys.size(), 3u);  // the key and its two parents

  EXPECT_TRUE(reg::KeyExists("SOFTWARE"));
  EXPECT_TRUE(reg::KeyExists("software\\brindlecote"));
  EXPECT_EQ(reg::CreateKey(std::string(kKey) + "\\Sub"), 0);
  EXPECT_EQ(reg::CreateKey("Software\\Brindlecote\\Other\\Deep"), 0);
  EXPECT_EQ(reg::ListSubKeys("software\\brindlecote"),
            (std::vector<std::string>{"Torvane", "Other"}));
  EXPECT_EQ(reg::ListSubKeys(kKey), (std::vector<std::string>{"Sub"}));
}

TEST_F(RegistryStore, DeletingValuesAndTrees) {
  for (const char* key :
       {"A\\Torvane", "A\\Torvane\\Sub", "A\\Torvane\\Sub\\Deeper", "A\\TorvaneX"}) {
    ASSERT_EQ(reg::SetValue(key, reg::Value::Dword("v", 1)), 0);
  }
  ASSERT_EQ(reg::SetValue("A\\Torvane", reg::Value::Dword("w", 2)), 0);

  EXPECT_EQ(reg::DeleteValue("a\\torvane", "V"), 0);
  EXPECT_EQ(reg::DeleteValue("A\\Torvane", "v"), static_cast<long>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reg::DeleteValue("A\\Missing", "v"), static_cast<long>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(reg::QueryValue("A\\Torvane", "w"));

  EXPECT_EQ(reg::DeleteKeyTree("a\\TORVANE"), 0);
  EXPECT_FALSE(reg::KeyExists("A\\Torvane"));
  EXPECT_FALSE(reg::KeyExists("A\\Torvane\\Sub\\Deeper"));
  EXPECT_TRUE(reg::KeyExists("A\\TorvaneX"));  // a sibling sharing the prefix stays
  EXPECT_TRUE(reg::KeyExists("A"));
  EXPECT_EQ(reg::DeleteKeyTree("A\\Torvane"), static_cast<long>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reg::DeleteKeyTree(""), static_cast<long>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(reg::SetValue("\\", reg::Value::Dword("v", 1)),
            static_cast<long>(ERROR_INVALID_PARAMETER));
}

TEST_F(RegistryStore, AddValueLeavesAnExistingValueAlone) {
  EXPECT_EQ(reg::AddValue(kKey, reg::Value::Text("Debug", "on")), 0);
  EXPECT_EQ(reg::AddValue(kKey, reg::Value::Text("DEBUG", "off")),
            static_cast<long>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(reg::QueryValue(kKey, "Debug")->AsText(), "on");
}

TEST_F(RegistryStore, WriterCreatesTheFolder) {
  const std::string nested = folder_ + "/a/b/registry.reg";
  setenv("TORVANE_REGISTRY", nested.c_str(), 1);
  EXPECT_EQ(reg::SetValue(kKey, reg::Value::Dword("v", 7)), 0);
  EXPECT_EQ(reg::QueryValue(kKey, "v")->AsDword(), 7u);
  EXPECT_TRUE(std::filesystem::exists(nested));
}

TEST_F(RegistryStore, UnwritableStoreFailsAndChangesNothing) {
  // A regular file where the folder should be: no folder can be made, even as root.
  WriteFile(folder_ + "/plain", "x");
  const std::string underFile = folder_ + "/plain/registry.reg";
  // The store path is a folder: it cannot be read, so it must not be replaced.
  std::filesystem::create_directory(folder_ + "/dir.reg");
  const std::string isFolder = folder_ + "/dir.reg";
  for (const std::string& path : {underFile, isFolder}) {
    SCOPED_TRACE(path);
    setenv("TORVANE_REGISTRY", path.c_str(), 1);
    const long denied = ERROR_ACCESS_DENIED;
    EXPECT_EQ(reg::SetValue(kKey, reg::Value::Dword("v", 1)), denied);
    EXPECT_EQ(reg::AddValue(kKey, reg::Value::Dword("v", 1)), denied);
    EXPECT_EQ(reg::CreateKey(kKey), denied);
    EXPECT_EQ(reg::DeleteKeyTree(kKey), denied);
    EXPECT_EQ(reg::DeleteValue(kKey, "v"), denied);
    EXPECT_EQ(reg::ImportHive(reg::ParseRegFile("[HKLM\\K]\n\"v\"=dword:1\n")), denied);
    EXPECT_FALSE(reg::KeyExists(kKey));
  }
  EXPECT_TRUE(std::filesystem::is_directory(isFolder));
  EXPECT_EQ(ReadWholeFile(folder_ + "/plain"), "x");
}

TEST_F(RegistryStore, UnwritableFolderForAnOrdinaryUser) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Dword("v", 1)), 0);
  const std::string before = ReadStore();
  chmod(folder_.c_str(), 0555);
  EXPECT_EQ(reg::SetValue(kKey, reg::Value::Dword("v", 2)), static_cast<long>(ERROR_ACCESS_DENIED));
  chmod(folder_.c_str(), 0755);
  EXPECT_EQ(ReadStore(), before);
}

TEST_F(RegistryStore, WritesReplaceTheFileWholeAndLeaveNoTemporaryFile) {
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Text("Base", std::string(5000, 'b'))), 0);
  chmod(path_.c_str(), 0640);
  const ino_t first = InodeOf(path_);
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Dword("n", 1)), 0);
  EXPECT_NE(InodeOf(path_), first);  // renamed over, never rewritten in place
  struct stat info {};
  stat(path_.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // the replaced file's mode is kept

  const ino_t second = InodeOf(path_);
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Dword("N", 1)), 0);
  EXPECT_EQ(InodeOf(path_), second);  // no change, no write

  // Readers running beside a writer always see a whole file.
  std::atomic<bool> bStop = false;
  std::atomic<int> partial = 0;
  std::thread reader([&] {
    while (!bStop) {
      reg::ParseResult parsed = reg::ParseRegFile(ReadStore());
      const reg::Key* key = reg::FindKey(parsed.hive, kKey);
      if (!parsed.errors.empty() || key == nullptr || key->values.size() < 2) ++partial;
    }
  });
  for (uint32_t i = 0; i < 200; ++i) {
    ASSERT_EQ(reg::SetValue(kKey, reg::Value::Dword("n", i + 2)), 0);
  }
  bStop = true;
  reader.join();
  EXPECT_EQ(partial, 0);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
}

constexpr int kWriters = 6;
constexpr int kValuesEach = 30;

void WriteValues(int writer) {
  for (int i = 0; i < kValuesEach; ++i) {
    std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
    ASSERT_EQ(reg::SetValue(kKey, reg::Value::Dword(name, static_cast<uint32_t>(i))), 0);
  }
}

void ExpectEveryValue() {
  const std::vector<reg::Value> values = reg::ListValues(kKey);
  EXPECT_EQ(values.size(), static_cast<size_t>(kWriters * kValuesEach));
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int i = 0; i < kValuesEach; ++i) {
      std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
      auto value = reg::QueryValue(kKey, name);
      ASSERT_TRUE(value) << name;
      EXPECT_EQ(value->AsDword(), static_cast<uint32_t>(i));
    }
  }
}

TEST_F(RegistryStore, ConcurrentWriterProcessesLoseNothing) {
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      WriteValues(writer);
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectEveryValue();
}

TEST_F(RegistryStore, ConcurrentWriterThreadsLoseNothing) {
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) threads.emplace_back(WriteValues, writer);
  for (std::thread& thread : threads) thread.join();
  ExpectEveryValue();
}

TEST_F(RegistryStore, RegeditExportAsTheStoreIsReadAndRewrittenAsUtf8) {
  WriteStore(WindowsExportBytes(RegeditExportText()));
  EXPECT_EQ(reg::QueryValue(kKey, "ClamAVScanDirectory")->AsText(), "C:\\TEMP\\");
  EXPECT_EQ(reg::QueryValue(kKey, "MaxSizeForScanning")->AsDword(), 0x200000u);
  ASSERT_EQ(reg::SetValue("SOFTWARE\\Other", reg::Value::Dword("v", 1)), 0);
  EXPECT_TRUE(ReadStore().starts_with("Windows Registry Editor Version 5.00\n"));
  reg::Hive hive = reg::LoadHive();
  ExpectRegeditExportValues(hive);
}

TEST_F(RegistryStore, ReadersIgnoreBadLines) {
  WriteStore(
      "Windows Registry Editor Version "
      "5.00\n[HKLM\\K]\n\"a\"=dword:1\nnonsense\n\"b\"=\"x\n\"c\"=\"y\"\n");
  EXPECT_EQ(reg::ListValues("K").size(), 2u);
  EXPECT_EQ(reg::QueryValue("K", "c")->AsText(), "y");
  EXPECT_FALSE(reg::QueryValue("K", "b"));
}

TEST_F(RegistryStore, ImportAppliesAdditionsAndDeletionsInOneWrite) {
  ASSERT_EQ(reg::SetValue("Old\\Tree", reg::Value::Dword("v", 1)), 0);
  ASSERT_EQ(reg::SetValue("Keep", reg::Value::Text("drop", "x")), 0);
  ASSERT_EQ(reg::SetValue("Keep", reg::Value::Text("stay", "y")), 0);
  reg::ParseResult parsed = reg::ParseRegFile(
      "Windows Registry Editor Version 5.00\n"
      "[-HKEY_LOCAL_MACHINE\\Old]\n"
      "[-HKEY_LOCAL_MACHINE\\NeverThere]\n"
      "[HKEY_LOCAL_MACHINE\\keep]\n\"DROP\"=-\n\"new\"=dword:00000005\n"
      "[HKEY_LOCAL_MACHINE\\Fresh\\Key]\n@=\"d\"\n");
  ASSERT_TRUE(parsed.errors.empty());
  const ino_t before = InodeOf(path_);
  ASSERT_EQ(reg::ImportHive(parsed), 0);
  EXPECT_NE(InodeOf(path_), before);
  EXPECT_FALSE(reg::KeyExists("Old"));
  EXPECT_FALSE(reg::QueryValue("Keep", "drop"));
  EXPECT_EQ(reg::QueryValue("Keep", "stay")->AsText(), "y");
  EXPECT_EQ(reg::QueryValue("Keep", "new")->AsDword(), 5u);
  EXPECT_EQ(reg::QueryValue("Fresh\\Key", "")->AsText(), "d");
}

}  // namespace
