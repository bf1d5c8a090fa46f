// What a front door counts: requests by how they ended, bytes from and to its clients,
// the calls into the filters and the time spent in them, connections. Each event loop
// counts in a set of its own, on a cache line of its own, with relaxed atomic adds
// (no lock, no line shared with another loop); a read sums the sets. The read side
// gives a snapshot and its Prometheus text, for a stats endpoint and the benchmarks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// How a request ended: the status class of the response that went out, or what kept
// it from going out as the origin (or the service) gave it.
enum class RequestOutcome {
  Status1xx,
  Status2xx,
  Status3xx,
  Status4xx,
  Status5xx,
  FilterFinished,  // a filter finished it (its own response, a refusal)
  Error,           // a filter failed it, or it was cut short (a peer gone, a stop)
  TimedOut,        // a wait on a peer outlived its time-out
};
inline constexpr size_t kRequestOutcomes = 8;

// The outcome of a response of that status.
RequestOutcome OutcomeOfStatus(unsigned uStatus);
// Its name in the counters' text ("2xx", "filter_finished", ...).
std::string_view OutcomeName(RequestOutcome outcome);

// One loop's counts.
struct alignas(64) LoopCounters {
  std::array<std::atomic<uint64_t>, kRequestOutcomes> requests{};
  std::atomic<uint64_t> bytesIn{0};   // from the clients
  std::atomic<uint64_t> bytesOut{0};  // to the clients
  std::atomic<uint64_t> filterCalls{0};
  std::atomic<uint64_t> filterCallNs{0};
  std::atomic<uint64_t> connectionsOpened{0};
  std::atomic<uint64_t> connectionsClosed{0};

  static void Add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  void Request(RequestOutcome outcome) { Add(requests[static_cast<size_t>(outcome)]); }
};

// The sums of every loop's counts at one moment.
struct CounterSnapshot {
  std::array<uint64_t, kRequestOutcomes> requests{};
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  uint64_t filterCalls = 0;
  uint64_t filterCallNs = 0;
  uint64_t connectionsOpened = 0;
  uint64_t connectionsOpen = 0;

  uint64_t Requests() const;
};

class Counters {
 public:
  // szFrontDoor: the program whose counts they are ("webproxy", "icapd").
  Counters(std::string szFrontDoor, unsigned uLoops);
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  const std::string& FrontDoor() const { return szFrontDoor_; }
  LoopCounters& ForLoop(unsigned uLoop) { return loops_[uLoop % loops_.size()]; }
  // The sums, read while the loops go on counting.
  CounterSnapshot Read() const;

 private:
  std::string szFrontDoor_;
  std::vector<LoopCounters> loops_;
};

// The snapshot in Prometheus's text format, each sample labelled with the front door.
void AppendPrometheusText(std::string& out, std::string_view frontDoor,
                          const CounterSnapshot& counts);
// One line for the log: requests by outcome, bytes, filter calls and their time.
std::string CountsLine(const CounterSnapshot& counts);
