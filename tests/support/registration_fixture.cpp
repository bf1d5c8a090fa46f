/*
 * Lets registration tests install the host's administration, call the filter module's entry points
 * and provoke failing writes, all against registry files in the test's folder. The
 * TORVANE_REGISTRY variable selects the store, so switching files means setting it again before
 * the next registry call.
 */
#include "tests/support/registration_fixture.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

#include "host/admin/admin_install.h"
#include "platform/com_types.h"
#include "platform/registry_store.h"

RegistrationTest::RegistrationTest() {
  setenv("TORVANE_REGISTRY", dir_.File("registry.reg").c_str(), 1);
}

void RegistrationTest::InstallHost(int iGeneration) {
  ASSERT_EQ(admin::InstallAdministration(iGeneration, kBinDir), 0);
}

void RegistrationTest::InstallHostInOwnRegistry(int iGeneration) {
  setenv("TORVANE_REGISTRY", dir_.File(std::to_string(iGeneration) + ".reg").c_str(), 1);
  InstallHost(iGeneration);
}

int RegistrationTest::CallFilterEntry(const char* szEntryPoint) {
  void* module = dlopen((kBinDir + "/Torvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    ADD_FAILURE() << dlerror();
    return -1;
  }
  auto entry = reinterpret_cast<PFN_DllRegisterServer>(dlsym(module, szEntryPoint));
  // A missing entry point gives -1, like a module that does not load, but only the latter adds a
  // test failure.
  const int result = entry != nullptr ? entry() : -1;
  dlclose(module);
  return result;
}

void RegistrationTest::MakeStoreUnwritable() {
  // The name leaves room for the lock file's suffix but not for the temporary
  // file that a write replaces the registry with.
  static int iCopies = 0;
  std::string name = std::to_string(++iCopies);
  // Padding to 246 characters plus ".reg" gives a 250-character name, close to the usual limit of
  // 255. The leading counter keeps names distinct.
  name.resize(250 - 4, 'r');
  const std::string longName = dir_.File(name + ".reg");
  std::filesystem::copy_file(platform::registry::StorePath(), longName);
  setenv("TORVANE_REGISTRY", longName.c_str(), 1);
  // A probe write proves that the store now refuses changes.
  ASSERT_NE(
      platform::registry::SetValue("SOFTWARE\\Probe", platform::registry::Value::Dword("x", 1)), 0)
      << "the store can still be written";
}
