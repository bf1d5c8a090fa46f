// Registration through the host: the administration installed with webproxy,
// Torvane registered with regsvr32, webproxy without --filter loading what is
// registered and refusing an infected download; unregistered, it loads nothing.
#include "tests/end_to_end/end_to_end_fixture.h"

namespace {

// One test takes the filter through its whole registration: install the administration, register,
// start the proxy, filter, unregister, start again. The steps share a single registry file in the
// state folder, passed to each program through TORVANE_REGISTRY, so each step sees what the
// earlier ones wrote and their order matters. Both proxy runs get no filter option, so what they
// load depends on that file alone.
class RegistrationEndToEnd : public EndToEnd {
 protected:
  CommandResult Run(const std::string& szProgram, const std::vector<std::string>& args) {
    // The full path under BIN_DIR picks the programs of this build, whatever PATH holds.
    std::vector<std::string> argv = {std::string(BIN_DIR) + "/" + szProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, {{"TORVANE_REGISTRY", State("registry.reg")}});
  }
};

TEST_P(RegistrationEndToEnd, TheHostLoadsWhatIsRegistered) {
  const std::string torvane = std::string(BIN_DIR) + "/Torvane.so";
  CommandResult r = Run("webproxy", {"--install-admin", "2004"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "webproxy: administration of generation 2004 installed\n");
  r = Run("regsvr32", {torvane});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "DllRegisterServer in " + torvane + " succeeded.\n");

  // The empty list makes webproxy look in the store. This call also waits for the engine, so the
  // infected download below meets a filter that can scan.
  ASSERT_TRUE(StartProxyWith({})) << proxy_.Log();
  const std::string log = proxy_.Log();
  EXPECT_NE(log.find("registered web filter \"Virus filter for ISA Server\" "
                     "{D8371ADC-F81B-46B3-A276-9A2B3B211EF9}: " +
                     torvane),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("filter " + torvane + " loaded"), std::string::npos) << log;
  CurlResult infected = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/eicar.zip")});
  // The log shows only that the filter was loaded; the refusal with the signature's name shows
  // that it also works when loaded this way.
  EXPECT_EQ(infected.iStatus, 403);
  EXPECT_NE(infected.body.find("Torvane.Test.EICAR"), std::string::npos) << infected.body;
  CurlResult clean = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/clean.zip")});
  EXPECT_EQ(clean.iStatus, 200);
  EXPECT_EQ(clean.body, WwwFile("clean.zip"));
  ASSERT_EQ(proxy_.Stop(), 0) << proxy_.Log();

  r = Run("regsvr32", {"/u", torvane});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Started directly, because StartProxyWith would wait for an engine that is not loaded this
  // time. The separate log file keeps the first run's lines out of the searches below.
  ASSERT_TRUE(
      proxy_.Start({}, dir_.File("proxy2.log"), {{"TORVANE_REGISTRY", State("registry.reg")}}))
      << proxy_.Log();
  EXPECT_NE(proxy_.Log().find("no web filters registered"), std::string::npos) << proxy_.Log();
  EXPECT_NE(proxy_.Log().find("with 0 filters"), std::string::npos) << proxy_.Log();
  // Nothing filters now: the infected file passes as it is.
  infected = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/eicar.zip")});
  EXPECT_EQ(infected.iStatus, 200);
  EXPECT_EQ(infected.body, WwwFile("eicar.zip"));
  EXPECT_EQ(proxy_.Stop(), 0) << proxy_.Log();
}

INSTANTIATE_TEST_SUITE_P(Torvane, RegistrationEndToEnd, ::testing::Values(std::string("library")),
                         ModeName);

}  // namespace
