// "These log lines appear in this order": one check for the tests of the filter's
// sequences (start-up, shutdown, configuration).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// How an expected line matches a message.
enum class LineMatch {
  Prefix,  // the message begins with it
  Whole,   // the message is exactly it
};

// Where each expected line is looked for.
enum class LineSearch {
  // After the message the previous expected line matched: a line may be expected twice.
  AfterPrevious,
  // Its first match in all messages, which must come after the previous line's first
  // match: a line logged early as well as in its place fails.
  FirstMatch,
};

// Success when every expected line is found in messages, in order; otherwise a failure
// that names each line not found in its place.
::testing::AssertionResult LinesInOrder(const std::vector<std::string>& messages,
                                        const std::vector<std::string>& expected,
                                        LineMatch match = LineMatch::Prefix,
                                        LineSearch search = LineSearch::AfterPrevious);
