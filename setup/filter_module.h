// The filter module, loaded by its full path for the length of one command.
#pragma once

#include <string>

// A self-registration entry point: no argument, 0 for success.
using RegistrationEntry = int (*)();

class CFilterModule {
 public:
  // Loads path with every symbol bound at once, so that a missing dependency fails
  // here and not in the middle of a call.
  explicit CFilterModule(const std::string& path);
  ~CFilterModule();
  CFilterModule(const CFilterModule&) = delete;
  CFilterModule& operator=(const CFilterModule&) = delete;

  bool IsLoaded() const { return hModule != nullptr; }
  // The exported function of that name, or null.
  RegistrationEntry Entry(const char* name) const;

 private:
  void* hModule = nullptr;
};

// The file name of the filter module beside the setup program.
inline constexpr const char kFilterModuleName[] = "Torvane.so";
