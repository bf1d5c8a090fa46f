// An in-process test host for the filter: one connection's HTTP_FILTER_CONTEXT with
// a table of server variables, captured WriteClient output, the disable mask of the
// current request, and the host's effects on returned raw-data notifications.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/isapi.h"

class FakeHost {
 public:
  FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  HTTP_FILTER_CONTEXT* Context() { return &context_; }

  // Server variables: a value, or a failure with the last error it sets. Preset:
  // REQUEST_METHOD GET, HTTP_PROXY_URI http://origin.test/file, REMOTE_ADDR
  // 127.0.0.1, REMOTE_USER empty, SERVER_NAME 127.0.0.1.
  void SetServerVariable(const std::string& name, const std::string& value);
  void FailServerVariable(const std::string& name, DWORD lastError);
  void RemoveServerVariable(const std::string& name);  // fails with ERROR_INVALID_INDEX

  // The request's header fields as the request-header stage reads and changes them
  // (GetHeader, SetHeader; names without their colon, in any letter case). Without any,
  // the stage gets no header functions, as from a host that offers none.
  void SetRequestField(const std::string& name, const std::string& value);
  // The value of a field, or "(none)".
  std::string RequestField(const std::string& name) const;

  // A new request on the same connection: clears the disable mask and the
  // request's record of what the client received. pFilterContext is left as the
  // filter left it (the filter must have set it back to null).
  void BeginRequest(const std::string& method, const std::string& url);

  // The notifications, as the host sends them: each is skipped (and returns
  // SF_STATUS_REQ_NEXT_NOTIFICATION) when the filter switched it off.
  DWORD PreprocHeaders();
  // One response chunk; what the filter lets through is appended to Delivered().
  DWORD SendRawData(std::string_view chunk);
  // A whole response in chunks of chunkSize bytes; stops at the first result other
  // than SF_STATUS_REQ_NEXT_NOTIFICATION, which it returns.
  DWORD SendResponse(std::string_view response, size_t chunkSize);
  DWORD EndOfRequest();

  // Everything the client received in order: raw-data results and WriteClient bytes.
  const std::string& Delivered() const { return delivered_; }
  // WriteClient bytes only.
  const std::string& Written() const { return written_; }
  DWORD DisabledMask() const { return disabledMask_; }
  bool IsDisabled(DWORD notification) const { return (disabledMask_ & notification) != 0; }
  int NotificationCount(DWORD notification) const;
  // Makes every later WriteClient fail.
  void FailWriteClient(bool fail) { failWriteClient_ = fail; }

  // The trickle of held responses (platform/held_response_trickle.h), as a host that
  // knows it: otherwise the request fails with ERROR_NOT_SUPPORTED.
  void SupportTrickle(bool support) { trickle_.bSupported = support; }
  // What the filter armed it with (zeros until it did), and fed it in the request.
  DWORD TrickleAfterMs() const { return trickle_.dwAfterMs; }
  DWORD TrickleEveryMs() const { return trickle_.dwEveryMs; }
  DWORD TricklePiece() const { return trickle_.cbPiece; }
  const std::string& TrickleFed() const { return trickle_.fed; }
  // As the host's timer, once the time has passed: sends the client up to pieces pieces
  // of what was fed and not sent yet (the first one the head, whole); the bytes sent.
  size_t TrickleNow(int pieces = 1);

 private:
  static BOOL GetServerVariableThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                     LPDWORD size);
  static BOOL WriteClientThunk(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD length,
                               DWORD reserved);
  static BOOL ServerSupportThunk(HTTP_FILTER_CONTEXT* pfc, DWORD request, LPVOID data,
                                 ULONG_PTR ul1, ULONG_PTR ul2);
  static BOOL AddResponseHeadersThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR headers, DWORD reserved);
  static LPVOID AllocMemThunk(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD reserved);
  static BOOL GetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL SetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value);

  DWORD Notify(DWORD notification, void* data);

  struct Variable {
    std::string value;
    DWORD error = 0;  // nonzero: the lookup fails with this last error
  };

  HTTP_FILTER_CONTEXT context_{};
  std::map<std::string, Variable> variables_;
  std::map<std::string, std::string> requestFields_;  // by lower-case name
  bool headerFunctions_ = false;
  std::string delivered_;
  std::string written_;
  DWORD disabledMask_ = 0;
  bool failWriteClient_ = false;
  struct Trickle {
    bool bSupported = false;
    bool bArmed = false;
    DWORD dwAfterMs = 0;
    DWORD dwEveryMs = 0;
    DWORD cbPiece = 0;
    std::string fed;
    size_t cbSent = 0;
  } trickle_;
  std::map<DWORD, int> counts_;
  std::vector<std::vector<char>> allocations_;
};
