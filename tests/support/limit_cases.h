// Files beyond the scan limits that the filter's engine and the test daemon share (1000
// files, 5 levels of archives, 10 MiB a file), beside files just within them, with the
// verdict a scan of each must give in either scan mode. Made at run time; no two cases
// share an archive member, so that neither engine skips one it found clean before.
#pragma once

#include <string>
#include <vector>

#include "filter/core/raw_data.h"

struct LimitCase {
  const char* name;
  std::string content;
  ScanVerdict verdict;
  const char* limit;  // the last part of the limit's alert, for a failed scan
};

std::vector<LimitCase> LimitCases();

// The log line's text for a scan stopped at the limit.
std::string LimitStoppedText(const char* limit);
