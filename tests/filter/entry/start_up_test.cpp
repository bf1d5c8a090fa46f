/*
 * Starts the filter under different configurations and checks the version data, global settings
 * and log lines that result. A test writes its configuration first, overrides single values with
 * SetString, and then calls Start, which reads them. The last test puts FIFOs where the start
 * expects files and runs start, reload and stop under a time limit, so that a blocked open or read
 * shows as a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "filter/cache/virus_cache.h"
#include "filter/core/response_buffer.h"
#include "filter/core/settings.h"
#include "filter/exceptions/uri_exceptions.h"
#include "filter/request/client_pages.h"
#include "filter/request/reload_configuration.h"
#include "filter/scan/engine_library.h"
#include "platform/last_error.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/lines_in_order.h"

// Declared outside the unnamed namespace, so that it refers to the filter's exported function and
// not to one local to this test.
ISAPI_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer);

namespace {

class StartUpTest : public FilterTest {};

TEST_F(StartUpTest, RegistersFlagsAndVersionAndLogsInOrder) {
  WriteDefaultConfiguration();
  ASSERT_TRUE(Start());
  EXPECT_EQ(version_.dwFilterVersion, 0x40000u);
  EXPECT_EQ(version_.dwFlags, 0x84483u);
  EXPECT_FALSE(UseClamAVLibrary);

  const std::vector<std::string> order = {
      "GetFilterVersion: InitializeCriticalSection",
      "GetFilterVersion: Create debugging thread.",
      "GetFilterVersion: ClamAVLibrary is NOT used!",
      "ReloadConfiguration: Session Debug: ",
      "ReloadConfiguration succeed",
      "GetFilterVersion: This is version: 1.94.0.711",
      "GetFilterVersion: Winsock activities startet",
      "GetFilterVersion: Winsock activities finished",
      "GetFilterVersion: Create working thread.",
      "GetFilterVersion: Entries in MyViruscache 0",
      "GetFilterVersion: Retrieving template for access denied page",
      "GetFilterVersion: Retrieving system information",
      "GetFilterVersion: NumberOfProcessors: ",
      "GetFilterVersion: PageSize: ",
  };
  // Prefix matching is needed because some entries end where a varying value begins, such as the
  // number after "PageSize: ".
  EXPECT_TRUE(LinesInOrder(output_.Messages(), order, LineMatch::Prefix, LineSearch::FirstMatch));
  EXPECT_GT(PageSize.load(), 0u);
}

TEST_F(StartUpTest, EngineSwitchOnSelectsTheLibrary) {
  WriteDefaultConfiguration();
  // Set after the defaults, so that it overrides them before Start reads the configuration. With
  // the defaults alone the flag stays false, as the test above checks.
  SetString("UseClamAVLibrary", "on");
  ASSERT_TRUE(Start());
  EXPECT_TRUE(UseClamAVLibrary);
  EXPECT_TRUE(output_.Contains("GetFilterVersion: ClamAVLibrary is used!"));
}

TEST_F(StartUpTest, NullVersionFailsWithInvalidParameter) {
  WriteDefaultConfiguration();
  SetLastError(0);
  // Called directly instead of through Start, which is why the fixture's started_ flag has to be
  // set by hand at the end.
  EXPECT_EQ(GetFilterVersion(nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(output_.Contains("GetFilterVersion: Error"));
  // Nothing started so far is stopped; the host's TerminateFilter cleans up.
  started_ = true;
}

TEST_F(StartUpTest, WithoutDebugFilenameLoggingIsOffAndPathDefault) {
  // Debug alone is not enough: without a DebugFilename the switch reads as off and no debugging
  // thread is created, although the path setting still gets its default.
  SetString("Debug", "on");
  ASSERT_TRUE(Start());
  EXPECT_FALSE(DebugOn());
  EXPECT_EQ(CurrentSettings()->DebugFilename, "/tmp/Torvane.log");
  EXPECT_FALSE(output_.Contains("GetFilterVersion: Create debugging thread."));
  EXPECT_TRUE(output_.Contains("ReloadConfiguration succeed"));  // debug output only
}

// Someone can put a FIFO at the exception file's, the cache file's or the template's path.
// Without a writer open() would block the start for ever; with one the loader would take
// the writer's bytes and then wait for more. Neither happens: each counts as missing.
TEST_F(StartUpTest, FifosAtTheLoadedPathsAreNotRead) {
  for (FifoAtPath::OtherEnd end : {FifoAtPath::OtherEnd::kNone, FifoAtPath::OtherEnd::kWriter}) {
    SCOPED_TRACE(end == FifoAtPath::OtherEnd::kNone ? "without a writer" : "with a writer");
    WriteDefaultConfiguration();
    // The texts give a loader something to pick up, so reading one of them would show as a nonzero
    // count or a filled template in the checks below.
    FifoAtPath exceptions(Dir().File("exceptions.txt"), end, "http://origin.test/exempt/\n");
    FifoAtPath cache(Dir().File("viruscache.txt"), end, "1 1 http://origin.test/x V 1 100\n");
    FifoAtPath page(Dir().File("template.html"), end, "<html>$(Url)</html>\n");
    ASSERT_TRUE(exceptions.Made() && cache.Made() && page.Made());
    ExpectFinishes("the start", [&] { ASSERT_TRUE(Start()); });
    EXPECT_EQ(URIExceptionCount(), 0);
    EXPECT_EQ(VirusCacheEntryCount(), 0);
    EXPECT_EQ(AccessDeniedTemplate, "");
    // A reload goes back to the configured paths while the filter runs, so it could block just as
    // the start could, and it must leave the exception list empty too.
    ExpectFinishes("the configuration reload", [] { ReloadConfiguration(); });
    EXPECT_EQ(URIExceptionCount(), 0);
    // Stopped inside the loop so that the second round starts the filter afresh.
    ExpectFinishes("the stop", [&] { Stop(); });
    // The exception file and the template must still be FIFOs, neither removed nor replaced by a
    // regular file. The cache path is not checked here; the stop also saves the cache.
    EXPECT_TRUE(exceptions.StillAFifo());
    EXPECT_TRUE(page.StillAFifo());
  }
}

}  // namespace
