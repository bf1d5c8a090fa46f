/*
 * Runs the PKI script once per process and builds paths into its folder.
 */
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/child_process.h"

std::string TestPkiFile(const std::string& name) {
  static std::once_flag made;
  static std::string error;
  std::call_once(made, [] {
    CommandResult r = RunCommand({"bash", TEST_PKI_SCRIPT, TEST_PKI_DIR}, {}, 60000);
    if (r.exitCode != 0) error = "make-test-pki.sh failed: " + r.err;
  });
  // The stored error makes each later call fail its test too.
  EXPECT_EQ(error, "");
  return std::string(TEST_PKI_DIR) + "/" + name;
}
