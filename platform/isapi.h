// The ISAPI web filter interface as the host offers it: the types, the host's
// callbacks, the notification flags and status results.
#pragma once

#include <cstddef>
#include <cstdint>

using DWORD = uint32_t;
using BOOL = int;
using LPVOID = void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPDWORD = DWORD*;
using ULONG_PTR = uintptr_t;

#ifndef TRUE
// Guarded so that a definition from a header included earlier stays in force.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// C linkage keeps the name unmangled, so a lookup by plain name finds the entry point; default
// visibility keeps it exported even from a module built with hidden visibility.
#define ISAPI_EXPORT extern "C" __attribute__((visibility("default")))

// The high 16 bits are the major version and the low 16 the minor: 0x40000 is 4 and 0.
constexpr DWORD HTTP_FILTER_REVISION = 0x40000;
constexpr size_t SF_MAX_FILTER_DESC_LEN = 257;

// Notification flags.
constexpr DWORD SF_NOTIFY_SECURE_PORT = 0x00000001;
// Every notification flag is a bit of its own, so a filter ORs those it wants into dwFlags. The
// two port flags choose the kind of connection, the others up to the order flags choose events.
constexpr DWORD SF_NOTIFY_NONSECURE_PORT = 0x00000002;
constexpr DWORD SF_NOTIFY_READ_RAW_DATA = 0x00008000;
constexpr DWORD SF_NOTIFY_PREPROC_HEADERS = 0x00004000;
constexpr DWORD SF_NOTIFY_AUTHENTICATION = 0x00002000;
constexpr DWORD SF_NOTIFY_URL_MAP = 0x00001000;
constexpr DWORD SF_NOTIFY_ACCESS_DENIED = 0x00000800;
constexpr DWORD SF_NOTIFY_SEND_RESPONSE = 0x00000040;
constexpr DWORD SF_NOTIFY_SEND_RAW_DATA = 0x00000400;
constexpr DWORD SF_NOTIFY_LOG = 0x00000200;
constexpr DWORD SF_NOTIFY_END_OF_REQUEST = 0x00000080;
constexpr DWORD SF_NOTIFY_END_OF_NET_SESSION = 0x00000100;
// Priority bits, ORed into the same mask; they lie above the event bits and cannot collide with
// them.
constexpr DWORD SF_NOTIFY_ORDER_HIGH = 0x00080000;
constexpr DWORD SF_NOTIFY_ORDER_MEDIUM = 0x00040000;
constexpr DWORD SF_NOTIFY_ORDER_LOW = 0x00020000;
constexpr DWORD SF_NOTIFY_ORDER_DEFAULT = SF_NOTIFY_ORDER_LOW;

// Status results of HttpFilterProc.
constexpr DWORD SF_STATUS_REQ_FINISHED = 0x8000000;
// The results count up by one from 0x8000000, so compare them whole: 0x8000003 contains the bits
// of both 0x8000001 and 0x8000002.
constexpr DWORD SF_STATUS_REQ_FINISHED_KEEP_CONN = 0x8000001;
constexpr DWORD SF_STATUS_REQ_NEXT_NOTIFICATION = 0x8000002;
constexpr DWORD SF_STATUS_REQ_HANDLED_NOTIFICATION = 0x8000003;
constexpr DWORD SF_STATUS_REQ_ERROR = 0x8000004;
constexpr DWORD SF_STATUS_REQ_READ_NEXT = 0x8000005;

// Request types of ServerSupportFunction.
constexpr DWORD SF_REQ_SEND_RESPONSE_HEADER = 0;
// The request code decides what pData, ul1 and ul2 mean in the call.
constexpr DWORD SF_REQ_ADD_HEADERS_ON_DENIAL = 1;
constexpr DWORD SF_REQ_SET_NEXT_READ_SIZE = 2;
constexpr DWORD SF_REQ_SET_PROXY_INFO = 3;
constexpr DWORD SF_REQ_GET_CONNID = 4;
constexpr DWORD SF_REQ_SET_CERTIFICATE_INFO = 5;
constexpr DWORD SF_REQ_GET_PROPERTY = 6;
constexpr DWORD SF_REQ_NORMALIZE_URL = 7;
constexpr DWORD SF_REQ_DISABLE_NOTIFICATIONS = 8;

// Passed to GetFilterVersion: the host supplies its own version, the filter answers with its
// version, description and the notification mask.
struct HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion;
  DWORD dwFilterVersion;
  char lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
  DWORD dwFlags;
};
using PHTTP_FILTER_VERSION = HTTP_FILTER_VERSION*;

struct HTTP_FILTER_CONTEXT {
  DWORD cb;
  DWORD Revision;
  LPVOID ServerContext;  // the host's own pointer
  DWORD ulReserved;
  BOOL fIsSecurePort;
  LPVOID pFilterContext;  // the filter's pointer, kept between a request's notifications

  // lpdwSize goes both ways: the buffer's size in bytes on entry, the size of the data on return.
  BOOL (*GetServerVariable)(HTTP_FILTER_CONTEXT* pfc, LPSTR lpszVariableName, LPVOID lpvBuffer,
                            LPDWORD lpdwSize);
  BOOL (*AddResponseHeaders)(HTTP_FILTER_CONTEXT* pfc, LPSTR lpszHeaders, DWORD dwReserved);
  BOOL (*WriteClient)(HTTP_FILTER_CONTEXT* pfc, LPVOID Buffer, LPDWORD lpdwBytes,
                      DWORD dwReserved);
  LPVOID (*AllocMem)(HTTP_FILTER_CONTEXT* pfc, DWORD cbSize, DWORD dwReserved);
  BOOL (*ServerSupportFunction)(HTTP_FILTER_CONTEXT* pfc, DWORD sfReq, LPVOID pData,
                                ULONG_PTR ul1, ULONG_PTR ul2);
};
using PHTTP_FILTER_CONTEXT = HTTP_FILTER_CONTEXT*;

// cbInData counts the bytes in use, cbInBuffer the capacity of the buffer; data may grow in place
// only up to the latter.
struct HTTP_FILTER_RAW_DATA {
  LPVOID pvInData;
  DWORD cbInData;
  DWORD cbInBuffer;
  DWORD dwReserved;
};
using PHTTP_FILTER_RAW_DATA = HTTP_FILTER_RAW_DATA*;

// The pvNotification of a SF_NOTIFY_PREPROC_HEADERS call. Its callbacks need the context of the
// same call as their first argument.
struct HTTP_FILTER_PREPROC_HEADERS {
  BOOL (*GetHeader)(HTTP_FILTER_CONTEXT* pfc, LPSTR lpszName, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL (*SetHeader)(HTTP_FILTER_CONTEXT* pfc, LPSTR lpszName, LPSTR lpszValue);
  BOOL (*AddHeader)(HTTP_FILTER_CONTEXT* pfc, LPSTR lpszName, LPSTR lpszValue);
  DWORD HttpStatus;
  DWORD dwReserved;
};
using PHTTP_FILTER_PREPROC_HEADERS = HTTP_FILTER_PREPROC_HEADERS*;

// The three entry points a filter module exports.
using PFN_GetFilterVersion = BOOL (*)(HTTP_FILTER_VERSION* pVer);
using PFN_HttpFilterProc = DWORD (*)(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                     LPVOID pvNotification);
using PFN_TerminateFilter = BOOL (*)(DWORD dwFlags);
