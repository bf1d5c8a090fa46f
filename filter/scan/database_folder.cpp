/*
 * Takes a snapshot of the database files in a folder and puts the difference between two snapshots
 * into words. A table of file extensions decides which directory entries count; each match is
 * looked up with stat, and the list is sorted so that two snapshots can be compared directly. The
 * comparison pairs files by name and sees a rename as one file removed and another added. Nothing
 * is kept between calls: the caller holds the earlier snapshot.
 */
#include "filter/scan/database_folder.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

namespace {

struct DatabaseExtension {
  const char* szExtension;
  bool bSignatures;
};

// The file types the engine library loads from a database folder.
constexpr DatabaseExtension kDatabaseExtensions[] = {
    {".cvd", true},  {".cld", true},  {".cud", true},  {".db", true},    {".hdb", true},
    {".hdu", true},  {".hsb", true},  {".hsu", true},  {".mdb", true},   {".mdu", true},
    {".msb", true},  {".msu", true},  {".ndb", true},  {".ndu", true},   {".ldb", true},
    {".ldu", true},  {".cdb", true},  {".idb", true},  {".ioc", true},   {".yar", true},
    {".yara", true}, {".pdb", true},  {".gdb", true},  {".wdb", true},   {".cbc", true},
    {".zmd", true},  {".rmd", true},  {".sdb", true},  {".pwdb", true},  {".imp", true},
    {".fp", false},  {".sfp", false}, {".ign", false}, {".ign2", false}, {".ftm", false},
    {".cfg", false}, {".cat", false}, {".crb", false}, {".info", false},
};

// The name must be longer than the suffix, so a bare ".cvd" is no match. Each suffix begins with
// its dot, so "a.ign2" cannot match ".ign" and the table's order does not matter.
const DatabaseExtension* ExtensionOf(std::string_view name) {
  for (const DatabaseExtension& extension : kDatabaseExtensions) {
    const std::string_view suffix = extension.szExtension;
    if (name.size() > suffix.size() &&
        strncasecmp(name.data() + name.size() - suffix.size(), suffix.data(), suffix.size()) == 0) {
      return &extension;
    }
  }
  return nullptr;
}

// The file at path as a database file named name; false for anything but a regular file.
bool LookAtFile(const std::string& path, const std::string& name, DatabaseFile* file) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, with its target's size, time
  // and inode. A file that vanished since it was listed is left out.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  file->szName = name;
  file->qwSize = static_cast<uint64_t>(st.st_size);
  // Widened before multiplying; 2 s and 5 ns give 2000000005.
  file->llModified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  file->qwInode = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace

bool IsDatabaseFileName(std::string_view name) { return ExtensionOf(name) != nullptr; }

bool IsSignatureFileName(std::string_view name) {
  const DatabaseExtension* extension = ExtensionOf(name);
  return extension != nullptr && extension->bSignatures;
}

DatabaseFolderState LookAtDatabaseFolder(const std::string& folder) {
  DatabaseFolderState state;
  state.szFolder = folder;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return state;
  DatabaseFile file;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name[0] != '.' && IsDatabaseFileName(name) &&
        LookAtFile(folder + "/" + name, name, &file)) {
      state.files.push_back(file);
    }
  }
  // The loop above does not go into subfolders, so these two are looked up by path.
  for (const char* header : {"main.inc/main.info", "daily.inc/daily.info"}) {
    if (LookAtFile(folder + "/" + header, header, &file)) state.files.push_back(file);
  }
  // readdir promises no order, and the state's == compares the files position by position.
  std::sort(state.files.begin(), state.files.end(),
            [](const DatabaseFile& a, const DatabaseFile& b) { return a.szName < b.szName; });
  return state;
}

std::string DescribeDatabaseFolderChange(const DatabaseFolderState& before,
                                         const DatabaseFolderState& after) {
  if (before.szFolder != after.szFolder) return "the folder is now " + after.szFolder;
  std::map<std::string, const DatabaseFile*> old;
  for (const DatabaseFile& file : before.files) old[file.szName] = &file;
  std::vector<std::string> changes;
  for (const DatabaseFile& file : after.files) {
    auto found = old.find(file.szName);
    if (found == old.end()) {
      changes.push_back(file.szName + " added");
      continue;
    }
    if (!(*found->second == file)) changes.push_back(file.szName + " changed");
    // What is still in the map after this loop exists only in before.
    old.erase(found);
  }
  for (const auto& [name, file] : old) changes.push_back(name + " removed");
  constexpr size_t kNamed = 5;
  std::string text;
  // Seven changes give five entries and " and 2 more"; removals come last, so they are cut first.
  for (size_t i = 0; i < changes.size() && i < kNamed; i++) {
    if (i > 0) text += ", ";
    text += changes[i];
  }
  if (changes.size() > kNamed) {
    // Not std::to_string: its digit table would keep the module from being unloaded.
    char more[48];
    std::snprintf(more, sizeof more, " and %zu more", changes.size() - kNamed);
    text += more;
  }
  // Empty when the two states are equal.
  return text;
}
