// The registry file: readers and writers, locking and atomic replacement.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "platform/last_error.h"
#include "tests/support/registry_test_env.h"

namespace reg = platform::registry;

namespace {

// Calls the store functions directly on the file named by TORVANE_REGISTRY and checks results,
// file contents and file identity. Writers return 0 or an ERROR_ code, while readers treat a store
// they cannot read as empty. A changed inode number serves as proof that a write put a new file in
// place. The concurrency tests share WriteValues and ExpectEveryValue between processes and
// threads, and the large-store test keeps an expected hive in step with the store through ManyKeys
// and SubtreeRange. Paths here are relative to HKLM.
constexpr const char* kKey = "SOFTWARE\\Brindlecote\\Torvane";

class RegistryStore : public RegistryTest {};

// A file renamed over the path brings its own inode, whereas writing in place keeps the old one.
// Comparing two results thus tells whether the store was replaced.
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
  // Readers answer with nothing when the file is missing, but a delete reports that there was
  // nothing to delete.
  EXPECT_EQ(reg::DeleteValue(kKey, "Debug"), static_cast<long>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reg::DeleteKeyTree(kKey), static_cast<long>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryStore, PathComesFromTheEnvironmentOnEachCall) {
  EXPECT_EQ(reg::StorePath(), path_);
  // Only StorePath is called while the variable is unset, so the default file is never opened.
  unsetenv("TORVANE_REGISTRY");
  EXPECT_EQ(reg::StorePath(), "/var/lib/torvane/registry.reg");
  // Names the test's file again, so that later calls in this process do not go to the default
  // path.
  setenv("TORVANE_REGISTRY", path_.c_str(), 1);
}

TEST_F(RegistryStore, ValuesRoundTripWithNamesInAnyCase) {
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Text("Debug", "on")), 0);
  // A trailing backslash and different case still lead to the key made above, so no second key
  // appears.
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
  // Debug, MaxCacheAge and the default value; writing DEBUG replaced Debug's data instead of
  // adding a fourth.
  EXPECT_EQ(reg::ListValues(kKey).size(), 3u);
  EXPECT_EQ(reg::LoadHive().keys.size(), 3u);  // the key and its two parents

  EXPECT_TRUE(reg::KeyExists("SOFTWARE"));
  EXPECT_TRUE(reg::KeyExists("software\\brindlecote"));
  EXPECT_EQ(reg::CreateKey(std::string(kKey) + "\\Sub"), 0);
  // One call makes both Other and Deep.
  EXPECT_EQ(reg::CreateKey("Software\\Brindlecote\\Other\\Deep"), 0);
  // Only direct children are listed, by their last name part and in the order they were made, so
  // Deep is missing and Torvane precedes Other.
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
  // The value went with the line before, so a second delete finds nothing. A missing key gives the
  // same code as a missing value.
  EXPECT_EQ(reg::DeleteValue("A\\Torvane", "v"), static_cast<long>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reg::DeleteValue("A\\Missing", "v"), static_cast<long>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(reg::QueryValue("A\\Torvane", "w"));

  EXPECT_EQ(reg::DeleteKeyTree("a\\TORVANE"), 0);
  EXPECT_FALSE(reg::KeyExists("A\\Torvane"));
  EXPECT_FALSE(reg::KeyExists("A\\Torvane\\Sub\\Deeper"));
  EXPECT_TRUE(reg::KeyExists("A\\TorvaneX"));  // a sibling sharing the prefix stays
  EXPECT_TRUE(reg::KeyExists("A"));
  EXPECT_EQ(reg::DeleteKeyTree("A\\Torvane"), static_cast<long>(ERROR_FILE_NOT_FOUND));
  // An empty path means the root, which cannot be deleted.
  EXPECT_EQ(reg::DeleteKeyTree(""), static_cast<long>(ERROR_ACCESS_DENIED));
  // A lone backslash also comes down to the root, which holds no values. That is reported as a bad
  // parameter, not as denied access.
  EXPECT_EQ(reg::SetValue("\\", reg::Value::Dword("v", 1)),
            static_cast<long>(ERROR_INVALID_PARAMETER));
}

TEST_F(RegistryStore, AddValueLeavesAnExistingValueAlone) {
  EXPECT_EQ(reg::AddValue(kKey, reg::Value::Text("Debug", "on")), 0);
  // Names differing only in case count as the same value, so this is a duplicate.
  EXPECT_EQ(reg::AddValue(kKey, reg::Value::Text("DEBUG", "off")),
            static_cast<long>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(reg::QueryValue(kKey, "Debug")->AsText(), "on");
}

TEST_F(RegistryStore, WriterCreatesTheFolder) {
  // Neither a nor b exists yet, so the write has to make two levels of folders.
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
    // The deletes expect this code too, not ERROR_FILE_NOT_FOUND: failing to get at the store is
    // reported ahead of the key being absent.
    const long denied = ERROR_ACCESS_DENIED;
    EXPECT_EQ(reg::SetValue(kKey, reg::Value::Dword("v", 1)), denied);
    EXPECT_EQ(reg::AddValue(kKey, reg::Value::Dword("v", 1)), denied);
    EXPECT_EQ(reg::CreateKey(kKey), denied);
    EXPECT_EQ(reg::DeleteKeyTree(kKey), denied);
    EXPECT_EQ(reg::DeleteValue(kKey, "v"), denied);
    EXPECT_EQ(reg::ImportHive(reg::ParseRegFile("[HKLM\\K]\n\"v\"=dword:1\n")), denied);
    // A reader gets an empty hive from the same path on which the writers fail.
    EXPECT_FALSE(reg::KeyExists(kKey));
  }
  EXPECT_TRUE(std::filesystem::is_directory(isFolder));
  EXPECT_EQ(ReadWholeFile(folder_ + "/plain"), "x");
}

TEST_F(RegistryStore, UnwritableFolderForAnOrdinaryUser) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  // The store is created while the folder is still writable, so the write below fails at replacing
  // an existing file, not at making the first one.
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Dword("v", 1)), 0);
  const std::string before = ReadStore();
  // Takes away the right to create or rename entries in the folder. The store file itself keeps
  // its mode, but replacing it needs a new entry.
  chmod(folder_.c_str(), 0555);
  EXPECT_EQ(reg::SetValue(kKey, reg::Value::Dword("v", 2)), static_cast<long>(ERROR_ACCESS_DENIED));
  // Gives the right back, so that the folder's contents can be removed afterwards.
  chmod(folder_.c_str(), 0755);
  EXPECT_EQ(ReadStore(), before);
}

TEST_F(RegistryStore, WritesReplaceTheFileWholeAndLeaveNoTemporaryFile) {
  // 5000 bytes of data make the file long enough for a write in pieces to be caught half done by
  // the reader thread below.
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Text("Base", std::string(5000, 'b'))), 0);
  chmod(path_.c_str(), 0640);
  const ino_t first = InodeOf(path_);
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Dword("n", 1)), 0);
  EXPECT_NE(InodeOf(path_), first);  // renamed over, never rewritten in place
  struct stat info {};
  stat(path_.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // the replaced file's mode is kept

  const ino_t second = InodeOf(path_);
  // N matches n and the data is equal, so the hive would stay the same.
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Dword("N", 1)), 0);
  EXPECT_EQ(InodeOf(path_), second);  // no change, no write

  // Readers running beside a writer always see a whole file.
  std::atomic<bool> bStop = false;
  // Counts the reads that saw a damaged store. The reader thread adds to it, and it is checked
  // after the join.
  std::atomic<int> partial = 0;
  std::thread reader([&] {
    while (!bStop) {
      reg::ParseResult parsed = reg::ParseRegFile(ReadStore());
      const reg::Key* key = reg::FindKey(parsed.hive, kKey);
      // Base and n both exist before the thread starts, so a parse error, a missing key or fewer
      // than two values can only come from an incomplete file.
      if (!parsed.errors.empty() || key == nullptr || key->values.size() < 2) ++partial;
    }
  });
  for (uint32_t i = 0; i < 200; ++i) {
    // n is already 1, so starting at 2 makes each of the 200 calls a real change and thus a real
    // write.
    ASSERT_EQ(reg::SetValue(kKey, reg::Value::Dword("n", i + 2)), 0);
  }
  bStop = true;
  reader.join();
  EXPECT_EQ(partial, 0);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // The lock file stays beside the store after the writes; a leftover temporary file would show up
  // as a third name.
  EXPECT_EQ(names, (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
}

constexpr int kWriters = 6;
constexpr int kValuesEach = 30;

// Adds the values w<writer>_0 to w<writer>_29 to one shared key. The names differ between writers,
// so one that is missing afterwards means a write that was overwritten by another writer's older
// copy.
void WriteValues(int writer) {
  for (int i = 0; i < kValuesEach; ++i) {
    std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
    ASSERT_EQ(reg::SetValue(kKey, reg::Value::Dword(name, static_cast<uint32_t>(i))), 0);
  }
}

// Expects 6 * 30 = 180 values, then looks up each one by name. The count catches strays, and the
// lookups catch lost values or wrong data. Call it after the writers have ended.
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
    // The child inherits the environment and so works on the same store file.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      WriteValues(writer);
      // _exit ends the child here, without going back into the test run or through the fixture's
      // cleanup, which would act on the folder the other writers use. Failed assertions in the
      // child are unknown to the parent, so they travel as exit status 1.
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails the WIFEXITED part, so a crash is not mistaken for success.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectEveryValue();
}

TEST_F(RegistryStore, ConcurrentWriterThreadsLoseNothing) {
  std::vector<std::thread> threads;
  // Threads are a case apart from processes: a lock owned by the process, such as a POSIX fcntl
  // lock, would not keep them from each other.
  for (int writer = 0; writer < kWriters; ++writer) threads.emplace_back(WriteValues, writer);
  for (std::thread& thread : threads) thread.join();
  ExpectEveryValue();
}

TEST_F(RegistryStore, RegeditExportAsTheStoreIsReadAndRewrittenAsUtf8) {
  WriteStore(WindowsExportBytes(RegeditExportText()));
  EXPECT_EQ(reg::QueryValue(kKey, "ClamAVScanDirectory")->AsText(), "C:\\TEMP\\");
  EXPECT_EQ(reg::QueryValue(kKey, "MaxSizeForScanning")->AsDword(), 0x200000u);
  // A write to an unrelated key is enough to have the whole file written anew, in the store's own
  // encoding.
  ASSERT_EQ(reg::SetValue("SOFTWARE\\Other", reg::Value::Dword("v", 1)), 0);
  // The text starts at the first byte, so the UTF-16 byte-order mark is gone.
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

TEST_F(RegistryStore, ReadStoreNamesTheFileAndWhatFailedInIt) {
  EXPECT_EQ(reg::ReadStore().path, path_);
  EXPECT_EQ(reg::ReadStore().readError, ENOENT);

  const std::string header = "Windows Registry Editor Version 5.00\r\n";
  // Drops the two bytes of the byte-order mark.
  const std::string utf16 = WindowsExportBytes(u"Windows Registry Editor Version 5.00\n").substr(2);
  const struct {
    const char* label;
    std::string bytes;
    bool bExportFile;
    int line;  // of the first error; 0: none
    std::string text;
  } cases[] = {
      {"whole", header + "[HKLM\\K]\r\n\"a\"=dword:1\r\n", true, 0, ""},
      {"cut short in a line", header + "[HKLM\\K]\r\n\"a\"=dword:1\r\n\"b\"=\"unfinish", true, 4,
       "\"b\"=\"unfinish"},
      {"no header", "\n; note\n[HKLM\\K]\n\"a\"=dword:1\n", false, 3, "[HKLM\\K]"},
      {"UTF-16 without its byte-order mark", utf16, false, 1, utf16.substr(0, utf16.find('\n'))},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\n",
                   11),
       false, 1,
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10)},
      {"a long bad line", header + std::string(1000, 'x'), true, 2, std::string(200, 'x')},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.label);
    WriteStore(each.bytes);
    const reg::StoreRead read = reg::ReadStore();
    EXPECT_EQ(read.path, path_);
    EXPECT_EQ(read.readError, 0);
    EXPECT_EQ(read.parsed.bExportFile, each.bExportFile);
    if (each.line == 0) {
      EXPECT_TRUE(read.parsed.errors.empty());
    } else {
      ASSERT_FALSE(read.parsed.errors.empty());
      // Only the first error is checked, since the lines after it may add more.
      EXPECT_EQ(read.parsed.errors.front().line, each.line);
      EXPECT_EQ(read.parsed.errors.front().text, each.text);
    }
  }
  // The lines that parse are still read, with or without a header.
  WriteStore("[HKLM\\K]\n\"a\"=dword:1\n");
  EXPECT_EQ(reg::QueryValue("K", "a")->AsDword(), 1u);

  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  // A folder at the path can be opened but not read as a file, so the error differs from ENOENT.
  // The hive is empty all the same.
  EXPECT_EQ(reg::ReadStore().readError, EISDIR);
  EXPECT_TRUE(reg::ReadStore().parsed.hive.keys.empty());
}

TEST_F(RegistryStore, ValuesReadWithTheTypeTheyWereStoredAs) {
  WriteStore(
      "Windows Registry Editor Version 5.00\n"
      "[HKLM\\K]\n"
      "\"AsText\"=\"2097152\"\n"
      "\"AsDword\"=dword:00200000\n"
      "\"ShortDword\"=hex(4):00,00,20\n"
      "\"Binary\"=hex:00,00,20,00\n"
      "\"Expand\"=hex(2):41,00,00,00\n");
  // Sizes are those of the stored bytes. The text 2097152 has 7 characters and a closing zero, so
  // 8. ShortDword keeps its 3 bytes without padding. Expand is UTF-16 in the file, 41,00 and
  // 00,00, and becomes one UTF-8 letter and a zero, so 2.
  const struct {
    const char* name;
    uint32_t type;
    size_t size;
  } cases[] = {
      {"AsText", reg::REG_SZ, 8},        {"AsDword", reg::REG_DWORD, 4},
      {"ShortDword", reg::REG_DWORD, 3}, {"Binary", reg::REG_BINARY, 4},
      {"Expand", reg::REG_EXPAND_SZ, 2},
  };
  const reg::Hive hive = reg::LoadHive();
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto queried = reg::QueryValue("K", each.name);
    ASSERT_TRUE(queried);
    EXPECT_EQ(queried->type, each.type);
    EXPECT_EQ(queried->data.size(), each.size);
    // The value found in a loaded hive must equal the one that QueryValue gets from the file.
    const reg::Value* found = reg::FindValue(*reg::FindKey(hive, "k"), each.name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, *queried);
  }
  EXPECT_EQ(reg::FindValue(*reg::FindKey(hive, "K"), "Missing"), nullptr);
}

// A hive of count keys below Big in tree order: key i lies below key (i - 1) / 10 (key 0
// being Big), so each key has ten children; two values each.
reg::Hive ManyKeys(size_t count) {
  std::vector<std::vector<size_t>> children(count + 1);
  // Keys 1 to 10 go below key 0, keys 11 to 20 below key 1, and so on.
  for (size_t i = 1; i <= count; ++i) children[(i - 1) / 10].push_back(i);
  std::vector<std::string> paths(count + 1, "Big");
  reg::Hive hive;
  hive.keys.push_back({"Big", {}});
  // The stack is filled in reverse, so that the lowest number is popped first: K1, then K11, then
  // K111.
  std::vector<size_t> pending(children[0].rbegin(), children[0].rend());
  while (!pending.empty()) {
    const size_t i = pending.back();
    pending.pop_back();
    // The parent's path is already set, because a key is pushed only after its parent has been
    // popped.
    paths[i] = paths[(i - 1) / 10] + "\\K" + std::to_string(i);
    hive.keys.push_back({paths[i],
                         {reg::Value::Dword("Index", static_cast<uint32_t>(i)),
                          reg::Value::Text("Name", "key " + std::to_string(i))}});
    // Children go on top of the waiting siblings, so a whole subtree is finished before the next
    // sibling begins. That yields tree order.
    pending.insert(pending.end(), children[i].rbegin(), children[i].rend());
  }
  return hive;
}

// Where path's key and its subtree lie in a hive in tree order: [begin, end).
std::pair<std::ptrdiff_t, std::ptrdiff_t> SubtreeRange(const reg::Hive& hive,
                                                       const std::string& path) {
  const reg::Key* key = reg::FindKey(hive, path);
  EXPECT_NE(key, nullptr) << path;
  // FindKey points into hive.keys, so the difference is the key's index. A missing key has already
  // been recorded as a failure, and 0 merely keeps the arithmetic valid.
  const std::ptrdiff_t begin = key ? key - hive.keys.data() : 0;
  // The loop counts the keys that follow and begin with the path and a backslash, so a sibling
  // that merely shares the prefix ends the range. This comparison heeds case, unlike FindKey, so
  // path must use the stored spelling.
  std::ptrdiff_t end = begin + 1;
  while (end < std::ssize(hive.keys) && hive.keys[end].path.starts_with(path + "\\")) ++end;
  return {begin, end};
}

TEST_F(RegistryStore, TenThousandKeysReadAndUpdated) {
  reg::Hive expected = ManyKeys(10000);
  WriteStore(reg::FormatRegFile(expected));
  const reg::StoreRead read = reg::ReadStore();
  EXPECT_TRUE(read.parsed.errors.empty());
  EXPECT_EQ(read.parsed.hive, expected);
  EXPECT_EQ(reg::QueryValue(expected.keys.back().path, "index"), expected.keys.back().values[0]);
  // K11's children are K111 to K120.
  EXPECT_EQ(reg::ListSubKeys("Big\\K1\\K11").size(), 10u);

  // A value set deep in the file, a key made below an early key (it goes after that
  // key's subtree), a subtree deleted from the middle: the rest stays as it was.
  const std::string middle = "Big\\K5\\K51\\K512";
  ASSERT_EQ(reg::SetValue(middle, reg::Value::Text("Set", "yes")), 0);
  expected.keys[SubtreeRange(expected, middle).first].values.push_back(
      reg::Value::Text("Set", "yes"));
  // The new key takes its parents' stored spelling, Big\K2, and not the lower case given here.
  ASSERT_EQ(reg::CreateKey("big\\k2\\New"), 0);
  expected.keys.insert(expected.keys.begin() + SubtreeRange(expected, "Big\\K2").second,
                       {"Big\\K2\\New", {}});
  ASSERT_EQ(reg::DeleteKeyTree("Big\\K7\\K71"), 0);
  // Computed after the insertion above, which moved the keys behind Big\K2 along by one.
  const auto [begin, end] = SubtreeRange(expected, "Big\\K7\\K71");
  // K71 itself, its 10 children K711 to K720 and their 100 children K7111 to K7210. The next level
  // would begin at 71111, beyond the 10000 keys.
  EXPECT_EQ(end - begin, 111);
  expected.keys.erase(expected.keys.begin() + begin, expected.keys.begin() + end);
  EXPECT_EQ(reg::LoadHive(), expected);
}

TEST_F(RegistryStore, ImportAppliesAdditionsAndDeletionsInOneWrite) {
  ASSERT_EQ(reg::SetValue("Old\\Tree", reg::Value::Dword("v", 1)), 0);
  ASSERT_EQ(reg::SetValue("Keep", reg::Value::Text("drop", "x")), 0);
  ASSERT_EQ(reg::SetValue("Keep", reg::Value::Text("stay", "y")), 0);
  // Deleting Old takes Old\Tree with it, and deleting a key that never existed is no error. The
  // section keep and the name DROP must match Keep and drop despite their case.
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
