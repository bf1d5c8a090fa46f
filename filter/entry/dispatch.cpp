// HttpFilterProc: dispatches each notification to its stage, timed and guarded.
#include "filter/core/crash_report.h"
#include "filter/core/debug_msg.h"
#include "filter/core/settings.h"
#include "filter/entry/lifecycle.h"
#include "filter/request/stages.h"
#include "platform/last_error.h"
#include "platform/tick_count.h"

namespace {

// Routes each server notification to the stage that handles it. DispatchNotification looks the
// type up in kStages, runs CallStage under the crash guard and logs the elapsed time with the
// texts of the matching row. The end of a net session has no stage and is only logged. A type that
// is neither in the table nor that one is answered with an error.
struct StageEntry {
  DWORD notification;
  const char* name;
  const char* timingFormat;
  const char* exceptionLine;
};

// Each row needs its own case in CallStage: a row added here alone would fall into the default
// there and run OnEndOfRequest.
constexpr StageEntry kStages[] = {
    {SF_NOTIFY_PREPROC_HEADERS, "HttpFilterProc: SF_NOTIFY_PREPROC_HEADERS",
     "HttpFilterProc: SF_NOTIFY_PREPROC_HEADERS %lu ms",
     "HttpFilterProc: error exception in SF_NOTIFY_PREPROC_HEADERS"},
    {SF_NOTIFY_SEND_RAW_DATA, "HttpFilterProc: SF_NOTIFY_SEND_RAW_DATA",
     "HttpFilterProc: SF_NOTIFY_SEND_RAW_DATA %lu ms",
     "HttpFilterProc: error exception in SF_NOTIFY_SEND_RAW_DATA"},
    {SF_NOTIFY_END_OF_REQUEST, "HttpFilterProc: SF_NOTIFY_END_OF_REQUEST",
     "HttpFilterProc: SF_NOTIFY_END_OF_REQUEST %lu ms",
     "HttpFilterProc: error exception in SF_NOTIFY_END_OF_REQUEST"},
};

// The notification type decides what data points to, so each cast must match its case. The end of
// a request uses no data.
DWORD CallStage(DWORD notification, HTTP_FILTER_CONTEXT* pfc, LPVOID data) {
  switch (notification) {
    case SF_NOTIFY_PREPROC_HEADERS:
      return OnPreProcHeaders(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(data));
    case SF_NOTIFY_SEND_RAW_DATA:
      return OnSendRawData(pfc, static_cast<HTTP_FILTER_RAW_DATA*>(data));
    default:
      return OnEndOfRequest(pfc);
  }
}

void LogTiming(const char* format, uint32_t startTick) {
  // Unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0 and an end
  // of 0x10 give 32 ms.
  if (DebugOn()) DebugMsg(format, static_cast<unsigned long>(GetTickCount() - startTick));
}

}  // namespace

DWORD DispatchNotification(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, LPVOID data) {
  CrashPrintFaultReason = 1;
  CrashPrintStackTrace = 0;
  CrashPrintRegisters = 0;
  CrashStackWalkOptions = 0;
  CrashPassExceptionOn = 0;

  for (const StageEntry& stage : kStages) {
    if (stage.notification != notificationType) continue;
    uint32_t startTick = GetTickCount();
    if (DebugOn()) DebugMsg("%s", stage.name);
    DWORD result = SF_STATUS_REQ_NEXT_NOTIFICATION;
    // Both lambdas write the same result. The second is the fallback for a stage that faulted: it
    // passes the request on to the next filter, whatever the stage had set.
    GuardedByCrashReport([&] { result = CallStage(notificationType, pfc, data); },
                         stage.exceptionLine, [&] { result = SF_STATUS_REQ_NEXT_NOTIFICATION; });
    LogTiming(stage.timingFormat, startTick);
    return result;
  }

  if (notificationType == SF_NOTIFY_END_OF_NET_SESSION) {
    uint32_t startTick = GetTickCount();
    if (DebugOn()) DebugMsg("HttpFilterProc: SF_NOTIFY_END_OF_NET_SESSION");
    LogTiming("HttpFilterProc: SF_NOTIFY_END_OF_NET_SESSION %lu ms", startTick);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }

  SetLastError(ERROR_INVALID_PARAMETER);
  return SF_STATUS_REQ_ERROR;
}
