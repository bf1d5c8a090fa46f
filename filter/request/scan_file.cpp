#include "filter/request/scan_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/settings.h"
#include "filter/scan/virus_scan.h"
#include "platform/last_error.h"
#include "platform/open_nofollow.h"
#include "platform/temp_file.h"

namespace {

// Opens the scan file that MakeTempFilename has just created, empty, for writing.
// Opened as it is rather than truncated: truncating an empty file on ext4 marks it as
// replacing old contents, and its close then writes the whole file out to disk before
// the scan can start. A file that is no longer empty is emptied; one that is gone is
// created again.
FILE* OpenCreatedScanFile(const char* path) {
  FILE* file = FopenNoFollow(path, "r+b");
  if (file == nullptr) return errno == ENOENT ? FopenNoFollow(path, "wb") : nullptr;
  struct stat st {};
  if (fstat(fileno(file), &st) != 0 || (st.st_size != 0 && ftruncate(fileno(file), 0) != 0)) {
    std::fclose(file);
    return FopenNoFollow(path, "wb");
  }
  return file;
}

}  // namespace

std::string MakeTempFilename(const char* directory, const char* prefix) {
  std::string folder = directory != nullptr ? directory : "";
  if (folder.empty()) {
    std::error_code error;
    folder = std::filesystem::temp_directory_path(error).string();
    if (error) return {};
  }
  if (folder.back() != kPathSeparator) folder += kPathSeparator;
  return MakeTempFile(folder, prefix != nullptr ? prefix : "");
}

bool OpenScanFile(RawData* pRawData, const char* stage) {
  const std::string folder = CurrentSettings()->ClamAVScanDirectory;
  std::string name = MakeTempFilename(folder.c_str(), "vir");
  const std::string reason = name.empty() ? LastErrorText() : "the path is too long";
  if (name.size() >= sizeof pRawData->szFilename) {
    unlink(name.c_str());
    name.clear();
  }
  if (name.empty()) {
    DebugMsg(
        "%s: error disable all SF_NOTIFY_SEND_RAW_DATA notification, because szTempFilename "
        "returns a invalid filename",
        stage);
    DebugMsg("%s: error no scan file can be made in %s: %s", stage, folder.c_str(), reason.c_str());
    return RecordScanFailure(pRawData, "ScanFileName");
  }
  std::memcpy(pRawData->szFilename, name.c_str(), name.size() + 1);
  pRawData->pFile = OpenCreatedScanFile(pRawData->szFilename);
  if (pRawData->pFile == nullptr) {
    DebugMsg("%s: ERROR could not open filename %s: %s", stage, pRawData->szFilename,
             std::strerror(errno));
    return RecordScanFailure(pRawData, "ScanFileOpen");
  }
  // Unbuffered: each chunk goes to the file in one write, straight from the held
  // buffer, with no copy into a stream buffer on the way.
  std::setvbuf(pRawData->pFile, nullptr, _IONBF, 0);
  SessionDebugMsg(pRawData, "%s: local filename for scanning %s", stage, pRawData->szFilename);
  const uint32_t held = pRawData->dwBytesStored - pRawData->dwHeaderLength;
  SessionDebugMsg(pRawData, "%s: write %u bytes to file (some bytes are removed).", stage, held);
  return WriteScanFile(pRawData, pRawData->pBuffer + pRawData->dwHeaderLength, held, stage);
}

bool WriteScanFile(RawData* pRawData, const uint8_t* bytes, uint32_t count, const char* stage) {
  if (count == 0) return true;
  errno = 0;
  const size_t written = std::fwrite(bytes, 1, count, pRawData->pFile);
  pRawData->BytesWritten += static_cast<uint32_t>(written);
  if (written == count) return true;
  DebugMsg("%s: error writing the scan file %s (%u of %u bytes written): %s", stage,
           pRawData->szFilename, static_cast<unsigned>(written), count,
           errno != 0 ? std::strerror(errno) : "short write");
  return RecordScanFailure(pRawData, "ScanFileWrite");
}
