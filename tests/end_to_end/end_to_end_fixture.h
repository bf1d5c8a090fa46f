// One end-to-end setting: a state folder configured by the project's scripts for
// one scan mode (a private clamd for clamdscan mode), the demo files served by
// nginx, and webproxy with Torvane.so.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/host/support/nginx_origin.h"
#include "tests/host/support/webproxy_process.h"
#include "tests/support/filter_fixture.h"

class EndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool LibraryMode() const { return GetParam() == "library"; }
  // The leaves of the test PKI that nginx serves the files with over HTTPS, each on
  // a port of its own (nginx_.TlsUrl); none by default.
  virtual std::vector<std::string> OriginTlsLeaves() const { return {}; }
  // Starts webproxy with Torvane and waits until Torvane is ready to scan.
  bool StartProxy(const std::vector<std::string>& extra = {});
  // webproxy with exactly these options (none: the filters registered in the
  // administration store), waiting for Torvane's engine in library mode.
  bool StartProxyWith(const std::vector<std::string>& args);
  // webproxy with Torvane, returning as soon as it listens (the engine may still load).
  bool StartProxyWithoutWaiting();
  std::string State(const std::string& name) const { return szState_ + "/" + name; }
  // Writes one value of Torvane's configuration with reg (type REG_SZ or REG_DWORD);
  // Torvane reads it at its next start.
  void SetValue(const std::string& name, const std::string& type, const std::string& data);
  std::string TorvaneLog() const;
  // Waits until Torvane's log holds text count times.
  bool WaitForLog(const std::string& text, size_t count = 1, int ms = 15000) const;
  // Waits until the virus cache file names url.
  bool WaitForCacheEntry(const std::string& url, int ms = 15000) const;
  std::string WwwFile(const std::string& name) const {
    return ReadWholeFile(dir_.File("www/" + name));
  }

  TempDir dir_;
  NginxOrigin nginx_;
  WebProxyProcess proxy_;
  // The environment of start-test-clamd.sh in clamdscan mode (MAX_SIZE_FOR_SCANNING).
  std::map<std::string, std::string> clamdEnv_;

 private:
  std::string szState_;
  bool bClamd_ = false;
  int iStarts_ = 0;
};

// Torvane's log line once its working thread has built the engine (library mode).
extern const char kEngineLoaded[];
// Test names end in the scan mode.
std::string ModeName(const ::testing::TestParamInfo<std::string>& info);
size_t CountOf(const std::string& text, const std::string& what);
// Runs a project script with bash; fails the test when it fails.
std::string RunScript(const std::string& script, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {});
