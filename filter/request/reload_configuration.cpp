/*
 * Rereads the settings first, because the URI exception list is then loaded from what they name.
 */
#include "filter/request/reload_configuration.h"

#include "filter/config/read_configuration.h"
#include "filter/core/debug_output_line.h"
#include "filter/exceptions/uri_exceptions.h"

int ReloadConfiguration() {
  ReadConfiguration();
  ReLoadURIs(1);
  ToDebugOutput(AlsoToLog::WhileDebugOn, "ReloadConfiguration succeed");
  return 1;
}
