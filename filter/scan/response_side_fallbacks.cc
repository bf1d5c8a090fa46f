// Stand-in definitions of the response side's page and detection helpers, built only
// while those parts are missing from the source tree (scan/engine_library.cmake
// decides), so that the module links and the engine's parts can be tested.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "filter/entry/filter_state.h"
#include "filter/request/client_pages.h"
#include "filter/scan/virus_scan.h"

namespace {

// Besides other characters, the terminating NUL gives -1, and DecodeURL relies on that to stop at
// the end of its text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes in place, which works because three bytes read become one written, so out never passes
// in. In "%41b" the digits give 4 * 16 + 1 = 65, and the text becomes "Ab". An incomplete or
// invalid escape such as "%4" or "%zz" is copied unchanged, and so is '+'.
void DecodeURL(char* text) {
  if (text == nullptr) return;
  char* out = text;
  for (const char* in = text; *in != '\0'; out++) {
    const int high = in[0] == '%' ? HexDigit(in[1]) : -1;
    // Looked at only when in[1] was a digit; otherwise in[1] may be the NUL and in[2] lie behind
    // the text.
    const int low = high >= 0 ? HexDigit(in[2]) : -1;
    if (low >= 0) {
      *out = static_cast<char>(high * 16 + low);
      in += 3;
    } else {
      *out = *in++;
    }
  }
  *out = '\0';
}

void HandleDetection(HTTP_FILTER_CONTEXT*, RawData* pRawData, const char* virusName, uint32_t) {
  // Set before the allocation below, so running out of memory costs the queue entry but not the
  // detection itself.
  pRawData->bVirusFound = true;
  std::snprintf(pRawData->szVirusName, sizeof pRawData->szVirusName, "%s", virusName);
  auto record = std::unique_ptr<DetectionRecord>(new (std::nothrow) DetectionRecord());
  if (!record) return;
  const size_t length = strnlen(pRawData->szURL, sizeof record->szURL - 1);
  std::memcpy(record->szURL, pRawData->szURL, length);
  DecodeURL(record->szURL);
  std::snprintf(record->szRemoteUser, sizeof record->szRemoteUser, "unknown");
  std::snprintf(record->szRemoteAddr, sizeof record->szRemoteAddr, "unknown");
  record->szURI = pRawData->szURL;
  record->szVirusName = pRawData->szVirusName;
  record->lTime = static_cast<int32_t>(std::time(nullptr));
  WorkingQueue.Append(std::move(record));
}

void KeepScanFileCopy(const RawData*, const char*) {}

// Copies the template as it stands; the four texts are ignored. The caller owns the page and frees
// it with delete[]. On nullptr *length is left unset.
char* PrepareBufferForClient(const std::string& templateText, const char*, const char*, const char*,
                             const char*, uint32_t* length) {
  char* page = new (std::nothrow) char[templateText.size() + 1];
  if (page == nullptr) return nullptr;
  std::memcpy(page, templateText.data(), templateText.size());
  *length = static_cast<uint32_t>(templateText.size());
  return page;
}

// Nothing is put between header and body, so header must bring the empty line that ends the head.
bool SendPageToClientOnlyWriteClient(HTTP_FILTER_CONTEXT* pfc, uint32_t statusCode,
                                     const char* header, uint32_t* headerLength, const char* body,
                                     uint32_t* bodyLength) {
  std::string response = "HTTP/1.0 " + std::to_string(statusCode) + "\r\n";
  response.append(header, *headerLength);
  response.append(body, *bodyLength);
  DWORD written = static_cast<DWORD>(response.size());
  return pfc->WriteClient(pfc, response.data(), &written, 0) == TRUE;
}

const char* ReloadConfigPageText() { return "<html>reload</html>"; }
const char* NewLogfilePageText() { return "<html>new log file</html>"; }
