#!/usr/bin/env python3
"""Crowds of hostile clients against corvid's connection slots, on loopback only.

Runs the binary as bench/load/load.py does (a private mount namespace, a
fixture cgroup tree of --containers containers, a fake lxc-ls), then holds
--clients connections of one shape open against it, each reopened as soon as
corvid closes it:

  trickle    a POST whose body comes one byte every 5 s
  headers    a request line and about 0.9 MB of header fields (under the 1 MiB
             limit), never ended
  nonreader  a GET of /metrics whose answer is never read (a 4 KiB receive
             buffer)

While the crowd is in, --probes scrapes of /metrics, one after another, each
over a fresh connection, count as answered when the whole answer (200, every
byte or its last chunk) is in within 1 s. Each shape runs twice: without a web
configuration file, and with basic authentication (the crowd and the probes
send the right password; a body is read before the password is checked). For
each run it prints the probes answered, their worst time, and corvid's peak
and final resident size, threads and descriptors. A benchmark, not a test: it
asserts nothing. Needs root (unshare -m, mount --bind, a raised open-files
limit for the crowd).

  bench/load/crowd.py CORVID_BINARY [--clients 4200] [--containers 1000]
                      [--shapes trickle,headers,nonreader] [--auth none,basic]
                      [--warmup 15] [--probes 20] [--share PERCENT]

With --share the configuration sets web.address_share_percent (the crowd and
the probes all come from 127.0.0.1: at 100 only the bound on all connections
makes room; at the default 50 the crowd's own address is at its share first).
"""

import argparse
import base64
import errno
import os
import resource
import selectors
import shutil
import socket
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load  # noqa: E402  (make_host, Corvid, Sampler, report)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402  (libxcrypt, as corvid uses it)

USER, PASSWORD = "prometheus", "scrape-pass"
AUTH = "Authorization: Basic %s\r\n" % base64.b64encode(
    ("%s:%s" % (USER, PASSWORD)).encode()).decode()
HEADER_FILL = b"".join(b"X-Fill-%06d: %s\r\n" % (i, b"f" * 100) for i in range(7500))


def first_bytes(shape, auth):
    """What a client of `shape` sends as soon as it is connected."""
    if shape == "trickle":
        return ("POST /metrics HTTP/1.1\r\nHost: x\r\n%sContent-Length: 1000000\r\n\r\n"
                % auth).encode()
    if shape == "headers":
        return b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + HEADER_FILL
    return ("GET /metrics HTTP/1.1\r\nHost: x\r\n%s\r\n" % auth).encode()


class Crowd(threading.Thread):
    """`count` clients of one shape, driven by one thread with a selector."""

    def __init__(self, port, shape, count, auth):
        super().__init__(daemon=True)
        self.port, self.shape, self.count = port, shape, count
        self.first = first_bytes(shape, auth)
        self.stop_flag = threading.Event()
        self.sel = selectors.DefaultSelector()
        self.members = set()  # every open socket of the crowd
        self.pending = {}     # socket -> bytes still to send of its start
        self.opened = 0       # connections opened, reopenings included
        self.closed = 0       # connections corvid ended

    def open_one(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.shape == "nonreader":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", self.port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        self.members.add(s)
        self.pending[s] = self.first
        self.sel.register(s, selectors.EVENT_WRITE)
        self.opened += 1
        return True

    def drop(self, s):
        if s in self.sel.get_map():
            self.sel.unregister(s)
        self.pending.pop(s, None)
        self.members.discard(s)
        s.close()
        self.closed += 1

    def sent(self, s):
        """The start of `s` is out: wait for its end (a non-reader is only polled)."""
        del self.pending[s]
        if self.shape == "nonreader":
            self.sel.unregister(s)
        else:
            self.sel.modify(s, selectors.EVENT_READ)

    def ended(self, s):
        """Whether corvid has ended the connection `s`, which we do not read."""
        try:
            info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)
        except OSError:
            return True
        return info[0] != 1  # TCP_ESTABLISHED

    def run(self):
        next_tick = time.monotonic() + 5
        while not self.stop_flag.is_set():
            # Top up to the crowd's size, a few hundred a round, so that the
            # loop keeps serving the others.
            for _ in range(min(500, self.count - len(self.members))):
                if not self.open_one():
                    break
            for key, events in self.sel.select(timeout=0.05):
                s = key.fileobj
                if s not in self.members:
                    continue
                if events & selectors.EVENT_READ:
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        self.drop(s)
                    continue
                data = self.pending[s]
                try:
                    n = s.send(data)
                except BlockingIOError:
                    n = 0
                except OSError:
                    self.drop(s)
                    continue
                if n == len(data):
                    self.sent(s)
                else:
                    self.pending[s] = data[n:]
            now = time.monotonic()
            if now < next_tick:
                continue
            next_tick = now + 5
            for s in list(self.members):
                if s in self.pending:
                    continue
                if self.shape == "trickle":
                    try:
                        s.send(b"a")
                    except OSError:
                        self.drop(s)
                elif self.shape == "nonreader" and self.ended(s):
                    self.drop(s)
        for s in list(self.members):
            s.close()

    def finish(self):
        self.stop_flag.set()
        self.join()


def probe(port, headers):
    """One scrape with a deadline of 1 s for the whole answer: (answered, seconds)."""
    start = time.monotonic()
    deadline = start + 1.0
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1.0)
        s.sendall(("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n"
                   % headers).encode())
        got = bytearray()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        s.close()
    except OSError:
        return False, time.monotonic() - start
    took = time.monotonic() - start
    end = got.find(b"\r\n\r\n")
    if end < 0 or not got.startswith(b"HTTP/1.1 200"):
        return False, took
    head = got[:end].lower()
    if b"transfer-encoding: chunked" in head:
        whole = got.endswith(b"0\r\n\r\n")
    else:
        length = [int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.startswith(b"content-length:")]
        whole = bool(length) and len(got) - end - 4 >= length[0]
    return whole and took <= 1.0, took


def run(binary, shape, auth, clients, containers, warmup, probes, share):
    root = tempfile.mkdtemp(prefix="corvid-crowd-")
    crowd = None
    try:
        cg, bindir = load.make_host(root, containers)
        extra = "web:\n" if share is not None or auth == "basic" else ""
        if share is not None:
            extra += "  address_share_percent: %d\n" % share
        if auth == "basic":
            web = os.path.join(root, "web.yml")
            hashed = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
            with open(web, "w") as f:
                f.write("basic_auth_users:\n  %s: %s\n" % (USER, hashed))
            extra += "  config_file: %s\n" % web
        corvid = load.Corvid(binary, root, cg, bindir, extra)
        headers = AUTH if auth == "basic" else ""
        idle_ok, _ = probe(corvid.port, headers)
        sampler = load.Sampler(corvid)
        sampler.start()
        crowd = Crowd(corvid.port, shape, clients, headers)
        crowd.start()
        time.sleep(warmup)
        st = corvid.status()
        answered, worst = 0, 0.0
        for _ in range(probes):
            ok, took = probe(corvid.port, headers)
            answered += ok
            worst = max(worst, took)
            time.sleep(0.25)
        crowd.finish()
        opened, closed = crowd.opened, crowd.closed
        crowd = None
        sampler.finish()
        after = load.settle(corvid, 3)
        corvid.stop()
        load.report("%s %s" % (shape, auth), answered="%d/%d" % (answered, probes),
                    worst_s="%.2f" % worst, before_ok=idle_ok,
                    peak_MiB="%.1f" % (sampler.peak_rss / 1024), after_MiB="%.1f" % (after / 1024),
                    threads_in_crowd=st.get("Threads"), fds_in_crowd=st.get("fds"),
                    crowd_opened=opened, crowd_closed=closed)
    finally:
        if crowd is not None:
            crowd.finish()
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary")
    ap.add_argument("--clients", type=int, default=4200)
    ap.add_argument("--containers", type=int, default=1000)
    ap.add_argument("--shapes", default="trickle,headers,nonreader")
    ap.add_argument("--auth", default="none,basic")
    ap.add_argument("--warmup", type=float, default=15, help="seconds the crowd gets first")
    ap.add_argument("--probes", type=int, default=20)
    ap.add_argument("--share", type=int, help="web.address_share_percent")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("crowd.py: needs root (unshare -m and mount --bind)")
    # The crowd's sockets, and corvid's, which inherits the limit.
    want = args.clients * 2 + 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), max(hard, want)))
    print("load average before: %s on %d cores" % (open("/proc/loadavg").read().split()[:3],
                                                   os.cpu_count()), flush=True)
    for shape in args.shapes.split(","):
        for auth in args.auth.split(","):
            run(args.binary, shape, auth, args.clients, args.containers, args.warmup, args.probes,
                args.share)


if __name__ == "__main__":
    main()
