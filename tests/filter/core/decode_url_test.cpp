/*
 * Runs a table of URLs through DecodeURL, which rewrites a writable copy: a plus and malformed or
 * cut-off escapes stay, and %00 ends the text early.
 */
#include "filter/core/decode_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DecodeURLTest, DecodesPercentEscapesInPlace) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"http://a/b%20c%2Fd", "http://a/b c/d"},
      {"a+b%2b%2B", "a+b++"},
      {"%4a%4A%zz%4", "JJ%zz%4"},
      {"100%", "100%"},
      {"cut%00here", "cut"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    DecodeURL(text.data());
    EXPECT_EQ(std::string(text.c_str()), c.out) << c.in;
  }
}

}  // namespace
