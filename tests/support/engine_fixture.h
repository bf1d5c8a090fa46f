// Fixture for tests that drive the engine functions directly, as the working
// thread does: settings published without the registry, EngineLock created, the
// debug-output channel captured, the library unloaded at the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "filter/core/settings.h"
#include "tests/support/filter_fixture.h"

class EngineTest : public ::testing::Test {
 protected:
  EngineTest();
  ~EngineTest() override;

  // Publishes the settings after change(settings) ran on a copy of the current ones.
  template <class Change>
  void ChangeSettings(Change change) {
    auto settings = std::make_shared<Settings>(*CurrentSettings());
    change(*settings);
    PublishSettings(settings);
  }
  // Loads the library and checks the database under EngineLock, as the working
  // thread's first load does; returns the check's result.
  int LoadLibraryAndCheck();
  int CheckUnderLock();
  // Writes content to a file in the test folder and returns its path.
  std::string WriteFile(const std::string& name, const std::string& content);

  std::string DatabaseDir() const { return dir_.File("db"); }
  std::string TempFolder() const { return dir_.File("tmp/"); }

  TempDir dir_;
  DebugOutputCapture output_;
};
