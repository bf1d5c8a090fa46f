// The service's ISTag names the signatures the filters scan with: the versions of
// the main and daily parts of the signature database, read from the database
// folder the same way the scan engine reads them. A new database makes a new tag,
// which tells ICAP clients that earlier answers no longer hold.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

// The version of the database part name in folder: from name.cld, name.cvd or
// name.inc/name.info, the first of them that exists (a header line
// "ClamAV-VDB:time:version:..."); 0 when none can be read.
int ReadDatabaseVersion(const std::string& szFolder, const char* szName);

// "TV-<main>-<daily>".
std::string IsTagFor(int iMain, int iDaily);

class SignatureTag {
 public:
  explicit SignatureTag(std::string szFolder) : szFolder_(std::move(szFolder)) {}

  // The tag for the database as it is now; the folder is read again at most once
  // a second.
  std::string Current();
  const std::string& Folder() const { return szFolder_; }

 private:
  std::string szFolder_;
  std::mutex mutex_;
  std::string szTag_;
  std::chrono::steady_clock::time_point read_{};
};
