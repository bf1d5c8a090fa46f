/*
 * Calls the filter's notification entry point directly, with the filter already started, and
 * checks what each stage returns and logs. Known stages pass the request on and leave a name line
 * and a timing line; an unknown one returns an error and logs nothing on the calling thread. Each
 * call also resets the global crash report switches.
 */
#include <gtest/gtest.h>

#include "filter/core/crash_report.h"
#include "platform/last_error.h"
#include "platform/thread.h"
#include "tests/support/filter_fixture.h"

ISAPI_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                  LPVOID pvNotification);

namespace {

class DispatchTest : public FilterTest {
 protected:
  // The configuration is written first because the start reads it.
  void SetUp() override {
    WriteDefaultConfiguration();
    ASSERT_TRUE(Start());
  }
};

TEST_F(DispatchTest, EachStageIsLoggedAndTimed) {
  struct Case {
    DWORD notification;
    const char* name;
  } cases[] = {
      {SF_NOTIFY_PREPROC_HEADERS, "SF_NOTIFY_PREPROC_HEADERS"},
      {SF_NOTIFY_SEND_RAW_DATA, "SF_NOTIFY_SEND_RAW_DATA"},
      {SF_NOTIFY_END_OF_REQUEST, "SF_NOTIFY_END_OF_REQUEST"},
      {SF_NOTIFY_END_OF_NET_SESSION, "SF_NOTIFY_END_OF_NET_SESSION"},
  };
  HTTP_FILTER_PREPROC_HEADERS headers{};
  char chunk[] = "HTTP/1.1 204 No Content\r\n\r\n";
  // The terminator of chunk is not part of the response: sizeof gives 28, so 27 bytes are passed
  // as both data and buffer size.
  HTTP_FILTER_RAW_DATA raw{chunk, sizeof chunk - 1, sizeof chunk - 1, 0};
  for (const Case& c : cases) {
    // Only the header and raw data stages get a structure here; the two end stages are called with
    // null.
    void* data = c.notification == SF_NOTIFY_PREPROC_HEADERS ? static_cast<void*>(&headers)
                 : c.notification == SF_NOTIFY_SEND_RAW_DATA ? static_cast<void*>(&raw)
                                                             : nullptr;
    EXPECT_EQ(HttpFilterProc(host_.Context(), c.notification, data),
              SF_STATUS_REQ_NEXT_NOTIFICATION)
        << c.name;
    std::string name = std::string("HttpFilterProc: ") + c.name;
    EXPECT_TRUE(output_.Contains(name + "\n")) << c.name;
    EXPECT_TRUE(output_.Contains(name + " ")) << c.name << " timing line";
    EXPECT_TRUE(output_.Contains(" ms\n"));
  }
}

TEST_F(DispatchTest, UnknownNotificationIsAnErrorWithoutLogLine) {
  // Cleared so that an error code left by an earlier call cannot satisfy the check below.
  SetLastError(0);
  size_t before = output_.Lines().size();
  EXPECT_EQ(HttpFilterProc(host_.Context(), SF_NOTIFY_ACCESS_DENIED, nullptr), SF_STATUS_REQ_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The filter's own threads may log meanwhile; this thread must not have.
  const std::string ownThread = "(" + std::to_string(GetCurrentThreadId()) + "): ";
  auto lines = output_.Lines();
  for (size_t i = before; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].find(ownThread), std::string::npos) << lines[i];
  }
}

TEST_F(DispatchTest, EveryCallSetsTheCrashReportSwitches) {
  // These three start at the opposite of what is expected, so the zeros below can only come from
  // the call.
  CrashPrintStackTrace = 1;
  CrashPrintRegisters = 1;
  CrashPassExceptionOn = 1;
  HttpFilterProc(host_.Context(), SF_NOTIFY_END_OF_NET_SESSION, nullptr);
  EXPECT_EQ(CrashPrintFaultReason, 1u);
  EXPECT_EQ(CrashPrintStackTrace, 0u);
  EXPECT_EQ(CrashPrintRegisters, 0u);
  EXPECT_EQ(CrashStackWalkOptions, 0u);
  EXPECT_EQ(CrashPassExceptionOn, 0u);
}

}  // namespace
