// Which filter modules the host loads, in the order they are called.
#pragma once

#include <string>
#include <vector>

#include "host/common/filter_module.h"

// The modules a host's --filter options name, in their order, each resolved against
// the host's installation folder (see ResolveModulePath). Without --filter, the web
// filters registered in the administration store, in its order, from the
// installation folder plus each filter's relative path; *pReport then receives
// one line per registered filter.
std::vector<std::string> BuildFilterList(const std::vector<std::string>& names,
                                         const std::string& szProgramDir,
                                         std::vector<std::string>* pReport);

// Starts the modules of the list in its order, each file once (a second name for a
// module already started is skipped), with one log line per module: loaded, or
// why it is not used. The modules that started.
std::vector<FilterModule> StartFilterModules(const std::vector<std::string>& paths);
