#!/usr/bin/env python3
"""Which way the scalable registry's records and forgets took, from the
counting build's runs (HEAPFUNNEL_BENCH_COUNT_PATHS, heapfunnel/scalable/
path_counts.h): the "paths" that bench_clients writes for its counting arm,
and bench_windows --count-paths for its pairs.

  bench_paths.py [--title TEXT] LABEL=JSON [LABEL=JSON ...]

Prints a Markdown table, a row per file, client and thread count, the
counts of every round of that run summed: the operations (records, forgets
and reallocs), and the share of them that took the owner's way (a known
page of the calling thread's run: one unlocked xor), the others' way (a
known page of another thread's run: a locked xor into its others' block) and
the general way (a page the directory does not know), then the owner's share
of the records and of the forgets alone, and the runs claimed from threads
that ended. A realloc on a known page counts once, by whose run it found;
the record of a block a realloc moved counts as a record.
"""
import argparse
import json
import sys

WAYS = ("own", "others", "general")
KINDS = ("record", "forget", "realloc")


def share(part, whole):
    if not whole:
        return "–"
    pct = 100.0 * part / whole
    return "0 %" if part == 0 else "< 0.01 %" if pct < 0.01 else f"{pct:.2f} %"


def rows(label, path):
    with open(path) as f:
        data = json.load(f)
    sums, clients = {}, {}
    for r in data["runs"]:
        if "paths" not in r:
            continue
        clients.setdefault(r["client"], len(clients))
        key = (r["client"], r["threads"])
        total = sums.setdefault(key, dict.fromkeys(r["paths"], 0))
        for name, n in r["paths"].items():
            total[name] = total.get(name, 0) + n
    if not sums:
        sys.exit(f"bench_paths.py: {path} has no counted runs (was the counting arm asked for?)")
    for (client, threads), p in sorted(sums.items(), key=lambda kv: (clients[kv[0][0]], kv[0][1])):
        by_way = {w: sum(p.get(f"{w}_{k}", 0) for k in KINDS) for w in WAYS}
        ops = sum(by_way.values())
        records = sum(p.get(f"{w}_record", 0) for w in WAYS)
        forgets = sum(p.get(f"{w}_forget", 0) for w in WAYS)
        yield (f"| {label} | {client} | {threads} | {ops:,} | {share(by_way['own'], ops)} | "
               f"{share(by_way['others'], ops)} | {share(by_way['general'], ops)} | "
               f"{share(p.get('own_record', 0), records)} | {share(p.get('own_forget', 0), forgets)} | "
               f"{p.get('claimed_runs', 0):,} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--title")
    ap.add_argument("runs", nargs="+", metavar="LABEL=JSON")
    a = ap.parse_args()
    if a.title:
        print(f"### {a.title}\n")
    print("| heap | client | threads | operations | owner's way | others' way | general way "
          "| records, owner's | forgets, owner's | runs claimed |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for given in a.runs:
        label, sep, path = given.partition("=")
        if not sep:
            sys.exit(f"bench_paths.py: expected LABEL=JSON, got {given}")
        for row in rows(label, path):
            print(row)


if __name__ == "__main__":
    main()
