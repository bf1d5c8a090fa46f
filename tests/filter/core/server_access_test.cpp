/*
 * Checks how text is searched, validated and read from the server into caller buffers. The free
 * functions are tested on plain arrays; the server variable readers go through the fixture's fake
 * host, or through a hand-made context whose callback breaks the usual rules. Sizes are passed by
 * pointer, going in as the buffer's capacity and coming out as a length, so a test sets them again
 * before reusing a buffer. Failures are checked both by the return value and by the line found in
 * the captured debug output.
 */
#include "filter/core/server_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/last_error.h"
#include "tests/support/filter_fixture.h"

namespace {

// The result is the offset of the first match, or -1. The length argument bounds the search
// instead of a terminator: in the status line row the blank line starts at 15 and its four bytes
// end exactly at 19, so a match touching the end still counts. Empty and null patterns match
// nothing.
TEST(FindNoCaseTest, Table) {
  const struct {
    const char* text;
    const char* pattern;
    size_t length;
    int expected;
  } cases[] = {
      {"GET", "connect", 3, -1},
      {"CONNECT", "connect", 7, 0},
      {"\r\n\r\nbody", "\r\n\r\n", 8, 0},
      {"HTTP/1.1 200 OK\r\n\r\n", "\r\n\r\n", 19, 15},
      {"anything", "a", 0, -1},
      {"abc", "", 3, -1},
      {"abc", nullptr, 3, -1},
      {"ab", "abc", 2, -1},
      {"xxTorvane.Reload.Config", "torvane.reload.config", 23, 2},
      {"abcdef", "def", 5, -1},  // only the first textLength bytes are searched
      {"abcdef", "def", 6, 3},
      {"a\0xBc\xe9", "BC\xe9", 6, 3},  // response bytes: a NUL, bytes above 127
      {"aab", "ab", 3, 1},
  };
  for (const auto& c : cases) {
    // A null pattern cannot be streamed as text, so the failure message puts a word in its place.
    EXPECT_EQ(FindNoCase(c.text, c.pattern, c.length), c.expected)
        << '"' << c.text << "\" / " << (c.pattern ? c.pattern : "null");
  }
}

TEST(ValidateStringTest, NeedsATerminatorWithinTheLimit) {
  DebugOutputCapture output;
  char text[8] = "abc";
  EXPECT_EQ(ValidateString(text, sizeof text, "text"), 0);
  // Four characters fill the array and leave no room for a terminator, so the check has to stop at
  // the size it was given. The third argument is the label that shows up in the logged error.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_NE(ValidateString(full, sizeof full, "pRawData->szURL"), 0);
  EXPECT_TRUE(output.Contains("ValidateString: Error"));
  EXPECT_TRUE(output.Contains("pRawData->szURL"));
  EXPECT_NE(ValidateString(nullptr, 4, "null"), 0);
}

class ServerAccessTest : public FilterTest {};

TEST_F(ServerAccessTest, AnonymousClientGetsItsName) {
  char user[512], address[512];
  DWORD userSize = sizeof user, addressSize = sizeof address;
  host_.SetServerVariable("REMOTE_ADDR", "192.0.2.7");
  // Only the address is set up, so the user name falls back to "anonymous". The size comes back as
  // 9, the length without the terminator, unlike GetServerVariable, whose size counts it.
  ASSERT_TRUE(GetClientInformation(host_.Context(), user, &userSize, address, &addressSize));
  EXPECT_STREQ(user, "anonymous");
  EXPECT_EQ(userSize, 9u);
  EXPECT_STREQ(address, "192.0.2.7");
}

TEST_F(ServerAccessTest, FailuresLogTheirReason) {
  const struct {
    DWORD error;
    const char* line;
  } cases[] = {
      {ERROR_INVALID_PARAMETER,
       "GetServerVariable: error Invalid values in either lpszVariableName or lpdwSizeofBuffer."},
      {ERROR_NO_DATA, "GetServerVariable: error The data requested is not available."},
      {ERROR_INVALID_INDEX, "GetServerVariable: error Invalid or unsupported variable identifier."},
      {ERROR_ACCESS_DENIED, "GetServerVariable: unknown error"},
  };
  // The first three codes have a text of their own; ERROR_ACCESS_DENIED stands for the rest, which
  // share the "unknown error" line.
  for (const auto& c : cases) {
    host_.FailServerVariable("REMOTE_ADDR", c.error);
    char buffer[64];
    DWORD size = sizeof buffer;
    EXPECT_FALSE(GetServerVariable(host_.Context(), "REMOTE_ADDR", buffer, &size));
    EXPECT_TRUE(output_.Contains(c.line)) << c.line;
  }
  char user[512], address[512];
  DWORD userSize = sizeof user, addressSize = sizeof address;
  // No new failure is set up here: REMOTE_ADDR must still be failing from the last row of the
  // loop. The caller then adds its own line naming the variable.
  EXPECT_FALSE(GetClientInformation(host_.Context(), user, &userSize, address, &addressSize));
  EXPECT_TRUE(
      output_.Contains("GetClientInformation: Error retrieving Server Variable REMOTE_ADDR"));
}

TEST_F(ServerAccessTest, TooSmallBufferLogsTheSizeNeeded) {
  host_.SetServerVariable("HTTP_PROXY_URI", "http://origin.test/a-long-path");
  char buffer[8];
  DWORD size = sizeof buffer;
  EXPECT_FALSE(GetServerVariable(host_.Context(), "HTTP_PROXY_URI", buffer, &size));
  // Read straight after the failed call, because later calls on this thread could replace the last
  // error.
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The URL has 30 characters, and the terminator makes it 31 bytes.
  EXPECT_TRUE(output_.Contains(
      "GetServerVariable: error Buffer too small. The required buffer size should be 31 bytes"));
  char big[64];
  // The failed call may have changed size, so it is set to the new buffer's capacity before the
  // second try.
  size = sizeof big;
  ASSERT_TRUE(GetServerVariable(host_.Context(), "HTTP_PROXY_URI", big, &size));
  EXPECT_EQ(size, 31u);
  EXPECT_STREQ(big, "http://origin.test/a-long-path");
}

TEST_F(ServerAccessTest, NullArgumentsAreNamed) {
  char buffer[4];
  DWORD size = sizeof buffer;
  // Two arguments are null at once and both must be named, so checking may not stop at the first.
  // The valid buffer must not be reported.
  EXPECT_FALSE(GetServerVariable(nullptr, nullptr, buffer, &size));
  EXPECT_TRUE(output_.Contains("GetServerVariable: error (pfc == NULL)"));
  EXPECT_TRUE(output_.Contains("GetServerVariable: error (lpszVariableName == NULL)"));
  EXPECT_FALSE(output_.Contains("GetServerVariable: error (lpvBuffer == NULL)"));
}

// A server that does not keep to the rules: it stores the value's bytes without a
// terminator (reporting their count, or the buffer's whole size), or scribbles into
// the buffer and then fails. What a reader takes from the buffer is always a text
// that ends inside it, and empty after a failure, whatever the buffer held before.
struct SloppyServer {
  // The context takes a plain function pointer with no room for an object, so the behaviour is
  // held in static members. They keep their values between calls, and a test has to set all three
  // before each one.
  static inline std::string value;
  static inline bool reportWholeBuffer = false;
  static inline bool fail = false;
  static BOOL Get(HTTP_FILTER_CONTEXT*, LPSTR, LPVOID buffer, LPDWORD size) {
    const size_t n = std::min<size_t>(value.size(), *size);
    std::memcpy(buffer, value.data(), n);
    if (fail) {
      SetLastError(ERROR_NO_DATA);
      // The bytes are already in the buffer and size is untouched, so the caller sees stale text
      // next to a failure result.
      return FALSE;
    }
    *size = reportWholeBuffer ? *size : static_cast<DWORD>(n);
    return TRUE;
  }
};

TEST_F(ServerAccessTest, ValueEndsInsideTheBufferWhateverTheServerStored) {
  const struct {
    const char* value;
    bool reportWholeBuffer;
    bool fail;
    const char* expected;
  } cases[] = {
      {"abc", false, false, "abc"},             // no terminator, its length reported
      {"abcdefgh", true, false, "abcdefg"},     // the buffer filled, its size reported
      {"abcdefghijk", true, false, "abcdefg"},  // more than fits
      {"abc", false, true, ""},                 // scribbled, then failed
  };
  HTTP_FILTER_CONTEXT context{};
  context.GetServerVariable = &SloppyServer::Get;
  for (const auto& c : cases) {
    SloppyServer::value = c.value;
    SloppyServer::reportWholeBuffer = c.reportWholeBuffer;
    SloppyServer::fail = c.fail;
    char buffer[8];
    // The filler has no zero byte, so a terminator found later was put there by the reader. With
    // "abcdefgh" all eight bytes are overwritten and size stays 8; the reader must give up the
    // last character, leaving "abcdefg".
    std::memset(buffer, 'Z', sizeof buffer);
    DWORD size = sizeof buffer;
    EXPECT_EQ(GetServerVariable(&context, "REMOTE_ADDR", buffer, &size), !c.fail) << c.value;
    // This has to stop the test on failure, since the string comparison below would otherwise run
    // past the end of the buffer.
    ASSERT_NE(std::memchr(buffer, '\0', sizeof buffer), nullptr) << c.value;
    EXPECT_STREQ(buffer, c.expected) << c.value;
  }
}

// The reader of a whole value: one that fits the first try, one far longer than it.
TEST_F(ServerAccessTest, TextReaderReadsShortAndLongValuesWhole) {
  // The fixed part adds 19 characters, so the values run from 19 to 70019 characters.
  for (size_t length : {size_t{0}, size_t{30}, size_t{8191}, size_t{8192}, size_t{70000}}) {
    const std::string url = "http://origin.test/" + std::string(length, 'q');
    host_.SetServerVariable("HTTP_PROXY_URI", url);
    // Old content shows that the reader replaces the string rather than appending to it; further
    // down it shows that a failure clears it.
    std::string value = "left over";
    ASSERT_TRUE(GetServerVariableText(host_.Context(), "HTTP_PROXY_URI", &value)) << length;
    EXPECT_EQ(value, url);
  }
  host_.FailServerVariable("HTTP_PROXY_URI", ERROR_NO_DATA);
  std::string value = "left over";
  EXPECT_FALSE(GetServerVariableText(host_.Context(), "HTTP_PROXY_URI", &value));
  EXPECT_TRUE(value.empty());
}

}  // namespace
