#!/usr/bin/env python3
"""The measuring part of run-tls-bench.sh: for each target, HTTPS load from tls_load
in two kinds, several passes each:
  - new connections: every request on a TLS connection of its own (a full handshake);
  - kept-alive: each client sends its requests one after the other on one connection.
Prints min/median/max of the rate over the passes, the median p99 latency, and the
CPU time (user + system) of the target's processes (children included) per
connection or per request, beside the origin's.

Usage: tls_matrix.py CONFIG.json
CONFIG: {"load": path of tls_load, "duration": s, "passes": n, "clients": n,
         "origin_pids": [..], "reference": name of the target the others are compared to,
         "targets": [{"name": ..., "url": "https://HOST:PORT/PATH", "cafile": ...,
                      "proxy": "ADDR:PORT" or null, "connect": "ADDR:PORT" or null,
                      "pids": [..]}]}
"""
import json
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proxy"))
from proxy_matrix import cpu_seconds, spread  # noqa: E402


def load(cfg, target, kind, clients, seconds):
    args = [cfg["load"], "--" + kind, "--url", target["url"], "--cafile", target["cafile"],
            "--clients", str(clients), "--seconds", str(seconds)]
    if target.get("proxy"):
        args += ["--proxy", target["proxy"]]
    if target.get("connect"):
        args += ["--connect", target["connect"]]
    out = subprocess.run(args, capture_output=True, text=True)
    figures = dict(re.findall(r"(\w+)=([\d.]+)", out.stdout))
    if not figures or float(figures["requests"]) == 0:
        sys.exit("tls_load failed for %s: %s%s" % (target["name"], out.stdout, out.stderr))
    return {k: float(v) for k, v in figures.items()}


def one_pass(cfg, target, kind):
    """rate, p99 ms, target CPU ms per unit, origin CPU ms per unit, errors."""
    before = cpu_seconds(target["pids"]), cpu_seconds(cfg["origin_pids"])
    f = load(cfg, target, kind, cfg["clients"], cfg["duration"])
    mine = cpu_seconds(target["pids"]) - before[0]
    origin = cpu_seconds(cfg["origin_pids"]) - before[1]
    units = f["connections"] if kind == "new" else f["requests"]
    return f["per_second"], f["p99_ms"], mine * 1e3 / units, origin * 1e3 / units, f["errors"]


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    passes = cfg["passes"]
    for target in cfg["targets"]:
        load(cfg, target, "new", 2, 1)  # warm-up: the leaf certificates are made here
    kinds = [("new", "New TLS connections, one request each", "conn/s", "ms/conn", 1),
             ("keepalive", "Kept-alive requests over TLS connections", "req/s", "us/req", 1000)]
    print("HTTPS through each target: tls_load with %d clients, %d s per pass, %d passes; "
          "rates as min/median/max, the rest medians" % (cfg["clients"], cfg["duration"], passes))
    print("(CPU = user + system time of the target's processes, the origin's apart; every "
          "handshake a full one, TLS 1.3, ECDSA P-256 certificates)")
    per_cpu_second = {}
    for kind, title, rate, unit, scale in kinds:
        print("\n%s (a 10 KB page)" % title)
        print("  %-38s %20s %8s %12s %12s %12s" % ("", rate, "p99 ms", "CPU " + unit,
                                                   "per CPU-s", "origin " + unit))
        for target in cfg["targets"]:
            runs = [one_pass(cfg, target, kind) for _ in range(passes)]
            cpu = statistics.median(r[2] for r in runs)
            errors = sum(r[4] for r in runs)
            per_cpu_second[(kind, target["name"])] = 1e3 / cpu if cpu > 0 else 0
            print("  %-38s %20s %8.2f %12.2f %12.0f %12.2f%s" % (
                target["name"], spread([r[0] for r in runs]),
                statistics.median(r[1] for r in runs), cpu * scale, 1e3 / cpu if cpu else 0,
                statistics.median(r[3] for r in runs) * scale,
                "  errors: %d" % errors if errors else ""))
            sys.stdout.flush()
    reference = cfg.get("reference")
    if reference:
        print("\nPer CPU-second of the target's processes, relative to %s" % reference)
        for target in cfg["targets"]:
            ratios = []
            for kind, title, *_ in kinds:
                base = per_cpu_second.get((kind, reference))
                mine = per_cpu_second.get((kind, target["name"]))
                ratios.append("%s %.2f" % ("new connections" if kind == "new" else "kept-alive "
                                           "requests", mine / base if base else 0))
            print("  %-38s %s" % (target["name"], ", ".join(ratios)))


if __name__ == "__main__":
    main()
