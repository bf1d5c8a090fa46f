/*
 * Checks that expected log lines occur in sequence and gathers every miss into one failure text
 * instead of stopping at the first. Each expected line is looked up by a linear search, either
 * onward from the previous match or from the start of all messages.
 */
#include "tests/support/lines_in_order.h"

namespace {

bool Matches(const std::string& message, const std::string& line, LineMatch match) {
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  return match == LineMatch::Whole ? message == line : message.rfind(line, 0) == 0;
}

// The first message from index `from` on that matches line, or messages.size().
size_t Find(const std::vector<std::string>& messages, const std::string& line, LineMatch match,
            size_t from) {
  for (size_t at = from; at < messages.size(); ++at) {
    if (Matches(messages[at], line, match)) return at;
  }
  return messages.size();
}

}  // namespace

::testing::AssertionResult LinesInOrder(const std::vector<std::string>& messages,
                                        const std::vector<std::string>& expected, LineMatch match,
                                        LineSearch search) {
  std::string missing;
  size_t next = 0;  // AfterPrevious: where the search for the next line starts
  bool any = false;
  size_t last = 0;  // FirstMatch: the latest first match so far
  for (const std::string& line : expected) {
    const size_t at = Find(messages, line, match, search == LineSearch::AfterPrevious ? next : 0);
    if (at == messages.size()) {
      const bool after = search == LineSearch::AfterPrevious && next > 0;
      missing += std::string("\n  not found") + (after ? " after the lines before it" : "") +
                 ": \"" + line + "\"";
      // next stays where it was, so one missing line does not make the lines after it fail too.
      continue;
    }
    if (search == LineSearch::FirstMatch) {
      // Equality fails as well: in this mode the same line expected twice finds the same message.
      if (any && at <= last)
        missing += "\n  first found before the lines before it: \"" + line + "\"";
      // last only grows. With first matches at 5, 2 and 3, both 2 and 3 are reported, because each
      // lies before 5.
      if (!any || at > last) last = at;
      any = true;
    }
    next = at + 1;
  }
  if (missing.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "log lines out of order among " << messages.size() << " messages:" << missing;
}
