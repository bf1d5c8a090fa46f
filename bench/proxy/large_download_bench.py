#!/usr/bin/env python3
"""Large downloads through webproxy + Torvane (MaxSizeForScanning 200 MB), beside nginx
directly and cl_scanfile alone on the same files: 100 MB ZIPs of distinct bytes (a
stored random member each; the engine and clamd skip files they found clean before), one
download and 16 at once, in library and clamdscan mode. Prints the time to the first
byte, the total time and webproxy's peak resident memory above idle (VmHWM, reset before
each run), and while 16 downloads are held (from an origin at 50 MB/s each, sampled while
their bodies arrive), and the targets: at most 16 MB above idle per
download held, one download in at most 1.2 times (direct + cl_scanfile). In library mode
the engine's own memory for the scans (about the size of each archive's largest member)
adds to the peak of the runs with scans. Then TrickleAfter: the time to the first byte
(and the total) from an origin sending 256 KB/s, of a 2 MB ZIP (7.1 s without trickling
when measured first) and of a 6 MB one, through webproxy + Torvane in library mode with
TrickleAfter 0, 3 and 10, beside nginx directly (BENCH_TRICKLE_ONLY=1: only these).
Between the two: one 100 MB download through Squid + icapd with Torvane in each mode, with
icapd's peak memory above idle.
Usage: large_download_bench.py ROOT BIN WORK (run-large-download-bench.sh calls it)."""
import os
import statistics
import subprocess
import sys
import threading
import time
import zipfile

root, bin_dir, work = sys.argv[1:4]
SIZE = 100_000_000
COUNT = 17
MAX_SIZE = "200000000"


def run(args, env=None, check=True, **kw):
    return subprocess.run(args, check=check, env={**os.environ, **(env or {})}, **kw)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_mb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024
    return 0.0


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def curl(url, proxy=None, out="/dev/null"):
    args = ["curl", "-s", "-o", out, "-w", "%{http_code} %{time_starttransfer} %{time_total}"]
    if proxy:
        args += ["-x", proxy]
    code, first, total = subprocess.run(args + [url], check=True, capture_output=True,
                                        text=True).stdout.split()
    if code != "200":
        raise SystemExit("download of %s: status %s" % (url, code))
    return float(first) * 1000, float(total) * 1000


def at_once(urls, proxy=None):
    results = [None] * len(urls)

    def one(i):
        results[i] = curl(urls[i], proxy)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(urls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def start_origin(folder, www, workers, rate):
    """nginx serving www, /slow/ at rate per download: its URL and its pid."""
    port = free_port()
    nginx = subprocess.run(
        ["bash", "-c", "source bench/proxy/origin_nginx.sh && start_origin_nginx %s %s %d %d && "
         "echo $origin_nginx_pid" % (folder, www, port, workers)],
        cwd=root, check=True, capture_output=True, text=True,
        env={**os.environ, "ORIGIN_LIMIT_RATE": rate}).stdout.split()[-1]
    return "http://127.0.0.1:%d" % port, int(nginx)


def make_files(www):
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "page.html"), "w") as f:
        f.write("<html><body>bench</body></html>\n")
    names = []
    for i in range(COUNT):
        name = "large-%d.zip" % i
        with zipfile.ZipFile(os.path.join(www, name), "w", zipfile.ZIP_STORED) as z:
            z.writestr("data.bin", os.urandom(SIZE))
        names.append(name)
    return names


def main():
    if os.environ.get("BENCH_TRICKLE_ONLY"):
        children = []
        try:
            trickle_runs(children)
        finally:
            for pid in children:
                os.kill(pid, 15)
        return
    www = os.path.join(work, "www")
    names = make_files(www)
    run(["bash", root + "/scripts/make-test-signatures.sh", work + "/db"],
        stdout=subprocess.DEVNULL)
    origin, nginx = start_origin(work + "/nginx", www, 4, "50m")
    children = [nginx]
    try:
        rows = []
        first, total = curl(origin + "/" + names[0])
        many = at_once([origin + "/" + n for n in names[1:]])
        rows.append(("nginx directly", first, total, many, None, None, None))
        direct = total

        os.makedirs(work + "/alone/scan", exist_ok=True)
        os.makedirs(work + "/alone/tmp", exist_ok=True)
        alone = [bin_dir + "/bench_scan_time", work + "/db", work + "/alone/tmp",
                 work + "/alone/scan"]
        env = {"BENCH_MAX_SIZE_FOR_SCANNING": MAX_SIZE}
        scan_one = float(run(alone + [www + "/" + names[0]], env, capture_output=True,
                             text=True).stdout)
        scan_many = float(run(alone + [www + "/" + n for n in names[1:]],
                              {**env, "BENCH_SCAN_TOGETHER": "1"}, capture_output=True,
                              text=True).stdout)

        for mode in ("library", "clamdscan"):
            rows.append(proxy_runs(mode, origin, names, children))
        print_figures(rows, direct, scan_one, scan_many)
        squid_runs(origin, names[0], children)
        trickle_runs(children)
    finally:
        for pid in children:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        if os.path.exists(work + "/clamd/clamd.pid"):
            run(["bash", root + "/scripts/stop-test-clamd.sh", work + "/clamd"])


class Proxy:
    """webproxy + Torvane in one scan mode, started afresh (its engine, and clamd's, have
    seen no file yet)."""

    def __init__(self, mode, children, phase, settings=None, program="webproxy"):
        self.mode, self.children = mode, children
        state = "%s/%s-%s" % (work, mode, phase)
        self.state = state
        db, clamav = work + "/db", "/usr/bin/"
        if mode == "clamdscan":
            os.makedirs(work + "/clamd", exist_ok=True)
            clamav = run(["bash", root + "/scripts/start-test-clamd.sh", work + "/clamd",
                          str(os.getpid())], {"MAX_SIZE_FOR_SCANNING": MAX_SIZE},
                         capture_output=True, text=True).stdout.strip()
            db = work + "/clamd/db"
        run(["bash", root + "/scripts/configure-state.sh", state, mode, db, clamav],
            {"TORVANE_BIN": bin_dir, "MAX_SIZE_FOR_SCANNING": MAX_SIZE},
            stdout=subprocess.DEVNULL)
        registry = {"TORVANE_REGISTRY": state + "/registry.reg"}
        run([bin_dir + "/reg", "add", "HKLM\\SOFTWARE\\Brindlecote\\Torvane", "/v", "Debug",
             "/t", "REG_SZ", "/d", "off", "/f"], registry, stdout=subprocess.DEVNULL)
        for name, value in (settings or {}).items():
            run([bin_dir + "/reg", "add", "HKLM\\SOFTWARE\\Brindlecote\\Torvane", "/v", name,
                 "/t", "REG_DWORD", "/d", str(value), "/f"], registry, stdout=subprocess.DEVNULL)
        log = open(state + "/proxy.log", "w")
        extra = ["--signatures", db] if program == "icapd" else []
        self.process = subprocess.Popen(
            [bin_dir + "/" + program, "--listen", "127.0.0.1:0", "--quiet", "--filter",
             "Torvane.so"] + extra, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=log, env={**os.environ, **registry})
        children.append(self.process.pid)
        port = None
        for _ in range(500):
            text = open(state + "/proxy.log").read()
            if "listening on 127.0.0.1:" in text:
                port = int(text.split("listening on 127.0.0.1:")[1].split()[0].rstrip(","))
                break
            time.sleep(0.02)
        for _ in range(500):
            if mode != "library" or "ClamAV engine loading in" in open(
                    state + "/Torvane.log").read():
                break
            time.sleep(0.02)
        self.port = port
        self.url = "http://127.0.0.1:%d" % port
        self.pid = self.process.pid
        time.sleep(0.5)
        self.idle = status_mb(self.pid, "VmRSS:")
        reset_peak(self.pid)

    def peak(self):
        return status_mb(self.pid, "VmHWM:") - self.idle

    def stop(self, expected_scans):
        self.process.terminate()
        self.process.wait()
        # The stop writes the log lines still queued.
        scans = open(self.state + "/Torvane.log").read().count("DoVirusScan: No virus detected.")
        self.children.remove(self.pid)
        if self.mode == "clamdscan":
            run(["bash", root + "/scripts/stop-test-clamd.sh", work + "/clamd"])
        if scans < expected_scans:
            raise SystemExit("%s: %d downloads logged as scanned clean, %d expected" %
                             (self.mode, scans, expected_scans))


def proxy_runs(mode, origin, names, children):
    proxy = Proxy(mode, children, "one")
    got = proxy.state + "/got.zip"
    first, total = curl(origin + "/" + names[0], proxy.url, got)
    if run(["cmp", "-s", got, work + "/www/" + names[0]], check=False).returncode != 0:
        raise SystemExit("%s: the download was altered on the way" % mode)
    os.unlink(got)
    peak_one = proxy.peak()
    proxy.stop(1)

    proxy = Proxy(mode, children, "sixteen")
    many = at_once([origin + "/" + n for n in names[1:]], proxy.url)
    peak_many = proxy.peak()
    proxy.stop(len(names) - 1)

    # While 16 are held: sampled while their bodies arrive (100 MB at 50 MB/s: 0.5 to
    # 1.5 s of 2 s), before any of them is scanned.
    proxy = Proxy(mode, children, "held")
    samples = []

    def sample():
        time.sleep(0.5)
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            samples.append(status_mb(proxy.pid, "VmRSS:"))
            time.sleep(0.02)
    sampler = threading.Thread(target=sample)
    sampler.start()
    at_once([origin + "/slow/" + n for n in names[1:]], proxy.url)
    sampler.join()
    peak_held = max(samples) - proxy.idle
    proxy.stop(len(names) - 1)
    return ("webproxy + Torvane, " + mode, first, total, many, peak_one, peak_many, peak_held)


def trickle_runs(children):
    """First bytes from an origin at 256 KB/s, with and without TrickleAfter."""
    if not os.path.isdir(work + "/db"):
        run(["bash", root + "/scripts/make-test-signatures.sh", work + "/db"],
            stdout=subprocess.DEVNULL)
    www = work + "/www-slow"
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "page.html"), "w") as f:
        f.write("<html><body>bench</body></html>\n")
    runs = [("2 MB", 2_000_000, t) for t in (0, 3, 10)] + [("6 MB", 6_000_000, t) for t in (0, 10)]
    for i, (_, size, _) in enumerate(runs + [("", 2_000_000, None), ("", 6_000_000, None)]):
        with zipfile.ZipFile(os.path.join(www, "f-%d.zip" % i), "w", zipfile.ZIP_STORED) as z:
            z.writestr("data.bin", os.urandom(size))
    origin, nginx = start_origin(work + "/nginx-slow", www, 2, "256k")
    children.append(nginx)
    origin += "/slow/"
    print("TrickleAfter: an origin sending 256 KB/s, webproxy + Torvane in library mode")
    for label, i in (("2 MB", len(runs)), ("6 MB", len(runs) + 1)):
        first, total = curl(origin + "f-%d.zip" % i)
        print("  %s, nginx directly: first byte %6.0f ms, total %6.0f ms" % (label, first, total))
    for i, (label, _, after) in enumerate(runs):
        proxy = Proxy("library", children, "trickle-%d" % i, {"TrickleAfter": after})
        got = proxy.state + "/got.zip"
        first, total = curl(origin + "f-%d.zip" % i, proxy.url, got)
        if run(["cmp", "-s", got, www + "/f-%d.zip" % i], check=False).returncode != 0:
            raise SystemExit("TrickleAfter %d: the download was altered on the way" % after)
        proxy.stop(1)
        print("  %s, TrickleAfter %2d: first byte %6.0f ms, total %6.0f ms" % (
            label, after, first, total))


def squid_runs(origin, name, children):
    """One download through Squid + icapd with Torvane in each scan mode: its times and
    icapd's peak memory above idle."""
    for mode in ("library", "clamdscan"):
        icapd = Proxy(mode, children, "icapd", program="icapd")
        folder = icapd.state + "/squid"
        squid_port = free_port()
        os.chmod(icapd.state, 0o755)
        run(["bash", root + "/scripts/make-squid-conf.sh", folder, str(squid_port),
             "icap://127.0.0.1:%d/torvane" % icapd.port], stdout=subprocess.DEVNULL)
        squid = subprocess.Popen(["/usr/sbin/squid", "-N", "-f", folder + "/squid.conf"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        children.append(squid.pid)
        proxy = "http://127.0.0.1:%d" % squid_port
        for _ in range(1500):
            if subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", proxy, origin + "/page.html"],
                              check=False).returncode == 0:
                break
            time.sleep(0.02)
        reset_peak(icapd.pid)
        got = icapd.state + "/got.zip"
        first, total = curl(origin + "/" + name, proxy, got)
        if run(["cmp", "-s", got, work + "/www/" + name], check=False).returncode != 0:
            raise SystemExit("%s: the download through Squid was altered on the way" % mode)
        os.unlink(got)
        peak = icapd.peak()
        squid.terminate()
        squid.wait()
        children.remove(squid.pid)
        icapd.stop(1)
        print("Squid + icapd + Torvane, %s: first byte %.0f ms, total %.0f ms; icapd peak %.1f MB "
              "above idle (%.1f MB)" % (mode, first, total, peak, icapd.idle))


def print_figures(rows, direct, scan_one, scan_many):
    print("Large downloads: %d-byte ZIPs, MaxSizeForScanning %s" % (SIZE, MAX_SIZE))
    print("%-32s %9s %9s | %-26s %-26s | %s" % (
        "", "1: first", "1: total", "16 at once: first med/max", "16 at once: total med/max",
        "webproxy peak MB above idle: 1 / 16 / 16 held (per download)"))

    def mm(values):
        return "%7.0f / %7.0f ms" % (statistics.median(values), max(values))
    for name, first, total, many, p1, p16, held in rows:
        memory = ""
        if p1 is not None:
            memory = "%.1f / %.1f / %.1f  (%.1f / %.1f / %.1f)" % (
                p1, p16, held, p1, p16 / 16, held / 16)
        print("%-32s %6.0f ms %6.0f ms | %-26s %-26s | %s" % (
            name, first, total, mm([m[0] for m in many]), mm([m[1] for m in many]), memory))
    print("cl_scanfile alone: one file %.0f ms, 16 files at once %.0f ms" % (scan_one, scan_many))
    bound = 1.2 * (direct + scan_one)
    for name, first, total, many, p1, p16, held in rows[1:]:
        print("target %s: one download %.0f ms, at most %.0f ms (1.2 x (direct + cl_scanfile)):"
              " %s; 16 held, %.1f MB per download, at most 16: %s; 16 at once with their scans, "
              "%.1f MB per download: %s" % (
                  name, total, bound, "met" if total <= bound else "MISSED", held / 16,
                  "met" if held / 16 <= 16 else "MISSED", p16 / 16,
                  "met" if p16 / 16 <= 16 else "MISSED"))


main()
