// SF_NOTIFY_SEND_RAW_DATA: holds the response, analyses it, writes its body to the
// scan file and scans it once the body is complete.
#include "filter/request/send_raw_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "filter/buffer/response_buffer.h"
#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/server_access.h"
#include "filter/core/settings.h"
#include "filter/request/request_record.h"
#include "filter/request/scan_and_refuse.h"
#include "filter/request/stages.h"
#include "filter/scan/response_analysis.h"
#include "platform/last_error.h"
#include "platform/open_nofollow.h"
#include "platform/temp_file.h"
#include "platform/tick_count.h"

namespace {

constexpr const char kStage[] = "OnSendRawData";

// Ends the request from this stage: notifications in mask off, scan file and buffer
// gone, record freed.
void EndRequestEarly(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, DWORD mask) {
  DisableNotifications(pfc, mask);
  DeleteScanFile(pRawData, kStage);
  FreeRequestRecord(pfc, pRawData, kStage);
}

DWORD PassThrough(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, HTTP_FILTER_RAW_DATA* pRaw) {
  pRawData->eProgress = ResponseProgress::Released;
  DisableNotifications(pfc, FILTER_DISABLE_RAW);
  ReleaseHeldData(pRawData, pfc, pRaw);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

void WriteToScanFile(RawData* pRawData, const uint8_t* bytes, uint32_t count) {
  std::fwrite(bytes, 1, count, pRawData->pFile);
  pRawData->BytesWritten += count;
}

// The record, made on the request's first chunk. Null when the request was ended
// (the result is then in *status).
RawData* CreateRequestRecord(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* pRaw, DWORD* status) {
  *status = SF_STATUS_REQ_NEXT_NOTIFICATION;
  DebugOnlyMsg("OnSendRawData: malloc %zu bytes for pfc->pFilterContext", sizeof(RawData));
  auto* pRawData = new (std::nothrow) RawData();
  pfc->pFilterContext = pRawData;
  if (pRawData == nullptr) {
    DebugMsg("OnSendRawData: Error AllocMem ERROR_NOT_ENOUGH_MEMORY");
    DisableNotifications(pfc, FILTER_DISABLE_DATA);
    return nullptr;
  }
  if (ReserveVirtualMemory(pRawData) == 0) {
    DebugMsg("OnSendRawData: Error ReserveVirtualMemory reserve");
    EndRequestEarly(pfc, pRawData, FILTER_DISABLE_DATA);
    return nullptr;
  }
  pRawData->dwReserved = pRaw->dwReserved;
  pRawData->dwStartTick = GetTickCount();
  pRawData->dwPagesCommitted = 0;

  char address[256] = {};
  DWORD size = 255;
  if (!GetServerVariable(pfc, "REMOTE_ADDR", address, &size)) {
    DebugMsg("OnSendRawData: Error retrieving Server Variable REMOTE_ADDR");
    DebugOnlyMsg("OnSendRawData: we can follow because this variable is not used later");
  } else {
    address[size < sizeof address ? size : sizeof address - 1] = '\0';
    DebugOnlyMsg("OnSendRawData: REMOTE_ADDR: %s", address);
    pRawData->bSessionDebug = FindNoCase(address, CurrentSettings()->SessionDebugForIP.c_str(),
                                         std::strlen(address)) >= 0;
  }
  SessionDebugMsg(pRawData, "OnSendRawData: Session Debug: %s",
                  pRawData->bSessionDebug ? "enabled" : "off");

  static_assert(sizeof pRawData->szURL == 8193);
  char url[8193] = {};
  size = 8192;
  if (!GetServerVariable(pfc, "HTTP_PROXY_URI", url, &size)) {
    DebugMsg("OnSendRawData: Error retrieving Server Variable HTTP_PROXY_URI");
    DebugOnlyMsg("OnSendRawData: we will stop here and disable all notifications");
    EndRequestEarly(pfc, pRawData, FILTER_DISABLE_ALL);
    return nullptr;
  }
  url[size < sizeof url ? size : sizeof url - 1] = '\0';
  for (char* p = url; *p != '\0'; ++p)
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  SessionDebugMsg(pRawData, "OnSendRawData: HTTP_PROXY_URI (%u) -> %s", size, url);
  std::memcpy(pRawData->szURL, url, sizeof url);
  return pRawData;
}

// Appends the chunk to the buffer. False when no page was left, a commit
// failed or the copy faulted.
bool HoldChunk(RawData* pRawData, const HTTP_FILTER_RAW_DATA* pRaw) {
  const uint32_t end = pRawData->dwBytesStored + pRaw->cbInData;
  if (!CommitPagesForCopy(pRawData, end)) return false;
  return platform::Guarded(
      [&] {
        if (pRaw->cbInData > 0) {
          std::memcpy(pRawData->pBuffer + pRawData->dwBytesStored, pRaw->pvInData, pRaw->cbInData);
        }
        pRawData->dwBytesStored = end;
        if (SessionDebugOn(pRawData)) {
          char percent[64];
          std::snprintf(percent, sizeof percent, "%.2Lf",
                        static_cast<long double>(pRawData->dwBytesStored) /
                            CurrentSettings()->MaxSizeForScanning * 100);
          DebugMsg("OnSendRawData: %u bytes stored in buffer (%s percent)", pRawData->dwBytesStored,
                   percent);
        }
      },
      CopyFaultFilter, [] {});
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

// Once the analysis wants a scan: creates and opens the scan file and writes into it every
// body byte held so far. False when no usable file name was made.
bool OpenScanFile(RawData* pRawData) {
  std::string name = MakeTempFilename(CurrentSettings()->ClamAVScanDirectory.c_str(), "vir");
  if (name.size() >= sizeof pRawData->szFilename) {
    unlink(name.c_str());
    name.clear();
  }
  if (name.empty()) {
    DebugMsg(
        "OnSendRawData: error disable all SF_NOTIFY_SEND_RAW_DATA notification, because "
        "szTempFilename returns a invalid filename");
    return false;
  }
  std::memcpy(pRawData->szFilename, name.c_str(), name.size() + 1);
  pRawData->pFile = OpenCreatedScanFile(pRawData->szFilename);
  // Unbuffered: each chunk goes to the file in one write, straight from the held
  // buffer, with no copy into a stream buffer on the way.
  if (pRawData->pFile != nullptr) std::setvbuf(pRawData->pFile, nullptr, _IONBF, 0);
  if (pRawData->pFile == nullptr) {
    SessionDebugMsg(pRawData, "OnSendRawData: ERROR could not open filename %s",
                    pRawData->szFilename);
  }
  SessionDebugMsg(pRawData, "OnSendRawData: local filename for scanning %s", pRawData->szFilename);
  if (pRawData->pFile != nullptr) {
    const uint32_t held = pRawData->dwBytesStored - pRawData->dwHeaderLength;
    SessionDebugMsg(pRawData, "OnSendRawData: write %u bytes to file (some bytes are removed).",
                    held);
    WriteToScanFile(pRawData, pRawData->pBuffer + pRawData->dwHeaderLength, held);
  }
  return true;
}

// The body is complete in the scan file: scan it, then release or refuse.
DWORD ScanNow(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, HTTP_FILTER_RAW_DATA* pRaw) {
  DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
  if (ScanAndRefuse(pfc, pRawData, kStage, true, &status)) return status;
  // Clean: the response goes out now. Its scan file, closed, is deleted at the end of
  // the request, so that the client need not wait for the file system to drop it.
  return PassThrough(pfc, pRawData, pRaw);
}

}  // namespace

void ReleaseHeldData(RawData* pRawData, HTTP_FILTER_CONTEXT* /*pfc*/, HTTP_FILTER_RAW_DATA* pRaw) {
  pRaw->pvInData = pRawData->pBuffer;
  pRaw->cbInData = pRawData->dwBytesStored;
  pRaw->cbInBuffer = pRawData->dwBufferSize;
  DebugOnlyMsg("OnSendRawData: TimeForProcessing %d ms",
               static_cast<int>(GetTickCount() - pRawData->dwStartTick));
}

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

DWORD OnSendRawData(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* pRaw) {
  if (pfc == nullptr || pRaw == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SF_STATUS_REQ_ERROR;
  }
  auto* pRawData = static_cast<RawData*>(pfc->pFilterContext);
  if (pRawData == nullptr) {
    DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
    pRawData = CreateRequestRecord(pfc, pRaw, &status);
    if (pRawData == nullptr) return status;
  }
  // Held data is released once; should the server still send chunks after that, they
  // flow on untouched.
  if (pRawData->eProgress == ResponseProgress::Released) return SF_STATUS_REQ_NEXT_NOTIFICATION;

  SessionDebugMsg(pRawData, "OnSendRawData: %d new bytes received",
                  static_cast<int>(pRaw->cbInData));
  if (static_cast<uint64_t>(pRawData->dwBytesStored) + pRaw->cbInData > pRawData->dwBufferSize) {
    DebugMsg(
        "OnSendRawData: error disable all notification, because data greater as the "
        "VirtualMemory buffer ");
    EndRequestEarly(pfc, pRawData, FILTER_DISABLE_DATA);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return SF_STATUS_REQ_ERROR;
  }
  if (!HoldChunk(pRawData, pRaw)) {
    SessionDebugMsg(pRawData,
                    "OnSendRawData: PageFaultExceptionFilter raised an big exception!  -> error");
    EndRequestEarly(pfc, pRawData, FILTER_DISABLE_DATA);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return SF_STATUS_REQ_ERROR;
  }

  if (pRawData->dwBytesStored > CurrentSettings()->MaxSizeForScanning) {
    SessionDebugMsg(pRawData,
                    "OnSendRawData: disable all SF_NOTIFY_SEND_RAW_DATA notification, because "
                    "download is greater as configured");
    pRawData->bVirusFound = false;
    DeleteScanFile(pRawData, kStage);
    return PassThrough(pfc, pRawData, pRaw);
  }

  switch (pRawData->eProgress) {
    case ResponseProgress::Head:
      if (!AnalyseDataForPhaseOne(pRawData)) break;  // the head goes on in a later chunk
      if (!pRawData->bScanNeeded) {
        SessionDebugMsg(pRawData,
                        "OnSendRawData: disable all SF_NOTIFY_SEND_RAW_DATA notification, because "
                        "Status Code or download is greater as configured");
        return PassThrough(pfc, pRawData, pRaw);
      }
      pRawData->eProgress = ResponseProgress::Magic;
      [[fallthrough]];  // the body bytes of this chunk may already show the type
    case ResponseProgress::Magic:
      if (!AnalyseDataForPhaseTwo(pRawData)) {
        if (pRawData->bScanNeeded) break;  // fewer than 50 body bytes yet
        SessionDebugMsg(pRawData,
                        "OnSendRawData: disable all SF_NOTIFY_SEND_RAW_DATA notification, "
                        "because of the type of content");
        return PassThrough(pfc, pRawData, pRaw);
      }
      // The scan file receives the body held so far, this chunk's part included.
      if (!OpenScanFile(pRawData)) return PassThrough(pfc, pRawData, pRaw);
      pRawData->eProgress = ResponseProgress::Streaming;
      break;
    case ResponseProgress::Streaming:
      // Each later chunk goes into the scan file whole (without one, it is only held).
      if (pRawData->pFile != nullptr) {
        SessionDebugMsg(pRawData, "OnSendRawData: write %u bytes to file.", pRaw->cbInData);
        WriteToScanFile(pRawData, pRawData->pBuffer + pRawData->dwBytesStored - pRaw->cbInData,
                        pRaw->cbInData);
      }
      break;
    case ResponseProgress::Released:
      break;  // returned above, before the chunk was held
  }

  if (pRawData->ContentSize == 0 || pRawData->ContentSize != pRawData->BytesWritten) {
    pRaw->cbInData = 0;
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  return ScanNow(pfc, pRawData, pRaw);
}
