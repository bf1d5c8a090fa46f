/*
 * Builds and removes the surroundings of one end-to-end test, and lets the test configure and
 * observe the proxy. SetUp prepares signatures, state folder and demo files, starts a private
 * clamd unless the mode is library, and leaves nginx running. The proxy is started by the test
 * itself, so that SetValue can change the registry file first; each start passes that same file in
 * TORVANE_REGISTRY. Results are read back from the log and cache files, polled until a deadline.
 */
#include "tests/end_to_end/end_to_end_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/child_process.h"

std::string ModeName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

const char kEngineLoaded[] = "WorkingThread: ClamAV engine loading in:";

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A failing script marks the test as failed but does not end it; the output is still returned, and
// callers check what they depend on.
std::string RunScript(const std::string& script, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {"bash", std::string(PROJECT_SOURCE_DIR) + "/scripts/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = RunCommand(argv, env, 60000);
  EXPECT_EQ(r.exitCode, 0) << script << ": " << r.err;
  return r.out;
}

void EndToEnd::SetUp() {
  szState_ = dir_.File("state");
  RunScript("make-test-signatures.sh", {dir_.File("db")}, {{"EICAR_OUT", dir_.File("eicar.com")}});
  std::string db = dir_.File("db");
  std::string clamavDir = "/usr/bin/";
  if (!LibraryMode()) {
    mkdir(dir_.File("clamd").c_str(), 0700);
    // The script prints the folder to pass on as clamavDir. Its closing newline has to go, or it
    // would become part of the argument to configure-state.sh.
    clamavDir = RunScript("start-test-clamd.sh", {dir_.File("clamd")}, clamdEnv_);
    while (!clamavDir.empty() && clamavDir.back() == '\n') clamavDir.pop_back();
    ASSERT_FALSE(clamavDir.empty());
    // Tells TearDown that there is a clamd to stop; it stays false in library mode and when the
    // script printed no folder.
    bClamd_ = true;
    db = dir_.File("clamd/db");
  }
  RunScript("configure-state.sh", {szState_, GetParam(), db, clamavDir},
            {{"TORVANE_BIN", BIN_DIR}});
  CommandResult files =
      RunCommand({"python3", std::string(PROJECT_SOURCE_DIR) + "/scripts/make-demo-files.py",
                  dir_.File("www"), dir_.File("eicar.com")});
  ASSERT_EQ(files.exitCode, 0) << files.err;
  std::filesystem::create_directories(dir_.File("www/unscanned"));
  std::filesystem::copy_file(dir_.File("www/eicar.zip"), dir_.File("www/unscanned/eicar.zip"));
  WriteWholeFile(dir_.File("www/page.html"), "<!DOCTYPE html>\n<html><body><p>" +
                                                 std::string(10000, 'x') + "</p></body></html>\n");
  ASSERT_TRUE(nginx_.Start(dir_.File("www"), dir_.File("nginx"), OriginTlsLeaves()));
}

void EndToEnd::TearDown() {
  // The proxy goes first, while the origin and the scanner it uses are still up.
  if (proxy_.Running()) proxy_.Stop();
  nginx_.Stop();
  if (bClamd_) RunScript("stop-test-clamd.sh", {dir_.File("clamd")});
}

bool EndToEnd::StartProxy(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--filter", TORVANE_PATH};
  args.insert(args.end(), extra.begin(), extra.end());
  return StartProxyWith(args);
}

bool EndToEnd::StartProxyWith(const std::vector<std::string>& args) {
  if (!proxy_.Start(args, dir_.File("proxy.log"), {{"TORVANE_REGISTRY", State("registry.reg")}}))
    return false;
  // The tests' downloads should find the engine there, not wait for it.
  ++iStarts_;
  // The log is counted from its beginning, so the second start waits for two engine lines; the
  // first start's line alone would not show that the new engine is loaded. In clamdscan mode there
  // is no such wait.
  return !LibraryMode() || WaitForLog(kEngineLoaded, static_cast<size_t>(iStarts_));
}

bool EndToEnd::StartProxyWithoutWaiting() {
  // Counted although nothing waits here, so that a later StartProxy expects this start's engine
  // line too.
  ++iStarts_;
  return proxy_.Start({"--filter", TORVANE_PATH}, dir_.File("proxy.log"),
                      {{"TORVANE_REGISTRY", State("registry.reg")}});
}

void EndToEnd::SetValue(const std::string& name, const std::string& type, const std::string& data) {
  CommandResult r =
      RunCommand({std::string(BIN_DIR) + "/reg", "add", "HKLM\\SOFTWARE\\Brindlecote\\Torvane",
                  "/v", name, "/t", type, "/d", data, "/f"},
                 {{"TORVANE_REGISTRY", State("registry.reg")}}, 10000);
  EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
}

std::string EndToEnd::TorvaneLog() const { return ReadWholeFile(State("Torvane.log")); }

bool EndToEnd::WaitForLog(const std::string& text, size_t count, int ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The deadline is checked before each look, so with ms at 0 the result is false without reading
  // the log.
  while (std::chrono::steady_clock::now() < deadline) {
    if (CountOf(TorvaneLog(), text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

bool EndToEnd::WaitForCacheEntry(const std::string& url, int ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Matches any part of the file, so an entry for a longer URL that contains this one also
    // counts.
    if (ReadWholeFile(State("viruscache.txt")).find(url) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}
