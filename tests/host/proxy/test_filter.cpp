// A filter module for the host's tests. It logs every notification to the file
// named by TEST_FILTER_LOG (the bytes it is shown go to "<log>.data") and acts as
// the request's URL asks with "mode=NAME":
//   hold       empties every chunk and writes all of it with WriteClient at the end
//   holderr    the same, and ends the request with WriteClient's error when that fails
//   release    empties every chunk, and lets the whole response go in one chunk from a
//              buffer of its own once the body has its Content-Length
//   upper      sends the body upper-cased from buffers of its own
//   finish     answers the request itself at the request header and finishes it
//   error      ends the request with an error at the request header
//   rawfinish  holds the head, answers itself at the first body bytes and finishes
//   rawerror   passes the head and the first chunk with body bytes on, and ends the
//              request with an error at the next chunk
//   disable    switches off the raw-data and end-of-request notifications
//   headers    adds a response header field and a request header field
//   norange    removes the request's Range and If-Range fields
//   sleep      blocks in the request-header notification for "ms=N" milliseconds,
//              logging SLEEP before and WOKE after
//   trickle    holds the response as hold does and has the host trickle its head and
//              first 50 body bytes (after 200 ms, 10 bytes every 200 ms); at the end it
//              blocks for "ms=N" milliseconds (a scan), stops the trickle, logs
//              "TRICKLED n" and writes the rest from there
//   tricklecut the same, but ends the request with ERROR_VIRUS_INFECTED instead
// TEST_FILTER_FAIL_START makes its start fail; TEST_FILTER_PORTS=nonsecure has it
// take requests of non-secure ports only (otherwise it takes both kinds).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "platform/held_response_trickle.h"
#include "platform/isapi.h"
#include "platform/last_error.h"

namespace {

std::mutex g_logMutex;

void Append(const char* szSuffix, const std::string& text) {
  const char* szLog = getenv("TEST_FILTER_LOG");
  if (szLog == nullptr) return;
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::string path = std::string(szLog) + szSuffix;
  FILE* f = fopen(path.c_str(), "ab");
  if (f == nullptr) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

void Log(const std::string& line) { Append("", line + "\n"); }

struct RequestContext {
  std::string szMode;
  std::string held;
  std::string head;  // the response head, until its end has been seen
  bool bHeadDone = false;
  std::list<std::string> buffers;  // kept until the request ends
  int cBodyChunks = 0;             // chunks seen with body bytes
  bool bArmed = false;             // trickle: the host's trickle is armed
  size_t cbFed = 0;
  int iSleepMs = 0;
};

bool AskTrickle(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_TRICKLE& request) {
  request.cbSize = sizeof request;
  return pfc->ServerSupportFunction(pfc, SF_REQ_TRICKLE_HELD_RESPONSE, &request, 0, 0) != FALSE;
}

// trickle: arms the host's trickle once the head is in, and feeds it up to 50 body bytes.
void FeedTrickle(HTTP_FILTER_CONTEXT* pfc, RequestContext& ctx) {
  if (!ctx.bHeadDone) return;
  if (!ctx.bArmed) {
    HTTP_FILTER_TRICKLE arm{};
    arm.dwAction = TRICKLE_ARM;
    arm.dwAfterMs = 200;
    arm.dwEveryMs = 200;
    arm.cbPiece = 10;
    ctx.bArmed = AskTrickle(pfc, arm);
    Log(ctx.bArmed ? "ARMED" : "ARM failed " + std::to_string(GetLastError()));
    if (!ctx.bArmed) return;
  }
  const size_t may = std::min(ctx.held.size(), ctx.head.find("\r\n\r\n") + 4 + 50);
  if (may <= ctx.cbFed) return;
  HTTP_FILTER_TRICKLE feed{};
  feed.dwAction = TRICKLE_FEED;
  feed.pvData = ctx.held.data() + ctx.cbFed;
  feed.cbData = static_cast<DWORD>(may - ctx.cbFed);
  if (AskTrickle(pfc, feed)) ctx.cbFed = may;
}

// How many bytes at the start of this chunk still belong to the response head.
size_t HeadBytes(RequestContext& ctx, const char* p, size_t cb) {
  if (ctx.bHeadDone) return 0;
  size_t before = ctx.head.size();
  ctx.head.append(p, cb);
  size_t end = ctx.head.find("\r\n\r\n");
  if (end == std::string::npos) return cb;
  ctx.bHeadDone = true;
  return end + 4 - before;
}

std::string Variable(HTTP_FILTER_CONTEXT* pfc, const char* szName) {
  char buffer[4096];
  DWORD cb = sizeof buffer;
  if (!pfc->GetServerVariable(pfc, const_cast<char*>(szName), buffer, &cb))
    return "<error " + std::to_string(GetLastError()) + ">";
  return std::string(buffer, cb > 0 ? cb - 1 : 0);
}

std::string ModeOf(const std::string& uri) {
  size_t at = uri.find("mode=");
  if (at == std::string::npos) return "";
  return uri.substr(at + 5, uri.find_first_of("&/", at + 5) - (at + 5));
}

DWORD OnPreprocHeaders(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* pHeaders) {
  if (pfc->pFilterContext != nullptr) Log("CONTEXT-NOT-NULL");
  std::string uri = Variable(pfc, "HTTP_PROXY_URI");
  Log("PREPROC " + Variable(pfc, "REQUEST_METHOD") + " " + uri);
  Log("VARS addr=" + Variable(pfc, "REMOTE_ADDR") + " user=[" + Variable(pfc, "REMOTE_USER") +
      "] server=" + Variable(pfc, "SERVER_NAME"));
  char small[1];
  DWORD cbSmall = sizeof small;
  BOOL bSmall = pfc->GetServerVariable(pfc, const_cast<char*>("HTTP_PROXY_URI"), small, &cbSmall);
  DWORD dwSmallError = GetLastError();
  Log("PROBE unknown=" + Variable(pfc, "NO_SUCH_VARIABLE").substr(7, 4) +
      " small=" + std::to_string(bSmall ? 0 : dwSmallError) + " needed=" + std::to_string(cbSmall));
  Log(pfc->fIsSecurePort ? "PORT secure" : "PORT nonsecure");

  std::string mode = ModeOf(uri);
  if (mode == "sleep") {
    size_t at = uri.find("ms=");
    int ms = at == std::string::npos ? 1000 : atoi(uri.c_str() + at + 3);
    Log("SLEEP");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Log("WOKE");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  if (mode == "finish") {
    static const char kPage[] = "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nfilter page";
    DWORD cb = sizeof kPage - 1;
    pfc->WriteClient(pfc, const_cast<char*>(kPage), &cb, 0);
    return SF_STATUS_REQ_FINISHED;
  }
  if (mode == "error") {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return SF_STATUS_REQ_ERROR;
  }
  if (mode == "disable") {
    pfc->ServerSupportFunction(pfc, SF_REQ_DISABLE_NOTIFICATIONS, nullptr,
                               SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST, 0);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  if (mode == "headers") {
    pfc->AddResponseHeaders(pfc, const_cast<char*>("X-Test-Filter: yes\r\n"), 0);
    pHeaders->SetHeader(pfc, const_cast<char*>("X-From-Filter:"), const_cast<char*>("1"));
  }
  if (mode == "norange") {
    pHeaders->SetHeader(pfc, const_cast<char*>("Range:"), const_cast<char*>(""));
    pHeaders->SetHeader(pfc, const_cast<char*>("If-Range:"), const_cast<char*>(""));
  }
  if (!mode.empty()) {
    auto* pCtx = new RequestContext{mode, {}, {}, false, {}};
    size_t at = uri.find("ms=");
    pCtx->iSleepMs = at == std::string::npos ? 0 : atoi(uri.c_str() + at + 3);
    pfc->pFilterContext = pCtx;
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

DWORD OnSendRawData(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* pRaw) {
  Log("RAW " + std::to_string(pRaw->cbInData));
  Append(".data", std::string(static_cast<const char*>(pRaw->pvInData), pRaw->cbInData));
  auto* pCtx = static_cast<RequestContext*>(pfc->pFilterContext);
  if (pCtx == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const char* p = static_cast<const char*>(pRaw->pvInData);
  size_t cbHead = HeadBytes(*pCtx, p, pRaw->cbInData);
  bool bBody = cbHead < pRaw->cbInData;
  if (bBody) ++pCtx->cBodyChunks;
  if (pCtx->szMode == "hold" || pCtx->szMode == "holderr") {
    pCtx->held.append(p, pRaw->cbInData);
    pRaw->cbInData = 0;
  } else if (pCtx->szMode == "trickle" || pCtx->szMode == "tricklecut") {
    pCtx->held.append(p, pRaw->cbInData);
    pRaw->cbInData = 0;
    FeedTrickle(pfc, *pCtx);
  } else if (pCtx->szMode == "release") {
    pCtx->held.append(p, pRaw->cbInData);
    pRaw->cbInData = 0;
    const size_t cbHead = pCtx->head.find("\r\n\r\n") + 4;
    const size_t at = pCtx->head.find("Content-Length: ");
    if (pCtx->bHeadDone && at < cbHead &&
        pCtx->held.size() >= cbHead + strtoull(pCtx->head.c_str() + at + 16, nullptr, 10)) {
      std::string& out = pCtx->buffers.emplace_back(std::move(pCtx->held));
      pCtx->held.clear();
      pRaw->pvInData = out.data();
      pRaw->cbInData = static_cast<DWORD>(out.size());
      pRaw->cbInBuffer = static_cast<DWORD>(out.size());
    }
  } else if (pCtx->szMode == "upper" && bBody) {
    std::string& copy = pCtx->buffers.emplace_back(p, pRaw->cbInData);
    for (size_t i = cbHead; i < copy.size(); ++i)
      copy[i] = static_cast<char>(toupper(static_cast<unsigned char>(copy[i])));
    pRaw->pvInData = copy.data();
    pRaw->cbInData = static_cast<DWORD>(copy.size());
    pRaw->cbInBuffer = static_cast<DWORD>(copy.size());
  } else if (pCtx->szMode == "rawerror" && pCtx->cBodyChunks > 1) {
    SetLastError(ERROR_WRITE_FAULT);
    return SF_STATUS_REQ_ERROR;
  } else if (pCtx->szMode == "rawfinish" && !bBody) {
    pRaw->cbInData = 0;
  } else if (pCtx->szMode == "rawfinish") {
    static const char kPage[] = "HTTP/1.0 403 Forbidden\r\nContent-Length: 6\r\n\r\nrefuse";
    DWORD cb = sizeof kPage - 1;
    pfc->WriteClient(pfc, const_cast<char*>(kPage), &cb, 0);
    return SF_STATUS_REQ_FINISHED;
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

DWORD OnEndOfRequest(HTTP_FILTER_CONTEXT* pfc) {
  auto* pCtx = static_cast<RequestContext*>(pfc->pFilterContext);
  bool bWritten = true;
  if (pCtx != nullptr && pCtx->bArmed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pCtx->iSleepMs));
    HTTP_FILTER_TRICKLE stop{};
    stop.dwAction = TRICKLE_STOP;
    AskTrickle(pfc, stop);
    Log("TRICKLED " + std::to_string(stop.cbSent));
    if (pCtx->szMode == "tricklecut") {
      delete pCtx;
      pfc->pFilterContext = nullptr;
      SetLastError(ERROR_VIRUS_INFECTED);
      return SF_STATUS_REQ_ERROR;
    }
    pCtx->held.erase(0, stop.cbSent);
  }
  if (pCtx != nullptr && !pCtx->held.empty()) {
    DWORD cb = static_cast<DWORD>(pCtx->held.size());
    bWritten = pfc->WriteClient(pfc, pCtx->held.data(), &cb, 0) != FALSE;
  }
  DWORD dwWriteError = bWritten ? 0 : GetLastError();
  Log(bWritten ? "END" : "END write-failed");
  bool bFailRequest = !bWritten && pCtx->szMode == "holderr";
  delete pCtx;
  pfc->pFilterContext = nullptr;
  if (bFailRequest) {
    SetLastError(dwWriteError);
    return SF_STATUS_REQ_ERROR;
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace

ISAPI_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer) {
  Log("START");
  if (getenv("TEST_FILTER_FAIL_START") != nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  pVer->dwFilterVersion = HTTP_FILTER_REVISION;
  snprintf(pVer->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "host test filter");
  const char* szPorts = getenv("TEST_FILTER_PORTS");
  bool bNonSecureOnly = szPorts != nullptr && strcmp(szPorts, "nonsecure") == 0;
  pVer->dwFlags = SF_NOTIFY_NONSECURE_PORT | (bNonSecureOnly ? 0 : SF_NOTIFY_SECURE_PORT) |
                  SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST |
                  SF_NOTIFY_ORDER_DEFAULT;
  return TRUE;
}

ISAPI_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD dwNotification, LPVOID pv) {
  switch (dwNotification) {
    case SF_NOTIFY_PREPROC_HEADERS:
      return OnPreprocHeaders(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(pv));
    case SF_NOTIFY_SEND_RAW_DATA:
      return OnSendRawData(pfc, static_cast<HTTP_FILTER_RAW_DATA*>(pv));
    case SF_NOTIFY_END_OF_REQUEST:
      return OnEndOfRequest(pfc);
    default:
      Log("UNEXPECTED " + std::to_string(dwNotification));
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

ISAPI_EXPORT BOOL TerminateFilter(DWORD) {
  Log("TERMINATE");
  return TRUE;
}
