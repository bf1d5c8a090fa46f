// The host's counters: each loop counts on its own, a read sums them while they go on,
// and the read side gives the stats endpoint's text and the log's line.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/common/counters.h"

TEST(Counters, LoopsCountApartAndAReadSumsThem) {
  Counters counters("webproxy", 4);
  std::vector<std::thread> loops;
  for (unsigned u = 0; u < 4; ++u) {
    // The index is captured by value, as u changes while the threads start; the counters are
    // shared by reference and outlive the threads, which are joined below.
    loops.emplace_back([&counters, u] {
      LoopCounters& mine = counters.ForLoop(u);
      // Per loop, 1000 of the 10000 values of i are multiples of 10 and count as FilterFinished.
      // Of the 3334 multiples of 3, 334 are also multiples of 30 and already taken, which leaves
      // 3000 for 404 and 6000 for 200.
      for (int i = 0; i < 10000; ++i) {
        LoopCounters::Add(mine.connectionsOpened);
        mine.Request(i % 10 == 0 ? RequestOutcome::FilterFinished
                                 : OutcomeOfStatus(i % 3 == 0 ? 404 : 200));
        LoopCounters::Add(mine.bytesIn, 100);
        LoopCounters::Add(mine.bytesOut, 1000);
        LoopCounters::Add(mine.filterCalls, 3);
        LoopCounters::Add(mine.filterCallNs, 1500);
        // Half of the opened connections are closed, 5000 of 10000 per loop, so the four loops
        // leave 20000 open.
        if (i % 2 == 0) LoopCounters::Add(mine.connectionsClosed);
      }
    });
  }
  // Reads while the loops count never go backwards.
  uint64_t last = 0;
  for (int i = 0; i < 100; ++i) {
    uint64_t now = counters.Read().Requests();
    EXPECT_GE(now, last);
    last = now;
  }
  // The exact sums below hold only once every loop has ended; a thread still joinable when the
  // vector is destroyed would also end the process.
  for (std::thread& loop : loops) loop.join();

  CounterSnapshot counts = counters.Read();
  EXPECT_EQ(counts.Requests(), 40000u);
  EXPECT_EQ(counts.requests[static_cast<size_t>(RequestOutcome::FilterFinished)], 4000u);
  EXPECT_EQ(counts.requests[static_cast<size_t>(RequestOutcome::Status4xx)], 4u * 3000);
  EXPECT_EQ(counts.requests[static_cast<size_t>(RequestOutcome::Status2xx)], 4u * 6000);
  EXPECT_EQ(counts.bytesIn, 4000000u);
  EXPECT_EQ(counts.bytesOut, 40000000u);
  EXPECT_EQ(counts.filterCalls, 120000u);
  EXPECT_EQ(counts.connectionsOpened, 40000u);
  EXPECT_EQ(counts.connectionsOpen, 20000u);

  std::string text;
  AppendPrometheusText(text, counters.FrontDoor(), counts);
  // The seconds come from 40000 additions of 1500 ns, 60000000 ns in all. An outcome that was
  // never counted still has its line, with 0.
  for (const char* szLine :
       {"# TYPE torvane_requests_total counter\n",
        "torvane_requests_total{front_door=\"webproxy\",outcome=\"2xx\"} 24000\n",
        "torvane_requests_total{front_door=\"webproxy\",outcome=\"filter_finished\"} 4000\n",
        "torvane_requests_total{front_door=\"webproxy\",outcome=\"timed_out\"} 0\n",
        "torvane_received_bytes_total{front_door=\"webproxy\"} 4000000\n",
        "torvane_sent_bytes_total{front_door=\"webproxy\"} 40000000\n",
        "torvane_filter_calls_total{front_door=\"webproxy\"} 120000\n",
        "torvane_filter_call_seconds_total{front_door=\"webproxy\"} 0.060000\n",
        "# TYPE torvane_connections_open gauge\n",
        "torvane_connections_open{front_door=\"webproxy\"} 20000\n"})
    EXPECT_NE(text.find(szLine), std::string::npos) << szLine << text;
  // The last figure is the connections opened, not the 20000 still open.
  EXPECT_EQ(CountsLine(counts),
            "requests 1xx 0, 2xx 24000, 3xx 0, 4xx 12000, 5xx 0, filter_finished 4000, error 0, "
            "timed_out 0; 4000000 bytes in, 40000000 bytes out; 120000 filter calls, 0.060 s "
            "inside them; 40000 connections");
}
