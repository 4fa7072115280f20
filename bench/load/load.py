#!/usr/bin/env python3
"""Load and fault benchmark of a corvid binary, on loopback only.

Runs the binary in a private mount namespace with a fixture cgroup tree bound
over /sys/fs/cgroup and a fake lxc-ls first on PATH, and drives it with:

  scrapers   256 concurrent scrapers for --seconds at 100 and 1000 containers
  hostile    2000 half-sent requests and 50 clients that request /metrics and
             never read, at 1000 containers, then one normal scrape
  hung       a listing that prints one name and hangs (sleep 1000), scraped
             with and without X-Prometheus-Scrape-Timeout-Seconds

For each case it prints errors, p50 and p99 latency, peak and after-load
resident size, threads and descriptors, the most lxc-ls processes alive at
once, and the processes left behind once corvid has stopped. A benchmark,
not a test: it asserts nothing. Needs root (unshare -m, mount --bind).

With --as-prometheus the scrapers send the headers a Prometheus server sends
(Accept-Encoding: gzip, its Accept list and a 10 s scrape timeout), and
answers are checked after decoding.

With --client the 256 scrapers are the C++ program corvid_load_scrapers
(built with the benchmarks), which costs far less per request than Python
threads; the single-scrape time is then that program's median alone, taken
before and after the load, and the p99 is compared with the mean of the two.

With --keep-alive (only with --client) each of those scrapers keeps one
connection open between scrapes, as a Prometheus server does, and opens a new
one only when corvid has closed it; without it every scrape opens a fresh
connection and asks for it to be closed.

  bench/load/load.py CORVID_BINARY [--seconds 60] [--cases scrapers,hostile,hung]
                     [--sizes 100,1000] [--as-prometheus] [--client PATH [--keep-alive]]
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

MARK = "CORVID_LOAD_BENCH"

MEMORY_KEYS = (
    "anon file kernel kernel_stack pagetables sec_pagetables percpu sock vmalloc shmem zswap "
    "zswapped file_mapped file_dirty file_writeback swapcached anon_thp file_thp shmem_thp "
    "inactive_anon active_anon inactive_file active_file unevictable slab_reclaimable "
    "slab_unreclaimable slab workingset_refault_anon workingset_refault_file "
    "workingset_activate_anon workingset_activate_file workingset_restore_anon "
    "workingset_restore_file workingset_nodereclaim pgscan pgsteal pgscan_kswapd pgscan_direct "
    "pgscan_khugepaged pgsteal_kswapd pgsteal_direct pgsteal_khugepaged pgfault pgmajfault "
    "pgrefill pgactivate pgdeactivate pglazyfree pglazyfreed zswpin zswpout thp_fault_alloc "
    "thp_collapse_alloc"
).split()


def make_host(root, count, listing_script=None):
    cg = os.path.join(root, "cgroup")
    bindir = os.path.join(root, "bin")
    os.makedirs(bindir, exist_ok=True)
    names = ["c%04d" % i for i in range(1, count + 1)]
    for i, name in enumerate(names):
        d = os.path.join(cg, name)
        os.makedirs(d, exist_ok=True)
        v = lambda base: str(base + i * 1000)
        with open(os.path.join(d, "cpu.stat"), "w") as f:
            f.write("usage_usec %s\nuser_usec %s\nsystem_usec %s\nnice_usec 0\n"
                    "core_sched.force_idle_usec 0\nnr_periods 5\nnr_throttled 0\n"
                    "throttled_usec 0\nnr_bursts 0\nburst_usec 0\n"
                    % (v(1234567), v(800000), v(434567)))
        with open(os.path.join(d, "memory.stat"), "w") as f:
            f.write("".join("%s %s\n" % (k, v(4096 * (j + 1))) for j, k in enumerate(MEMORY_KEYS)))
        with open(os.path.join(d, "io.stat"), "w") as f:
            f.write("8:0 rbytes=%s wbytes=%s rios=100 wios=200 dbytes=0 dios=0\n"
                    % (v(1048576), v(2097152)))
        with open(os.path.join(d, "cgroup.stat"), "w") as f:
            f.write("nr_descendants 3\nnr_dying_descendants 1\n")
    with open(os.path.join(bindir, "lxc-ls.out"), "w") as f:
        f.write("\n".join(names) + "\n")
    script = listing_script or "#!/bin/sh\ncat '%s'\n" % os.path.join(bindir, "lxc-ls.out")
    path = os.path.join(bindir, "lxc-ls")
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)
    return cg, bindir


class Corvid:
    def __init__(self, binary, root, cg, bindir, extra_config=""):
        self.port = 0
        self.root = root
        cfg = os.path.join(root, "corvid.yaml")
        with open(cfg, "w") as f:
            # Port 0: the system picks a free port as corvid listens, and the
            # listening line tells which; nothing can take it in between.
            f.write("port: 0\nlog:\n  level: warn\n  log_path: %s/corvid.log\n"
                    "  max_size: 10MB\n  max_age: 168h\n%s" % (root, extra_config))
        env = dict(os.environ)
        env["PATH"] = bindir + ":" + env.get("PATH", "/usr/bin:/bin")
        env[MARK] = root  # inherited by every listing: finds what it leaves behind
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" /sys/fs/cgroup && exec "$@"', cg, binary, "-c", cfg],
            env=env, stdout=open(os.path.join(root, "stdout"), "w"),
            stderr=open(os.path.join(root, "stderr"), "w"))
        self.pid = self.proc.pid
        deadline = time.time() + 20
        while time.time() < deadline:
            with open(os.path.join(root, "stdout")) as f:
                m = re.search(r"^Listening and serving corvid on \[http://[^\]]*:(\d+)\]$",
                              f.read(), re.M)
            if m:
                self.port = int(m.group(1))
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError("corvid did not start")

    def status(self):
        out = {}
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    k, _, v = line.partition(":")
                    out[k] = v.strip()
            out["fds"] = len(os.listdir("/proc/%d/fd" % self.pid))
        except OSError:
            pass
        return out

    def rss_kib(self):
        return int(self.status().get("VmRSS", "0 kB").split()[0])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def marked_processes(mark):
    """Processes whose environment carries `mark` (listings and their children)."""
    found = []
    needle = ("%s=%s" % (MARK, mark)).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle in f.read().split(b"\0"):
                    with open("/proc/%s/comm" % pid) as c:
                        found.append((int(pid), c.read().strip()))
        except OSError:
            pass
    return found


class Sampler(threading.Thread):
    """Samples resident size, threads, descriptors and live lxc-ls processes."""

    def __init__(self, corvid):
        super().__init__(daemon=True)
        self.corvid = corvid
        self.stop_flag = threading.Event()
        self.peak_rss = 0
        self.peak_threads = 0
        self.peak_fds = 0
        self.peak_listings = 0

    def run(self):
        while not self.stop_flag.is_set():
            st = self.corvid.status()
            self.peak_rss = max(self.peak_rss, int(st.get("VmRSS", "0 kB").split()[0]))
            self.peak_threads = max(self.peak_threads, int(st.get("Threads", "0")))
            self.peak_fds = max(self.peak_fds, st.get("fds", 0))
            listings = sum(1 for _, comm in marked_processes(self.corvid.root) if comm == "lxc-ls")
            self.peak_listings = max(self.peak_listings, listings)
            time.sleep(0.05)

    def finish(self):
        self.stop_flag.set()
        self.join()


# What a Prometheus server sends with every scrape.
PROMETHEUS_HEADERS = (
    "Accept: application/openmetrics-text;version=1.0.0;q=0.5,"
    "application/openmetrics-text;version=0.0.1;q=0.4,text/plain;version=0.0.4;q=0.3,*/*;q=0.2\r\n"
    "Accept-Encoding: gzip\r\n"
    "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n")


def head_text(head):
    """The start of the answer's body in `head`, unchunked and, for gzip, inflated."""
    end = head.find(b"\r\n\r\n")
    if end < 0:
        return b""
    fields, body = head[:end].lower(), bytes(head[end + 4:])
    if b"transfer-encoding: chunked" in fields:
        out, i = bytearray(), 0
        while True:
            j = body.find(b"\r\n", i)
            if j < 0:
                break
            size = int(body[i:j].split(b";")[0] or b"0", 16)
            out += body[j + 2:j + 2 + size]
            if size == 0 or j + 2 + size >= len(body):
                break
            i = j + 2 + size + 2
        body = bytes(out)
    if b"content-encoding: gzip" in fields:
        try:
            body = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(body)
        except zlib.error:
            return b""
    return body


def scrape(port, timeout=130, headers=""):
    """One scrape over a fresh connection: (ok, seconds)."""
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.settimeout(timeout)
        s.sendall(("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n"
                   % headers).encode())
        # Only the head of the answer is kept (the status line and the first
        # family, exporter_status): with 256 threads in one interpreter,
        # copying every answer whole would make this client the bottleneck.
        # The tail shows that a chunked answer was not cut short.
        head, tail, buf = bytearray(), b"", bytearray(1 << 16)
        view = memoryview(buf)
        while True:
            n = s.recv_into(view)
            if not n:
                break
            if len(head) < (1 << 16):
                head += view[:n]
            tail = (tail + bytes(view[max(0, n - 5):n]))[-5:]
        s.close()
        whole = b"transfer-encoding: chunked" not in head.lower() or tail == b"0\r\n\r\n"
        ok = head.startswith(b"HTTP/1.1 200") and b"exporter_status 1" in head_text(head) and whole
    except OSError:
        ok = False
    return ok, time.monotonic() - start


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def report(name, **fields):
    print("%-28s " % name + "  ".join("%s=%s" % (k, v) for k, v in fields.items()), flush=True)


def settle(corvid, seconds=3):
    time.sleep(seconds)
    return corvid.rss_kib()


def run_client(client, port, threads, seconds, mode):
    """Runs the C++ scrapers; their figures as a dict of numbers."""
    out = subprocess.run([client, str(port), str(threads), str(seconds)] + mode,
                         capture_output=True, text=True, check=True).stdout
    return {k: float(v) for k, v in (f.split("=") for f in out.split())}


def case_scrapers(binary, count, seconds, headers="", client=None, keep_alive=False):
    root = tempfile.mkdtemp(prefix="corvid-load-")
    try:
        cg, bindir = make_host(root, count)
        corvid = Corvid(binary, root, cg, bindir)
        if client:
            # The C++ client: one scraper alone for the single-scrape time,
            # then 256; both report their own median and p99.
            mode = (["prometheus"] if headers else []) + (["keep-alive"] if keep_alive else [])
            run_client(client, corvid.port, 1, 1, mode)  # warm-up: caches, allocator
            lone = run_client(client, corvid.port, 1, 3, mode)
            single_s = lone["p50_ms"] / 1000
        else:
            single = [scrape(corvid.port, headers=headers)[1] for _ in range(5)]
            single_s = statistics.median(single)
        idle = settle(corvid, 1)
        sampler = Sampler(corvid)
        sampler.start()
        latencies, errors = [], [0]
        lock = threading.Lock()
        end = time.monotonic() + seconds

        def worker():
            while time.monotonic() < end:
                ok, t = scrape(corvid.port, headers=headers)
                with lock:
                    latencies.append(t)
                    if not ok:
                        errors[0] += 1

        if client:
            load = run_client(client, corvid.port, 256, seconds, mode)
        else:
            threads = [threading.Thread(target=worker) for _ in range(256)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        sampler.finish()
        after = settle(corvid)
        st = corvid.status()
        single_before_s = single_s
        if client:
            # Once more after the load: the machine's speed drifts, and the
            # ratio is taken over the mean of the two.
            single_after_s = run_client(client, corvid.port, 1, 3, mode)["p50_ms"] / 1000
            single_s = (single_before_s + single_after_s) / 2
        else:
            single_after_s = single_s
        if os.environ.get("CORVID_LOAD_SMAPS"):
            maps, cur = [], None
            for line in open("/proc/%d/smaps" % corvid.pid):
                if "-" in line.split()[0] and ":" not in line.split()[0]:
                    cur = line.strip()
                elif line.startswith("Rss:"):
                    maps.append((int(line.split()[1]), cur))
            for rss, name in sorted(maps, reverse=True)[:8]:
                print(rss, "kB", name, flush=True)
        corvid.stop()
        left = marked_processes(root)
        if client:
            requests, failed = load["requests"], load["errors"]
            p50_s, p99_s = load["p50_ms"] / 1000, load["p99_ms"] / 1000
        else:
            requests, failed = len(latencies), errors[0]
            p50_s, p99_s = pct(latencies, 50), pct(latencies, 99)
        report("scrapers %d%s%s%s" % (count, " as prometheus" if headers else "",
                                      " keep-alive" if keep_alive else "",
                                      " (C++ client)" if client else ""),
               requests=int(requests), errors=int(failed),
               single_ms="%.1f" % (single_s * 1000),
               single_before_after_ms="%.1f/%.1f" % (single_before_s * 1000, single_after_s * 1000),
               p50_ms="%.0f" % (p50_s * 1000),
               p99_ms="%.0f" % (p99_s * 1000),
               p99_over_single="%.1f" % (p99_s / single_s),
               idle_MiB="%.1f" % (idle / 1024), peak_MiB="%.1f" % (sampler.peak_rss / 1024),
               after_MiB="%.1f" % (after / 1024), peak_threads=sampler.peak_threads,
               after_threads=st.get("Threads"), peak_fds=sampler.peak_fds,
               after_fds=st.get("fds"), most_lxc_ls=sampler.peak_listings, leftover=len(left))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def case_hostile(binary):
    root = tempfile.mkdtemp(prefix="corvid-load-")
    socks = []
    try:
        cg, bindir = make_host(root, 1000)
        corvid = Corvid(binary, root, cg, bindir)
        scrape(corvid.port)
        idle = settle(corvid, 1)
        sampler = Sampler(corvid)
        sampler.start()
        for _ in range(2000):
            try:
                s = socket.create_connection(("127.0.0.1", corvid.port), timeout=5)
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost:")
                socks.append(s)
            except OSError:
                pass
        for _ in range(50):
            try:
                s = socket.create_connection(("127.0.0.1", corvid.port), timeout=5)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                socks.append(s)
            except OSError:
                pass
        time.sleep(5)  # the non-readers' answers are built and stuck by now
        ok, t = scrape(corvid.port, timeout=30)
        time.sleep(1)
        sampler.finish()
        st = corvid.status()
        for s in socks:
            s.close()
        socks = []
        after = settle(corvid)
        corvid.stop()
        report("hostile 1000", scrape_ok=ok, scrape_s="%.2f" % t, idle_MiB="%.1f" % (idle / 1024),
               peak_MiB="%.1f" % (sampler.peak_rss / 1024), after_MiB="%.1f" % (after / 1024),
               threads_under_load=st.get("Threads"), fds_under_load=st.get("fds"),
               peak_fds=sampler.peak_fds, leftover=len(marked_processes(root)))
    finally:
        for s in socks:
            s.close()
        shutil.rmtree(root, ignore_errors=True)


def case_hung(binary, header):
    root = tempfile.mkdtemp(prefix="corvid-load-")
    try:
        cg, bindir = make_host(root, 10, "#!/bin/sh\necho c0001\nsleep 1000\n")
        corvid = Corvid(binary, root, cg, bindir)
        sampler = Sampler(corvid)
        sampler.start()
        headers = "X-Prometheus-Scrape-Timeout-Seconds: 5\r\n" if header else ""
        ok, t = scrape(corvid.port, timeout=130, headers=headers)
        # corvid carries the mark too: count only what the listing left
        during = len([p for p, _ in marked_processes(root) if p != corvid.pid])
        sampler.finish()
        corvid.stop()
        time.sleep(1)
        left = marked_processes(root)
        report("hung listing " + ("header 5s" if header else "no header"), scrape_ok=ok,
               scrape_s="%.1f" % t, processes_after_scrape=during,
               most_lxc_ls=sampler.peak_listings, leftover_after_stop=len(left))
        for pid, _ in left:  # ours: started under this run's mark
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--cases", default="scrapers,hostile,hung")
    ap.add_argument("--sizes", default="100,1000", help="container counts of the scrapers case")
    ap.add_argument("--client", help="the C++ scrapers (corvid_load_scrapers from a bench "
                    "build) instead of Python threads, so that the client is not the bottleneck")
    ap.add_argument("--as-prometheus", action="store_true",
                    help="scrapers send Prometheus's headers (gzip, Accept, scrape timeout)")
    ap.add_argument("--keep-alive", action="store_true",
                    help="with --client: each scraper keeps one connection between scrapes, "
                    "as Prometheus does, reconnecting only when corvid closed it (default: a "
                    "fresh connection per scrape, with Connection: close)")
    args = ap.parse_args()
    if args.keep_alive and not args.client:
        ap.error("--keep-alive needs --client")
    if os.geteuid() != 0:
        sys.exit("load.py: needs root (unshare -m and mount --bind)")
    cases = args.cases.split(",")
    print("load average before: %s on %d cores" % (open("/proc/loadavg").read().split()[:3],
                                                   os.cpu_count()), flush=True)
    if "scrapers" in cases:
        for size in args.sizes.split(","):
            case_scrapers(args.binary, int(size), args.seconds,
                          PROMETHEUS_HEADERS if args.as_prometheus else "", args.client,
                          args.keep_alive)
    if "hostile" in cases:
        case_hostile(args.binary)
    if "hung" in cases:
        case_hung(args.binary, header=False)
        case_hung(args.binary, header=True)


if __name__ == "__main__":
    main()
