// A private folder for the files a fuzz target reads and writes.
#pragma once

#include <string>

// Made at the first call and removed at exit; on a memory file system where there is
// one (/dev/shm): the targets write and sync a file for every input.
const std::string& ScratchFolder();
// path inside the scratch folder.
std::string ScratchFile(const std::string& name);
// Replaces the file at path with bytes; aborts when it cannot.
void ReplaceFile(const std::string& path, const void* bytes, size_t size);
