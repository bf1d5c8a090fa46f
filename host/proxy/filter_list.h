// Which filter modules the host loads, in the order they are called.
#pragma once

#include <string>
#include <vector>

#include "host/proxy/options.h"

// The modules given with --filter, in their order, each resolved against the
// host's installation folder (see ResolveModulePath). Without --filter, the web
// filters registered in the administration store, in its order, from the
// installation folder plus each filter's relative path; *pReport then receives
// one line per registered filter.
std::vector<std::string> BuildFilterList(const ProxyOptions& options,
                                         const std::string& szProgramDir,
                                         std::vector<std::string>* pReport);
