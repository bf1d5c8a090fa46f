// Placeholder until the request-header stage lands: lets every request go on.
#include "filter/request/stages.h"

DWORD OnPreProcHeaders(HTTP_FILTER_CONTEXT*, HTTP_FILTER_PREPROC_HEADERS*) {
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
