// A ServerSupportFunction request of our own beside ISAPI's: a filter that holds a
// response back while it arrives and is scanned has the host keep its client alive by
// sending it the first bytes bit by bit. The host times the pieces on the connection's
// own loop, also while the filter is inside a long call (a scan) or waits for the origin;
// the filter only hands over, in its notifications, the bytes that may go. A host that
// does not know the request answers FALSE (ERROR_NOT_SUPPORTED), and the filter holds the
// response as without it.
#pragma once

#include "platform/isapi.h"

// pData: an HTTP_FILTER_TRICKLE; the two pointer-sized arguments are 0.
constexpr DWORD SF_REQ_TRICKLE_HELD_RESPONSE = 0x54560001;

enum : DWORD {
  // The response's first bytes are held from now on: once dwAfterMs have passed, the host
  // sends what was fed, at most cbPiece bytes at a time (the first piece is the response
  // head, whole, and may carry up to cbPiece bytes of the body after it), one piece at
  // least every dwEveryMs while fed bytes are left.
  TRICKLE_ARM = 1,
  // cbData more bytes at pvData may go, following those fed before (from the response's
  // first byte on); the host copies them before it returns.
  TRICKLE_FEED = 2,
  // Holding ends: the host sends nothing more of what was fed, and cbSent says how many of
  // the fed bytes reached the client; the filter sends the rest from there, or, after a
  // detection, ends the request with SF_STATUS_REQ_ERROR, cutting the response short.
  TRICKLE_STOP = 3,
};

struct HTTP_FILTER_TRICKLE {
  DWORD cbSize;  // sizeof(HTTP_FILTER_TRICKLE)
  DWORD dwAction;
  DWORD dwAfterMs;     // TRICKLE_ARM
  DWORD dwEveryMs;     // TRICKLE_ARM
  DWORD cbPiece;       // TRICKLE_ARM
  const void* pvData;  // TRICKLE_FEED
  DWORD cbData;        // TRICKLE_FEED
  DWORD cbSent;        // TRICKLE_STOP, set by the host
};
