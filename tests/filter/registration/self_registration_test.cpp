// DllRegisterServer and DllUnregisterServer of Torvane.so against the host's
// administration store, with the host installed in each generation.
#include <set>

#include "tests/support/registration_fixture.h"

namespace {

class SelfRegistrationTest : public RegistrationTest {};

// One row of the table: generations drives both the hosts installed and the number of saves
// expected, while nStored stays 1 even with two hosts, because both adapters register the same
// filter.
struct HostCase {
  // Also the stem of the case's registry file, so it must be unique and usable as a file name.
  const char* szName;
  std::set<int> generations;
  int iRegisterResult;
  size_t nStored;  // filters in the store after registering
};

const HostCase kHostCases[] = {
    {"Only2004", {2004}, 0, 1},
    {"Only2000", {2000}, 0, 1},
    {"BothGenerations", {2000, 2004}, 0, 1},
    // Nothing can be registered without a host: a failure, not a success.
    {"NoHost", {}, 1, 0},
};

TEST_F(SelfRegistrationTest, RegistersWithWhicheverGenerationIsInstalled) {
  for (const HostCase& host : kHostCases) {
    SCOPED_TRACE(host.szName);
    // Every case gets its own registry file before any host is installed. Hosts from earlier rows
    // would otherwise still be present when NoHost expects none.
    setenv("TORVANE_REGISTRY", dir_.File(std::string(host.szName) + ".reg").c_str(), 1);
    for (int generation : host.generations) InstallHost(generation);
    // output_ keeps growing over the cases, so only the difference from this count belongs to the
    // current one: 2 for BothGenerations, 0 for NoHost.
    const int before = output_.Count("WebFilter->Save was successful");

    EXPECT_EQ(CallFilterEntry("DllRegisterServer"), host.iRegisterResult);
    const auto stored = StoredFilters();
    ASSERT_EQ(stored.size(), host.nStored);
    // NoHost leaves the list empty, and stored[0] would then be out of range.
    if (!stored.empty()) {
      EXPECT_EQ(stored[0].szGuid, "{D8371ADC-F81B-46B3-A276-9A2B3B211EF9}");
      EXPECT_EQ(stored[0].szName, "Virus filter for ISA Server");
      EXPECT_EQ(stored[0].szRelativePath, "Torvane.so");
      EXPECT_EQ(stored[0].szDescription, "Wrappes the virus stuff.");
      EXPECT_EQ(stored[0].szVendor, "Brindlecote");
      EXPECT_EQ(stored[0].szVersion, "1.94.0.711");
      EXPECT_EQ(stored[0].dwPriority, 1u);
      EXPECT_EQ(stored[0].dwDirection, 0u);
    }
    // Each installed generation's adapter registers and saves.
    EXPECT_EQ(output_.Count("WebFilter->Save was successful") - before,
              static_cast<int>(host.generations.size()));

    // Unlike registering, this returns 0 without a host too, so one expectation fits every row.
    EXPECT_EQ(CallFilterEntry("DllUnregisterServer"), 0);
    EXPECT_TRUE(StoredFilters().empty());
  }
}

TEST_F(SelfRegistrationTest, BothGenerationsRegisterAndTheSecondFindsTheEntry) {
  InstallHost(2000);
  InstallHost(2004);
  EXPECT_EQ(CallFilterEntry("DllRegisterServer"), 0);
  EXPECT_TRUE(output_.Contains("(CVantlow::): ISA 2000 detected"));
  EXPECT_TRUE(output_.Contains("(CVanthigh::): ISA 2004 detected"));
  EXPECT_TRUE(output_.Contains("(CVantlow::): WebFilter->Add was successful"));
  // The first adapter has already added the entry, so the second one's Add fails on the duplicate.
  // That must not turn the overall result into a failure.
  EXPECT_TRUE(output_.Contains("(CVanthigh::): WebFilter->Add com error detected"));
  EXPECT_EQ(StoredFilters().size(), 1u);
}

TEST_F(SelfRegistrationTest, RegisteringTwiceKeepsOneEntry) {
  InstallHost(2004);
  EXPECT_EQ(CallFilterEntry("DllRegisterServer"), 0);
  EXPECT_EQ(CallFilterEntry("DllRegisterServer"), 0);
  // The first call logs "Add & Save" and then "Save"; the second logs the Add error and still
  // "Save". That gives 1, 1 and 2.
  EXPECT_EQ(output_.Count("(CVanthigh::): WebFilter->Add & Save was successful"), 1);
  EXPECT_EQ(output_.Count("(CVanthigh::): WebFilter->Add com error detected"), 1);
  EXPECT_EQ(output_.Count("(CVanthigh::): WebFilter->Save was successful"), 2);
  EXPECT_EQ(StoredFilters().size(), 1u);
}

TEST_F(SelfRegistrationTest, UnregisteringWhatIsNotRegisteredSucceedsAndSaves) {
  for (int generation : {2000, 2004}) {
    SCOPED_TRACE(generation);
    InstallHostInOwnRegistry(generation);
    const char* szPrefix = generation == 2000 ? "(CVantlow::): " : "(CVanthigh::): ";
    const int before = output_.Count(std::string(szPrefix) + "WebFilter->Save was successful");
    EXPECT_EQ(CallFilterEntry("DllUnregisterServer"), 0);
    // The save runs even though there was nothing to remove.
    EXPECT_EQ(output_.Count(std::string(szPrefix) + "WebFilter->Save was successful") - before, 1);
  }
  // Only the 2004 adapter's message is checked; how the 2000 adapter reports a missing entry is
  // left open.
  EXPECT_TRUE(output_.Contains("(CVanthigh::): WebFilter->Remove failed"));
}

// The counterpart of the NoHost row: the same missing host that makes registering return 1 leaves
// unregistering at 0.
TEST_F(SelfRegistrationTest, UnregisteringWithoutHostHasNothingToDo) {
  EXPECT_EQ(CallFilterEntry("DllUnregisterServer"), 0);
  EXPECT_TRUE(output_.Contains("(CVantlow::): CreateInstance(\"FPC.Root\") failed"));
  EXPECT_TRUE(output_.Contains("(CVanthigh::): CreateInstance(\"FPC.Root\") failed"));
}

TEST_F(SelfRegistrationTest, UnregisteringKeepsOtherFilters) {
  InstallHost(2004);
  admin::WebFilterRecord other{
      "{11111111-2222-3333-4444-555555555555}", "Other", "other.so", "", "", "", 1, 0};
  // Written straight to the store before registering, so the test also shows that registering adds
  // to existing entries: 1 becomes 2.
  ASSERT_EQ(admin::WriteWebFilters({other}, {}), 0);
  ASSERT_EQ(CallFilterEntry("DllRegisterServer"), 0);
  ASSERT_EQ(StoredFilters().size(), 2u);
  EXPECT_EQ(CallFilterEntry("DllUnregisterServer"), 0);
  const auto stored = StoredFilters();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].szName, "Other");
}

// A store that cannot be written makes the save fail, and the entry point says so.
TEST_F(SelfRegistrationTest, AFailedSaveIsAFailure) {
  for (int generation : {2000, 2004}) {
    SCOPED_TRACE(generation);
    InstallHostInOwnRegistry(generation);
    // The host is in place first, because a missing host would return 1 as well. The messages
    // checked after the loop tell the two causes apart.
    MakeStoreUnwritable();
    EXPECT_EQ(CallFilterEntry("DllRegisterServer"), 1);
    EXPECT_TRUE(StoredFilters().empty());
  }
  EXPECT_TRUE(output_.Contains("(CVantlow::): WebFilter->Add failed (0x80070005)"));
  EXPECT_TRUE(output_.Contains("(CVanthigh::): WebFilter->Add & Save failed (0x80070005)"));
}

TEST_F(SelfRegistrationTest, AFailedSaveOfARemovalIsAFailure) {
  InstallHost(2000);
  // This has to succeed while the store is still writable, or there would be no entry to remove.
  ASSERT_EQ(CallFilterEntry("DllRegisterServer"), 0);
  MakeStoreUnwritable();
  EXPECT_EQ(CallFilterEntry("DllUnregisterServer"), 1);
  EXPECT_TRUE(output_.Contains("(CVantlow::): WebFilter->Save failed (0x80070005)"));
  // The removal never reached the store, so the entry is still there.
  EXPECT_EQ(StoredFilters().size(), 1u);
}

}  // namespace
