// Lines for the system's debug-output channel, formatted printf-style.
#pragma once

// Whether a line for the debug-output channel is also a line of the log.
enum class AlsoToLog {
  Never,         // the debug-output channel only, as it is
  WhileDebugOn,  // through DebugMsg while Debug is on, otherwise the channel only
};

// Formats a line of up to 1023 characters and sends it as `also` says.
void ToDebugOutput(AlsoToLog also, const char* format, ...) __attribute__((format(printf, 2, 3)));
