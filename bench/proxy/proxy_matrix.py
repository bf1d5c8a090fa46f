#!/usr/bin/env python3
"""The proxy comparison of run-proxy-bench.sh: for each client count and each kind
of request, every target under wrk, three passes; then the memory of 1,024 idle
connections; then N distinct clean ZIPs fetched at once.

Prints min/median/max of requests/s over the passes, and the median p99 latency,
CPU time per request of the target's processes and their resident memory.

Usage: proxy_matrix.py CONFIG.json
CONFIG: {"origin": "http://127.0.0.1:P", "lua": path, "duration": s, "passes": n,
         "clients": [16, 256, 1024], "kinds": [0, 1, 2] (which kinds of request),
         "load_prefix": ["taskset", "-c", "6-9"] (before wrk), "before": true (the targets
         include "... (before)" ones of another build), "zip": optional,
         "targets": [{"name": ..., "port": P or null (direct), "pids": [..]}],
         "zip": {"port": P, "pids": [..], "www": dir, "names": [...],
                 "alone": [argv of the engine-alone timer], "counts": [1, 4, 8]}}
"""
import json
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def children(pid):
    """pid and its child processes (nginx's workers)."""
    found = [pid]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append(int(entry))
        except OSError:
            pass
    return found


def proc_files(pids, name):
    """The text of /proc/P/name for each process of the targets, children included."""
    for pid in pids:
        for p in children(pid):
            try:
                with open("/proc/%d/%s" % (p, name)) as f:
                    yield f.read()
            except OSError:
                pass


def cpu_seconds(pids):
    total = 0
    for text in proc_files(pids, "stat"):
        fields = text.rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / CLK_TCK


def rss_mb(pids):
    total = 0
    for text in proc_files(pids, "status"):
        m = re.search(r"VmRSS:\s+(\d+) kB", text)
        total += int(m.group(1)) if m else 0
    return total / 1024


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    value = float(m.group(1))
    return {"us": value / 1000, "ms": value, "s": value * 1000}[m.group(2)]


def wrk(cfg, target, clients, headers):
    """One pass: requests/s, p99 ms, CPU us per request, peak RSS MB."""
    threads = min(clients, 4)
    args = cfg.get("load_prefix", []) + [
        "wrk", "-t%d" % threads, "-c%d" % clients, "-d%ds" % cfg["duration"], "--latency",
        "--timeout", "10s"]
    for h in headers:
        args += ["-H", h]
    env = dict(os.environ)
    if target["port"] is None:
        args.append(cfg["origin"] + "/page.html")
    else:
        env["BENCH_TARGET"] = cfg["origin"] + "/page.html"
        args += ["-s", cfg["lua"], "http://127.0.0.1:%d" % target["port"]]
    peak = [0.0]
    done = threading.Event()

    def sample():
        while not done.wait(0.25):
            peak[0] = max(peak[0], rss_mb(target["pids"]))

    sampler = threading.Thread(target=sample)
    cpu_before = cpu_seconds(target["pids"])
    sampler.start()
    out = subprocess.run(args, capture_output=True, text=True, env=env).stdout
    done.set()
    sampler.join()
    cpu = cpu_seconds(target["pids"]) - cpu_before
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = to_ms(re.search(r"\s99%\s+(\S+)", out).group(1))
    note = ""
    if errors:
        note += " non-2xx=%s" % errors.group(1)
    if socket_errors:
        note += " socket errors: %s" % socket_errors.group(1)
    return rps, p99, cpu * 1e6 / max(requests, 1), peak[0], note


def idle_rss(target, count, origin):
    """RSS of the target idle after a quiet moment, with count connections that each got
    one answer and now idle, and once they have closed: (idle, with them, after)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 256)), hard))
    host = origin.split("//")[1]
    request = ("GET %s/page.html HTTP/1.1\r\nHost: %s\r\n\r\n" % (origin, host)).encode()
    sockets = []
    time.sleep(2.5)  # a quiet moment: the target gives back what the busy time took
    idle = rss_mb(target["pids"])
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", target["port"]), timeout=10)
            s.sendall(request)
            sockets.append(s)
        for s in sockets:
            got = b""
            while b"</html>" not in got:
                chunk = s.recv(65536)
                if not chunk:
                    return None
                got += chunk
        time.sleep(2.5)  # past the time a connection keeps its buffers
        with_them = rss_mb(target["pids"])
        for s in sockets:
            s.close()
        sockets = []
        time.sleep(3)  # closed, and a quiet moment after them
        return idle, with_them, rss_mb(target["pids"])
    finally:
        for s in sockets:
            s.close()


def fetch_together(cfg_zip, names):
    """Seconds until all the named files fetched at once through the proxy arrived."""
    out_dir = cfg_zip["www"] + "/../got"
    os.makedirs(out_dir, exist_ok=True)
    start = time.monotonic()
    procs = [subprocess.Popen(["curl", "-s", "-o", "%s/%s" % (out_dir, n), "-x",
                               "http://127.0.0.1:%d" % cfg_zip["port"],
                               "%s/%s" % (cfg_zip["origin"], n)]) for n in names]
    for p in procs:
        p.wait()
    elapsed = time.monotonic() - start
    for n in names:
        with open("%s/%s" % (out_dir, n), "rb") as a, open("%s/%s" % (cfg_zip["www"], n),
                                                           "rb") as b:
            if a.read() != b.read():
                sys.exit("ZIP %s altered on the way" % n)
    return elapsed * 1000


def spread(values, fmt="%.0f"):
    values = sorted(values)
    return "/".join(fmt % v for v in (values[0], statistics.median(values), values[-1]))


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    kinds = [("10 KB page, keep-alive clients", []),
             ("chunked gzip origin response (Accept-Encoding: gzip)", ["Accept-Encoding: gzip"]),
             ("Connection: close clients", ["Connection: close"])]
    kinds = [kinds[int(i)] for i in cfg.get("kinds", range(len(kinds)))]
    passes = cfg["passes"]
    print("Requests through each target: wrk -t4, %d s per pass, %d passes taken in turn "
          "(every target once, then again); requests/s as min/median/max, the rest medians"
          % (cfg["duration"], passes))
    print("(CPU = user + system time of the target's processes per request; RSS = their "
          "peak resident memory during the pass)")
    results = {}
    p99s = {}
    for title, headers in kinds:
        print("\n%s" % title)
        print("  %-28s %7s %22s %9s %12s %9s" % ("", "clients", "requests/s", "p99 ms",
                                                 "CPU us/req", "RSS MB"))
        for clients in cfg["clients"]:
            runs = {t["name"]: [] for t in cfg["targets"]}
            for _ in range(passes):
                for target in cfg["targets"]:
                    runs[target["name"]].append(wrk(cfg, target, clients, headers))
            for target in cfg["targets"]:
                got = runs[target["name"]]
                rps = [r[0] for r in got]
                results[(title, clients, target["name"])] = statistics.median(rps)
                p99s[(title, clients, target["name"])] = statistics.median(r[1] for r in got)
                notes = "".join(sorted(set(r[4] for r in got)))
                print("  %-28s %7d %22s %9.2f %12.1f %9.1f%s" % (
                    target["name"], clients, spread(rps), statistics.median(r[1] for r in got),
                    statistics.median(r[2] for r in got), statistics.median(r[3] for r in got),
                    notes))
                sys.stdout.flush()

    def ratio(title, clients, a, b):
        x, y = results.get((title, clients, a)), results.get((title, clients, b))
        return "%.2f" % (x / y) if x and y else "-"

    print("\nRatios of median requests/s (and p99 against the better of nginx-proxy and HAProxy)")
    plain = kinds[0][0]
    builds = [("", "")] + ([(" (before)", "before: ")] if cfg.get("before") else [])
    for clients in cfg["clients"]:
        names = [n for n in ("nginx as proxy", "HAProxy") if (plain, clients, n) in results]
        best = max(names, key=lambda n: results[(plain, clients, n)]) if names else None
        for suffix, label in builds:
            mine = "webproxy, no filter" + suffix
            line = "  %5d clients: %swebproxy / %s %s (p99 %.2f against %.2f ms); with Torvane / " \
                   "without %s" % (
                       clients, label, best, ratio(plain, clients, mine, best),
                       p99s.get((plain, clients, mine), 0), p99s.get((plain, clients, best), 0),
                       ratio(plain, clients, "webproxy + Torvane" + suffix, mine))
            if not suffix and len(kinds) == 3:
                line += "; gzip webproxy / nginx-proxy %s; close webproxy / nginx-proxy %s" % (
                    ratio(kinds[1][0], clients, mine, "nginx as proxy"),
                    ratio(kinds[2][0], clients, mine, "nginx as proxy"))
            print(line)

    print("\nResident memory with 1,024 idle connections (each answered once, then idle 2.5 s),"
          " and once they have closed (3 s later)")
    print("  %-28s %9s %9s %11s %9s" % ("", "idle MB", "with MB", "per conn KB", "closed MB"))
    for target in cfg["targets"]:
        if target["port"] is None:
            continue
        mb = idle_rss(target, 1024, cfg["origin"])
        if mb is None:
            print("  %-28s failed" % target["name"])
            continue
        print("  %-28s %9.1f %9.1f %11.1f %9.1f" % (target["name"], mb[0], mb[1],
                                                   mb[1] - mb[0], mb[2]))  # MB per 1,024: KB
    if not cfg.get("zip"):
        return

    z = cfg["zip"]
    z["origin"] = cfg["origin"]
    names = list(z["names"])
    print("\nDistinct clean 2,000,000-byte ZIPs fetched at once through webproxy + Torvane "
          "(library mode): ms until all arrived, min/median/max of %d passes" % passes)
    print("  %5s %22s %26s" % ("ZIPs", "webproxy + Torvane", "cl_scanfile alone, at once"))
    for count in z["counts"]:
        fetched, alone = [], []
        for _ in range(passes):
            batch, names = names[:count], names[count:]
            fetched.append(fetch_together(z, batch))
            out = subprocess.run(z["alone"] + ["%s/%s" % (z["www"], n) for n in batch],
                                 capture_output=True, text=True,
                                 env=dict(os.environ, BENCH_SCAN_TOGETHER="1"))
            alone.append(float(out.stdout.strip() or "nan"))
        print("  %5d %22s %26s" % (count, spread(fetched), spread(alone)))


if __name__ == "__main__":
    main()
