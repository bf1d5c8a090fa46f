// SF_NOTIFY_PREPROC_HEADERS: decides early what happens to a request. In this
// order: tunnels and unreadable requests, URI exceptions, cached infected URLs,
// the two maintenance URLs; everything else goes on to the response stages, asking
// for the whole content.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "filter/cache/virus_cache.h"
#include "filter/core/debug_msg.h"
#include "filter/core/debug_output_line.h"
#include "filter/core/decode_url.h"
#include "filter/core/detection_record.h"
#include "filter/core/filter_counters.h"
#include "filter/core/request_log.h"
#include "filter/core/server_access.h"
#include "filter/core/settings.h"
#include "filter/exceptions/uri_exception_match.h"
#include "filter/exceptions/uri_exceptions.h"
#include "filter/redis/shared_virus_cache.h"
#include "filter/request/access_denied_page.h"
#include "filter/request/client_pages.h"
#include "filter/request/client_range.h"
#include "filter/request/detection_report.h"
#include "filter/request/reload_configuration.h"
#include "filter/request/stages.h"
#include "platform/fault_guard.h"
#include "platform/last_error.h"

namespace {

// Passed to GetServerVariableText along with the string that receives the method; a method that
// cannot be read this way gets the request refused.
constexpr DWORD kMethodCapacity = 64;
constexpr DWORD kUrlCapacity = 8192;
constexpr size_t kPatternBuffer = 8192;
constexpr DWORD kServerNameCapacity = 256;
constexpr DWORD kAddressCapacity = 256;

// Names the guarded parts of OnPreProcHeaders. The value is also the index into kTitles, so Cache,
// 1, picks the second title; a new part needs its title at the same position.
enum class PartKind { Exceptions, Cache, SpecialUrls };

// Runs one guarded part: every exception and fault raised inside it is caught and
// described on the debug-output channel. Returns false when one was caught.
template <class Body>
bool RunGuardedPart(PartKind kind, const int& step, Body&& body) {
  static constexpr const char* kTitles[] = {
      "OnPreProcHeaders: Part CURIEXCEPTION error exception",
      "OnPreProcHeaders: Part CURICacheEntry error exception",
      "OnPreProcHeaders: Part Torvane.reload.config error exception",
  };
  const char* title = kTitles[static_cast<int>(kind)];
  {
    // Entered before the try and alive until the handlers have run, so it covers the whole of the
    // body.
    platform::GuardScope scope;
    try {
      body();
      return true;
    } catch (const platform::HardwareFault&) {
      ToDebugOutput(AlsoToLog::Never, "%s", title);
      // step is a reference to the stage's own counter, which the body keeps raising, so this
      // prints how far the body had come when it was interrupted.
      ToDebugOutput(AlsoToLog::Never, " Letzte Zeile: %d", step);
    } catch (const std::exception& error) {
      ToDebugOutput(AlsoToLog::Never, "%s", title);
      ToDebugOutput(AlsoToLog::Never, "%s", error.what());
      // In the maintenance part a std::exception is described by its text alone, without the step.
      if (kind != PartKind::SpecialUrls) {
        ToDebugOutput(AlsoToLog::Never, "myex.what()? Letzte Zeile: %d", step);
      }
    } catch (...) {
      ToDebugOutput(AlsoToLog::Never, "%s", title);
      ToDebugOutput(AlsoToLog::Never, " Letzte Zeile: %d", step);
    }
  }
  // The body hands its results over through captured variables, not through this value. After a
  // fault those variables keep what they held, and the stage goes on with its next part.
  return false;
}

// Sends the access-denied page for url naming infectionName with status 403, ending the
// request; SF_STATUS_REQ_ERROR when no page could be made.
DWORD SendRefusal(HTTP_FILTER_CONTEXT* pfc, const char* url, const char* infectionName, int& step) {
  // The server name only fills a place in the page, so failing to read it does not stop the
  // refusal: "unknown" is used.
  char serverName[kServerNameCapacity] = {};
  DWORD serverNameSize = kServerNameCapacity;
  if (!GetServerVariable(pfc, "SERVER_NAME", serverName, &serverNameSize)) {
    DebugMsg("OnPreProcHeaders: Error retrieving Server Variable SERVER_NAME");
    std::snprintf(serverName, sizeof serverName, "unknown");
  } else {
    serverName[kServerNameCapacity - 1] = '\0';
    DebugOnlyMsg("OnPreProcHeaders: SERVER_NAME: %s", serverName);
  }
  step = 62;
  // page owns the buffer whose raw pointer is sent below, so it has to stay in scope until the
  // send has returned.
  ClientPage page =
      PrepareBufferForClient(AccessDeniedTemplate, url, infectionName, szFQDN, serverName);
  if (!page) {
    DebugMsg("OnPreProcHeaders: error lpBuffer is empty");
    DisableNotifications(pfc, FILTER_DISABLE_DATA);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return SF_STATUS_REQ_ERROR;
  }
  step = 63;
  DebugOnlyMsg("OnPreProcHeaders: ContentSize retrieved: %lu",
               static_cast<unsigned long>(page.dwLength));
  char header[256];
  // The header is made from page.dwLength, so it can only be formatted once the page exists.
  uint32_t headerLength = FormatAccessDeniedHeader(page.dwLength, header);
  DebugOnlyMsg("OnPreProcHeaders: Length: %lu Header: %s", static_cast<unsigned long>(headerLength),
               header);
  SendPageToClientOnlyWriteClient(pfc, 403, header, &headerLength, page.pBuffer.get(),
                                  &page.dwLength);
  return SF_STATUS_REQ_FINISHED;
}

// A request whose method or URL cannot be read cannot be watched: it is refused.
DWORD RefuseUnreadable(HTTP_FILTER_CONTEXT* pfc, const char* what) {
  DebugMsg("OnPreProcHeaders: the request is refused, its %s cannot be read", what);
  CountScanFailure(std::string(what) + "Unreadable");
  DisableNotifications(pfc, FILTER_DISABLE_DATA);
  int step = 0;
  return SendRefusal(pfc, "unknown", UnscannedName(std::string(what) + "Unreadable").c_str(), step);
}

void QueueCachedDetection(HTTP_FILTER_CONTEXT* pfc, const CachedVirus& cached, const char* url,
                          bool shared) {
  DetectionClient client;
  DetectionRecord record = BuildDetectionRecord(pfc, cached.szURI, cached.szVirusName, &client);
  DebugMsg("OnPreProcHeaders: Virus detected, by using %s cache. %s %s %s -> %s",
           shared ? "the shared" : "internal", client.szRemoteAddr, client.szRemoteUser,
           cached.szVirusName.c_str(), url);
  QueueDetection(std::move(record));
}

// The access-denied page for a URL known as infected, here or (shared) through Redis.
DWORD RefuseCachedUrl(HTTP_FILTER_CONTEXT* pfc, const CachedVirus& cached, const char* url,
                      bool shared, int& step) {
  DebugOnlyMsg("OnPreProcHeaders: found URL in %s", shared ? "the shared cache" : "cache");
  DebugOnlyMsg("OnPreProcHeaders: start push the information to the queue");
  DebugOnlyMsg("OnPreProcHeaders: Virus detected: %s -> %s", cached.szVirusName.c_str(),
               cached.szURI.c_str());
  step = 60;
  QueueCachedDetection(pfc, cached, url, shared);
  step = 61;
  DebugOnlyMsg("OnPreProcHeaders: end push the information to the queue");
  DisableNotifications(pfc, FILTER_DISABLE_DATA);
  DebugOnlyMsg("OnPreProcHeaders: prepare access denied page");
  const DWORD status = SendRefusal(pfc, cached.szURL.c_str(), cached.szVirusName.c_str(), step);
  if (status != SF_STATUS_REQ_FINISHED) return status;
  DebugOnlyMsg("OnPreProcHeaders: request aborted, because of a cached virus URL");
  return SF_STATUS_REQ_FINISHED;
}

// pageText has to be null-terminated, as its length is taken with strlen. That length goes both
// into Content-Length and to the send, so the two agree.
DWORD SendSpecialPage(HTTP_FILTER_CONTEXT* pfc, const char* pageText) {
  uint32_t pageLength = static_cast<uint32_t>(std::strlen(pageText));
  // The fixed text takes 45 characters and the number at most 10 digits for a positive length, so
  // the header fits with room to spare.
  char header[128];
  std::snprintf(header, sizeof header, "Content-Length: %d\r\nContent-Type: text/html\r\n\r\n",
                static_cast<int>(pageLength));
  uint32_t headerLength = static_cast<uint32_t>(std::strlen(header));
  DebugOnlyMsg("OnPreProcHeaders: Length: %lu Header: %s", static_cast<unsigned long>(headerLength),
               header);
  SendPageToClientOnlyWriteClient(pfc, 200, header, &headerLength, pageText, &pageLength);
  DebugOnlyMsg("OnPreProcHeaders: finished sending page to the client");
  return SF_STATUS_REQ_FINISHED;
}

// With MaintenanceFromIP set, only clients whose address contains it (in any letter
// case, as SessionDebugForIP is matched) may use the maintenance URLs; another
// client's request for one is an ordinary request. Empty: every client may.
bool MaintenanceAllowed(HTTP_FILTER_CONTEXT* pfc) {
  // A copy, so the text stays valid here even if a reload publishes new settings meanwhile.
  const std::string allowed = CurrentSettings()->MaintenanceFromIP;
  if (allowed.empty()) return true;
  char address[kAddressCapacity] = {};
  // One byte less than the buffer, which leaves room for the terminator set below.
  DWORD size = kAddressCapacity - 1;
  if (!GetServerVariable(pfc, "REMOTE_ADDR", address, &size)) {
    DebugMsg("OnPreProcHeaders: Error retrieving Server Variable REMOTE_ADDR");
    // With MaintenanceFromIP set, a client whose address is unknown counts as not allowed.
    return false;
  }
  // Ends the text at the reported size, clamped to the buffer: size 9 puts the null at index 9,
  // size 256 or more puts it at 255.
  address[size < sizeof address ? size : sizeof address - 1] = '\0';
  // Part of an address is enough, so a setting of "10.0.0." admits 10.0.0.7. Index 0, a match at
  // the very start, counts as well.
  if (FindNoCase(address, allowed.c_str(), std::strlen(address)) >= 0) return true;
  DebugMsg("OnPreProcHeaders: maintenance URL refused for %s (MaintenanceFromIP)", address);
  return false;
}

// Lets the request proceed with the filter's notifications turned off. Used for tunnels and
// excepted URLs, which are neither refused nor scanned.
DWORD QuietStop(HTTP_FILTER_CONTEXT* pfc) {
  DisableNotifications(pfc, FILTER_DISABLE_ALL);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace

DWORD OnPreProcHeaders(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* pHeaders) {
  int step = 0;

  std::string method;
  if (!GetServerVariableText(pfc, "REQUEST_METHOD", &method, kMethodCapacity)) {
    DebugMsg("OnPreProcHeaders: Error retrieving Server Variable REQUEST_METHOD");
    return RefuseUnreadable(pfc, "Method");
  }
  DebugOnlyMsg("OnPreProcHeaders: REQUEST_METHOD: %s", method.c_str());
  // Only CONNECT itself opens a tunnel; XCONNECT and the like are forwarded as requests.
  if (strcasecmp(method.c_str(), "CONNECT") == 0) {
    DebugOnlyMsg(
        "OnPreProcHeaders: Successfull catched the request came in through a secure channel "
        "(with SSL encryption)");
    return QuietStop(pfc);
  }

  step = 1;
  // The URL as long as the host reports it: a long URL is watched like any other.
  std::string url;
  if (!GetServerVariableText(pfc, "HTTP_PROXY_URI", &url, kUrlCapacity)) {
    DebugMsg("OnPreProcHeaders: Error retrieving Server Variable HTTP_PROXY_URI");
    return RefuseUnreadable(pfc, "Url");
  }
  for (char& c : url) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  DebugOnlyMsg("OnPreProcHeaders: HTTP_PROXY_URI (%zu) -> %s", url.size() + 1, url.c_str());

  // First guarded part: the URI exceptions.
  step = 2;
  bool excepted = false;
  RunGuardedPart(PartKind::Exceptions, step, [&] {
    DebugOnlyMsg("OnPreProcHeaders: validate URL against the exception list");
    excepted = WalkURIExceptions([&](const CURIEXCEPTION& entry) {
      step++;
      DebugOnlyMsg("OnPreProcHeaders: validate URL [%d] against the exception list %s", entry.iLine,
                   entry.szPattern.c_str());
      // A pattern counts with at most kPatternBuffer - 1 characters.
      const std::string_view pattern =
          std::string_view(entry.szPattern).substr(0, kPatternBuffer - 1);
      if (!URIExceptionMatches(url, pattern)) return false;
      DebugOnlyMsg("OnPreProcHeaders: Successfull catched URI (%.*s) as exception for virus scan",
                   static_cast<int>(pattern.size()), pattern.data());
      return true;
    });
  });
  if (excepted) return QuietStop(pfc);

  // Second guarded part: the virus cache.
  step = 50;
  std::optional<DWORD> refused;
  RunGuardedPart(PartKind::Cache, step, [&] {
    const std::string& key = url;
    DebugOnlyMsg("OnPreProcHeaders: validate URL against the virus cache");
    DebugOnlyMsg("OnPreProcHeaders: search string: %s", key.c_str());
    CachedVirus cached;
    bool shared = false;
    if (!LookupVirusCache(key, &cached)) {
      // What another instance found; the refusal's record brings it into the local cache.
      std::string virusName;
      if (!LookupSharedVirusCache(key, &virusName)) return;
      cached = {DecodedURL(key), key, virusName};
      shared = true;
    }
    step = 51;
    refused = RefuseCachedUrl(pfc, cached, url.c_str(), shared, step);
  });
  if (refused) return *refused;

  // Third guarded part: the maintenance URLs and their pages.
  step = 70;
  DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
  RunGuardedPart(PartKind::SpecialUrls, step, [&] {
    DebugOnlyMsg("OnPreProcHeaders: search string was not found in the list.");
    const size_t textLength = url.size();
    const bool newLogfile = FindNoCase(url.c_str(), "Torvane.create.new.logfile", textLength) > 0;
    const bool reload = FindNoCase(url.c_str(), "Torvane.reload.config", textLength) > 0;
    if ((newLogfile || reload) && !MaintenanceAllowed(pfc)) return;
    if (newLogfile) {
      step = 71;
      LogRollOverMarker("OnPreProcHeaders: Torvane.create.new.logfile");
      DisableNotifications(pfc, FILTER_DISABLE_ALL);
      DebugOnlyMsg("OnPreProcHeaders: send page to the client");
      status = SendSpecialPage(pfc, NewLogfilePageText());
    } else if (reload) {
      step = 72;
      DebugOnlyMsg("OnPreProcHeaders: try to reload config");
      DisableNotifications(pfc, FILTER_DISABLE_ALL);
      ReloadConfiguration();
      DebugOnlyMsg("OnPreProcHeaders: reload config succeeded");
      DebugOnlyMsg("OnPreProcHeaders: send page to the client");
      status = SendSpecialPage(pfc, ReloadConfigPageText());
    }
  });
  // The response is watched: it is to come whole, not in parts scanned one by one.
  if (status == SF_STATUS_REQ_NEXT_NOTIFICATION) TakeOffClientRange(pfc, pHeaders);
  return status;
}
