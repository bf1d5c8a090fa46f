// Placeholder until the response-data stage lands: lets every chunk through.
#include "filter/request/stages.h"

DWORD OnSendRawData(HTTP_FILTER_CONTEXT*, HTTP_FILTER_RAW_DATA*) {
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
