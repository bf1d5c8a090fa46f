// Reading the URI exception file into the list.
#include "filter/exceptions/uri_exceptions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "filter/exceptions/uri_exception_match.h"
#include "tests/support/engine_fixture.h"

namespace {

class URIExceptionsTest : public EngineTest {
 protected:
  URIExceptionsTest() {
    ChangeSettings([&](Settings& s) { s.URIexceptionFilename = dir_.File("exceptions.txt"); });
  }
  ~URIExceptionsTest() override { ClearURIExceptions(); }

  static std::vector<std::pair<int, std::string>> Patterns() {
    std::vector<std::pair<int, std::string>> patterns;
    WalkURIExceptions([&](const CURIEXCEPTION& entry) {
      patterns.emplace_back(entry.iLine, entry.szPattern);
      return false;
    });
    return patterns;
  }
};

TEST_F(URIExceptionsTest, EachUsedLineLosesItsLineFeed) {
  WriteFile("exceptions.txt",
            "WindowsUpdate\n"      // 1
            "abcd\n"               // 2: four characters and the line feed are too short
            "abcde\n"              // 3
            "\n"                   // 4
            "trailing \n"          // 5: the space stays
            "crlf.example\r\n"     // 6: CR LF reads as a line feed
            "windowsupdate.com");  // 7: no line feed, nothing more is cut
  EXPECT_EQ(ReLoadURIs(1), 1);
  const std::vector<std::pair<int, std::string>> expected = {{1, "WindowsUpdate"},
                                                             {3, "abcde"},
                                                             {5, "trailing "},
                                                             {6, "crlf.example"},
                                                             {7, "windowsupdate.com"}};
  EXPECT_EQ(Patterns(), expected);
  EXPECT_TRUE(output_.Contains("ReLoadURIs: 5 URIexceptions loaded, 7 found in file "));
}

// A last line without a line feed is measured as if it had one; cutting its last
// character would widen the pattern (".../newlin" would exempt ".../newlinX.zip").
TEST_F(URIExceptionsTest, LastLineWithoutLineFeedKeepsItsLastCharacter) {
  const struct {
    const char* last;
    std::vector<std::pair<int, std::string>> patterns;
  } cases[] = {
      {"abcd", {}},  // as short as "abcd\n"
      {"abcde", {{2, "abcde"}}},
      {"/no-newline", {{2, "/no-newline"}}},
      {"/crlf\r\n", {{2, "/crlf"}}},
      {"/lone-cr\r", {{2, "/lone-cr\r"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    WriteFile("exceptions.txt", std::string("first.example\n") + c.last);
    ReLoadURIs(1);
    auto expected = c.patterns;
    expected.insert(expected.begin(), {1, "first.example"});
    EXPECT_EQ(Patterns(), expected);
  }
}

TEST_F(URIExceptionsTest, OverlongLineCountsAsSeveralLines) {
  WriteFile("exceptions.txt", std::string(8191, 'a') + std::string(10, 'b') + "\n");
  ReLoadURIs(1);
  auto patterns = Patterns();
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[0], std::make_pair(1, std::string(8191, 'a')));  // no line feed to cut
  EXPECT_EQ(patterns[1], std::make_pair(2, std::string(10, 'b')));
}

TEST_F(URIExceptionsTest, ReloadReplacesTheListAndAMissingFileEmptiesIt) {
  WriteFile("exceptions.txt", "first.example\nsecond.example\n");
  ReLoadURIs(1);
  EXPECT_EQ(URIExceptionCount(), 2);
  WriteFile("exceptions.txt", "third.example\n");
  ReLoadURIs(1);
  const std::vector<std::pair<int, std::string>> expected = {{1, "third.example"}};
  EXPECT_EQ(Patterns(), expected);
  std::remove(dir_.File("exceptions.txt").c_str());
  ReLoadURIs(1);
  EXPECT_EQ(URIExceptionCount(), 0);
  EXPECT_TRUE(output_.Contains("ReLoadURIs: no URIexceptions found"));
}

// A pattern that begins with a scheme matches only at the start of the URL; a pattern
// without one matches anywhere in the URL's host and path, as before. The request stage
// hands the URL lower-cased, the pattern stands as the file has it.
TEST(URIExceptionMatchTest, PatternsWithASchemeMatchOnlyAtTheStart) {
  const char* patterns[] = {"http://updates.example.com/", "HTTPS://Updates.Example.com/",
                            "updates.example.com", "/unscanned/"};
  const struct {
    const char* url;
    bool matches[4];  // per pattern, in the order above
  } cases[] = {
      {"http://updates.example.com/a.zip", {true, false, true, false}},
      {"https://updates.example.com/a.zip", {false, true, true, false}},
      {"http://attacker.example/x/http://updates.example.com/a.zip", {false, false, true, false}},
      {"http://attacker.example/x/https://updates.example.com/a.zip", {false, false, true, false}},
      {"http://updates.example.com.attacker.example/a.zip", {false, false, true, false}},
      {"http://updates.example.com@attacker.example/a.zip", {false, false, true, false}},
      {"http://attacker.example/a.zip?http://updates.example.com/", {false, false, false, false}},
      {"http://attacker.example/a.zip#http://updates.example.com/", {false, false, false, false}},
      {"http://updates.example.com/unscanned/a.zip", {true, false, true, true}},
      {"http://attacker.example/unscanned/a.zip", {false, false, false, true}},
      {"http://updates.example.com", {false, false, true, false}},
  };
  for (const auto& c : cases) {
    for (const bool upper : {false, true}) {
      std::string url = c.url;
      // The host's own letter case never reaches the rule (the URL is lower-cased), but the
      // rule does not depend on it either.
      if (upper) {
        for (char& ch : url) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      for (size_t p = 0; p < std::size(patterns); ++p) {
        EXPECT_EQ(URIExceptionMatches(url, patterns[p]), c.matches[p])
            << url << " against " << patterns[p];
      }
    }
  }
}

}  // namespace
