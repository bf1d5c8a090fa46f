// Copies of scan files that made the scanner fail, kept for later inspection.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "filter/core/debug_msg.h"
#include "filter/scan/virus_scan.h"
#include "platform/unique_fd.h"

namespace {

// Copies source to target, replacing target; neither may be a symbolic link, since
// the scan folder may be one that others can write to.
bool CopyNoFollow(const std::string& source, const std::string& target) {
  platform::UniqueFd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return false;
  platform::UniqueFd out(
      open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = out.valid();
  char block[65536];
  while (ok) {
    ssize_t got = read(in.get(), block, sizeof block);
    if (got == 0) break;
    ok = got > 0;
    for (ssize_t done = 0; ok && done < got;) {
      ssize_t put = write(out.get(), block + done, static_cast<size_t>(got - done));
      ok = put > 0;
      done += put;
    }
  }
  if (out.close() != 0) ok = false;
  return ok;
}

}  // namespace

void KeepScanFileCopy(const RawData* pRawData, const char* suffix) {
  std::string copy = std::string(pRawData->szFilename) + suffix;
  if (CopyNoFollow(pRawData->szFilename, copy)) {
    DebugMsg("DoVirusScan: a copy of the file can be found at %s", copy.c_str());
  } else {
    DebugMsg("DoVirusScan: error could not create a copy of the file.");
  }
}
