// CVantlow and CVanthigh: detection, product texts, registration calls and their
// trace lines.
#include <cstdarg>
#include <regex>
#include <thread>

#include "adapters/common/adapter_trace.h"
#include "adapters/vanthigh/vanthigh.h"
#include "adapters/vantlow/vantlow.h"
#include "host/admin/admin_store.h"
#include "platform/com_runtime.h"
#include "platform/registry_store.h"
#include "tests/support/registration_fixture.h"

namespace {

namespace reg = platform::registry;

// Adds nothing to the shared fixture but a suite name; the captured output and the host
// installation used below come from RegistrationTest.
class AdapterTest : public RegistrationTest {};

constexpr char kGuid[] = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

// A template because the two adapters are separate types; it needs only that both have these five
// public fields. The texts are compared by content, not by pointer.
template <typename Adapter>
void ExpectFields(const Adapter& adapter, int iVersion, const char* szName,
                  const char* szDescription, const char* szVersion, const char* szId) {
  EXPECT_EQ(adapter.ISAVersion, iVersion);
  EXPECT_STREQ(adapter.ISAProductName, szName);
  EXPECT_STREQ(adapter.ISAProductDescription, szDescription);
  EXPECT_STREQ(adapter.ISAProductVersion, szVersion);
  EXPECT_STREQ(adapter.ISAProductID, szId);
}

TEST_F(AdapterTest, OnlyTheInstalledGenerationIsDetected) {
  InstallHost(2004);
  CVantlow low;
  CVanthigh high;
  // A new adapter starts with version 0 and "unknown" in every text, and the failed detection
  // below has to leave exactly that state.
  ExpectFields(low, 0, "unknown", "unknown", "unknown", "unknown");
  ExpectFields(high, 0, "unknown", "unknown", "unknown", "unknown");

  EXPECT_FALSE(low.GetISAServerInformations());
  EXPECT_TRUE(output_.Contains("(CVantlow::): CreateInstance(\"FPC.Root\") failed"));
  ExpectFields(low, 0, "unknown", "unknown", "unknown", "unknown");

  EXPECT_TRUE(high.GetISAServerInformations());
  ExpectFields(high, 2004, "Web Proxy Administration 2004",
               "Administration objects of the web proxy, generation 2004", "4.0.2004",
               "WEBPROXY-2004");
  EXPECT_TRUE(output_.Contains("(CVanthigh::): ISA 2004 detected\n"));
  EXPECT_TRUE(output_.Contains("(CVanthigh::): ISAProductVersion: 4.0.2004\n"));
  // One detection failed and one succeeded on this thread; a path that returned without its
  // CoUninitialize would leave COM initialised and show up here.
  EXPECT_FALSE(CoIsInitialized());
}

TEST_F(AdapterTest, Generation2000HasNoProductVersionOrId) {
  InstallHost(2000);
  CVantlow low;
  CVanthigh high;
  EXPECT_FALSE(high.GetISAServerInformations());
  EXPECT_TRUE(output_.Contains("(CVanthigh::): CreateInstance(\"FPC.Root\") failed"));
  EXPECT_TRUE(low.GetISAServerInformations());
  ExpectFields(low, 2000, "Web Proxy Administration 2000",
               "Administration objects of the web proxy, generation 2000", "not supported",
               "not supported");
  EXPECT_TRUE(output_.Contains("(CVantlow::): ISAProductID: not supported\n"));
}

TEST_F(AdapterTest, ALongProductTextIsCut) {
  InstallHost(2004);
  const std::string longName(2000, 'n');
  // The long name replaces the stored one before detection, so the adapter meets it as ordinary
  // product data.
  ASSERT_EQ(reg::SetValue(admin::GenerationKey(2004), reg::Value::Text("ProductName", longName)),
            0);
  CVanthigh high;
  ASSERT_TRUE(high.GetISAServerInformations());
  // Building the string reads up to the NUL, so this also shows that the cut text is still
  // terminated: 1023 of the 2000 characters remain.
  EXPECT_EQ(std::string(high.ISAProductName), longName.substr(0, 1023));
}

TEST_F(AdapterTest, AMissingProductTextFailsDetection) {
  InstallHost(2004);
  // The host stays installed and only one of its texts is gone, which is enough to turn the whole
  // detection into a failure.
  ASSERT_EQ(reg::DeleteValue(admin::GenerationKey(2004), "ProductID"), 0);
  CVanthigh high;
  EXPECT_FALSE(high.GetISAServerInformations());
  EXPECT_TRUE(output_.Contains("(CVanthigh::): com error detected"));
  EXPECT_EQ(high.ISAVersion, 2004);  // reached before the texts were read
}

TEST_F(AdapterTest, CopyAssignmentCopiesEveryField) {
  InstallHost(2000);
  CVantlow detected;
  ASSERT_TRUE(detected.GetISAServerInformations());
  CVantlow copy;
  // Assigned to an object that already exists, because "CVantlow copy = detected;" would run the
  // copy constructor instead of the assignment.
  copy = detected;
  ExpectFields(copy, 2000, detected.ISAProductName, detected.ISAProductDescription, "not supported",
               "not supported");
  EXPECT_EQ(fnVantlow(), 42);
  EXPECT_EQ(fnVanthigh(), 42);
}

// The messages of the adapter's trace lines, in order.
std::vector<std::string> AdapterMessages(const DebugOutputCapture& output,
                                         const std::string& prefix) {
  std::vector<std::string> messages;
  // Everything up to and including the marker is dropped, so the changing time and thread id do
  // not matter; the newline stays. A line ending in "(CVanthigh::): Mode: Install\n" gives "Mode:
  // Install\n".
  const std::string marker = "(" + prefix + "): ";
  for (const std::string& line : output.Lines()) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) messages.push_back(line.substr(at + marker.size()));
  }
  return messages;
}

TEST_F(AdapterTest, RegistrationTracesEveryStep) {
  InstallHost(2004);
  CVanthigh high;
  ASSERT_EQ(high.RegisterWebFilter(true, kGuid, "Name", "mod.so", "Desc", "Vendor", "9.9"), 0);
  ASSERT_EQ(high.RegisterWebFilter(false, kGuid, "Name", "mod.so", "Desc", "Vendor", "9.9"), 0);
  // The eight lines each call writes about its arguments before it reports any result; between the
  // two calls only the mode differs.
  const auto arguments = [](const char* szMode) {
    return std::vector<std::string>{"RegisterWebFilter(...)\n",
                                    "Mode: " + std::string(szMode) + "\n",
                                    "szGuid: " + std::string(kGuid) + "\n",
                                    "szName: Name\n",
                                    "szFilterRelativePath: mod.so\n",
                                    "szDescription: Desc\n",
                                    "szVendor: Vendor\n",
                                    "szVersion: 9.9\n"};
  };
  // Both calls use the same object, so the constructor's line comes once, ahead of everything
  // else.
  std::vector<std::string> expected = {"CVanthigh()\n"};
  for (const auto& line : arguments("Install")) expected.push_back(line);
  expected.push_back("WebFilter->Add & Save was successful\n");
  expected.push_back("WebFilter->Save was successful\n");
  for (const auto& line : arguments("Uninstall")) expected.push_back(line);
  expected.push_back("WebFilter->Remove & Save was successful\n");
  expected.push_back("WebFilter->Save was successful\n");
  // Whole lists are compared, so an added, lost or reordered trace line fails the test as much as
  // a changed one.
  EXPECT_EQ(AdapterMessages(output_, "CVanthigh::"), expected);
  EXPECT_TRUE(admin::ReadWebFilters().empty());
}

TEST_F(AdapterTest, Generation2000RemovesWithoutItsOwnSave) {
  InstallHost(2000);
  CVantlow low;
  ASSERT_EQ(low.RegisterWebFilter(true, kGuid, "Name", "mod.so", "Desc", "Vendor", "9.9"), 0);
  // The texts are empty here: the GUID alone has to be enough to find the entry that is removed.
  ASSERT_EQ(low.RegisterWebFilter(false, kGuid, "", "", "", "", ""), 0);
  const auto messages = AdapterMessages(output_, "CVantlow::");
  // Only the two result lines matter here. Stepping back from end() needs at least two messages,
  // which the traced calls above provide.
  const std::vector<std::string> tail(messages.end() - 2, messages.end());
  // Where the 2004 adapter reports "Remove & Save", this one reports the removal alone, followed
  // by the save of the collection.
  EXPECT_EQ(tail, (std::vector<std::string>{"WebFilter->Removewas successful\n",
                                            "WebFilter->Save was successful\n"}));
  EXPECT_TRUE(admin::ReadWebFilters().empty());
}

TEST_F(AdapterTest, FailedStepsGiveTheirResults) {
  // Without a host the root cannot be created; the creation's code is the result.
  EXPECT_EQ(CVantlow().RegisterWebFilter(true, kGuid, "N", "m.so", "D", "V", "1"),
            REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(output_.Contains("(CVantlow::): CoCreateInstance failed\n"));
  // The code differs from the one above although the host is absent in both cases: each adapter
  // passes on what its own way of creating the root returned, here CO_E_CLASSSTRING, COM's code
  // for an invalid class string.
  EXPECT_EQ(CVanthigh().RegisterWebFilter(true, kGuid, "N", "m.so", "D", "V", "1"),
            CO_E_CLASSSTRING);
  EXPECT_TRUE(output_.Contains("(CVanthigh::): CreateInstance(\"FPC.Root\") failed\n"));

  // An Add that fails for another reason than an existing entry is E_FAIL; the
  // collection is still saved.
  InstallHost(2000);
  // Both generations are installed side by side, so each adapter finds its own root and gets as
  // far as the Add.
  InstallHost(2004);
  EXPECT_EQ(CVantlow().RegisterWebFilter(true, "no guid", "N", "m.so", "D", "V", "1"), E_FAIL);
  EXPECT_EQ(CVanthigh().RegisterWebFilter(true, "no guid", "N", "m.so", "D", "V", "1"), E_FAIL);
  // The two expected in each count are one line from each adapter; the second count shows that the
  // failed Add did not skip the save.
  EXPECT_EQ(output_.Count("WebFilter->Add com error detected\n"), 2);
  EXPECT_EQ(output_.Count("WebFilter->Save was successful\n"), 2);
  EXPECT_TRUE(admin::ReadWebFilters().empty());
}

TEST_F(AdapterTest, BothDirectionsAddsWithDirectionTwo) {
  for (int generation : {2000, 2004}) {
    SCOPED_TRACE(generation);
    // Each round has to start without the entry of the round before, or the size check below would
    // find more than one.
    InstallHostInOwnRegistry(generation);
    const int result =
        generation == 2000
            ? CVantlow().RegisterWebFilterBothDirections(true, kGuid, "N", "m.so", "D", "V", "1")
            : CVanthigh().RegisterWebFilterBothDirections(true, kGuid, "N", "m.so", "D", "V", "1");
    EXPECT_EQ(result, 0);
    const auto stored = admin::ReadWebFilters();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].dwDirection, 2u);
    EXPECT_EQ(stored[0].dwPriority, 1u);
  }
  // The capture runs across both rounds, so this counts one line from each adapter.
  EXPECT_EQ(output_.Count("): RegisterWebFilterBothDirections(...)\n"), 2);
}

TEST_F(AdapterTest, AMultiThreadedApartmentRefusesCoInitialize) {
  InstallHost(2000);
  InstallHost(2004);
  // The apartment model belongs to a thread, so the multithreaded one is chosen on a thread of its
  // own and the test's main thread is unaffected.
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // CoInitialize asks for a single-threaded apartment, which this thread can no longer become.
    // The adapters make the same request and must hand this code on.
    EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
    CVantlow low;
    CVanthigh high;
    EXPECT_FALSE(low.GetISAServerInformations());
    EXPECT_FALSE(high.GetISAServerInformations());
    EXPECT_EQ(low.RegisterWebFilter(true, kGuid, "N", "m.so", "D", "V", "1"), RPC_E_CHANGED_MODE);
    EXPECT_EQ(high.RegisterWebFilter(false, kGuid, "N", "m.so", "D", "V", "1"), RPC_E_CHANGED_MODE);
    // Only one initialisation succeeded on this thread, so one call must bring the count back to
    // zero; the refused ones do not count and need no counterpart.
    CoUninitialize();
    EXPECT_FALSE(CoIsInitialized());
  }).join();
  // The spelling tells the calls apart: CVantlow writes NULL with spaces in one of its two methods
  // and without them in the other, while CVanthigh uses the spaced form in both.
  EXPECT_EQ(output_.Count("(CVantlow::): CoInitialize( NULL ) failed"), 1);
  EXPECT_EQ(output_.Count("(CVantlow::): CoInitialize(NULL) failed"), 1);
  EXPECT_EQ(output_.Count("(CVanthigh::): CoInitialize( NULL ) failed"), 2);
  EXPECT_TRUE(admin::ReadWebFilters().empty());
}

TEST(ComApartmentTest, InitialisationsAreCountedPerThread) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  // S_FALSE is still a success and is counted, so it needs its own CoUninitialize: the count goes
  // from 2 to 1 to 0 below.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // A new thread starts uninitialised, whatever the thread that created it has done.
  std::thread([] { EXPECT_FALSE(CoIsInitialized()); }).join();
  CoUninitialize();
  EXPECT_TRUE(CoIsInitialized());
  CoUninitialize();
  EXPECT_FALSE(CoIsInitialized());
  // Once the count is back at zero, the thread may choose the other model, which was refused
  // above.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
}

// Wraps the arguments into the va_list the formatter takes. Time, module and thread id are fixed
// here, so the whole line can be predicted.
std::string TraceLine(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  std::string line = FormatAdapterTraceLine("21-12-2026 09:30:05", "Vanthigh", 4242,
                                            "CVanthigh::", szFormat, args);
  va_end(args);
  return line;
}

TEST(AdapterTraceTest, LineHasItsHeadAndIsCutAt1020Characters) {
  EXPECT_EQ(TraceLine("Mode: %s", "Install"),
            "21-12-2026 09:30:05 [Vanthigh](4242)(CVanthigh::): Mode: Install\n");
  // The limit covers the head too. It is 51 characters long, so the first two messages below have
  // 968 and 969 characters, one on either side of the limit.
  const std::string head = "21-12-2026 09:30:05 [Vanthigh](4242)(CVanthigh::): ";
  struct Case {
    size_t nMessage;
    std::string ending;
  };
  const Case kCases[] = {
      {1019 - head.size(), "\n"},     // one short of the limit: kept whole
      {1020 - head.size(), "...\n"},  // reaches the limit: cut there
      {5000, "...\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.nMessage);
    const std::string message(c.nMessage, 'x');
    const std::string line = TraceLine("%s", message.c_str());
    const std::string whole = head + message;
    // substr keeps a shorter line whole, so one expression serves all cases: 1019 characters gain
    // "\n", while 1020 or more are cut to 1020 and gain "...\n", 1024 in all.
    const std::string kept = whole.substr(0, 1020);
    EXPECT_EQ(line, kept + c.ending);
  }
}

TEST_F(AdapterTest, TraceLinesGoToTheDebugOutputWithTimeAndThread) {
  // Constructing the adapter is enough to write a trace line; no host has to be installed for it.
  CVantlow low;
  const auto lines = output_.Lines();
  ASSERT_FALSE(lines.empty());
  const std::regex stamped(
      R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d \[Vantlow\]\(\d+\)\(CVantlow::\): CVantlow\(\)\n)");
  // Time and thread id vary from run to run, so a pattern is used; regex_match must cover the
  // entire line, including its final newline.
  EXPECT_TRUE(std::regex_match(lines.back(), stamped)) << lines.back();
}

}  // namespace
