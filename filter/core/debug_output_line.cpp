/*
 * Formats into a fixed stack buffer, then sends the line by one route, chosen by the Debug
 * setting.
 */
#include "filter/core/debug_output_line.h"

#include <cstdarg>
#include <cstdio>

#include "filter/core/debug_msg.h"
#include "filter/core/settings.h"
#include "platform/debug_output.h"

void ToDebugOutput(AlsoToLog also, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (also == AlsoToLog::WhileDebugOn && DebugOn()) {
    // DebugMsg writes to the channel too, so sending here as well would show the line twice.
    DebugMsg("%s", text);
  } else {
    OutputDebugString(text);
  }
}
