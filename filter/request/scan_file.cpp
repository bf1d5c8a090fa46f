#include "filter/request/scan_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

bool OpenScanFile(RawData* pRawData, const char* stage, ChunkRest* rest) {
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
         WriteHeldBody(pRawData, stage, rest);
}

namespace {

// Whether the scan folder, where fd lies, has room for bytes more. When it has not: false,
// logged (always) and recorded (ScanFolderFull).
bool RoomInScanFolder(RawData* pRawData, int fd, uint64_t bytes, const char* stage) {
  struct statvfs folder {};
  if (fstatvfs(fd, &folder) != 0) return true;  // not known: the writes will tell
  const uint64_t free = static_cast<uint64_t>(folder.f_bavail) * folder.f_frsize;
  if (free >= bytes) return true;
  DebugMsg("%s: error the scan folder %s has %llu bytes free, the body needs %llu: %s", stage,
           RequestSettings(pRawData).ClamAVScanDirectory.c_str(),
           static_cast<unsigned long long>(free), static_cast<unsigned long long>(bytes),
           pRawData->szURL.c_str());
  return RecordScanFailure(pRawData, "ScanFolderFull");
}

// The body bytes that are still to reach the file once the body outgrows memory: what
// Content-Length announces beyond those held, at least the chunk's rest.
uint64_t BytesStillToCome(const RawData* pRawData, const ChunkRest& rest) {
  const uint64_t held = HeldBodyBytes(pRawData);
  const uint64_t announced = pRawData->ContentSize > held ? pRawData->ContentSize - held : 0;
  return std::max<uint64_t>(announced, rest.cbBytes);
}

bool WriteWhole(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

// The body outgrows memory: the file that holds it from its first byte from now on. The
// scan file is that file when it takes the body as it is (its descriptor is kept for the
// release); a decoded body gets a file of its own in the scan folder, which takes the body
// held in memory first.
bool StartSpill(RawData* pRawData, const ChunkRest& rest, bool inScanFile, const char* stage) {
  const uint32_t inMemory = pRawData->dwBytesStored - pRawData->dwHeaderLength;
  if (inScanFile) {
    const int fd = fileno(pRawData->pFile);
    if (!RoomInScanFolder(pRawData, fd, BytesStillToCome(pRawData, rest), stage)) return false;
    pRawData->spillFile.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!pRawData->spillFile.valid()) {
      DebugMsg("%s: error keeping the scan file %s open: %s", stage, pRawData->szFilename,
               std::strerror(errno));
      return RecordScanFailure(pRawData, "ScanFileOpen");
    }
  } else {
    const std::string folder = RequestSettings(pRawData).ClamAVScanDirectory;
    const std::string name = MakeTempFilename(folder.c_str(), "vir");
    if (name.empty() || name.size() >= sizeof pRawData->szSpillFilename) {
      if (!name.empty()) unlink(name.c_str());
      DebugMsg("%s: error no file for the body can be made in %s: %s", stage, folder.c_str(),
               name.empty() ? LastErrorText().c_str() : "the path is too long");
      return RecordScanFailure(pRawData, "ScanFileName");
    }
    std::memcpy(pRawData->szSpillFilename, name.c_str(), name.size() + 1);
    pRawData->spillFile = OpenRegularNoFollow(name.c_str(), O_RDWR, 0600);
    if (!pRawData->spillFile.valid()) {
      DebugMsg("%s: ERROR could not open filename %s: %s", stage, name.c_str(),
               std::strerror(errno));
      return RecordScanFailure(pRawData, "ScanFileOpen");
    }
    if (!RoomInScanFolder(pRawData, pRawData->spillFile.get(),
                          inMemory + BytesStillToCome(pRawData, rest), stage)) {
      return false;
    }
    if (!WriteWhole(pRawData->spillFile.get(), pRawData->pBuffer + pRawData->dwHeaderLength,
                    inMemory)) {
      DebugMsg("%s: error writing the file %s: %s", stage, name.c_str(), std::strerror(errno));
      return RecordScanFailure(pRawData, "ScanFileWrite");
    }
  }
  SessionDebugMsg(pRawData, "%s: the body outgrew the %u bytes held in memory, it is held in %s",
                  stage, inMemory, inScanFile ? pRawData->szFilename : pRawData->szSpillFilename);
  return true;
}

// Puts the chunk's rest into the file that holds the body beyond memory (made on the first
// call): *rest is empty afterwards. False when that failed (logged and recorded); *rest then
// stays as it was, and the file's bytes beyond dwBytesSpilled count for nothing.
bool SpillRest(RawData* pRawData, ChunkRest* rest, const char* stage) {
  if (rest == nullptr || rest->cbBytes == 0) return true;
  const bool inScanFile =
      BodySpilled(pRawData) ? pRawData->szSpillFilename[0] == '\0' : ScanFileHoldsTheBody(pRawData);
  if (!BodySpilled(pRawData) && !StartSpill(pRawData, *rest, inScanFile, stage)) return false;
  if (inScanFile) {
    const uint32_t before = pRawData->BytesWritten;
    if (!WriteScanFile(pRawData, rest->pBytes, rest->cbBytes, stage)) return false;
    pRawData->dwBodyTaken += pRawData->BytesWritten - before;
  } else if (!WriteWhole(pRawData->spillFile.get(), rest->pBytes, rest->cbBytes)) {
    DebugMsg("%s: error writing the file %s: %s", stage, pRawData->szSpillFilename,
             std::strerror(errno));
    return RecordScanFailure(pRawData, "ScanFileWrite");
  }
  pRawData->dwBytesSpilled += rest->cbBytes;
  rest->pBytes += rest->cbBytes;
  rest->cbBytes = 0;
  return true;
}

// Decodes into the scan file the body bytes the decoder has not taken: those in the buffer,
// then the cbMore bytes at more that follow them.
bool DecodeIntoScanFile(RawData* pRawData, const uint8_t* more, uint32_t cbMore,
                        const char* stage) {
  const uint8_t* body = pRawData->pBuffer + pRawData->dwHeaderLength;
  const uint32_t inMemory = pRawData->dwBytesStored - pRawData->dwHeaderLength;
  const uint64_t limit = DecodedBodyLimit(RequestSettings(pRawData).MaxSizeForScanning);
  uint32_t moreTaken = 0;
  std::string decoded;
  for (;;) {
    decoded.clear();
    const bool fromMemory = pRawData->dwBodyTaken < inMemory;
    const uint8_t* in = fromMemory ? body + pRawData->dwBodyTaken : more + moreTaken;
    const uint32_t length = fromMemory ? inMemory - pRawData->dwBodyTaken : cbMore - moreTaken;
    const uint32_t takenBefore = pRawData->dwBodyTaken;
    const uint64_t left = pRawData->qwDecodedBytes < limit ? limit - pRawData->qwDecodedBytes : 0;
    BodyDecoder::Status status =
        DecodeBodyBytes(pRawData, in, length, &decoded,
                        static_cast<size_t>(std::min<uint64_t>(kDecodeBlock, left + 1)));
    if (!fromMemory) moreTaken += pRawData->dwBodyTaken - takenBefore;
    // The coded data ended with more of the body behind it.
    if (status == BodyDecoder::Status::End && moreTaken < cbMore)
      status = BodyDecoder::Status::Error;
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
    if (status == BodyDecoder::Status::Full) continue;
    // Every byte of the buffer is taken; the chunk's rest follows.
    if (status == BodyDecoder::Status::More && fromMemory && moreTaken < cbMore) continue;
    return true;
  }
}

}  // namespace

bool ScanFileHoldsTheBody(const RawData* pRawData) {
  return pRawData->pDecoder == nullptr && !pRawData->bDecodingStopped &&
         pRawData->szSpillFilename[0] == '\0';
}

bool WriteHeldBody(RawData* pRawData, const char* stage, ChunkRest* rest) {
  const uint8_t* body = pRawData->pBuffer + pRawData->dwHeaderLength;
  const uint32_t inMemory = pRawData->dwBytesStored - pRawData->dwHeaderLength;
  if (ScanFileHoldsTheBody(pRawData)) {
    if (pRawData->dwBodyTaken < inMemory) {
      const uint32_t from = pRawData->dwBodyTaken;
      pRawData->dwBodyTaken = inMemory;
      if (!WriteScanFile(pRawData, body + from, inMemory - from, stage)) return false;
    }
    return SpillRest(pRawData, rest, stage);
  }
  // The client's bytes are held first; then what the scan gets of them.
  const ChunkRest coded = rest != nullptr ? *rest : ChunkRest{};
  if (!SpillRest(pRawData, rest, stage)) return false;
  if (pRawData->bDecodingStopped) return true;
  return DecodeIntoScanFile(pRawData, coded.pBytes, coded.cbBytes, stage);
}

bool OpenScanFileAsItIs(RawData* pRawData, const char* stage) {
  if (pRawData->szSpillFilename[0] == '\0') return OpenScanFile(pRawData, stage);
  // The file of the body as it came is complete: it becomes the scan file.
  std::memcpy(pRawData->szFilename, pRawData->szSpillFilename, sizeof pRawData->szFilename);
  pRawData->szSpillFilename[0] = '\0';
  pRawData->BytesWritten = HeldBodyBytes(pRawData);
  pRawData->dwBodyTaken = pRawData->BytesWritten;
  SessionDebugMsg(pRawData, "%s: local filename for scanning %s", stage, pRawData->szFilename);
  return true;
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
