// Library mode of the scan. The in-process engine is not built into this module, so a
// scan in library mode is refused as for a missing engine.
#include "filter/log/debug_msg.h"
#include "filter/scan/virus_scan.h"

bool ScanInLibraryMode(HTTP_FILTER_CONTEXT* /*pfc*/, RawData* /*pRawData*/) {
  DebugMsg("DoVirusScan: error engine == NULL, data could not be scanned");
  return true;
}
