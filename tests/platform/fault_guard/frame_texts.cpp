/*
 * Collects the texts of a fault's frames in order, starting from the first on each call and
 * stopping at 1000, should the walk not end.
 */
#include "tests/platform/fault_guard/frame_texts.h"

std::vector<std::string> FrameTexts(const platform::ExceptionInfo& info) {
  std::vector<std::string> texts;
  for (auto text = platform::GetFirstStackTraceString(0, info); text && texts.size() < 1000;
       text = platform::GetNextStackTraceString(0, info)) {
    texts.push_back(*text);
  }
  return texts;
}
