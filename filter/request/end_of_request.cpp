// Placeholder until the end-of-request stage lands.
#include "filter/request/stages.h"

DWORD OnEndOfRequest(HTTP_FILTER_CONTEXT*) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
