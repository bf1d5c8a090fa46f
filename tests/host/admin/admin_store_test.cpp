// The host's administration objects, their store, the installation of the
// administration classes and the list of filters the host loads.
#include <sstream>
#include <thread>

#include "host/admin/admin_command.h"
#include "host/admin/admin_install.h"
#include "host/admin/registered_filters.h"
#include "platform/admin_object_model.h"
#include "platform/com_ptr.h"
#include "platform/last_error.h"
#include "platform/registry_store.h"
#include "tests/support/registration_fixture.h"

namespace {

// COM counts as initialised per thread, so the fixture holds com_ for the thread the test body
// runs on. The base fixture is built before com_ and destroyed after it, so its registration state
// outlives the COM scope.
class AdminStoreTest : public RegistrationTest {
 protected:
  AdminStoreTest() : com_(CoInitialize(nullptr)) {}

  // The 2004 web filters collection, walked to as the adapter does.
  ComPtr<admin2004::IWebFilters> Filters2004() {
    // Every call creates a fresh root and walks down from it, so two calls give two separate
    // collections that share only what was saved to the store. The checks here are EXPECT and not
    // ASSERT because ASSERT can't be used in a function that returns a value; callers test the
    // pointer themselves.
    ComPtr<admin2004::IWebFilters> filters;
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID("FPC.Root", &clsid), S_OK);
    ComPtr<admin2004::IRoot> root;
    ComPtr<admin2004::IArray> array;
    ComPtr<admin2004::IExtensions> extensions;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, admin2004::IRoot::iid, root.PutVoid()),
              S_OK);
    // Each step runs only if the one before it yielded an object. A failed activation therefore
    // ends in an empty pointer and reported failures, not in a call through null.
    if (root) root->GetContainingArray(array.Put());
    if (array) array->GetExtensions(extensions.Put());
    if (extensions) extensions->GetWebFilters(filters.Put());
    EXPECT_TRUE(filters);
    return filters;
  }

  // The name is the same for every entry, which is why the reports checked below contain "name".
  // The created filter object is dropped at the end of the call; only the HRESULT matters to the
  // tests.
  static HRESULT Add(admin2004::IWebFilters* filters, const char* szGuid, const char* szPath) {
    ComString guid(szGuid), name("name"), path(szPath);
    ComPtr<admin2004::IWebFilter> filter;
    return filters->Add(guid.Get(), name.Get(), path.Get(), 1, 0, filter.Put());
  }

  // The key travels as a VARIANT, so a string has to be wrapped as VT_BSTR first. Any other
  // variant type is a different case, tried separately with VT_I4.
  static HRESULT Remove(admin2004::IWebFilters* filters, const char* szGuid) {
    ComVariant guid;
    guid.Get().vt = VT_BSTR;
    guid.Get().bstrVal = SysAllocString(szGuid);
    return filters->Remove(guid.Get());
  }

  // Saving belongs to IPersist and not to the collection interface, so the collection is asked for
  // it first. If it doesn't offer that interface, the error is returned as the result of the save.
  static HRESULT Save(admin2004::IWebFilters* filters) {
    ComPtr<admin2004::IPersist> persist;
    const HRESULT hr = filters->QueryInterface(admin2004::IPersist::iid, persist.PutVoid());
    return FAILED(hr) ? hr : persist->Save(VARIANT_FALSE, VARIANT_TRUE);
  }

  ComInitScope com_;
};

constexpr char kGuidA[] = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr char kGuidB[] = "{bbbbbbbb-0000-0000-0000-000000000002}";  // lower case: same GUID
constexpr char kGuidC[] = "{CCCCCCCC-0000-0000-0000-000000000003}";

TEST_F(AdminStoreTest, AddAndRemoveReportWhatIsAlreadyThereOrMissing) {
  InstallHost(2004);
  auto filters = Filters2004();
  ASSERT_TRUE(filters);
  EXPECT_EQ(Add(filters.Get(), kGuidA, "a.so"), S_OK);
  // The first add hasn't been saved yet, so the duplicate check has to cover entries that exist
  // only in this collection object.
  EXPECT_EQ(Add(filters.Get(), kGuidA, "a.so"), HRESULT_ALREADY_EXISTS);
  EXPECT_EQ(Add(filters.Get(), "not a guid", "a.so"), E_INVALIDARG);
  EXPECT_EQ(Remove(filters.Get(), kGuidC), HRESULT_FILE_NOT_FOUND);
  // An integer is not taken as a position in the collection. It is refused for its type, with a
  // different error from that for a GUID that isn't there.
  ComVariant number;
  number.Get().vt = VT_I4;
  EXPECT_EQ(filters->Remove(number.Get()), DISP_E_TYPEMISMATCH);

  // Nothing reaches the store before the save.
  EXPECT_TRUE(StoredFilters().empty());
  EXPECT_EQ(Save(filters.Get()), S_OK);
  ASSERT_EQ(StoredFilters().size(), 1u);
  // A collection walked to anew reads the store: the entry is there.
  EXPECT_EQ(Add(Filters2004().Get(), kGuidA, "a.so"), HRESULT_ALREADY_EXISTS);
}

TEST_F(AdminStoreTest, FiltersKeepTheOrderInWhichTheyWereAdded) {
  InstallHost(2004);
  auto filters = Filters2004();
  ASSERT_TRUE(filters);
  // The order goes C, A, B, then A, B after the removal, then A, B, C after the second add. Each
  // stage is saved, so the order has to survive the way through the store.
  ASSERT_EQ(Add(filters.Get(), kGuidC, "c.so"), S_OK);
  ASSERT_EQ(Add(filters.Get(), kGuidA, "a.so"), S_OK);
  ASSERT_EQ(Add(filters.Get(), kGuidB, "b.so"), S_OK);
  ASSERT_EQ(Save(filters.Get()), S_OK);
  // Removed and added again: it goes last.
  ASSERT_EQ(Remove(filters.Get(), "{cccccccc-0000-0000-0000-000000000003}"), S_OK);
  ASSERT_EQ(Save(filters.Get()), S_OK);
  ASSERT_EQ(Add(filters.Get(), kGuidC, "c.so"), S_OK);
  ASSERT_EQ(Save(filters.Get()), S_OK);

  // The stored paths are relative and get joined to the folder given here, so "a.so" becomes
  // "/opt/proxy/a.so". The report has one line per filter in the same order as the paths.
  const auto modules = admin::CollectRegisteredModules("/opt/proxy");
  EXPECT_EQ(modules.paths,
            (std::vector<std::string>{"/opt/proxy/a.so", "/opt/proxy/b.so", "/opt/proxy/c.so"}));
  ASSERT_EQ(modules.report.size(), 3u);
  // GUID B was added in lower case and is reported in upper case, so the report does not echo the
  // text passed to Add.
  EXPECT_EQ(modules.report[1],
            "registered web filter \"name\" {BBBBBBBB-0000-0000-0000-000000000002}: "
            "/opt/proxy/b.so");
}

TEST_F(AdminStoreTest, ModulesOutsideTheInstallationFolderAreLeftOut) {
  struct Case {
    const char* szRelativePath;
    const char* szPath;  // empty: left out
  };
  // What counts is where the path ends up. "filters/../../x.so" enters one folder and climbs two,
  // so it leaves the root, whereas "..x.so" is an ordinary file name that merely begins with two
  // dots.
  const Case kCases[] = {
      {"Torvane.so", "/opt/proxy/Torvane.so"},
      {"filters/x.so", "/opt/proxy/filters/x.so"},
      {"../x.so", ""},
      {"filters/../../x.so", ""},
      {"/usr/lib/x.so", ""},
      {"", ""},
      {"..x.so", "/opt/proxy/..x.so"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szRelativePath);
    std::string problem;
    // The folder is given with a trailing slash here and without one below; the results contain a
    // single slash either way.
    EXPECT_EQ(admin::ResolveFilterPath("/opt/proxy/", c.szRelativePath, &problem), c.szPath);
    // Exactly one of the two is filled: a resolved path comes with no problem text, and an empty
    // path comes with one.
    EXPECT_EQ(problem.empty(), c.szPath[0] != '\0');
  }
  // The entry is written straight to the store, so this test needs no installed administration
  // classes. A refused module gives no path but still leaves a line in the report that says why.
  ASSERT_EQ(admin::WriteWebFilters({{kGuidA, "up", "../x.so", "", "", "", 1, 0}}, {}), 0);
  const auto modules = admin::CollectRegisteredModules("/opt/proxy");
  EXPECT_TRUE(modules.paths.empty());
  ASSERT_EQ(modules.report.size(), 1u);
  EXPECT_NE(modules.report[0].find("left out: relative path \"../x.so\" leaves"),
            std::string::npos);
}

TEST_F(AdminStoreTest, NothingRegisteredIsSaid) {
  const auto modules = admin::CollectRegisteredModules(kBinDir);
  // An empty store is no error: there are no paths, but the report still holds one line, so it is
  // never empty in this case.
  EXPECT_TRUE(modules.paths.empty());
  EXPECT_EQ(modules.report, std::vector<std::string>{"no web filters registered"});
}

TEST_F(AdminStoreTest, GenerationsInstallSideBySideAndUninstallAlone) {
  // These functions return plain Win32 error codes with 0 for success, not HRESULTs, hence the
  // casts to long further down.
  EXPECT_EQ(admin::InstallAdministration(2004, kBinDir), 0);
  EXPECT_EQ(admin::InstallAdministration(2000, kBinDir), 0);
  EXPECT_TRUE(admin::IsAdministrationInstalled(2000));
  EXPECT_TRUE(admin::IsAdministrationInstalled(2004));
  ASSERT_EQ(admin::WriteWebFilters({{kGuidA, "kept", "a.so", "", "", "", 1, 0}}, {}), 0);

  EXPECT_EQ(admin::UninstallAdministration(2004), 0);
  // A second uninstall of the same generation finds nothing to remove and says so with an error
  // code, while the command line treats the same situation as a success.
  EXPECT_EQ(admin::UninstallAdministration(2004), static_cast<long>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(admin::IsAdministrationInstalled(2004));
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID("FPC.Root", &clsid), CO_E_CLASSSTRING);
  // Generation 2000 still answers, and the list of filters stays.
  ComPtr<IUnknown> root;
  EXPECT_EQ(CoCreateInstance(admin2000::CLSID_Root, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid,
                             root.PutVoid()),
            S_OK);
  EXPECT_EQ(StoredFilters().size(), 1u);

  EXPECT_EQ(admin::InstallAdministration(2003, kBinDir),
            static_cast<long>(ERROR_INVALID_PARAMETER));
  // The generation is valid but the folder has no server module for it, so installing fails
  // instead of registering a path that can't be loaded.
  EXPECT_EQ(admin::InstallAdministration(2004, dir_.Path()),
            static_cast<long>(ERROR_MOD_NOT_FOUND));
}

TEST_F(AdminStoreTest, ActivationFailsForWhatIsNotRegistered) {
  ComPtr<IUnknown> object;
  EXPECT_EQ(
      CoCreateInstance(admin2000::CLSID_Root, nullptr, CLSCTX_ALL, IUnknown::iid, object.PutVoid()),
      REGDB_E_CLASSNOTREG);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID("FPC.Root", &clsid), CO_E_CLASSSTRING);
  // A ProgID that contains a backslash and a parent step is turned down like an unknown name; it
  // is not followed as a path to another registry key.
  EXPECT_EQ(CLSIDFromProgID("..\\CLSID", &clsid), CO_E_CLASSSTRING);
  InstallHost(2000);
  // A class whose server module is gone.
  ASSERT_EQ(platform::registry::SetValue(
                "SOFTWARE\\Classes\\CLSID\\" +
                    std::string("{E205C653-0426-11D2-9A4D-0060081E9D26}") + "\\InprocServer32",
                platform::registry::Value::Text("", dir_.File("missing.so"))),
            0);
  EXPECT_EQ(
      CoCreateInstance(admin2000::CLSID_Root, nullptr, CLSCTX_ALL, IUnknown::iid, object.PutVoid()),
      HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  // This thread never initialises COM, and com_ covers only the test's own thread. The module is
  // still missing at this point, so the thread is checked before any loading. Joining at once
  // finishes the checks before the fixture goes away.
  std::thread([] {
    ComPtr<IUnknown> outside;
    EXPECT_EQ(CoCreateInstance(admin2000::CLSID_Root, nullptr, CLSCTX_ALL, IUnknown::iid,
                               outside.PutVoid()),
              CO_E_NOTINITIALIZED);
  }).join();
}

struct CommandCase {
  std::vector<std::string> args;
  int iExit;
  const char* szSays;
};

TEST_F(AdminStoreTest, AdministrationCommands) {
  // The cases run in order on one registration state, so each depends on those before it. After
  // the second install of 2000 both generations are present, which is why the uninstall without an
  // argument lists two. Moving or dropping a case changes what later ones print.
  const CommandCase kCases[] = {
      {{"--uninstall-admin"}, 0, "webproxy: no administration is installed\n"},
      {{"--install-admin", "2004"}, 0, "webproxy: administration of generation 2004 installed\n"},
      {{"--install-admin=2000"}, 0, "webproxy: administration of generation 2000 installed\n"},
      {{"--uninstall-admin", "2000"},
       0,
       "webproxy: administration of generation 2000 uninstalled\n"},
      {{"--uninstall-admin", "2000"},
       0,
       "webproxy: administration of generation 2000 is not installed\n"},
      {{"--install-admin", "2000"}, 0, "webproxy: administration of generation 2000 installed\n"},
      {{"--uninstall-admin"},
       0,
       "webproxy: administration of generation 2000 uninstalled\n"
       "webproxy: administration of generation 2004 uninstalled\n"},
      {{"--install-admin"}, 1, "webproxy: usage: webproxy --install-admin 2000|2004\n"},
      {{"--install-admin", "2003"},
       1,
       "webproxy: invalid value for --install-admin: \"2003\" (2000 or 2004)\n"},
      {{"--uninstall-admin", "2000", "2004"},
       1,
       "webproxy: usage: webproxy --uninstall-admin [2000|2004]\n"},
      {{"--listen", "0", "--install-admin", "2004"},
       1,
       "webproxy: --install-admin and --uninstall-admin take no other options\n"},
  };
  for (const CommandCase& c : kCases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // Commands with wrong arguments count as administration commands too, even when the option
    // isn't the first argument, so that they get their own usage message.
    EXPECT_TRUE(admin::IsAdminCommand(c.args));
    std::ostringstream out;
    // One stream is passed for both output parameters, so the comparison covers all text whichever
    // of them it is written to.
    EXPECT_EQ(admin::RunAdminCommand(c.args, kBinDir, out, out), c.iExit);
    EXPECT_EQ(out.str(), c.szSays);
  }
  // The last four commands fail, and two of them name generation 2004 in their arguments. Nothing
  // may be installed after them.
  EXPECT_FALSE(admin::IsAdministrationInstalled(2000));
  EXPECT_FALSE(admin::IsAdministrationInstalled(2004));
  EXPECT_FALSE(admin::IsAdminCommand({"--listen", "0", "--filter", "Torvane.so"}));
}

}  // namespace
