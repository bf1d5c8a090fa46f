// Counts the memcpy calls made while counting is on (the program links with
// --wrap=memcpy, so every call from its own objects, the filter's included, passes
// here). Calls are recorded in a fixed table; nothing here allocates.
#pragma once

#include <cstddef>

struct CopyCall {
  const void* target;
  const void* source;
  size_t bytes;
};

void StartCounting();
// Stops and returns the number of calls recorded (at most CopyTableSize()).
size_t StopCounting();
const CopyCall& RecordedCopy(size_t index);
size_t CopyTableSize();
// Calls that did not fit the table.
size_t LostCopies();
