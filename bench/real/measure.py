#!/usr/bin/env python3
"""Measures one real host as it stands: corvid's scrape (split into the
listing and the rest), `lxc-ls --running` alone, the init ask
(`lxc-ls -f -F NAME,PID --running`) and the limit program, in wall time,
CPU time and system calls. Runs in the mount namespace whose /sys/fs/cgroup
holds the containers' cgroups (bench/real/run.sh starts it there).

  measure.py --corvid BIN --floor BIN --lxcpath DIR --expect N [--reps R]
             [--ask-reps K] [--listings lxc-ls,library] [--label TEXT] [--json FILE]
"""
import argparse
import json
import math
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def median(xs):
    s = sorted(xs)
    return s[len(s) // 2]


def p90(xs):
    s = sorted(xs)
    return s[max(0, math.ceil(0.9 * len(s)) - 1)]


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def strace_total(path):
    """The calls of strace -c's total line: percent, seconds, usecs/call, calls."""
    for line in open(path):
        f = line.split()
        if f and f[-1] == "total":
            return int(f[3])
    raise SystemExit("no total line in " + path)


def strace_top(path, k=4):
    rows = []
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and f[-1] != "total" and re.match(r"^\d+\.\d+$", f[0]):
            calls = int(f[3])
            rows.append((calls, f[-1]))
    rows.sort(reverse=True)
    return ", ".join(f"{n} {c}" for c, n in rows[:k])


def timed_runs(cmd, reps):
    walls = []
    cpu0 = children_cpu()
    for _ in range(reps):
        t = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        walls.append(time.perf_counter() - t)
    return walls, (children_cpu() - cpu0) / reps


def strace_command(cmd, tmp, tag):
    out = os.path.join(tmp, tag + ".strace")
    subprocess.run(["strace", "-c", "-f", "-o", out] + cmd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return strace_total(out), strace_top(out)


def proc_cpu(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    # utime stime cutime cstime: fields 14..17, here 11..14 after the name
    return sum(int(x) for x in f[11:15]) / TICK


def scrape(port):
    t = time.perf_counter()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=60) as r:
        body = r.read().decode()
    return time.perf_counter() - t, body


def sample(body, name, labels=""):
    m = re.search("^" + re.escape(name + labels) + r" (\S+)$", body, re.M)
    return float(m.group(1)) if m else None


def log_kinds(lines):
    """The log lines grouped by what they say with the numbers (times,
    container numbers) taken out: how many of each kind, one example."""
    kinds = {}
    for line in lines:
        kinds.setdefault(re.sub(r"\d+", "N", line), [0, line])[0] += 1
    return sorted(kinds.values(), key=lambda v: -v[0])


def measure_corvid(a, tmp, listing, names):
    """corvid's scrapes with `listing: LISTING`: wall time split into the
    listing and the rest, CPU, the system calls of one scrape, and the
    warnings and errors it logged."""
    log = os.path.join(tmp, f"corvid-{listing}.log")
    conf = os.path.join(tmp, f"corvid-{listing}.yaml")
    with open(conf, "w") as f:
        f.write(f"port: 0\nlog:\n  level: info\n  log_path: {log}\n"
                f"lxc_paths:\n  - {a.lxcpath}\nlisting: {listing}\ncollectors:\n  self: true\n")
    stdout = open(os.path.join(tmp, f"stdout-{listing}"), "w+")
    corvid = subprocess.Popen([a.corvid, "-c", conf], stdout=stdout, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL)
    try:
        port = None
        for _ in range(300):
            m = re.search(r"Listening and serving corvid on \[http://127\.0\.0\.1:(\d+)\]",
                          open(stdout.name).read())
            if m:
                port = int(m.group(1))
                break
            if corvid.poll() is not None:
                break
            time.sleep(0.05)
        if port is None:
            raise SystemExit("corvid did not start: " + open(stdout.name).read())
        for _ in range(2):
            scrape(port)
        totals, listings, failed = [], [], 0
        cpu0 = proc_cpu(corvid.pid)
        for _ in range(a.reps):
            t, body = scrape(port)
            totals.append(t)
            listings.append(sample(body, "lxc_scrape_collector_duration_seconds",
                                   '{collector="listing"}') or 0.0)
            failed += len(re.findall(r"^lxc_scrape_collector_success\{.*\} 0$", body, re.M))
        cpu = (proc_cpu(corvid.pid) - cpu0) / a.reps
        got = sample(body, "lxc_scrape_containers")
        if got != a.expect:
            raise SystemExit(f"corvid ({listing}) listed {got} containers, not {a.expect}")
        seen = set(re.findall(r'^lxc_cpu_usage\{.*?name="([^"]*)".*\} ', body, re.M))
        if seen != set(names):
            raise SystemExit(f"corvid ({listing}) gave CPU usage for {len(seen)} containers, "
                             f"{len(seen - set(names))} not listed by lxc-ls, "
                             f"{len(set(names) - seen)} of its missing")
        series = sum(1 for l in body.splitlines() if l.startswith("lxc_") and not l.startswith("lxc_scrape"))
        reading = [t - l for t, l in zip(totals, listings)]
        # one scrape under strace, every thread of corvid and what it starts
        out = os.path.join(tmp, f"corvid-{listing}.strace")
        st = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(corvid.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        scrape(port)
        time.sleep(0.2)
        st.send_signal(signal.SIGINT)
        st.wait()
        logged = [l.rstrip("\n") for path in (log, stdout.name) if os.path.exists(path)
                  for l in open(path) if re.search(r"WARNING|ERROR|level=(warning|error)", l)]
        if failed:
            logged.append(f"{failed} lxc_scrape_collector_success samples at 0 over {a.reps} scrapes")
        return {
            "median": median(totals), "p90": p90(totals),
            "listing_median": median(listings), "listing_p90": p90(listings),
            "reading_median": median(reading), "reading_p90": p90(reading),
            "cpu": cpu, "calls": strace_total(out), "top": strace_top(out), "series": series,
            "log": logged}
    finally:
        corvid.terminate()
        corvid.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvid", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--lxcpath", required=True)
    ap.add_argument("--expect", type=int, required=True)
    ap.add_argument("--reps", type=int, default=20)
    ap.add_argument("--ask-reps", type=int, default=3)
    ap.add_argument("--listings", default="lxc-ls",
                    help="corvid's listings to measure, each with a corvid of its own: "
                         "lxc-ls, library or both (lxc-ls,library)")
    ap.add_argument("--label", default="")
    ap.add_argument("--json")
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="corvid-realbench-")
    res = {"label": a.label, "running": a.expect, "reps": a.reps,
           "load": open("/proc/loadavg").read().split()[0]}
    ls = ["lxc-ls", "-P", a.lxcpath, "--running"]
    ask = ["lxc-ls", "-P", a.lxcpath, "-f", "-F", "NAME,PID", "--running"]

    names = subprocess.run(ls, capture_output=True, text=True, check=True).stdout.split()
    if len(names) != a.expect:
        raise SystemExit(f"lxc-ls lists {len(names)} running containers, not {a.expect}")

    walls, cpu = timed_runs(ls, a.reps)
    calls, top = strace_command(ls, tmp, "ls")
    res["lxc_ls"] = {"median": median(walls), "p90": p90(walls), "cpu": cpu, "calls": calls, "top": top}
    res["ask"] = None
    if a.ask_reps > 0:
        walls, cpu = timed_runs(ask, a.ask_reps)
        calls, top = strace_command(ask, tmp, "ask")
        res["ask"] = {"median": median(walls), "p90": p90(walls), "cpu": cpu, "calls": calls,
                      "top": top}

    floor = [a.floor, "--limit", "--lxcpath", a.lxcpath, "--reps"]
    cpu0 = children_cpu()
    out = subprocess.run(floor + [str(a.reps)], capture_output=True, text=True, check=True).stdout
    cpu = (children_cpu() - cpu0) / a.reps
    rounds = [l.split() for l in out.splitlines() if l and l[0].isdigit()]
    times = [int(r[0]) / 1e9 for r in rounds]
    calls, top = strace_command(floor + ["1"], tmp, "limit")
    res["limit"] = {"median": median(times), "p90": p90(times), "cpu": cpu, "calls": calls,
                    "top": top, "files": int(rounds[-1][1])}

    for listing in a.listings.split(","):
        res["corvid_" + listing] = measure_corvid(a, tmp, listing, names)

    ms = lambda x: f"{x * 1e3:.1f} ms" if x < 1 else f"{x:.2f} s"
    l, k, q = res["lxc_ls"], res["limit"], res["ask"]
    print(f"== {a.label}: {a.expect} running, {a.reps} scrapes")
    for listing in a.listings.split(","):
        c = res["corvid_" + listing]
        print(f"corvid, listing: {listing}")
        print(f"  scrape          median {ms(c['median'])}  p90 {ms(c['p90'])}  "
              f"CPU {ms(c['cpu'])}  {c['calls']} calls  ({c['series']} lxc_ series)")
        print(f"  listing         median {ms(c['listing_median'])}  p90 {ms(c['listing_p90'])}")
        print(f"  reading         median {ms(c['reading_median'])}  p90 {ms(c['reading_p90'])}")
        print(f"  top calls       {c['top']}")
        print(f"  scrape / lxc-ls {c['median'] / l['median']:.2f}, scrape / limit "
              f"{c['median'] / k['median']:.2f}, listing / lxc-ls "
              f"{c['listing_median'] / l['median']:.2f}")
        print(f"  log             {len(c['log'])} warnings or errors" +
              "".join(f"\n    {n} like: {line}" for n, line in log_kinds(c["log"])))
    print(f"lxc-ls --running  median {ms(l['median'])}  p90 {ms(l['p90'])}  "
          f"CPU {ms(l['cpu'])}  {l['calls']} calls  ({l['top']})")
    if q:
        print(f"lxc-ls -f ask     median {ms(q['median'])}  p90 {ms(q['p90'])}  "
              f"CPU {ms(q['cpu'])}  {q['calls']} calls  ({q['top']})")
    print(f"limit             median {ms(k['median'])}  p90 {ms(k['p90'])}  "
          f"CPU {ms(k['cpu'])}  {k['calls']} calls  ({k['files']} files)")
    sys.stdout.flush()
    if a.json:
        with open(a.json, "a") as f:
            f.write(json.dumps(res) + "\n")
    subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
