// Keeping the client of a held response alive (TrickleAfter): the host sends it the
// response's first bytes bit by bit while the filter still holds and scans it, through
// the ServerSupportFunction request of platform/held_response_trickle.h.
#pragma once

#include <cstdint>

#include "filter/core/raw_data.h"
#include "platform/isapi.h"

// Bytes per piece, and the longest pause between two pieces, that the host is asked for.
inline constexpr uint32_t kTricklePieceBytes = 1024;
inline constexpr uint32_t kTrickleEveryMs = 5000;
// The most body bytes that may reach the client before the verdict.
inline constexpr uint32_t kMostTrickledBodyBytes = 65536;

// The body bytes that may go before the verdict: 1 % of the body (of Content-Length, or
// of what is held when there is none), at most kMostTrickledBodyBytes.
uint32_t TrickleBudget(const RawData* pRawData);

// With TrickleAfter set: arms the host's trickle on the response's first held chunk (a
// host that cannot leaves it held whole), then hands it what may go so far: nothing
// before the head is complete, then the head and the body bytes held in memory up to the
// budget.
void FeedTrickle(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData);

// Holding ends: the host sends nothing more, and dwBytesSent says how many bytes of the
// response reached the client. Once only; nothing without an armed trickle.
void StopTrickle(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData);
