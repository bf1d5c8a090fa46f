// The per-request record of a watched response, reached through pFilterContext
// from the first response chunk (from the request-header stage when that took the
// client's Range off) to the end of the request.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "filter/core/body_decoder.h"
#include "filter/core/settings.h"
#include "platform/unique_fd.h"

// The body bytes a held response keeps in memory; the rest of a larger body is held in a
// file of the scan folder as it arrives.
inline constexpr uint32_t kBodyBytesInMemory = 1048576;

// Where a response stands in the response-data stage.
enum class ResponseProgress : uint8_t {
  Head,       // held until its head ends: status and Content-Length decide first
  Magic,      // held until 50 body bytes show the type of the content
  Streaming,  // to be scanned: its body goes into the scan file until it is complete
  Released,   // every held byte went to the server; later chunks flow on untouched
};

// One content coding of the body, as the head's Content-Encoding fields name it.
enum class ContentCoding : uint8_t {
  None,
  Gzip,
  Deflate,
  Brotli,
  Zstd,
  Unknown,  // a coding the filter cannot decode
};

// The most content codings, one upon the other, that the filter decodes.
inline constexpr uint8_t kMaxContentCodings = 4;

// The body's content codings, in the order the origin applied them (identity left out):
// the last one is undone first.
struct ContentCodings {
  ContentCoding aApplied[kMaxContentCodings] = {};
  uint8_t cApplied = 0;
  bool bUndecodable = false;  // a coding the filter cannot decode, or more than kMaxContentCodings
  bool Coded() const { return cApplied > 0 || bUndecodable; }
  // The coding the body's bytes are in, as they came.
  ContentCoding Outermost() const {
    return bUndecodable || cApplied == 0 ? ContentCoding::Unknown : aApplied[cApplied - 1];
  }
};

// The scan's verdict on the record's scan file. Only Clean lets a response go out as
// scanned; None (no scan ran to its end) counts as a failure.
enum class ScanVerdict : uint8_t {
  None,
  Clean,
  Infected,  // szVirusName names what was found
  Failed,    // szScanFailure names what failed
};

// The host's trickle of a held response (TrickleAfter, platform/held_response_trickle.h).
enum class TrickleState : uint8_t {
  Off,          // not asked for, or not yet armed
  Unsupported,  // the host cannot trickle: the response is held whole
  Armed,        // the host may send what was fed
  Stopped,      // dwBytesSent reached the client before the verdict
};

struct RawData {
  // The first four fields have the layout of HTTP_FILTER_RAW_DATA.
  uint8_t* pBuffer = nullptr;  // the held response as the server delivered it
  uint32_t dwBytesStored = 0;
  uint32_t dwBufferSize = 0;  // size of the reservation
  uint32_t dwReserved = 0;
  // The settings of the request (RequestSettings): taken at their first use.
  std::shared_ptr<const Settings> pSettings;
  std::string szURL;  // lower-cased HTTP_PROXY_URI, as long as the host reports it
  bool bSessionDebug = false;
  ResponseProgress eProgress = ResponseProgress::Head;
  bool bScanNeeded = true;  // the analysis' verdict so far: the response is to be scanned
  bool bVirusFound = false;
  char szVirusName[1025] = {};
  ScanVerdict eVerdict = ScanVerdict::None;
  std::string szScanFailure;  // a short name of what failed ("ScanFileWrite")
  char szFilename[256] = {};  // the scan file; empty when there is none
  FILE* pFile = nullptr;
  uint32_t dwStartTick = 0;
  uint32_t ContentSize = 0;     // Content-Length; 0 = not known
  uint32_t BytesWritten = 0;    // body bytes written to the scan file
  uint32_t dwHeadStart = 0;     // offset of the final head: interim 1xx heads stand before it
  uint32_t dwHeaderLength = 0;  // offset of the body: the final head's CRLFCRLF plus 4
  uint32_t dwStatusCode = 0;
  bool bHeadRequest = false;  // the request's method is HEAD: its response has no body
  bool bClassifiable = true;  // the first body bytes are the first bytes of the content
  bool bSavedAsFile = false;  // Content-Disposition says a browser saves it as a file
  ContentCodings codings;
  // Decoding a coded body: its decoder, the body bytes it (or, without one, the scan
  // file) has taken, the bytes it has put out, and the first of them for the analysis.
  std::unique_ptr<BodyDecoder> pDecoder;
  uint32_t dwBodyTaken = 0;
  uint64_t qwDecodedBytes = 0;
  std::string szDecodedStart;
  // The decoding stopped (at the bound, or where the body stopped decoding): the scan
  // file keeps what decoded before and takes nothing more.
  bool bDecodingStopped = false;
  // The body did not decode as its codings say: after what decoded, the body as it came
  // is scanned too.
  bool bScanBodyToo = false;
  // Why the scan cannot see the whole content (a short name such as "DecodedTooLarge");
  // empty when it can. What is scanned can still be found infected; a clean verdict on
  // it is a failed scan with this reason.
  std::string szIncompleteScan;
  // The part of the content the client asked for (Range, If-Range), taken off the
  // request so that the whole content comes.
  std::string szClientRange;
  std::string szClientIfRange;
  bool bClientIfRange = false;
  // The body beyond the memory part, once it outgrew it: held in a file that holds the
  // body as it came from its first byte, the scan file itself when the scan file takes
  // the body as it is, else a file of its own (szSpillFilename, for a decoded body).
  // pBuffer holds no more bytes from then on.
  platform::UniqueFd spillFile{-1};  // readable; invalid while nothing is spilled
  char szSpillFilename[256] = {};
  uint32_t dwBytesSpilled = 0;  // body bytes in the file beyond those in pBuffer
  // The trickle: its state, the bytes of the response fed to the host, and those that
  // reached the client before holding ended (the release goes on from there).
  TrickleState eTrickle = TrickleState::Off;
  uint32_t dwTrickleFed = 0;
  uint32_t dwBytesSent = 0;
  uint32_t dwPagesCommitted = 0;
  uint8_t* pNextPage = nullptr;
  // Pages from the start of the reservation known to be backed by memory (the kept
  // part of a pooled reservation, and every page committed since): committing them
  // needs no call to the kernel.
  uint32_t dwPagesBacked = 0;
};

// The part of the current chunk that is held neither in the buffer nor in the file yet.
struct ChunkRest {
  const uint8_t* pBytes = nullptr;
  uint32_t cbBytes = 0;
};

// The body bytes held, in memory and in the file.
inline uint32_t HeldBodyBytes(const RawData* pRawData) {
  return pRawData->dwBytesStored - pRawData->dwHeaderLength + pRawData->dwBytesSpilled;
}
// Whether part of the body is held in the file.
inline bool BodySpilled(const RawData* pRawData) { return pRawData->spillFile.valid(); }

// The settings the record's request runs with: those in force at their first use,
// then held for the rest of the request, so that its chunks take no lock for them.
inline const Settings& RequestSettings(RawData* pRawData) {
  if (pRawData->pSettings == nullptr) pRawData->pSettings = CurrentSettings();
  return *pRawData->pSettings;
}
