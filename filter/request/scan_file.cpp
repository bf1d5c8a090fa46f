#include "filter/request/scan_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/settings.h"
#include "filter/scan/content_decoding.h"
#include "filter/scan/scan_verdict.h"
#include "platform/last_error.h"
#include "platform/open_nofollow.h"
#include "platform/temp_file.h"

namespace {

constexpr size_t kDecodeBlock = 65536;

// Appends bytes to the open scan file. False when a write failed: logged and recorded.
bool WriteScanFile(RawData* pRawData, const uint8_t* bytes, uint32_t count, const char* stage);

// The scan file keeps what decoded so far and takes nothing more; the scan cannot see
// the whole content (reason).
void StopDecoding(RawData* pRawData, const char* reason) {
  pRawData->pDecoder.reset();
  pRawData->bDecodingStopped = true;
  if (pRawData->szIncompleteScan.empty()) pRawData->szIncompleteScan = reason;
}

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
  const std::string folder = RequestSettings(pRawData).ClamAVScanDirectory;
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
  // A coded body: what the analysis decoded comes first.
  const std::string& start = pRawData->szDecodedStart;
  return WriteScanFile(pRawData, reinterpret_cast<const uint8_t*>(start.data()),
                       static_cast<uint32_t>(start.size()), stage) &&
         WriteHeldBody(pRawData, stage);
}

bool WriteHeldBody(RawData* pRawData, const char* stage) {
  const uint8_t* body = pRawData->pBuffer + pRawData->dwHeaderLength;
  const uint32_t held = pRawData->dwBytesStored - pRawData->dwHeaderLength;
  if (pRawData->bDecodingStopped) return true;
  if (pRawData->pDecoder == nullptr) {
    const uint32_t from = pRawData->dwBodyTaken;
    pRawData->dwBodyTaken = held;
    return WriteScanFile(pRawData, body + from, held - from, stage);
  }
  const uint64_t limit = DecodedBodyLimit();
  std::string decoded;
  for (;;) {
    decoded.clear();
    const uint64_t left = pRawData->qwDecodedBytes < limit ? limit - pRawData->qwDecodedBytes : 0;
    const BodyDecoder::Status status = DecodeHeldBody(
        pRawData, &decoded, static_cast<size_t>(std::min<uint64_t>(kDecodeBlock, left + 1)));
    // Up to the bound: beyond it the engine would not look at the file at all.
    const uint64_t beyond = pRawData->qwDecodedBytes > limit ? pRawData->qwDecodedBytes - limit : 0;
    if (!WriteScanFile(pRawData, reinterpret_cast<const uint8_t*>(decoded.data()),
                       static_cast<uint32_t>(decoded.size() - beyond), stage)) {
      return false;
    }
    if (beyond > 0 || status == BodyDecoder::Status::Bound) {
      DebugMsg(
          "%s: the decoded body is larger than %llu bytes, the engine scans only the first: %s",
          stage, static_cast<unsigned long long>(limit), pRawData->szURL.c_str());
      StopDecoding(pRawData, "DecodedTooLarge");
      return true;
    }
    if (status == BodyDecoder::Status::Error) {
      // What decoded is scanned, and then the body as it came.
      SessionDebugMsg(pRawData,
                      "%s: the body does not decode as its content coding says, what decoded and "
                      "the body as it is are scanned",
                      stage);
      StopDecoding(pRawData, "DecodingIncomplete");
      pRawData->bScanBodyToo = true;
      return true;
    }
    if (status != BodyDecoder::Status::Full) return true;  // every held byte is taken
  }
}

namespace {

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

}  // namespace
