// Start-up, dispatch and shutdown behind the exported entry points.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/isapi.h"
#include "platform/thread.h"

// The notifications the filter registers for.
inline constexpr uint32_t kFilterNotificationFlags = 0x84483;

BOOL StartFilter(HTTP_FILTER_VERSION* pVer);
DWORD DispatchNotification(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, LPVOID notification);
BOOL StopFilter(DWORD dwFlags);

// The two background threads; null when not running or not created.
extern std::unique_ptr<ThreadHandle> hDebuggingThread;
extern std::unique_ptr<ThreadHandle> hWorkingThread;
