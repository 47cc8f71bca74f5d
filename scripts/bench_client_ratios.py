#!/usr/bin/env python3
"""Each arm's rate over the host alone's, per client and thread count, from
one bench_clients JSON file: the median of the rounds' paired ratios with
its 95% interval (scripts/bench_report.py's Ratio), judged against a
target. A target the interval straddles cannot be judged here."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_report  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("clients", help="bench_clients --out file")
    p.add_argument("--target", type=float, default=0.95, help="the least ratio wanted (default 0.95)")
    p.add_argument("--title", default="Real clients, rate over the host alone's")
    args = p.parse_args()
    context, runs = bench_report.load_clients(args.clients)
    c = bench_report.Runs(runs)
    keys = sorted({tuple(n.split("/")[1:3]) + (int(n.rsplit(":", 1)[1]),) for n in runs})
    print(f"### {args.title}\n")
    print(f"{context.get('rounds')} rounds of {float(context.get('seconds')):g} s runs on CPUs "
          f"{bench_report.cpu_list(context.get('cpus', []))}; median of the paired ratios [95% interval], "
          f"against a target of at least {args.target:g}.\n")
    print("| client | threads | arm | ratio | verdict |")
    print("| --- | --- | --- | --- | --- |")
    for client, arm, threads in keys:
        if arm == "host_only":
            continue
        name = f"Clients/{client}/{arm}/real_time/threads:{threads}"
        host = f"Clients/{client}/host_only/real_time/threads:{threads}"
        if not c.has(host):
            continue
        r = bench_report.Ratio(c.rate(name), c.rate(host))
        if r.lo >= args.target:
            verdict = "met"
        elif r.hi < args.target:
            verdict = "**missed**"
        else:
            verdict = "cannot judge here"
        print(f"| {client} | {threads} | {arm} | {r.fmt(3)} | {verdict} |")
    if bench_report.ERRORS:
        sys.exit("errors in the runs: " + "; ".join(bench_report.ERRORS))


if __name__ == "__main__":
    main()
