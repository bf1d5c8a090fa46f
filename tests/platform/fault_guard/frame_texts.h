// The stack trace of a fault as the crash report reads it, frame by frame.
#pragma once

#include <string>
#include <vector>

#include "platform/fault_guard.h"

std::vector<std::string> FrameTexts(const platform::ExceptionInfo& info);
