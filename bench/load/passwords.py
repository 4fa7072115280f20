#!/usr/bin/env python3
"""What wrong passwords cost a corvid binary, on loopback only.

Runs the binary as bench/load/load.py does (a private mount namespace, a
fixture cgroup tree of --containers containers, a fake lxc-ls) with a web
configuration file that holds one user, prometheus, whose bcrypt hash has
cost --cost, and basic authentication over plain HTTP (so that bcrypt, not
TLS, is what is measured). Then:

  quiet     a known user scrapes /metrics ten times a second over one
            kept-alive connection for --quiet seconds (its password is
            remembered after the first scrape)
  attack    the same scraper for --seconds while --clients clients send
            wrong passwords in a loop, each over its own kept-alive
            connection, half of them for the known user and half for
            unknown ones
  startup   the time from starting the binary until it accepts connections,
            with a cost --startup-cost hash in the file

It prints, per phase, the scraper's p50, p99 and worst latency, the CPU time
corvid used (user and system, from /proc) and the cores that makes, and for
the attack the answers the clients got by status. A benchmark, not a test:
it asserts nothing. The clients run on the same machine, so they take CPU
time from it too. Needs root (unshare -m, mount --bind).

  bench/load/passwords.py CORVID_BINARY [--seconds 30] [--clients 50] [--cost 12]
                          [--startup-cost 18] [--quiet 10] [--containers 100]
"""

import argparse
import base64
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load  # noqa: E402  (make_host, free_port, pct, report)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402  (libxcrypt, as corvid uses it)

USER, PASSWORD = "prometheus", "scrape-pass"


def bcrypt(password, cost):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))


def with_cost(hash_, cost):
    """A hash of the same form at another cost: what a start-up checks."""
    return hash_[:4] + "%02d" % cost + hash_[6:]


def auth(user, password):
    return "Authorization: Basic %s\r\n" % base64.b64encode(
        ("%s:%s" % (user, password)).encode()).decode()


class Corvid:
    def __init__(self, binary, root, cg, bindir, users):
        self.port = load.free_port()
        web = os.path.join(root, "web.yml")
        with open(web, "w") as f:
            f.write("basic_auth_users:\n" + "".join("  %s: %s\n" % u for u in users))
        cfg = os.path.join(root, "corvid.yaml")
        with open(cfg, "w") as f:
            f.write("port: %d\nlog:\n  level: warn\n  log_path: %s/corvid.log\n"
                    "web:\n  config_file: %s\n" % (self.port, root, web))
        env = dict(os.environ)
        env["PATH"] = bindir + ":" + env.get("PATH", "/usr/bin:/bin")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" /sys/fs/cgroup && exec "$@"', cg, binary, "-c", cfg],
            env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "stderr"), "w"))
        self.pid = self.proc.pid
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                self.startup = time.monotonic() - self.started
                return
            except OSError:
                time.sleep(0.01)
        raise RuntimeError("corvid did not start")

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Connection:
    """One kept-alive HTTP/1.1 connection; reopened when the server closes it."""

    def __init__(self, port, timeout=120):
        self.port, self.timeout, self.sock, self.buf = port, timeout, None, b""

    def get(self, headers):
        """GET /metrics: the status, or 0 when the exchange failed."""
        for _ in range(2):
            try:
                if self.sock is None:
                    self.sock = socket.create_connection(("127.0.0.1", self.port),
                                                         timeout=self.timeout)
                    self.buf = b""
                self.sock.sendall(("GET /metrics HTTP/1.1\r\nHost: x\r\n%s\r\n"
                                   % headers).encode())
                return self.answer()
            except OSError:
                self.close()
        return 0

    def answer(self):
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        fields = {k.strip().lower(): v.strip() for k, _, v in
                  (line.partition(b":") for line in lines[1:])}
        if b"content-length" in fields:
            need = int(fields[b"content-length"])
            while len(self.buf) < need:
                self.fill()
            self.buf = self.buf[need:]
        elif fields.get(b"transfer-encoding", b"").lower() == b"chunked":
            while True:
                while b"\r\n" not in self.buf:
                    self.fill()
                size_line, self.buf = self.buf.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(self.buf) < size + 2:
                    self.fill()
                self.buf = self.buf[size + 2:]
                if size == 0:
                    break
        if fields.get(b"connection", b"").lower() == b"close":
            self.close()
        return status

    def fill(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise OSError("closed")
        self.buf += data

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None


def scraper(port, seconds, latencies, errors):
    conn = Connection(port)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        status = conn.get(auth(USER, PASSWORD))
        took = time.monotonic() - start
        if status == 200:
            latencies.append(took)
        else:
            errors.append(status)
        time.sleep(max(0.0, 0.1 - took))
    conn.close()


def attacker(port, index, stop, counts, lock):
    conn = Connection(port, timeout=300)
    rng = random.Random(index)
    while not stop.is_set():
        user = USER if index % 2 == 0 else "guess%d" % rng.randrange(1 << 30)
        status = conn.get(auth(user, "wrong%d" % rng.randrange(1 << 30)))
        with lock:
            counts[status] = counts.get(status, 0) + 1
    conn.close()


def phase(corvid, name, seconds, clients):
    latencies, errors, counts, lock, stop = [], [], {}, threading.Lock(), threading.Event()
    attackers = [threading.Thread(target=attacker, args=(corvid.port, i, stop, counts, lock),
                                  daemon=True) for i in range(clients)]
    cpu0, t0 = corvid.cpu_seconds(), time.monotonic()
    for t in attackers:
        t.start()
    scraper(corvid.port, seconds, latencies, errors)
    cpu1, t1 = corvid.cpu_seconds(), time.monotonic()
    stop.set()
    for t in attackers:
        t.join(timeout=1)
    fields = dict(scrapes=len(latencies), failed=len(errors),
                  p50_ms="%.1f" % (1000 * load.pct(latencies, 50)),
                  p99_ms="%.1f" % (1000 * load.pct(latencies, 99)),
                  max_ms="%.1f" % (1000 * max(latencies or [float("nan")])),
                  corvid_cpu_s="%.1f" % (cpu1 - cpu0),
                  cores="%.2f" % ((cpu1 - cpu0) / (t1 - t0)))
    if clients:
        fields["answers"] = ",".join("%s:%d" % kv for kv in sorted(counts.items()))
    load.report(name, **fields)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("binary")
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--quiet", type=float, default=10)
    p.add_argument("--clients", type=int, default=50)
    p.add_argument("--cost", type=int, default=12)
    p.add_argument("--startup-cost", type=int, default=18)
    p.add_argument("--containers", type=int, default=100)
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("passwords.py needs root (unshare -m, mount --bind)")

    root = tempfile.mkdtemp(prefix="corvid-passwords-")
    cg, bindir = load.make_host(root, args.containers)
    known = bcrypt(PASSWORD, args.cost)

    slow = Corvid(args.binary, root, cg, bindir, [(USER, with_cost(known, args.startup_cost))])
    load.report("startup cost %d" % args.startup_cost, seconds="%.2f" % slow.startup)
    slow.stop()

    corvid = Corvid(args.binary, root, cg, bindir, [(USER, known)])
    load.report("startup cost %d" % args.cost, seconds="%.2f" % corvid.startup)
    try:
        phase(corvid, "quiet", args.quiet, 0)
        phase(corvid, "attack %d clients" % args.clients, args.seconds, args.clients)
    finally:
        corvid.stop()


if __name__ == "__main__":
    main()
