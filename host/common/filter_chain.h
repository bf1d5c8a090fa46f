// One client connection's view of the loaded filters: an HTTP_FILTER_CONTEXT per
// filter, the notifications each has switched off for the current request, and
// the calls of HttpFilterProc in the filters' order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/filter_module.h"
#include "host/common/request_head.h"
#include "host/common/server_variables.h"
#include "platform/held_response_trickle.h"
#include "platform/isapi.h"
#include "platform/last_error.h"

// What the filters' callbacks reach of the connection.
class FilterServices {
 public:
  virtual ~FilterServices() = default;
  virtual const ServerVariables& Variables() const = 0;
  // Writes raw bytes to the client at once; false with the last error set.
  virtual bool WriteToClient(const char* p, size_t cb) = 0;
  // The request head while SF_NOTIFY_PREPROC_HEADERS runs, else null.
  virtual RequestHead* PreprocHead() = 0;
  // Header lines to add to the response; false once the response head has gone.
  virtual bool AddResponseHeaders(std::string_view lines) = 0;
  // The trickle of a held response (platform/held_response_trickle.h); FALSE with the
  // last error set, ERROR_NOT_SUPPORTED where the connection cannot trickle.
  virtual BOOL TrickleHeldResponse(HTTP_FILTER_TRICKLE& request) {
    (void)request;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
};

enum class ChainStatus { Continue, Finished, Error };

struct ChainResult {
  ChainStatus status = ChainStatus::Continue;
  DWORD dwLastError = 0;  // the filter's last error with ChainStatus::Error
  std::string szFilter;   // the filter that ended the request
};

class FilterChain {
 public:
  FilterChain(const std::vector<FilterModule>& modules, FilterServices& services);
  ~FilterChain();
  FilterChain(const FilterChain&) = delete;
  FilterChain& operator=(const FilterChain&) = delete;

  // A new request: every filter gets its notifications again. bSecurePort: the
  // client's request came over TLS (fIsSecurePort); only filters that take
  // requests of that kind of port see it.
  void BeginRequest(bool bSecurePort = false);
  // Whether any filter takes this notification for the current request.
  bool Wants(DWORD dwNotification) const;
  // Whether any filter asked for this notification at its start.
  bool Registered(DWORD dwNotification) const;

  ChainResult PreprocHeaders();
  // The chunk passes the filters in order; each sees what the one before returned.
  // A chunk that a filter emptied goes no further.
  ChainResult SendRawData(HTTP_FILTER_RAW_DATA& raw);
  // Once per request, to every filter that has not switched it off; a second call
  // for the same request does nothing.
  ChainResult EndOfRequest();
  // When the client connection closes.
  void EndOfNetSession();

 private:
  struct Slot {
    HTTP_FILTER_CONTEXT context{};
    const FilterModule* pModule = nullptr;
    FilterChain* pChain = nullptr;
    DWORD dwDisabled = 0;
  };

  bool SlotWants(const Slot& slot, DWORD dwNotification) const;
  // Calls one filter; false when its result ends the notification's round.
  bool Call(Slot& slot, DWORD dwNotification, void* pvNotification, ChainResult& result);
  static Slot* FromContext(HTTP_FILTER_CONTEXT* pfc);

  static BOOL GetServerVariableThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR szName, LPVOID pBuffer,
                                     LPDWORD pdwSize);
  static BOOL AddResponseHeadersThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR szHeaders, DWORD);
  static BOOL WriteClientThunk(HTTP_FILTER_CONTEXT* pfc, LPVOID pBuffer, LPDWORD pdwBytes, DWORD);
  static LPVOID AllocMemThunk(HTTP_FILTER_CONTEXT* pfc, DWORD cbSize, DWORD);
  static BOOL ServerSupportFunctionThunk(HTTP_FILTER_CONTEXT* pfc, DWORD dwRequest, LPVOID pData,
                                         ULONG_PTR ul1, ULONG_PTR ul2);
  static BOOL GetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR szName, LPVOID pBuffer,
                             LPDWORD pdwSize);
  static BOOL SetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR szName, LPSTR szValue);
  static BOOL AddHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR szName, LPSTR szValue);

  FilterServices& services_;
  bool bSecurePort_ = false;
  std::vector<Slot> slots_;  // sized once: each context's address is handed to a filter
  std::vector<std::unique_ptr<char[]>> allocations_;  // AllocMem, freed with the connection
  bool bEndOfRequestDone_ = false;
};
