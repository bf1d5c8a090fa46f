/*
 * Sends each scan to the first server of the ClamdAddress setting that takes the connection, and
 * keeps track of which servers are up. A background thread runs CheckServers, which pings the
 * servers and swaps in a new list when the setting changes. ScanOnClamdPool works on the list it
 * took at its start and records what it learns through the same MarkUp and MarkDown. Until
 * StartClamdPool has run the list is empty, and a scan ends with ClamdUnreachable.
 */
#include "filter/clamd/clamd_pool.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "filter/clamd/clamd_client.h"
#include "filter/core/debug_msg.h"
#include "filter/core/never_destroyed.h"
#include "filter/core/outage_log.h"
#include "filter/core/service_address.h"
#include "filter/core/settings.h"

namespace {

constexpr std::chrono::milliseconds kTick{1000};
constexpr std::chrono::seconds kCheckUpEvery{5};
constexpr std::chrono::seconds kPingTime{2};
constexpr char kPrefix[] = "ClamdPool";

// Shared by the checking thread and all scanning threads. The address is set before the list is
// published and only read afterwards; the flags and counters are atomic, so they need no lock.
struct ClamdServer {
  ServiceAddress address;
  std::mutex lock;  // the endpoints and the outage's start; never held while waiting
  std::vector<Endpoint> endpoints;
  std::chrono::system_clock::time_point downSince;
  // A new server is taken to be up, so scans use it before its first ping, and a first failure is
  // logged as the start of an outage.
  std::atomic<bool> bUp{true};
  // Starts true so that the first pass of CheckServers pings the server whatever lastCheck holds.
  std::atomic<bool> bCheckSoon{true};
  std::chrono::steady_clock::time_point lastCheck{};  // the checking thread's own
  std::atomic<uint64_t> qwScans{0};
  std::atomic<uint64_t> qwFailures{0};
  std::atomic<uint64_t> qwFailovers{0};
};

// Once published in gServers, the list itself is not changed: a new setting brings a whole new
// object, whose counters start at zero.
struct ClamdServers {
  std::string szSetting;  // the ClamdAddress text it was built from
  std::vector<std::unique_ptr<ClamdServer>> servers;
};

std::mutex gServersLock;  // the pointer only
std::shared_ptr<ClamdServers> gServers = std::make_shared<ClamdServers>();

std::mutex gThreadLock;
std::condition_variable gWake;
bool gStop = false;
NeverDestroyed<std::thread> gThreadObject;
std::thread& gThread = gThreadObject.Get();

bool Stopping() {
  std::lock_guard lock(gThreadLock);
  return gStop;
}

// The returned copy shares ownership, so a caller's servers stay alive even if CheckServers
// replaces the list meanwhile.
std::shared_ptr<ClamdServers> Servers() {
  std::lock_guard lock(gServersLock);
  return gServers;
}

void Resolve(ClamdServer& server) {
  std::vector<Endpoint> endpoints;
  std::string why;
  if (!ResolveServiceAddress(server.address, &endpoints, &why)) {
    DebugMsg("%s: cannot resolve %s: %s", kPrefix, server.address.szText.c_str(), why.c_str());
  }
  // Taken only after the lookup, so a scan asking for the endpoints does not wait for the
  // resolver.
  std::lock_guard lock(server.lock);
  server.endpoints = std::move(endpoints);
}

// The servers of a ClamdAddress text, resolved (which may wait for the resolver).
std::shared_ptr<ClamdServers> Build(const std::string& setting) {
  auto built = std::make_shared<ClamdServers>();
  // Stored even when the text is empty or does not parse. CheckServers compares against it, and
  // without it a bad setting would be built and logged again on every tick.
  built->szSetting = setting;
  if (setting.empty()) return built;
  std::vector<ServiceAddress> addresses;
  std::string why;
  if (!ParseServiceAddressList(setting, &addresses, &why)) {
    DebugMsg("%s: ClamdAddress %s, no scan can be made", kPrefix, why.c_str());
    return built;
  }
  for (ServiceAddress& address : addresses) {
    auto server = std::make_unique<ClamdServer>();
    server->address = std::move(address);
    Resolve(*server);
    built->servers.push_back(std::move(server));
  }
  return built;
}

void MarkDown(ClamdServer& server, const std::string& why) {
  // The exchange lets just one of several threads see the change from up to down, so an outage is
  // logged once however many scans run into it.
  if (!server.bUp.exchange(false)) return;
  const auto now = std::chrono::system_clock::now();
  {
    std::lock_guard lock(server.lock);
    server.downSince = now;
  }
  LogOutageStart(kPrefix, "clamd at " + server.address.szText, now, why,
                 "scans go to the next server of ClamdAddress");
}

void MarkUp(ClamdServer& server) {
  if (server.bUp.exchange(true)) return;
  std::chrono::system_clock::time_point since;
  {
    std::lock_guard lock(server.lock);
    since = server.downSince;
  }
  LogOutageEnd(kPrefix, "clamd at " + server.address.szText, since);
}

std::vector<Endpoint> EndpointsOf(ClamdServer& server) {
  std::lock_guard lock(server.lock);
  return server.endpoints;
}

void Check(ClamdServer& server) {
  server.lastCheck = std::chrono::steady_clock::now();
  // Cleared before the ping, so that a request made by a scan while the ping is running survives
  // for the next pass.
  server.bCheckSoon = false;
  std::vector<Endpoint> endpoints = EndpointsOf(server);
  // Only a server without endpoints is resolved again here, which lets a name that failed at
  // start-up come good later.
  if (endpoints.empty()) {
    Resolve(server);
    endpoints = EndpointsOf(server);
  }
  std::string why = "the name does not resolve";
  if (!endpoints.empty() && PingClamd(endpoints, server.lastCheck + kPingTime, &why)) {
    MarkUp(server);
  } else {
    MarkDown(server, why);
  }
}

void CheckServers() {
  while (true) {
    const std::string setting = CurrentSettings()->ClamdAddress;
    std::shared_ptr<ClamdServers> servers = Servers();
    if (servers->szSetting != setting) {
      // Built before gServersLock is taken: resolving may be slow, and scans carry on with the old
      // list until the pointer is swapped.
      servers = Build(setting);
      std::lock_guard lock(gServersLock);
      gServers = servers;
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& server : servers->servers) {
      if (Stopping()) return;
      // A server that is up and was last checked at second 10 is due at the first pass from second
      // 15 on; one that is down is due from second 11.
      const auto every = server->bUp ? std::chrono::steady_clock::duration(kCheckUpEvery)
                                     : std::chrono::steady_clock::duration(kTick);
      if (server->bCheckSoon || now - server->lastCheck >= every) Check(*server);
    }
    std::unique_lock lock(gThreadLock);
    // The predicate is tested before waiting too, so a stop set during the checks ends the thread
    // without another tick.
    if (gWake.wait_for(lock, kTick, [] { return gStop; })) return;
  }
}

// Translates an exchange that reached a server into the result for the caller. Branches that set
// only a reason and text leave eOutcome at the default of ClamdScan.
ClamdScan FromExchange(const ClamdExchange& exchange, ClamdServer& server) {
  ClamdScan scan;
  scan.szAddress = server.address.szText;
  if (exchange.eResult != ClamdExchange::Result::Answered) {
    scan.szReason = exchange.szReason;
    scan.szText = exchange.szText;
    return scan;
  }
  const ClamdAnswer& answer = exchange.answer;
  switch (answer.eKind) {
    case ClamdAnswer::Kind::Clean:
      scan.eOutcome = ClamdScan::Outcome::Clean;
      break;
    case ClamdAnswer::Kind::Found:
      scan.eOutcome = ClamdScan::Outcome::Found;
      scan.szName = answer.szText;
      break;
    case ClamdAnswer::Kind::Error:
      // The match is on the exact text, so any other wording from clamd is reported as ClamdError.
      scan.szReason = answer.szText == kStreamLimitText ? "ClamdStreamLimit" : "ClamdError";
      scan.szText = "clamd answered: " + answer.szText;
      break;
    case ClamdAnswer::Kind::Malformed:
      scan.szReason = "ClamdAnswer";
      scan.szText = "clamd's answer is not one: " + answer.szText;
      break;
  }
  return scan;
}

}  // namespace

void StartClamdPool() {
  // The list is built on the caller's thread, so servers are in place when this returns. A second
  // call replaces the list but keeps the running thread.
  std::shared_ptr<ClamdServers> servers = Build(CurrentSettings()->ClamdAddress);
  {
    std::lock_guard lock(gServersLock);
    gServers = servers;
  }
  std::lock_guard lock(gThreadLock);
  if (gThread.joinable()) return;
  // Needed for a start after StopClamdPool, which leaves the flag set; the new thread would
  // otherwise end at once.
  gStop = false;
  gThread = std::thread(CheckServers);
}

void StopClamdPool() {
  {
    std::lock_guard lock(gThreadLock);
    gStop = true;
  }
  gWake.notify_all();
  // Joined without gThreadLock, because the checking thread takes that lock in Stopping and around
  // its wait and could not finish while it was held here.
  if (gThread.joinable()) gThread.join();
}

ClamdScan ScanOnClamdPool(int file, SocketDeadline deadline) {
  // Held to the end of the scan: order keeps plain pointers into this list.
  const std::shared_ptr<ClamdServers> servers = Servers();
  ClamdScan scan;
  scan.szReason = "ClamdUnreachable";
  scan.szText = servers->servers.empty() ? "ClamdAddress names no server" : "";
  // The servers up in their order, then those known to be down: one may be back.
  std::vector<ClamdServer*> order;
  for (const auto& server : servers->servers) {
    if (server->bUp) order.push_back(server.get());
  }
  for (const auto& server : servers->servers) {
    if (!server->bUp) order.push_back(server.get());
  }
  for (ClamdServer* server : order) {
    if (std::chrono::steady_clock::now() >= deadline) {
      scan.szReason = "ClamdTimeout";
      scan.szText = "no time left for " + server->address.szText;
      return scan;
    }
    const std::vector<Endpoint> endpoints = EndpointsOf(*server);
    ClamdExchange exchange;
    if (endpoints.empty()) {
      exchange.eResult = ClamdExchange::Result::Unreachable;
      exchange.szText = "the name does not resolve";
    } else {
      // ScanOnClamd expects offset 0. Stream reads from wherever the offset stands, and a passed
      // descriptor shares its offset with this one.
      lseek(file, 0, SEEK_SET);
      exchange = ScanOnClamd(server->address, endpoints, file, deadline);
    }
    // Only a server that could not be reached passes the scan on. After a connection, a timeout or
    // an error is the final result, and the file is not offered to another server.
    if (exchange.eResult == ClamdExchange::Result::Unreachable) {
      MarkDown(*server, exchange.szText);
      server->qwFailovers.fetch_add(1, std::memory_order_relaxed);
      scan.szAddress = server->address.szText;
      scan.szText = scan.szAddress + ": " + exchange.szText;
      continue;
    }
    // Reached by every exchange that connected, even a failed one: taking the connection is enough
    // to count as up until a ping says otherwise.
    MarkUp(*server);
    scan = FromExchange(exchange, *server);
    if (scan.eOutcome == ClamdScan::Outcome::Failed) {
      server->qwFailures.fetch_add(1, std::memory_order_relaxed);
      // It may have gone: the checking thread asks it at its next tick.
      if (exchange.eResult == ClamdExchange::Result::Failed) server->bCheckSoon = true;
    } else {
      server->qwScans.fetch_add(1, std::memory_order_relaxed);
    }
    return scan;
  }
  // Reached when no server took the scan; address and text are those of the last one tried, or the
  // initial text when the list was empty.
  return scan;
}

std::vector<ClamdServerFigures> ReadClamdFigures() {
  std::vector<ClamdServerFigures> figures;
  for (const auto& server : Servers()->servers) {
    // Each figure is read on its own, so while scans are running the numbers of one server may be
    // from slightly different moments.
    figures.push_back({server->address.szText, server->bUp.load(), server->qwScans.load(),
                       server->qwFailures.load(), server->qwFailovers.load()});
  }
  return figures;
}
