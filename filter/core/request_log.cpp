/*
 * Tests each gate before formatting, so a suppressed line costs little.
 */
#include "filter/core/request_log.h"

#include <cstdarg>

#include "filter/core/debug_msg.h"
#include "filter/core/settings.h"

bool SessionDebugOn(const RawData* pRawData) {
  // A null record is allowed and leaves the decision to Debug alone.
  return DebugOn() || (pRawData != nullptr && pRawData->bSessionDebug);
}

void SessionDebugMsg(const RawData* pRawData, const char* format, ...) {
  if (!SessionDebugOn(pRawData)) return;
  va_list args;
  va_start(args, format);
  // Unlike DebugMsg, this runs without a guard, so a fault while formatting reaches the caller.
  DebugMsgFunc(format, args);
  va_end(args);
}

void DebugOnlyMsg(const char* format, ...) {
  if (!DebugOn()) return;
  va_list args;
  va_start(args, format);
  DebugMsgFunc(format, args);
  va_end(args);
}
