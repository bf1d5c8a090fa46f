-- wrk through a forward proxy: the request line carries the absolute URL of
-- BENCH_TARGET, the connection goes to the proxy given on the command line.
local target = os.getenv("BENCH_TARGET")
wrk.path = target
wrk.headers["Host"] = target:match("^http://([^/]+)")
