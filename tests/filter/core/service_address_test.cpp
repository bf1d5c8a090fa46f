// The addresses of services as the settings write them, and the endpoints they give.
#include "filter/core/service_address.h"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace {

TEST(ServiceAddressTest, LocalSocketsAndHostsWithPorts) {
  struct Case {
    const char* text;
    bool ok;
    bool local;
    const char* where;  // the path, or the host
    uint16_t port;
  } cases[] = {
      {"/run/clamav/clamd.ctl", true, true, "/run/clamav/clamd.ctl", 0},
      {"unix:/run/redis.sock", true, true, "/run/redis.sock", 0},
      {" 127.0.0.1:6379 ", true, false, "127.0.0.1", 6379},
      {"redis.example:1", true, false, "redis.example", 1},
      {"[::1]:3310", true, false, "::1", 3310},
      {"::1:3310", false, false, "", 0},  // an IPv6 address needs its brackets
      {"unix:", false, false, "", 0},
      {"unix:relative.sock", false, false, "", 0},
      {"host", false, false, "", 0},
      {":6379", false, false, "", 0},
      {"host:0", false, false, "", 0},
      {"host:65536", false, false, "", 0},
      {"host:63x", false, false, "", 0},
      {"ho st:6379", false, false, "", 0},
      {"", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Made anew for each row, so a message left by an earlier row cannot pass for this row's
    // error.
    ServiceAddress address;
    std::string error;
    ASSERT_EQ(ParseServiceAddress(c.text, &address, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(address.bLocal, c.local);
    // A local address carries its text in szPath, any other in szHost; the port of a local one
    // must be 0.
    EXPECT_EQ(c.local ? address.szPath : address.szHost, c.where);
    EXPECT_EQ(address.wPort, c.port);
  }
  // A path longer than a socket address holds is refused, not cut.
  ServiceAddress address;
  std::string error;
  // The slash plus as many characters as sun_path has bytes is one too long even without the
  // closing null: on Linux 109 characters for 108 bytes.
  EXPECT_FALSE(
      ParseServiceAddress("/" + std::string(sizeof(sockaddr_un::sun_path), 'x'), &address, &error));
}

TEST(ServiceAddressTest, ListsAreTakenInTheirOrderAndRefusedWhole) {
  std::vector<ServiceAddress> addresses;
  std::string error;
  ASSERT_TRUE(
      ParseServiceAddressList("unix:/a.sock, 10.0.0.7:3310 ,[::1]:3310", &addresses, &error));
  ASSERT_EQ(addresses.size(), 3u);
  EXPECT_EQ(addresses[0].szPath, "/a.sock");
  EXPECT_EQ(addresses[1].szHost, "10.0.0.7");
  EXPECT_EQ(addresses[2].szHost, "::1");
  // An empty item between two commas refuses the whole list, although both its neighbours are
  // valid.
  EXPECT_FALSE(ParseServiceAddressList("unix:/a.sock,,10.0.0.7:3310", &addresses, &error));
  EXPECT_FALSE(ParseServiceAddressList("unix:/a.sock,nowhere", &addresses, &error));
  // The message quotes only the item that failed, not the list around it.
  EXPECT_EQ(error, "\"nowhere\": neither host:port nor a socket path");
}

TEST(ServiceAddressTest, NumericHostsAndPathsResolveAtOnce) {
  std::vector<Endpoint> endpoints;
  std::string error;
  ServiceAddress address;
  ASSERT_TRUE(ParseServiceAddress("127.0.0.1:3310", &address, &error));
  ASSERT_TRUE(ResolveServiceAddress(address, &endpoints, &error)) << error;
  EXPECT_EQ(endpoints.at(0).iFamily, AF_INET);
  ASSERT_TRUE(ParseServiceAddress("unix:/run/x.sock", &address, &error));
  ASSERT_TRUE(ResolveServiceAddress(address, &endpoints, &error));
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].iFamily, AF_UNIX);
}

}  // namespace
