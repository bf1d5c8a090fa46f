// The virus cache file: its format, expiry at load, and the save that replaces the
// file whole.
#include "filter/cache/virus_cache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_fixture.h"

namespace {

class VirusCacheTest : public EngineTest {
 protected:
  VirusCacheTest() {
    ClearVirusCache();
    ChangeSettings([](Settings& s) {
      s.MaxCacheAge = 3600;
      s.MaxCacheEntries = Settings{}.MaxCacheEntries;
    });
  }
  ~VirusCacheTest() override { ClearVirusCache(); }

  std::string CacheFile() const { return dir_.File("viruscache.txt"); }

  static void Merge(const std::string& uri, const std::string& virus, int64_t time) {
    DetectionRecord record;
    record.szURI = uri;
    record.szVirusName = virus;
    record.lTime = time;
    MergeIntoVirusCache(record);
  }

  static const CURICacheEntry* Entry(const std::string& key) {
    auto it = MyVirusCache.find(key);
    return it == MyVirusCache.end() ? nullptr : it->second.get();
  }
};

// The file is a sequence of words: a record whose key or virus name the format cannot
// hold (the name comes from the scanner's output) is left out, so that the records
// after it still load.
TEST_F(VirusCacheTest, RecordsTheFormatCannotHoldDoNotSpoilTheOthers) {
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  Merge("http://a.test/1", "Two Words", now);
  Merge("http://b.test/2", "", now);
  Merge("http://c.test/3", "Virus.C", now);
  SaveVirusCacheFile("WorkingThread");
  ClearVirusCache();
  LoadVirusCacheFile();
  EXPECT_EQ(VirusCacheEntryCount(), 1);
  EXPECT_NE(Entry("http://c.test/3"), nullptr);
}

// A NUL in a key or a virus name (a damaged file, a scanner's output) cannot be written
// back: the save writes text, and an empty word would shift every later record out of
// place. Such a record is skipped at the load and left out of the save.
TEST_F(VirusCacheTest, RecordsWithANulDoNotSpoilTheOthers) {
  using namespace std::string_literals;
  const std::string now = std::to_string(std::time(nullptr));
  WriteWholeFile(CacheFile(), "1\n3\n\0http://a.test/\nVirus.A\n1\n"s + now +
                                  "\nhttp://b.test/\nVirus\0B\n1\n"s + now +
                                  "\nhttp://c.test/\nVirus.C\n1\n" + now + "\n");
  LoadVirusCacheFile();
  EXPECT_EQ(VirusCacheEntryCount(), 1);
  EXPECT_NE(Entry("http://c.test/"), nullptr);
  EXPECT_TRUE(output_.Contains("GetFilterVersion: cache entry the format cannot hold, skipped"));

  const int32_t time = static_cast<int32_t>(std::stol(now));
  Merge("http://d.test/", "\0Virus.D"s, time);
  Merge("http://e.test/", "Virus.E", time);
  SaveVirusCacheFile("WorkingThread");
  ClearVirusCache();
  LoadVirusCacheFile();
  EXPECT_EQ(VirusCacheEntryCount(), 2);
  EXPECT_NE(Entry("http://c.test/"), nullptr);
  ASSERT_NE(Entry("http://e.test/"), nullptr);
  EXPECT_EQ(Entry("http://e.test/")->szVirusName, "Virus.E");
}

TEST_F(VirusCacheTest, SaveWritesKeysInByteOrderAndLoadReadsThemBack) {
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  Merge("http://z.test/last", "Virus.Z", now - 5);
  Merge("http://a.test/%41b", "Virus.A", now - 10);
  Merge("HTTP://UPPER.test/", "Virus.U", now);
  Merge("http://a.test/%41b", "Virus.Other", now - 1);
  SaveVirusCacheFile("WorkingThread");

  EXPECT_EQ(ReadWholeFile(CacheFile()),
            "1\n3\n"
            "HTTP://UPPER.test/\nVirus.U\n1\n" +
                std::to_string(now) +
                "\n"
                "http://a.test/%41b\nVirus.A\n2\n" +
                std::to_string(now - 1) +
                "\n"
                "http://z.test/last\nVirus.Z\n1\n" +
                std::to_string(now - 5) + "\n");
  EXPECT_TRUE(output_.Contains("WorkingThread: Saved http://a.test/%41b - Virus.A - 2 - "));

  ClearVirusCache();
  LoadVirusCacheFile();
  ASSERT_EQ(VirusCacheEntryCount(), 3);
  const CURICacheEntry* entry = Entry("http://a.test/%41b");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->szURI, "http://a.test/%41b");
  EXPECT_EQ(entry->szURL, "http://a.test/Ab");
  EXPECT_EQ(entry->szVirusName, "Virus.A");
  EXPECT_EQ(entry->iRequested, 2);
  EXPECT_EQ(entry->lLastRequested, now - 1);
  // Lookups use the key as the request stage makes it, undecoded.
  CachedVirus found;
  EXPECT_TRUE(LookupVirusCache("http://a.test/%41b", &found));
  EXPECT_EQ(found.szURL, "http://a.test/Ab");
  EXPECT_FALSE(LookupVirusCache("http://a.test/Ab", &found));
}

// URLs longer than 8191 bytes, which the request stage reads whole, are kept across a
// restart as well, up to the longest it reads; a word beyond that is skipped.
TEST_F(VirusCacheTest, LongUrlsSurviveSaveAndLoad) {
  const int64_t now = std::time(nullptr);
  std::vector<std::string> kept;
  for (size_t length : {size_t{8191}, size_t{8192}, size_t{40000}, size_t{(1u << 20) - 1}}) {
    const std::string prefix = "http://long.test/" + std::to_string(length) + "?";
    kept.push_back(prefix + std::string(length - prefix.size(), 'q'));
    Merge(kept.back(), "Long.Virus", now);
  }
  const std::string tooLong = "http://long.test/" + std::string(1u << 20, 'x');
  Merge(tooLong, "Long.Virus", now);
  SaveVirusCacheFile("WorkingThread");
  ClearVirusCache();
  LoadVirusCacheFile();
  EXPECT_EQ(VirusCacheEntryCount(), static_cast<int>(kept.size()));
  for (const std::string& url : kept) {
    CachedVirus found;
    EXPECT_TRUE(LookupVirusCache(url, &found)) << url.size();
  }
}

// More records than MaxCacheEntries in the file: the most recently requested load.
TEST_F(VirusCacheTest, LoadKeepsTheBoundOfEntries) {
  ChangeSettings([](Settings& s) { s.MaxCacheEntries = 2; });
  const int64_t now = std::time(nullptr);
  WriteWholeFile(CacheFile(), "1\n3\nhttp://a.test/\nV\n1\n" + std::to_string(now) +
                                  "\nhttp://b.test/\nV\n1\n" + std::to_string(now - 60) +
                                  "\nhttp://c.test/\nV\n1\n" + std::to_string(now - 1) + "\n");
  LoadVirusCacheFile();
  EXPECT_EQ(VirusCacheEntryCount(), 2);
  EXPECT_NE(Entry("http://a.test/"), nullptr);
  EXPECT_EQ(Entry("http://b.test/"), nullptr);
  EXPECT_NE(Entry("http://c.test/"), nullptr);
  EXPECT_TRUE(output_.Contains("GetFilterVersion: the virus cache holds its bound of 2 entries"));
}

// Times are 64-bit: past 2038 they are saved and read back as they are (the file
// stores decimal text, so its format is the same); a time too large for 64 bits is
// malformed.
TEST_F(VirusCacheTest, TimesAfter2038SurviveSaveAndLoad) {
  const int64_t times[] = {2147483647, 2147483648, 4102444800, 253402300799};
  for (int64_t time : times) Merge("http://t.test/" + std::to_string(time), "V", time);
  SaveVirusCacheFile("WorkingThread");
  EXPECT_NE(ReadWholeFile(CacheFile()).find("\n253402300799\n"), std::string::npos);
  EXPECT_TRUE(
      output_.Contains("WorkingThread: Saved http://t.test/4102444800 - V - 1 - 4102444800"));
  ClearVirusCache();
  LoadVirusCacheFile();
  ASSERT_EQ(VirusCacheEntryCount(), 4);
  for (int64_t time : times) {
    const CURICacheEntry* entry = Entry("http://t.test/" + std::to_string(time));
    ASSERT_NE(entry, nullptr) << time;
    EXPECT_EQ(entry->lLastRequested, time);
  }

  ClearVirusCache();
  WriteWholeFile(CacheFile(), "1\n1\nhttp://t.test/\nV\n1\n9223372036854775808\n");
  LoadVirusCacheFile();
  EXPECT_EQ(VirusCacheEntryCount(), 0);
}

TEST_F(VirusCacheTest, RecordExactlyMaxCacheAgeOldIsLoadedOneSecondOlderIsDropped) {
  // The boundary needs the same second in the test and in the load.
  for (int attempt = 0; attempt < 5; attempt++) {
    ClearVirusCache();
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    WriteWholeFile(CacheFile(), "1\n2\nhttp://kept.test/\nV\n1\n" + std::to_string(now - 3600) +
                                    "\nhttp://dropped.test/\nV\n1\n" + std::to_string(now - 3601) +
                                    "\n");
    LoadVirusCacheFile();
    if (std::time(nullptr) != now) continue;
    EXPECT_NE(Entry("http://kept.test/"), nullptr);
    EXPECT_EQ(Entry("http://dropped.test/"), nullptr);
    EXPECT_TRUE(output_.Contains("GetFilterVersion: cache entry it too old"));
    return;
  }
  FAIL() << "the clock moved during every attempt";
}

TEST_F(VirusCacheTest, FileContentsThatLoadOnlyPartly) {
  const std::string now = std::to_string(std::time(nullptr));
  struct Case {
    const char* name;
    std::string file;
    int entries;
  };
  const Case cases[] = {
      {"version 2", "2\n1\nhttp://a.test/\nV\n1\n" + now + "\n", 0},
      {"count larger than the records",
       "1\n5\nhttp://a.test/\nV\n1\n" + now + "\nhttp://b.test/\nV\n1\n" + now + "\n", 2},
      {"same key twice",
       "1\n2\nhttp://a.test/\nFirst\n1\n" + now + "\nhttp://a.test/\nLater\n7\n" + now + "\n", 1},
      {"malformed counter",
       "1\n2\nhttp://a.test/\nV\nmany\n" + now + "\nhttp://b.test/\nV\n1\n" + now + "\n", 0},
      {"empty file", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearVirusCache();
    WriteWholeFile(CacheFile(), c.file);
    LoadVirusCacheFile();
    EXPECT_EQ(VirusCacheEntryCount(), c.entries);
  }
  const CURICacheEntry* entry = nullptr;
  ClearVirusCache();
  WriteWholeFile(CacheFile(), cases[2].file);
  LoadVirusCacheFile();
  entry = Entry("http://a.test/");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->szVirusName, "Later");
  EXPECT_EQ(entry->iRequested, 7);
}

TEST_F(VirusCacheTest, FirstSaveAfterAnotherVersionWritesVersionOne) {
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  WriteWholeFile(CacheFile(), "2\n1\nhttp://a.test/\nV\n1\n" + std::to_string(now) + "\n");
  LoadVirusCacheFile();
  EXPECT_TRUE(output_.Contains(
      "GetFilterVersion: error loading cache file Version 2 differences from expected 1"));
  Merge("http://b.test/", "W", now);
  SaveVirusCacheFile("WorkingThread");
  EXPECT_EQ(ReadWholeFile(CacheFile()),
            "1\n1\nhttp://b.test/\nW\n1\n" + std::to_string(now) + "\n");
}

TEST_F(VirusCacheTest, EmptyCacheLeavesAnOldFileUntouched) {
  WriteWholeFile(CacheFile(), "1\n1\nhttp://old.test/\nV\n1\n12\n");
  SaveVirusCacheFile("TerminateFilter");
  EXPECT_EQ(ReadWholeFile(CacheFile()), "1\n1\nhttp://old.test/\nV\n1\n12\n");
}

size_t FilesIn(const std::string& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) count++;
  return count;
}

// A save that cannot be written completely (a full disk, here a file size limit)
// keeps the old file as it was and leaves no partial file behind.
TEST_F(VirusCacheTest, InterruptedSaveKeepsTheOldFile) {
  const std::string folder = dir_.File("cache/");
  mkdir(folder.c_str(), 0700);
  ChangeSettings([&](Settings& s) { s.VirusCacheFilename = folder + "viruscache.txt"; });
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  Merge("http://first.test/", "V", now);
  SaveVirusCacheFile("WorkingThread");
  const std::string old = ReadWholeFile(folder + "viruscache.txt");
  for (int i = 0; i < 200; i++) Merge("http://many.test/" + std::to_string(i), "V", now);

  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  SaveVirusCacheFile("WorkingThread");
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_EQ(ReadWholeFile(folder + "viruscache.txt"), old);
  EXPECT_EQ(FilesIn(folder), 1u);
  EXPECT_TRUE(
      output_.Contains("WorkingThread: error saving cache to " + folder + "viruscache.txt"));

  // The next save succeeds and replaces the file.
  SaveVirusCacheFile("WorkingThread");
  EXPECT_EQ(ReadWholeFile(folder + "viruscache.txt").rfind("1\n201\n", 0), 0u);
  EXPECT_EQ(FilesIn(folder), 1u);
}

TEST_F(VirusCacheTest, SaveIntoAMissingFolderIsLoggedAndKeepsTheCache) {
  ChangeSettings([&](Settings& s) { s.VirusCacheFilename = dir_.File("missing/viruscache.txt"); });
  Merge("http://a.test/", "V", 1);
  SaveVirusCacheFile("TerminateFilter");
  EXPECT_TRUE(output_.Contains("TerminateFilter: error saving cache to " +
                               dir_.File("missing/viruscache.txt")));
  EXPECT_EQ(VirusCacheEntryCount(), 1);
}

std::vector<std::string> LeftoversIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("viruscache.txt.", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A process killed (kill -9) while it saves leaves its new file beside the cache file;
// the next start removes such leftovers of its own, and nothing else that merely looks
// alike, and loads the last complete save.
TEST_F(VirusCacheTest, LeftoversOfSavesKilledMidwayAreRemovedAtStart) {
  const std::string folder = dir_.File("cache/");
  mkdir(folder.c_str(), 0700);
  ChangeSettings([&](Settings& s) {
    s.VirusCacheFilename = folder + "viruscache.txt";
    s.Debug = false;
  });
  const int64_t now = std::time(nullptr);
  constexpr int kEntries = 20000;
  for (int i = 0; i < kEntries; i++) {
    Merge("http://many.test/" + std::to_string(i) + "/" + std::string(60, 'p'), "V", now);
  }
  SaveVirusCacheFile("WorkingThread");  // one complete file to begin with

  for (int attempt = 0; attempt < 20 && LeftoversIn(folder).empty(); attempt++) {
    const pid_t saver = fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
      for (;;) SaveVirusCacheFile("WorkingThread");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + 37 * attempt));
    kill(saver, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(saver, &status, 0), saver);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  const std::vector<std::string> leftovers = LeftoversIn(folder);
  ASSERT_FALSE(leftovers.empty()) << "no save was caught midway";

  // Names that only look alike stay, and so does whatever a link points at.
  const std::string target = dir_.File("precious.txt");
  WriteWholeFile(target, "precious\n");
  for (const char* name : {"viruscache.txt.ABCDEFG", "viruscache.txt.AB-DEF", "viruscache.txt.",
                           "otherfile.txt.ABCDEF", "viruscache.txt.keep"}) {
    WriteWholeFile(folder + name, "x\n");
  }
  ASSERT_EQ(symlink(target.c_str(), (folder + "viruscache.txt.LINK01").c_str()), 0);
  ASSERT_EQ(mkdir((folder + "viruscache.txt.DIR001").c_str(), 0700), 0);

  ClearVirusCache();
  LoadVirusCacheFile();
  EXPECT_EQ(VirusCacheEntryCount(), kEntries);
  EXPECT_EQ(LeftoversIn(folder),
            (std::vector<std::string>{"viruscache.txt.", "viruscache.txt.AB-DEF",
                                      "viruscache.txt.ABCDEFG", "viruscache.txt.DIR001",
                                      "viruscache.txt.LINK01", "viruscache.txt.keep"}));
  EXPECT_TRUE(FileExists(folder + "otherfile.txt.ABCDEF"));
  EXPECT_EQ(ReadWholeFile(target), "precious\n");
  EXPECT_EQ(output_.Count("left by an interrupted cache save"), static_cast<int>(leftovers.size()));
  EXPECT_TRUE(output_.Contains("GetFilterVersion: removed " + folder + leftovers.front() +
                               ", left by an interrupted cache save"));
}

}  // namespace
