#!/usr/bin/env python3
"""The rows of the real-host tables of docs/development.md, from the JSON
lines that bench/real/run.sh --json FILE wrote: one row per layout and
listing for the scrapes, one per layout for what they are measured against.

  table.py --build TEXT FILE...

TEXT fills the build column: the build and the host's load (each layout's
load as the run began is in the JSON as "load").

The cost per ask is the dir layout's reading less the payload layout's, per
running container, for the same listing and the same host (both layouts must
be in the files); the limit's likewise, from its whole time.
"""
import argparse
import json


def ms(x):
    return f"{x * 1e3:.1f} ms" if x < 1 else f"{x:.2f} s"


def case(r):
    layout = r["label"].split(",")[0]
    stopped = int(r["label"].split(",")[2].split()[0]) if r["label"].count(",") >= 2 else 0
    who = f"{r['running']}" + (f" + {stopped} stopped" if stopped else "")
    return layout, who


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    runs = []
    for f in a.files:
        runs += [json.loads(line) for line in open(f) if line.strip()]
    # Each dir layout is set against the payload layout measured last before
    # it, in the same run of run.sh.
    reading = {}
    for r in runs:
        layout, who = case(r)
        ls = r["lxc_ls"]["median"]
        if layout == "payload":
            reading.update({(who, k): r[k]["reading_median"] for k in r if k.startswith("corvid_")})
        for key in [k for k in r if k.startswith("corvid_")]:
            c = r[key]
            per_ask = ""
            if layout == "dir" and (who, key) in reading:
                per_ask = f"{(c['reading_median'] - reading[(who, key)]) / r['running'] * 1e3:.2f} ms"
            print(f"| {who}, {layout} | {a.build} | `{key[len('corvid_'):]}` "
                  f"| {ms(c['median'])} ({ms(c['p90'])}) "
                  f"| {ms(c['listing_median'])} ({ms(c['listing_p90'])}) "
                  f"| {ms(c['reading_median'])} ({ms(c['reading_p90'])}) "
                  f"| {ms(c['cpu'])} | {c['calls']:,} "
                  f"| {c['median'] / ls:.2f} | {c['listing_median'] / ls:.2f} | {per_ask} |")
    print()
    limit = {}
    for r in runs:
        layout, who = case(r)
        l, k = r["lxc_ls"], r["limit"]
        per_ask = ""
        if layout == "payload":
            limit[who] = k["median"]
        elif who in limit:
            per_ask = f"{(k['median'] - limit[who]) / r['running'] * 1e3:.2f} ms"
        print(f"| {who}, {layout} | {a.build} "
              f"| {ms(l['median'])} ({ms(l['p90'])}), {ms(l['cpu'])} CPU, {l['calls']:,} calls "
              f"| {ms(k['median'])} ({ms(k['p90'])}), {ms(k['cpu'])} CPU, {k['calls']:,} calls "
              f"| {per_ask} |")


if __name__ == "__main__":
    main()
