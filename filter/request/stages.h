// The three request stages that HttpFilterProc dispatches to.
#pragma once

#include "platform/isapi.h"

// SF_NOTIFY_PREPROC_HEADERS: cache refusal, exceptions, tunnels, maintenance URLs.
DWORD OnPreProcHeaders(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* pHeaders);
// SF_NOTIFY_SEND_RAW_DATA: holds, analyses and scans the response.
DWORD OnSendRawData(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* pRawData);
// SF_NOTIFY_END_OF_REQUEST: finishes what is still held and frees the record.
DWORD OnEndOfRequest(HTTP_FILTER_CONTEXT* pfc);

// Switches off the notifications in mask for the rest of the request.
inline void DisableNotifications(HTTP_FILTER_CONTEXT* pfc, DWORD mask) {
  pfc->ServerSupportFunction(pfc, SF_REQ_DISABLE_NOTIFICATIONS, nullptr, mask, 0);
}

inline constexpr DWORD FILTER_DISABLE_ALL = 0x4480;
inline constexpr DWORD FILTER_DISABLE_DATA = 0x480;
inline constexpr DWORD FILTER_DISABLE_RAW = 0x400;
