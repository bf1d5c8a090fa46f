// What the hosted filters tell about themselves through Torvane's optional export
// TorvaneGetStatistics: readiness and health, the service manager's status line, and
// their figures in Prometheus's text format. A filter without the export is ready and
// healthy and has no figures.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/common/filter_module.h"
#include "platform/torvane_extensions.h"

// The figures of each filter that has the export, in the filters' order.
struct FilterFigures {
  std::string szPath;
  TORVANE_STATISTICS statistics;
};
std::vector<FilterFigures> ReadFilterFigures(const std::vector<FilterModule>& filters);

// Every filter can scan (its engine is loaded).
bool FiguresReady(const std::vector<FilterFigures>& figures);
// Ready, and no filter's reloads keep failing.
bool FiguresHealthy(const std::vector<FilterFigures>& figures);
// "ClamAV engine 1.4.6, 6 signatures (main 62, daily 27431)", "ClamAV engine loading",
// "ClamAV engine not loaded, 2 loads failed", one part per filter; "" without figures.
std::string FiguresStatus(const std::vector<FilterFigures>& figures);

// The figures under the names torvane_*; a filter beyond the first is told apart by
// its label filter="<file name>".
void AppendFiguresPrometheusText(std::string& out, const std::vector<FilterFigures>& figures);
