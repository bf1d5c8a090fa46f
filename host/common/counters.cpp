/*
 * Turns the counts of the event loops into sums and text. Read adds the per-loop sets up into a
 * CounterSnapshot, and the rest works on that plain copy: AppendPrometheusText writes it as metric
 * families, CountsLine as one line for the log. Both take the outcome names from one table indexed
 * by RequestOutcome.
 */
#include "host/common/counters.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Indexed by the enum's value, so the order must follow RequestOutcome: FilterFinished is 5 and
// gives "filter_finished". A new outcome needs its name here and a higher kRequestOutcomes.
constexpr std::string_view kOutcomeNames[kRequestOutcomes] = {
    "1xx", "2xx", "3xx", "4xx", "5xx", "filter_finished", "error", "timed_out"};

// extraLabel goes in directly after the closing quote of front_door, so it is either empty or
// starts with its own comma: ",outcome=\"2xx\"" gives {front_door="icapd",outcome="2xx"}. Nothing
// is escaped here; the label texts must need no escaping.
void AppendSample(std::string& out, std::string_view name, std::string_view frontDoor,
                  std::string_view extraLabel, const std::string& value) {
  out += name;
  out += "{front_door=\"";
  out += frontDoor;
  out += '"';
  out += extraLabel;
  out += "} ";
  out += value;
  out += '\n';
}

void AppendFamily(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

// The tests run upwards, so each needs only an upper bound: 404 fails the first three and stops at
// < 500. Anything below 200, even 0, counts as 1xx, and anything from 500 up as 5xx.
RequestOutcome OutcomeOfStatus(unsigned uStatus) {
  if (uStatus < 200) return RequestOutcome::Status1xx;
  if (uStatus < 300) return RequestOutcome::Status2xx;
  if (uStatus < 400) return RequestOutcome::Status3xx;
  if (uStatus < 500) return RequestOutcome::Status4xx;
  return RequestOutcome::Status5xx;
}

std::string_view OutcomeName(RequestOutcome outcome) {
  return kOutcomeNames[static_cast<size_t>(outcome)];
}

uint64_t CounterSnapshot::Requests() const {
  uint64_t n = 0;
  for (uint64_t c : requests) n += c;
  return n;
}

// At least one set exists even for zero loops, since ForLoop takes the loop number modulo the
// size. With 4 sets, loop 5 shares set 1. The vector gets its full size here because atomics can
// be neither copied nor moved.
Counters::Counters(std::string szFrontDoor, unsigned uLoops)
    : szFrontDoor_(std::move(szFrontDoor)), loops_(uLoops == 0 ? 1 : uLoops) {}

// Relaxed loads taken one after another: no count is torn, but counts may be some events apart
// from each other.
CounterSnapshot Counters::Read() const {
  CounterSnapshot sum;
  uint64_t closed = 0;
  for (const LoopCounters& loop : loops_) {
    for (size_t i = 0; i < kRequestOutcomes; ++i)
      sum.requests[i] += loop.requests[i].load(std::memory_order_relaxed);
    sum.bytesIn += loop.bytesIn.load(std::memory_order_relaxed);
    sum.bytesOut += loop.bytesOut.load(std::memory_order_relaxed);
    sum.filterCalls += loop.filterCalls.load(std::memory_order_relaxed);
    sum.filterCallNs += loop.filterCallNs.load(std::memory_order_relaxed);
    sum.connectionsOpened += loop.connectionsOpened.load(std::memory_order_relaxed);
    closed += loop.connectionsClosed.load(std::memory_order_relaxed);
  }
  // A close counted before its open was read shows no connection below zero.
  sum.connectionsOpen = sum.connectionsOpened > closed ? sum.connectionsOpened - closed : 0;
  return sum;
}

void AppendPrometheusText(std::string& out, std::string_view frontDoor,
                          const CounterSnapshot& counts) {
  AppendFamily(out, "torvane_requests_total", "counter", "Requests served, by how they ended.");
  // Outcomes still at zero get a sample too, so the set of series does not change as requests come
  // in.
  for (size_t i = 0; i < kRequestOutcomes; ++i)
    AppendSample(out, "torvane_requests_total", frontDoor,
                 ",outcome=\"" + std::string(kOutcomeNames[i]) + "\"",
                 std::to_string(counts.requests[i]));
  AppendFamily(out, "torvane_received_bytes_total", "counter", "Bytes received from clients.");
  AppendSample(out, "torvane_received_bytes_total", frontDoor, "", std::to_string(counts.bytesIn));
  AppendFamily(out, "torvane_sent_bytes_total", "counter", "Bytes sent to clients.");
  AppendSample(out, "torvane_sent_bytes_total", frontDoor, "", std::to_string(counts.bytesOut));
  AppendFamily(out, "torvane_filter_calls_total", "counter", "Calls into the filters.");
  AppendSample(out, "torvane_filter_calls_total", frontDoor, "",
               std::to_string(counts.filterCalls));
  AppendFamily(out, "torvane_filter_call_seconds_total", "counter",
               "Time spent inside calls into the filters.");
  // Nanoseconds to seconds with six decimals: 1500000000 becomes "1.500000". The largest 64-bit
  // count gives 18 characters, so the buffer holds any value.
  char szSeconds[32];
  snprintf(szSeconds, sizeof szSeconds, "%.6f", static_cast<double>(counts.filterCallNs) / 1e9);
  AppendSample(out, "torvane_filter_call_seconds_total", frontDoor, "", szSeconds);
  AppendFamily(out, "torvane_connections_total", "counter", "Client connections served.");
  AppendSample(out, "torvane_connections_total", frontDoor, "",
               std::to_string(counts.connectionsOpened));
  AppendFamily(out, "torvane_connections_open", "gauge", "Client connections open now.");
  AppendSample(out, "torvane_connections_open", frontDoor, "",
               std::to_string(counts.connectionsOpen));
}

std::string CountsLine(const CounterSnapshot& counts) {
  std::string line = "requests";
  for (size_t i = 0; i < kRequestOutcomes; ++i) {
    line += i == 0 ? " " : ", ";
    line += kOutcomeNames[i];
    line += ' ';
    line += std::to_string(counts.requests[i]);
  }
  // Large enough for the fixed words even when every count runs to 20 digits.
  char szRest[200];
  snprintf(szRest, sizeof szRest,
           "; %" PRIu64 " bytes in, %" PRIu64 " bytes out; %" PRIu64
           " filter calls, %.3f s inside them; %" PRIu64 " connections",
           counts.bytesIn, counts.bytesOut, counts.filterCalls,
           static_cast<double>(counts.filterCallNs) / 1e9, counts.connectionsOpened);
  return line + szRest;
}
