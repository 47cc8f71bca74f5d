#!/usr/bin/env python3
"""Instructions per operation from scripts/bench-instructions.sh's callgrind runs.

Each run's file is ARM--MEASURE--COUNT--TRY.out, its total (callgrind's
"totals:" line) the instructions of the counted function alone. Per
operation: (total at 2N - total at N) / N. The host alone's figure is
subtracted from each build's for the measures that have one. Writes the
figures as JSON (for scripts/bench_report.py) and prints the table.
"""
import argparse
import glob
import json
import os
import re
import subprocess

# Measures, with what each counts per operation.
MEASURES = (
    ("pair", "one 64 B block taken and given back (dbgMalloc + dbgFree)"),
    ("churn", "a random block of 10⁴ live (16–256 B) freed and replaced"),
    ("runtime-free", "`dbgFree` of a runtime-heap block (with its `malloc_OS`)"),
    ("record", "the registry's record, in the churn"),
    ("forget", "the registry's forget, in the churn"),
    ("lookup", "the registry's forget of a runtime-heap block (dbgFree's look-up)"),
)
# Over the host alone: the host's raw entry points, and for a runtime-heap
# block the runtime heap's malloc and free.
OVER_HOST = ("pair", "churn", "runtime-free")
# The scalable registry's targets, extra instructions over the host alone, by
# the width of the builds counted: at 32 bits the host alone itself costs
# about 1.35 times as many.
TARGETS = {64: {"pair": 100, "churn": 100, "runtime-free": 40},
           32: {"pair": 140, "churn": 140, "runtime-free": 55}}
LABELS = {"host_only": "host alone", "final": "design", "scalable": "scalable",
          "before_scalable": "scalable, old layout", "before": "design, earlier commit",
          "buckets16": "design, 2^16 table"}
ORDER = ("host_only", "scalable", "before_scalable", "final", "before", "buckets16")


def totals(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise ValueError(f"{path}: no totals line")


def collect(directory):
    """{(arm, measure): {count: [total per try]}}"""
    runs = {}
    for path in glob.glob(os.path.join(directory, "*.out")):
        m = re.fullmatch(r"(.+)--(.+)--(\d+)--(\d+)\.out", os.path.basename(path))
        if not m:
            continue
        arm, measure, count, _ = m.groups()
        runs.setdefault((arm, measure), {}).setdefault(int(count), []).append(totals(path))
    return runs


def per_op(runs):
    """{arm: {measure: per operation}}, and whether every count was the same in both tries."""
    figures, repeatable, tries = {}, True, 0
    for (arm, measure), counts in runs.items():
        if len(counts) != 2:
            continue
        n, n2 = sorted(counts)
        if n2 != 2 * n:
            continue
        repeatable &= all(len(set(v)) == 1 for v in counts.values())
        tries = max([tries] + [len(v) for v in counts.values()])
        figures.setdefault(arm, {})[measure] = (min(counts[n2]) - min(counts[n])) / n
    return figures, repeatable and tries > 1, tries


def valgrind_version():
    try:
        return subprocess.run(["valgrind", "--version"], capture_output=True, text=True).stdout.strip()
    except OSError:
        return "unknown"


def ranges(figures, extra):
    """{arm: {measure: [least, most, forms]}} over the forms of the page a
    measure's block lies on ("measure", "measure@sparse", "measure@alone"):
    of the extra over the host alone where there is one, else of the count."""
    out = {}
    for arm, measures in figures.items():
        for key in measures:
            base = key.split("@")[0]
            if base == key and not any(k.startswith(base + "@") for k in measures):
                continue
            source = extra.get(arm, {}) if base in OVER_HOST else measures
            if key in source:
                out.setdefault(arm, {}).setdefault(base, []).append(source[key])
    return {a: {m: [min(v), max(v), len(v)] for m, v in ms.items()} for a, ms in out.items()}


def result(directory, width=64):
    runs = collect(directory)
    figures, repeatable, tries = per_op(runs)
    arms = [a for a in ORDER if a in figures] + sorted(a for a in figures if a not in ORDER)
    extra = {a: {m: figures[a][m] - figures["host_only"][m] for m in figures[a]
                 if m.split("@")[0] in OVER_HOST and m in figures.get("host_only", {})}
             for a in arms if a != "host_only"}
    ops = {m: min(c) for (a, m), c in runs.items() if a == "host_only" or m not in OVER_HOST}
    return {"valgrind": valgrind_version(), "repeatable": repeatable, "tries": tries, "arms": arms,
            "labels": {a: LABELS.get(a, a) for a in arms}, "per_op": figures, "extra": extra,
            "ops": ops, "targets": TARGETS[width], "width": width, "measures": dict(MEASURES),
            "ranges": ranges(figures, extra)}


def verdict(value, target):
    return "met" if value <= target else "**missed**"


def cell(r, arm, m, value, judged):
    """A figure, and where the measure was made in several layouts, their range,
    judged on the range: met in every layout, missed in every one, or in some."""
    span = r.get("ranges", {}).get(arm, {}).get(m)
    text = f"{value:.1f}"
    if span:
        least, most, layouts = span
        source = r["extra"].get(arm, {}) if m in OVER_HOST else r["per_op"].get(arm, {})
        forms = ", ".join(f"{k.split('@')[1]} {v:.0f}" for k, v in sorted(source.items()) if k.startswith(m + "@"))
        text += f" (the page dense; {forms}: {least:.0f}–{most:.0f})"
        if judged:
            target = r["targets"][m]
            text += " (met)" if most <= target else " (**missed**)" if least > target else \
                " (met on some forms, not all)"
        return text
    return text + (f" ({verdict(value, r['targets'][m])})" if judged else "")


def table(r):
    """The table as Markdown lines: extra over the host alone, then each arm's own counts."""
    arms = [a for a in r["arms"] if a != "host_only"]
    lines = ["| measure, instructions per operation | target (scalable) | "
             + " | ".join(r["labels"][a] for a in ["host_only"] + arms) + " |",
             "| --- | --- |" + " --- |" * (len(arms) + 1)]
    for m, text in MEASURES:
        if m not in OVER_HOST:
            continue
        host = r["per_op"].get("host_only", {}).get(m)
        cells = [f"extra over the host alone: {text}", f"<= {r['targets'][m]}",
                 "-" if host is None else f"({host:.1f})"]
        for a in arms:
            v = r["extra"].get(a, {}).get(m)
            cells.append("-" if v is None else cell(r, a, m, v, a == "scalable"))
        lines.append("| " + " | ".join(cells) + " |")
    for m, text in MEASURES:
        if m in OVER_HOST:
            continue
        cells = [text + ", per call", "-", "-"]
        for a in arms:
            v = r["per_op"].get(a, {}).get(m)
            cells.append("-" if v is None else cell(r, a, m, v, False))
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def main():
    p = argparse.ArgumentParser()
    p.add_argument("directory", help="scripts/bench-instructions.sh's output directory")
    p.add_argument("--json", required=True, help="where the figures go")
    p.add_argument("--width", type=int, choices=(64, 32), default=64, help="the builds' pointer width, in bits")
    args = p.parse_args()
    r = result(args.directory, args.width)
    with open(args.json, "w") as f:
        json.dump(r, f, indent=1)
    print("\n".join(table(r)))
    same = (f"every count the same in {r['tries']} processes: {'yes' if r['repeatable'] else 'NO'}"
            if r["tries"] > 1 else "each count made once")
    print(f"\nThe host alone's own count in brackets. {r['valgrind']}; {same}.")


if __name__ == "__main__":
    main()
