-- wrk through a forward proxy (the request line carries BENCH_TARGET's absolute URL);
-- at the end, the latency's median, 99th and 99.9th percentiles and maximum in ms.
local target = os.getenv("BENCH_TARGET")
wrk.path = target
wrk.headers["Host"] = target:match("^http://([^/]+)")
done = function(summary, latency, requests)
  io.write(string.format("LATENCY %.3f %.3f %.3f %.3f\n", latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency:percentile(99.9) / 1000, latency.max / 1000))
end
