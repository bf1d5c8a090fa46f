/*
 * Takes a request's record apart in a fixed order: its files, then its buffer, then the record
 * itself. An empty name means there is no file to delete, and each delete step empties the name it
 * used, so a second call does nothing.
 */
#include "filter/request/request_record.h"

#include <unistd.h>

#include <cstdio>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/response_buffer.h"
#include "filter/request/trickle.h"

void DeleteScanFile(RawData* pRawData, const char* stage) {
  if (pRawData->pFile != nullptr) {
    std::fclose(pRawData->pFile);
    pRawData->pFile = nullptr;
  }
  if (pRawData->szFilename[0] == '\0') return;
  SessionDebugMsg(pRawData, "%s: delete temporary file %s", stage, pRawData->szFilename);
  if (unlink(pRawData->szFilename) != 0) {
    DebugMsg("%s: could not delete temp file: %s", stage, pRawData->szFilename);
  }
  pRawData->szFilename[0] = '\0';
}

void DeleteSpillFile(RawData* pRawData, const char* stage) {
  // Reset before the name is tested: when the body went on in the scan file, spillFile duplicates
  // that file's descriptor while szSpillFilename is empty, and DeleteScanFile is what removes the
  // file.
  pRawData->spillFile.reset();
  if (pRawData->szSpillFilename[0] == '\0') return;
  SessionDebugMsg(pRawData, "%s: delete temporary file %s", stage, pRawData->szSpillFilename);
  if (unlink(pRawData->szSpillFilename) != 0) {
    DebugMsg("%s: could not delete temp file: %s", stage, pRawData->szSpillFilename);
  }
  pRawData->szSpillFilename[0] = '\0';
}

void FreeRequestRecord(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* stage,
                       bool sessionLine) {
  StopTrickle(pfc, pRawData);
  // Nothing of the request stays in the scan folder, whatever ended it.
  DeleteScanFile(pRawData, stage);
  DeleteSpillFile(pRawData, stage);
  if (pRawData->pBuffer != nullptr) ReleaseVirtualMemory(pRawData);
  if (sessionLine) {
    // Reads the record, so it has to come before the delete.
    SessionDebugMsg(pRawData, "%s: free pfc->pFilterContext Memory", stage);
  } else {
    DebugOnlyMsg("%s: free pfc->pFilterContext Memory", stage);
  }
  delete pRawData;
  pfc->pFilterContext = nullptr;
}
