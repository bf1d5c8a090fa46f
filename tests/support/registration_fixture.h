// Fixture for the registration tests: a private registry file, the debug-output
// channel captured, the host's administration generations installed on demand
// from the build folder, and the filter module's entry points called as regsvr32
// calls them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/admin/admin_store.h"
#include "tests/support/filter_fixture.h"

// The build's bin folder: the host's installation folder.
inline const std::string kBinDir = TORVANE_BIN_DIR;

class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest();

  // Installs the administration class of a generation (2000 or 2004).
  void InstallHost(int iGeneration);
  // Switches to a registry file of the generation's own ("<generation>.reg") and
  // installs that generation in it alone.
  void InstallHostInOwnRegistry(int iGeneration);
  // Calls an exported entry point of Torvane.so ("DllRegisterServer", ...).
  int CallFilterEntry(const char* szEntryPoint);
  // Moves the registry to a file that can be read but not replaced, so that every
  // write of the store fails.
  void MakeStoreUnwritable();

  std::vector<admin::WebFilterRecord> StoredFilters() const { return admin::ReadWebFilters(); }

  TempDir dir_;
  DebugOutputCapture output_;
};
