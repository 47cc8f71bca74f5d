#!/usr/bin/env python3
"""Turns the benchmarks' JSON output into docs/performance.md and its plots.

The benchmarks run in rounds: bench_active and bench_dormant once per round,
a process each (every benchmark once, in an order Google Benchmark shuffles),
and bench_clients in rounds of its own (every arm in turn, the order rotated
each round). A figure is the median over the rounds, with its spread: the
interquartile range [first quartile - third quartile]. A ratio of two arms
is the median of the ratios paired within each round, with a 95%
distribution-free interval for that median: the order statistics of the
rounds' ratios that the binomial distribution puts around it. A target on a
ratio is met only when the whole interval meets it, missed when none of it
does, and cannot be judged here when the interval straddles it. Figures
from one process with many repetitions (nothing to pair by) fall back to
the least and most favourable pairing of the two arms' quartiles.
"""
import argparse
import json
import math
import os
import re
import platform
import statistics
import subprocess

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


ERRORS = []



def none_when_missing(f):
    """f, with None in place of a KeyError: for rows whose arms a run did not have."""
    def value(b):
        try:
            return f(b)
        except KeyError:
            return None
    return value

def round_of(path, index):
    """The round a file is from: the last number in its name, else its place."""
    numbers = re.findall(r"\d+", os.path.basename(path))
    return int(numbers[-1]) if numbers else index


def load(paths):
    """Context of the first file; iteration runs of all files, by name. With
    more than one file, each run carries the round (file) it came from."""
    context, runs = None, {}
    for index, path in enumerate(paths):
        with open(path) as f:
            data = json.load(f)
        context = context or data["context"]
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                ERRORS.append(f"{b['run_name']}: {b.get('error_message')}")
                continue
            if b.get("run_type") != "iteration":
                continue
            if len(paths) > 1:
                b["_round"] = round_of(path, index)
            runs.setdefault(b["run_name"], []).append(b)
    return context, runs


def load_clients(path, heap=None):
    """bench_clients' rounds, as runs by Google Benchmark's names, each with its round; errors go to
    ERRORS, named by `heap` when the run was on another runtime heap than glibc's own."""
    with open(path) as f:
        data = json.load(f)
    ERRORS.extend(e if heap is None else f"on {heap}: {e}" for e in data.get("errors", []))
    runs = {}
    for r in data["runs"]:
        if r.get("error"):
            continue
        runs.setdefault(f"Clients/{r['client']}/{r['arm']}/real_time/threads:{r['threads']}", []).append(
            {"items_per_second": r["rate"], "real_time": r["seconds"], "blocks_per_item": r["blocks_per_item"],
             "_round": r["round"]})
    return data["context"], runs


def quartiles(values):
    v = sorted(values)
    if len(v) < 2:
        return v[0], v[0], v[0]
    q = statistics.quantiles(v, n=4, method="inclusive")
    return q[0], statistics.median(v), q[2]


def median_interval(values):
    """(low, high, coverage): the distribution-free interval for the median of
    `values`, from their order statistics x(k) and x(n+1-k), with the largest k
    that still covers the median with probability at least 95%; with fewer
    than 6 values no k does, and it is the least and the most, at the
    coverage it has."""
    v = sorted(values)
    n = len(v)
    k, coverage = 1, 1 - 2 / 2 ** n
    tail = 0.0  # P(Binomial(n, 1/2) <= j - 1)
    for j in range(1, (n + 1) // 2 + 1):
        tail += math.comb(n, j - 1) / 2 ** n
        if 1 - 2 * tail < 0.95:
            break
        k, coverage = j, 1 - 2 * tail
    return v[k - 1], v[n - k], coverage


class Stat:
    """Median and quartiles of one measure (time in ns, or items per second),
    and its value in each round when it ran in rounds."""

    def __init__(self, values, rounds=None):
        self.q1, self.med, self.q3 = quartiles(values)
        self.lo, self.hi = self.q1, self.q3
        self.by_round = rounds

    def fmt(self, scale=1.0, digits=1):
        f = f"{{:,.{digits}f}}"
        return f"{f.format(self.med / scale)} [{f.format(self.q1 / scale)}–{f.format(self.q3 / scale)}]"


class Ratio:
    """a / b, of two Stats or Ratios. Paired by round when both ran in the same
    rounds: the median of the rounds' ratios with its 95% interval. Otherwise
    the ratio of the medians, bracketed by the least and most favourable
    pairing of the two spreads."""

    def __init__(self, a, b):
        common = sorted(set(a.by_round or {}) & set(b.by_round or {}))
        if len(common) >= 2:
            self.by_round = {r: a.by_round[r] / b.by_round[r] for r in common}
            values = list(self.by_round.values())
            self.med = statistics.median(values)
            self.lo, self.hi, self.coverage = median_interval(values)
            self.paired = len(values)
        else:
            self.by_round = None
            self.med = a.med / b.med
            self.lo = a.lo / b.hi
            self.hi = a.hi / b.lo
            self.coverage = None
            self.paired = 0

    def fmt(self, digits=2):
        return f"{self.med:.{digits}f} [{self.lo:.{digits}f}–{self.hi:.{digits}f}]"


# One ratio over another, each with its spread: (a/b) / (c/d).
RatioOfRatios = Ratio


class Runs:
    def __init__(self, runs):
        self.runs = runs

    def has(self, name):
        return name in self.runs

    def stat(self, name, value):
        entries = self.runs[name]
        rounds = [b["_round"] for b in entries if "_round" in b]
        by_round = ({b["_round"]: value(b) for b in entries}
                    if len(rounds) == len(entries) and len(set(rounds)) == len(rounds) else None)
        return Stat([value(b) for b in entries], by_round)

    def ns(self, name):
        """Real time per iteration, in ns."""
        return self.stat(name, lambda b: float(b["real_time"]))

    def rate(self, name):
        """Items per second."""
        return self.stat(name, lambda b: float(b["items_per_second"]))

    def item_ns(self, name):
        """Time per item, in ns, for benchmarks that do many items an iteration."""
        return self.stat(name, lambda b: 1e9 / float(b["items_per_second"]))

    def counter(self, name, key):
        return statistics.median(float(b[key]) for b in self.runs[name])


def verdict(ok):
    return "met" if ok else "**missed**"


def judge(value, op, target):
    """Met, missed, or, for a ratio whose interval straddles the target, cannot judge here."""
    if isinstance(value, (Ratio, Stat)):
        good, bad = (value.lo >= target, value.hi < target) if op == ">=" else (value.hi <= target,
                                                                              value.lo > target)
        return "met" if good else ("**missed**" if bad else "cannot judge here")
    return verdict(value >= target if op == ">=" else value <= target)


def cpu_list(cpus):
    """4-9,12 for [4, 5, 6, 7, 8, 9, 12]."""
    spans, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            spans.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(spans)


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def compiler():
    try:
        return subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "unknown"


ALL_BUILDS = (("final", "default table (2^10)"), ("buckets16", "2^16 table"), ("scalable", "scalable registry"))
ALL_ARMS = (("final", "library, default table"), ("buckets16", "library, 2^16 table"),
            ("scalable", "library, scalable registry"),
            ("global_mutex", "std::mutex + unordered_multiset"), ("tbb", "TBB concurrent_hash_map"),
            ("cuckoo", "libcuckoo cuckoohash_map"), ("host_only", "host allocator alone"))
# The builds of the library in the run being reported (an older run may lack the scalable one).
BUILDS = ALL_BUILDS
ARMS = ALL_ARMS
CLIENT_ARMS = (("host_only", "host allocator alone"),
               ("ceiling", "library with no registry (the ceiling)"), ("final", "library, default table"),
               ("before", "library at the earlier commit, design registry"),
               ("before_scalable", "library at the earlier commit, scalable registry (old layout)"),
               ("buckets16", "library, 2^16 table"), ("scalable", "library, scalable registry"),
               ("landed", "library, scalable registry as it last landed"),
               ("global_mutex", "std::mutex + unordered_multiset"), ("tbb", "TBB concurrent_hash_map"),
               ("cuckoo", "libcuckoo cuckoohash_map"), ("malloc", "plain malloc, no accounting"))
CLIENTS = (("Lua", "Lua 5.4", "chunk runs"), ("Libxml2", "libxml2", "documents"))
# The runtime heaps bench_clients may run on under the fast host (scripts/bench.sh's
# BENCH_CLIENTS_HOSTS): glibc as it comes, then those where every thread's blocks share pages.
CLIENT_HEAPS = (("glibc", "glibc, arenas as threads contend"),
                ("glibc1", "glibc, one arena (`MALLOC_ARENA_MAX=1`)"),
                ("jemalloc1", "jemalloc, one arena (`MALLOC_CONF=narenas:1`)"))
# Thread counts the ceiling target is judged at.
CEILING_THREADS = (1, 4, 8, 12)


def parse_args():
    """The command line, with what each mode needs besides --markdown checked."""
    p = argparse.ArgumentParser()
    p.add_argument("--dormant", nargs="+")
    p.add_argument("--dormant-before", nargs="*", default=[],
                   help="bench_dormant's JSON from the earlier commit's default build (the design registry)")
    p.add_argument("--dormant-before-scalable", nargs="*", default=[],
                   help="bench_dormant's JSON from the earlier commit built with the scalable registry")
    p.add_argument("--active", nargs="+", help="bench_active's JSON, one file per round")
    p.add_argument("--instructions", help="scripts/bench-instructions.sh's instructions.json")
    p.add_argument("--fork", help="bench_fork's JSON: what the fork handlers add to fork()")
    p.add_argument("--clients", help="bench_clients' JSON: Lua and libxml2 on every arm")
    p.add_argument("--clients-host", action="append", default=[], metavar="HEAP=JSON",
                   help="bench_clients' JSON on another runtime heap (" +
                        ", ".join(h for h, _ in CLIENT_HEAPS[1:]) + "); repeatable")
    p.add_argument("--client-instructions",
                   help="scripts/bench-client-instructions.sh's client-instructions.json")
    p.add_argument("--markdown", required=True)
    p.add_argument("--plot")
    p.add_argument("--memory", nargs="*", default=[], help="bench_memory's JSON files, one per run")
    p.add_argument("--memory-plot", help="where the memory plot goes (with --memory)")
    p.add_argument("--memory-only", action="store_true",
                   help="rewrite only the memory section of --markdown, leaving the rest as it is")
    p.add_argument("--clients-plot", help="where the clients' plot goes (with --clients)")
    p.add_argument("--before-commit", default="110571f",
                   help="the commit the `before` and `before_scalable` builds are from")
    args = p.parse_args()
    if args.clients and not args.clients_plot:
        p.error("--clients needs --clients-plot")
    if args.clients_host and not args.clients:
        p.error("--clients-host needs --clients (glibc's own run, which the others are read beside)")
    known = dict(CLIENT_HEAPS[1:])
    for given in args.clients_host:
        heap, _, path = given.partition("=")
        if heap not in known or not path:
            p.error(f"--clients-host: HEAP=JSON with HEAP one of {', '.join(known)}, not {given}")
    args.clients_host = [tuple(given.split("=", 1)) for given in args.clients_host]
    if args.memory and not args.memory_plot:
        p.error("--memory needs --memory-plot")
    if args.memory_only and not args.memory:
        p.error("--memory-only needs --memory")
    if not args.memory_only and not (args.dormant and args.active and args.plot):
        p.error("--dormant, --active and --plot are needed, unless --memory-only")
    return args


def main():
    args = parse_args()
    if args.memory_only:
        memory_section(args.memory, args.markdown, args.memory_plot)
        return
    run = SpeedRun(args)
    out = speed_report(run, args)
    # A run without the memory benchmark keeps the section the last one wrote.
    kept_memory = None if args.memory else kept_memory_section(args.markdown)
    with open(args.markdown, "w") as f:
        f.write("\n".join(out))
    speed_plot(run.active, run.threads, run.lives, args.plot)
    if args.clients:
        clients_section(args.clients, args.markdown, args.clients_plot, args.clients_host)
    if args.client_instructions:
        client_instructions_section(args.client_instructions, args.markdown)
    if args.memory:
        memory_section(args.memory, args.markdown, args.memory_plot)
    elif kept_memory:
        with open(args.markdown) as f:
            text = f.read()
        with open(args.markdown, "w") as f:
            f.write(text.rstrip("\n") + "\n\n" + kept_memory + "\n")


class SpeedRun:
    """The speed benchmarks' runs, and what every section reads off them: the
    builds and arms the run had, its thread counts and sizes. Loaded in this
    order so that ERRORS lists the runs left out in the order of the files."""

    def __init__(self, args):
        global BUILDS, ARMS
        self.dormant = Runs(load(args.dormant)[1])
        self.dormant_before = Runs(load(args.dormant_before)[1]) if args.dormant_before else None
        self.dormant_before_scalable = (Runs(load(args.dormant_before_scalable)[1])
                                        if args.dormant_before_scalable else None)
        self.active_context, a = load(args.active)
        self.active = a = Runs(a)
        BUILDS = tuple(b for b in ALL_BUILDS if a.has(f"B2/LibraryPair/{b[0]}"))
        ARMS = tuple(arm for arm in ALL_ARMS if a.has(f"B4/Ring/{arm[0]}/real_time/threads:1"))
        self.threads = sorted({int(n.rsplit(":", 1)[1]) for n in a.runs if n.startswith("B4/Ring/final/")})
        self.top = 8 if 8 in self.threads else self.threads[-1]
        self.lives = sorted({int(n.rsplit("/", 1)[1]) for n in a.runs if n.startswith("B5/Churn/final/")})
        self.sizes = sorted({int(n.split("/")[1]) for n in self.dormant.runs if n.startswith("Dormant/")})
        self.before = a.has("B2/LibraryPair/before")
        # The earlier commit's builds in this run: its default (design) and its scalable build.
        self.earlier = tuple((b, label) for b, label in (
            ("before", f"design registry at commit {args.before_commit}"),
            ("before_scalable", f"scalable registry at commit {args.before_commit} (old layout)"))
            if a.has(f"B2/LibraryPair/{b}"))
        self.clients_context, c = load_clients(args.clients) if args.clients else (None, None)
        self.clients = Runs(c) if c is not None else None
        # The same clients on the other runtime heaps, by heap name.
        self.client_heaps = {heap: Runs(load_clients(path, heap)[1]) for heap, path in args.clients_host}
        self.rounds = len(args.active)
        self.allowed = (self.clients_context or {}).get("cpus") or sorted(os.sched_getaffinity(0))


def speed_report(run, args):
    """docs/performance.md up to the real clients' section, as Markdown lines."""
    a, d, db = run.active, run.dormant, run.dormant_before
    instructions = None
    if args.instructions:
        with open(args.instructions) as f:
            instructions = json.load(f)
    mem = memory_runs(args.memory) if args.memory else None
    out = how_figures_are_made()
    out += machine_section(run.active_context, run.clients_context, run.allowed, run.rounds, run.earlier,
                           args.before_commit)
    if ERRORS:
        out.append("**Runs that reported an error and were left out:** " + "; ".join(ERRORS) + "\n")
    out += speed_and_memory_targets(a, run.clients, mem, run.top, args.before_commit, instructions, run.allowed,
                                    run.client_heaps)
    out += choice_cost(a, d, db, run.dormant_before_scalable, run.sizes, args.before_commit)
    if instructions is not None:
        out += instructions_section(instructions, args.before_commit)
    out += earlier_targets(a, d, db, run.clients, run.sizes, run.threads, run.top, run.before, args.before_commit)
    out += dormant_section(d, db, run.sizes)
    out += one_thread_section(a, run.threads, run.earlier)
    out += runtime_free_section(a)
    out += threads_section(a, run.threads, run.top, run.earlier)
    out += churn_section(a, run.lives)
    out += realloc_section(a)
    if args.fork:
        out += fork_section(args.fork)
    out.append("![Ring scaling and churn](performance.png)\n")
    out += bookkeeping_section(a)
    return out


def kept_memory_section(markdown):
    """The memory section the Markdown file has from an earlier run, else None."""
    try:
        with open(markdown) as f:
            previous = f.read()
    except FileNotFoundError:
        previous = ""
    if MEMORY_BEGIN in previous and MEMORY_END in previous:
        return MEMORY_BEGIN + previous.split(MEMORY_BEGIN, 1)[1].split(MEMORY_END, 1)[0] + MEMORY_END
    return None


def ring_rate(a, arm, t):
    return a.rate(f"B4/Ring/{arm}/real_time/threads:{t}")


def churn_ns(a, arm, n):
    return a.ns(f"B5/Churn/{arm}/{n}")


def pairs_rate(a, arm, t):
    return a.rate(f"B4/Pairs/{arm}/real_time/threads:{t}")


def how_figures_are_made():
    """The title, and how a figure, a ratio and a verdict on a target are made from the rounds."""
    out = []
    w = out.append
    w("# Performance\n")
    w("Generated by `scripts/bench.sh` from one run of the benchmark programs in `bench/`; do not edit by "
      "hand. The benchmarks run in **rounds**: `bench_active` and `bench_dormant` once per round, a process "
      "each, every benchmark once in an order Google Benchmark shuffles; `bench_clients` in rounds of its own, "
      "every arm in turn for a fixed time, the order rotated by one arm each round. A figure is the "
      "**median** over the rounds, followed in brackets by its interquartile range. A **ratio** of two arms "
      "is the median of the ratios paired within each round (the two arms' figures from the same process, "
      "or for the clients from the same round, seconds apart), followed in brackets by a **95% interval for "
      "that median**, distribution-free: the order statistics x(k) and x(n+1-k) of the n rounds' ratios, "
      "with the largest k for which the binomial distribution puts the median between them with at least "
      "95% probability (with fewer than 6 rounds none does: then the least and the most, at "
      "1 - 2^(1-n) coverage). A target on a ratio is **met** only when the whole interval meets it, "
      "**missed** when none of it does, and **cannot judge here** when the interval straddles it. "
      "Instruction counts (callgrind) do not depend on the machine's noise and have no interval. "
      "Why the registry is built as it is, with the measurements behind each choice, is in "
      "[registry-choices.md](registry-choices.md).\n")
    return out


def machine_section(actx, cctx, allowed, rounds, earlier, before_commit):
    """The machine, the CPUs and rounds the run had, and the builds it compared."""
    out = []
    w = out.append
    w("## Machine\n")
    w(f"- CPU: {cpu_model()}, {actx.get('num_cpus')} logical processors "
      f"(Google Benchmark reports {actx.get('mhz_per_cpu')} MHz); shared with other work while measured, "
      "so medians and intervals, not best cases")
    caches = ", ".join(f"L{c['level']} {c['type'].lower()} {c['size'] // 1024} KiB x{c['num_sharing'] and actx.get('num_cpus') // c['num_sharing']}"
                       for c in actx.get("caches", []))
    w(f"- Caches: {caches}")
    w(f"- OS: {platform.system()} {platform.release()}; compiler: {compiler()}; "
      f"library built Release, the registry has {actx.get('stripes', '?')} stripes here")
    w(f"- CPUs the run was allowed: {cpu_list(allowed)} ({len(allowed)}); every thread of a ring, pairs or "
      "client benchmark is pinned to one of them by index, so counts above that share CPUs")
    w(f"- Rounds: {rounds} of `bench_active` and of `bench_dormant`"
      + (f"; {cctx.get('rounds')} of `bench_clients`, each arm {float(cctx.get('seconds')):g} s a run"
         if cctx else ""))
    w("- Builds in one process (RTLD_LOCAL): `final`, the library as shipped (default table, 2^10 "
      "heads); `buckets16`, the same sources with `HEAPFUNNEL_BUCKET_BITS=16`"
      + ("; `scalable`, the same objects switched on with `HEAPFUNNEL_REGISTRY=scalable` (page slots with inline entries or a bitmap, "
         "no lock)" if any(b == "scalable" for b, _ in BUILDS) else "")
      + "".join(f"; `{b}`, the {label}" for b, label in earlier)
      + (f" (`BENCH_BEFORE`: commit {before_commit}, when the registry was chosen when the library was built, "
         "built by default and with `-DHEAPFUNNEL_REGISTRY=scalable`)" if earlier else "")
      + ("; for `bench_clients` alone, `ceiling`, the same sources with `HEAPFUNNEL_BENCH_CEILING`: nothing "
         "recorded, every free and realloc the host's (never shipped; section 9)"
         if "ceiling" in (cctx or {}).get("arms", []) else ""))
    w("- Every benchmark program starts one idle thread first: a process that has only ever had one thread "
      "lets glibc skip the atomic instructions of its mutexes and malloc's arena locks, and a virtual "
      "machine's process never has one thread")
    w("- Regenerate: `scripts/bench.sh` (15 rounds; `BENCH_REPETITIONS` sets the rounds of `bench_active` "
      "and `bench_dormant`, `BENCH_MIN_TIME` their time per benchmark, `BENCH_CLIENTS_ROUNDS` and "
      "`BENCH_CLIENTS_SECONDS` the clients' (`BENCH_CLIENTS_ARMS` and `BENCH_CLIENTS_THREADS` narrow them, "
      "`BENCH_CLIENTS_HOSTS=glibc,glibc1,jemalloc1` runs them on the heaps with one arena too); `BENCH_CPUS` pins the whole run to a CPU list; "
      "`BENCH_PARTS=speed` runs everything but the memory benchmark, `BENCH_PARTS=memory` only that); the "
      "instruction counts alone: `scripts/bench-instructions.sh`\n")
    return out


def earlier_targets(a, d, db, c, sizes, threads, top, before, before_commit):
    """The targets set before the current ones, measured in the same run."""
    out = ["## Standing targets\n", "Targets set before the ones above, judged again in the same run.\n"]
    if c is not None:
        out += scalable_against_design_targets(a, c, top, before, before_commit)
    out += shared_bucket_targets(a, d, db, sizes, top, before, before_commit)
    out += per_benchmark_targets(a, d, sizes, threads, top)
    return out


def shared_bucket_targets(a, d, db, sizes, top, before, before_commit):
    """Every build against TBB, libcuckoo and a global mutex with threads sharing
    buckets and with many blocks live, beside the figures from before the table
    could grow; the scalable registry held to the 2^16 table's targets."""
    plain = a.ns("B3/PlainFreeAmongHostBlocks")
    rows = []  # (measure, now, [before,] then measured and target for each build)

    def judged(r, target):
        if target is None:
            return r.fmt(), "report"
        op, value = target
        return f"{r.fmt()} ({judge(r, op, value)})", f"{op} {value}"

    def row(measure, now, per_build, target_default, target16):
        cells = [measure, now]
        if before:
            cells.append(per_build("before").fmt())
        for build, _ in BUILDS:
            m, t = judged(per_build(build), target_default if build == "final" else target16)
            cells += [m, t]
        rows.append(cells)

    row(f"ring, {top} threads, library / TBB (rate)", "0.93–1.34",
        lambda b: Ratio(ring_rate(a, b, top), ring_rate(a, "tbb", top)), (">=", 1.5), (">=", 3))
    row(f"ring, {top} threads, library / libcuckoo (rate)", "0.15",
        lambda b: Ratio(ring_rate(a, b, top), ring_rate(a, "cuckoo", top)), None, (">=", 1.0))
    row(f"ring, {top} threads / library's one thread (rate)", "0.15–0.32",
        lambda b: Ratio(ring_rate(a, b, top), ring_rate(a, b, 1)), None, (">=", 1.0))
    row("churn at 10⁵ live, library / global mutex (time)", "8–10",
        lambda b: Ratio(churn_ns(a, b, 100000), churn_ns(a, "global_mutex", 100000)), None, ("<=", 0.5))
    row("churn at 10⁵ live, library / libcuckoo (time)", "10.7",
        lambda b: Ratio(churn_ns(a, b, 100000), churn_ns(a, "cuckoo", 100000)), None, ("<=", 1.0))
    row("churn at 10⁶ live, library / global mutex (time)", "110–134",
        lambda b: Ratio(churn_ns(a, b, 1000000), churn_ns(a, "global_mutex", 1000000)), None, ("<=", 1.0))
    row("runtime free with 10⁴ recorded live / `free` (time)", "3.3–3.6",
        lambda b: Ratio(a.ns(f"B3/RuntimeFreeAmongRecorded/{b}"), plain), None, ("<=", 1.5))
    if before:
        row("one thread, active pair (benchmark 2), time / before", "1",
            lambda b: Ratio(a.ns(f"B2/LibraryPair/{b}"), a.ns("B2/LibraryPair/before")), ("<=", 1.05),
            ("<=", 1.05))
    if db:
        # The dormant library does not depend on the table size: one figure.
        def dormant_change(s):
            now = Ratio(d.ns(f"Dormant/{s}"), d.ns(f"RuntimeHeap/{s}"))
            then = Ratio(db.ns(f"Dormant/{s}"), db.ns(f"RuntimeHeap/{s}"))
            return Ratio(now, then)
        worst = max(sizes, key=lambda s: dormant_change(s).med)
        change = dormant_change(worst)
        cell = f"{change.fmt(3)} at {worst} B (worst size; {judge(change, '<=', 1.02)})"
        rows.append(["dormant pair (benchmark 1), (dormant/malloc) / same before", "1"] +
                    (["1"] if before else []) + [cell, "<= 1.02"] +
                    ["same library", "<= 1.02"] * (len(BUILDS) - 1))

    out = []
    w = out.append
    w("### Shared buckets and many live blocks\n")
    w("Ratios from this one run, the builds side by side; the scalable registry is held to the 2^16 "
      "table's targets. \"now\" is the figure before "
      "that work, as measured when the targets were set"
      + (f"; \"before, this run\" is the library of commit {before_commit} (design registry) measured "
         "in this run, beside the others" if before else "")
      + ". Rates: higher is better for the library; "
      "times: lower is better. Where a target is missed, what bounds it is in "
      "[registry-choices.md](registry-choices.md#what-bounds-the-missed-targets).\n")
    w("| measure | now |" + (" before, this run |" if before else "") +
      "".join(f" {label} | target |" for _, label in BUILDS))
    w("| --- | --- |" + (" --- |" if before else "") + " --- | --- |" * len(BUILDS))
    for r in rows:
        w("| " + " | ".join(r) + " |")
    w("")
    return out


def dormant_ratios(d, sizes):
    """(size, malloc + free, dormant library, their ratio, its limit) for each size of benchmark 1."""
    rows = []
    for s in sizes:
        lib, base = d.ns(f"Dormant/{s}"), d.ns(f"RuntimeHeap/{s}")
        rows.append((s, base, lib, Ratio(lib, base), 1.12 if s <= 256 else 1.03))
    return rows


def per_benchmark_targets(a, d, sizes, threads, top):
    """The targets set on benchmarks 1 to 6 one by one, for each build."""
    rows = []  # (benchmark, case, measured, target, verdict)
    for s, _, _, r, limit in dormant_ratios(d, sizes):
        rows.append(("1 dormant pair", f"{s} B", r.fmt(3), f"<= {limit}", judge(r, "<=", limit)))
    host = a.ns("B2/HostPair")
    for build, label in BUILDS:
        lib = a.ns(f"B2/LibraryPair/{build}")
        locks = a.item_ns(f"B2/TwoLockPairs/{build}")  # an item: two lock pairs
        cost = lib.med - host.med
        rows.append((f"2 active pair, {label}", "registry cost / two lock pairs",
                     f"{cost / locks.med:.2f} ({cost:.1f} ns / {locks.med:.1f} ns)", "<= 1.1",
                     verdict(cost / locks.med <= 1.1)))
        rows.append((f"2 active pair, {label}", "library / host", Ratio(lib, host).fmt(), "report", "-"))
    for build, label in BUILDS:
        r3 = Ratio(a.ns(f"B3/LibraryFreeRuntimeBlock/{build}"), a.ns("B3/RuntimeFree"))
        rows.append((f"3 runtime-heap free, {label}", "malloc_OS + dbgFree / malloc + free, empty bucket",
                     r3.fmt(3), "<= 1.15", judge(r3, "<=", 1.15)))
    for build, label in BUILDS:
        if top in threads:
            s8 = Ratio(pairs_rate(a, build, top), pairs_rate(a, build, 1))
            rows.append((f"4 threads, own stripes, {label}", f"{top} threads / 1 thread", s8.fmt(),
                         ">= 2.5 (stretch 4)", judge(s8, ">=", 2.5) + (" (stretch met)" if s8.lo >= 4 else "")))
        worst = min(pairs_rate(a, build, t).med / pairs_rate(a, "global_mutex", t).med for t in threads if t > 1)
        rows.append((f"4 threads, own stripes, {label}", "ahead of one global mutex above 1 thread",
                     f"at least {worst:.1f}x ahead", "> 1 at every count", verdict(worst > 1)))
    for build, blabel in BUILDS:
        for arg, label in ((0, "in place"), (1, "moved")):
            name = f"B6/LibraryRealloc/{build}/{arg}"
            if not a.has(name):
                continue
            r = Ratio(a.ns(name), a.ns(f"B6/HostRealloc/{arg}"))
            rows.append((f"6 dbgRealloc, {blabel}", label, r.fmt(), "<= 2.5", judge(r, "<=", 2.5)))

    out = []
    w = out.append
    w("### Each benchmark of sections 1 to 6\n")
    w("| benchmark | case | measured | target | result |")
    w("| --- | --- | --- | --- | --- |")
    for r in rows:
        w("| " + " | ".join(r) + " |")
    w("")
    return out


def dormant_section(d, db, sizes):
    """Section 1: the dormant library's pair against malloc + free, by size."""
    out = []
    w = out.append
    dormant = dormant_ratios(d, sizes)
    w("## 1. Dormant: dbgMalloc + dbgFree against malloc + free\n")
    head = "| size | malloc + free (ns) | dormant library (ns) | ratio | target |"
    if db:
        head += " ratio before | change |"
    w(head)
    w("| --- " * (head.count("|") - 1) + "|")
    for s, base, libns, r, limit in dormant:
        line = f"| {s} | {base.fmt(2)} | {libns.fmt(2)} | {r.fmt(3)} | <= {limit} |"
        if db:
            then = Ratio(db.ns(f"Dormant/{s}"), db.ns(f"RuntimeHeap/{s}"))
            line += f" {then.fmt(3)} | {r.med / then.med:.3f} |"
        w(line)
    extra = statistics.median(libns.med - base.med for _, base, libns, _, _ in dormant)
    w(f"\nThe dormant path is a load of the activation flag and a jump to the runtime heap, in each "
      f"of dbgMalloc and dbgFree; the extra calls through the library's PLT entries cost about "
      f"{extra:.1f} ns per pair here (median over sizes). Sizes up to 1 KiB come from glibc's "
      "per-thread cache, which costs the same at every size, so the ratio does not fall with size. "
      + ("The earlier build ran as its own process alternately with this one, a round each; its "
         "dormant code is the same, so the change column shows the noise between processes. " if db else "")
      + "\n")
    return out


def one_thread_section(a, threads, earlier):
    """Section 2: each build's pair and registry cost on one thread, and the lock's throughput."""
    out = []
    w = out.append
    host = a.ns("B2/HostPair")
    w("## 2. Active, one thread; and the lock\n")
    w("Fast host: `bench/fast_host.cpp`, malloc with a 16-byte header, built as `libjvm.so`. "
      "Registry cost = (dbgMalloc + dbgFree) minus (host allocate + free). Two lock pairs are timed "
      "through the library's own `platform::acquire`/`release`, in batches (the scalable registry takes "
      "no lock; its row shows the same lock for scale).\n")
    w("| build | library pair (ns) | registry cost (ns) | two lock pairs (ns) |")
    w("| --- | --- | --- | --- |")
    for build, label in BUILDS + earlier:
        l2 = a.ns(f"B2/LibraryPair/{build}")
        lk = a.item_ns(f"B2/TwoLockPairs/{build}")
        w(f"| {label} | {l2.fmt()} | {l2.med - host.med:.1f} | {lk.fmt()} |")
    w(f"\nHost allocate + free alone: {host.fmt()} ns.\n")
    w("Throughput of an empty critical section on one lock, every thread on it (items per second, "
      "millions); `bench_active` first checks that every thread of the machine incrementing one count "
      "under the lock loses nothing:\n")
    w("| threads | " + " | ".join(str(t) for t in threads) + " |")
    w("| --- |" + " --- |" * len(threads))
    w("| word lock | " + " | ".join(a.rate(f"B4/ContendedLock/final/real_time/threads:{t}").fmt(1e6)
                                    for t in threads) + " |")
    w("")
    return out


def runtime_free_section(a):
    """Section 3: dbgFree of a runtime-heap block, in an empty bucket and among 10⁴ recorded."""
    out = []
    w = out.append
    plain = a.ns("B3/PlainFreeAmongHostBlocks")
    w("## 3. Active dbgFree of a runtime-heap block\n")
    w("Empty bucket: 100 recorded blocks live, the runtime block's address chosen outside their buckets "
      "(the default table's; for the scalable registry the choice does not matter, a runtime block's count "
      "is zero wherever it lies). "
      f"Among 10⁴ recorded: 10⁴ recorded blocks of 16 to 256 bytes live; a ring of 1024 runtime-heap "
      "blocks of 16 to 256 bytes, each step dbgFree of the oldest and malloc_OS of its replacement, "
      "against the same ring on free and malloc with 10⁴ host blocks live. ns per step:\n")
    w("| build | empty bucket | plain | ratio | among 10⁴ recorded | plain | ratio |")
    w("| --- | --- | --- | --- | --- | --- | --- |")
    for build, label in BUILDS:
        e, rf = a.ns(f"B3/LibraryFreeRuntimeBlock/{build}"), a.ns("B3/RuntimeFree")
        m = a.ns(f"B3/RuntimeFreeAmongRecorded/{build}")
        w(f"| {label} | {e.fmt(2)} | {rf.fmt(2)} | {Ratio(e, rf).fmt(3)} | {m.fmt(1)} | {plain.fmt(1)} | "
          f"{Ratio(m, plain).fmt(2)} |")
    w("")
    return out


def threads_section(a, threads, top, earlier):
    """Section 4: throughput against threads, sharing every bucket (ring) and each on its own stripe (pairs)."""
    out = []
    w = out.append
    w("## 4. Threads\n")
    w("### Ring: threads sharing every bucket\n")
    w("Each thread keeps 1024 live blocks, each slot with a fixed size drawn from 16 to 256 bytes; each "
      "step frees the oldest and allocates its replacement. Threads are pinned one per CPU. Every "
      "registry wraps the same host (host allocate then record; forget then host free). Steps per "
      "second, millions, total over all threads:\n")
    w("| registry | " + " | ".join(f"{t} thr" for t in threads) + f" | {top} / 1 |")
    w("| --- |" + " --- |" * (len(threads) + 1))
    ring_arms = ARMS + tuple((b, "library, " + label) for b, label in earlier)
    for arm, label in ring_arms:
        w(f"| {label} | " + " | ".join(ring_rate(a, arm, t).fmt(1e6) for t in threads) +
          f" | {ring_rate(a, arm, top).med / ring_rate(a, arm, 1).med:.2f} |")
    w("")
    w("### Pairs: each thread on a stripe of its own\n")
    w("Each thread allocates and frees one block, its address chosen so that no two threads share a "
      "stripe (the default table's stripes, for every arm). Pairs per second, millions, total:\n")
    w("| build | " + " | ".join(f"{t} thr" for t in threads) + f" | {top} / 1 |")
    w("| --- |" + " --- |" * (len(threads) + 1))
    pair_arms = tuple(arm for arm in ARMS if arm[0] not in ("tbb", "cuckoo"))
    pair_arms += tuple((b, "library, " + label) for b, label in earlier)
    for arm, label in pair_arms:
        w(f"| {label} | " + " | ".join(pairs_rate(a, arm, t).fmt(1e6) for t in threads) +
          f" | {pairs_rate(a, arm, top).med / pairs_rate(a, arm, 1).med:.2f} |")
    w("")
    return out


def churn_section(a, lives):
    """Section 5: the cost of freeing and replacing a random block against the number live."""
    out = []
    w = out.append
    w("## 5. Churn: a random live block freed and replaced, N live\n")
    w("One thread; a random one of N live 32-byte blocks is freed and a new one allocated. ns per step:\n")
    w("| live blocks | " + " | ".join(label for _, label in ARMS) + " |")
    w("| --- |" + " --- |" * len(ARMS))
    for n in lives:
        w(f"| {n:,} | " + " | ".join(churn_ns(a, arm, n).fmt(1, 0) for arm, _ in ARMS) + " |")
    w("\nWith 16-byte aligned blocks only the even buckets are reachable: 512 of the default table's "
      "1024, 32,768 of the 2^16 table. A chain holds about N / reachable buckets nodes and a free walks "
      "about half of one, each node a likely cache miss at large N; the table size divides the walk, "
      "and nothing else changes. The scalable registry walks no chain: a free reads one count through "
      "its map's levels, and what grows with N is only how often those lines miss the caches.\n")
    return out


def realloc_section(a):
    """Section 6: dbgRealloc of a recorded block against the host's realloc, in place and moved."""
    out = []
    w = out.append
    w("## 6. dbgRealloc of a recorded block\n")
    w("| build | case | host realloc (ns) | dbgRealloc (ns) | ratio | moved fraction |")
    w("| --- | --- | --- | --- | --- | --- |")
    for build, blabel in BUILDS:
        for arg, label in ((0, "in place"), (1, "moved")):
            name = f"B6/LibraryRealloc/{build}/{arg}"
            if not a.has(name):
                continue
            hn, ln = a.ns(f"B6/HostRealloc/{arg}"), a.ns(name)
            w(f"| {blabel} | {label} | {hn.fmt()} | {ln.fmt()} | {Ratio(ln, hn).fmt()} | "
              f"{a.counter(name, 'moved_fraction'):.0f} |")
    w("\nWith the design registry the host's realloc runs under the old address's stripe lock; the "
      "scalable registry forgets the old address before the host's call and records the result after. "
      "Either way the old address is never seen recorded once the host has released it.\n")
    return out


def fork_section(path):
    """Section 7: what the fork handlers add to fork(), from bench_fork's JSON."""
    out = []
    w = out.append
    fctx, f = load([path])
    f = Runs(f)
    handlers, whole = f.ns("BM_ForkHandlers"), f.ns("BM_ForkExitWait/real_time")
    fstripes = int(fctx.get("stripes", "0") or 0)
    w("## 7. fork() with the library active\n")
    w("Activation registers `pthread_atfork` handlers: before a fork the forking thread takes every "
      "stripe lock in index order, and after it the parent and the child each release them. "
      "`bench/bench_fork.cpp` times the parent's side of that (one lock pair per stripe) on its own, "
      "and a whole `fork()` + `_exit` + `waitpid` of the same small process, handlers included, for scale. "
      "`posix_spawn` and `vfork` run no handlers and are unaffected.\n")
    w("| measure | time | per stripe |")
    w("| --- | --- | --- |")
    per = Stat([float(b["real_time"]) / fstripes for b in f.runs["BM_ForkHandlers"]]) if fstripes else None
    w(f"| handlers, {fstripes} stripes (ns) | {handlers.fmt()} | {per.fmt(digits=2) if per else '-'} |")
    w(f"| fork + _exit + waitpid (µs) | {whole.fmt(scale=1e3)} | - |")
    w(f"| handlers / whole fork | {Ratio(handlers, whole).fmt(digits=4)} | - |\n")
    w("The handlers' cost grows with the stripe count (1024 stripes at most, for 257 or more processors); "
      "the fork itself grows with the process's mapped memory.\n")
    return out


def bookkeeping_section(a):
    """Section 8: what each build holds at the host in category 24, per live block and per thread;
    nothing when the run did not count it."""
    def first_named(prefix):
        return next((n for n in sorted(a.runs) if n.startswith(prefix)), None)

    memory_rows = []
    for build, label in BUILDS:
        churn_run = f"B5/Churn/{build}/1000000"
        per_thread = first_named(f"M/BookkeepingPerThread/{build}/")
        if not a.has(churn_run) or "c24_bytes_per_live" not in a.runs[churn_run][0] or per_thread is None:
            continue
        memory_rows.append((label, a.counter(churn_run, "c24_bytes_per_live"),
                            a.counter(per_thread, "c24_bytes_per_thread"),
                            a.counter(per_thread, "c24_bytes_per_thread_own_blocks"),
                            a.counter(per_thread, "same_address_fraction"), int(a.counter(per_thread, "threads"))))
    out = []
    w = out.append
    if not memory_rows:
        return out
    w("## 8. The registry's own memory at the host\n")
    w("What each build has asked the host for in category 24 (the fast host counts those requests by "
      "call site, and each build's call-site texts lie in its own image). Neither registry gives any of it "
      "back, so this is what it holds. Per live block: everything the build holds while the churn "
      "benchmark of section 5 has 10⁶ blocks live, over 10⁶; it includes what earlier benchmarks of the "
      "same build made it obtain. Per thread: "
      f"{memory_rows[0][5]} threads start, and the build's category-24 bytes are read before and after, "
      "in two steps, every thread alive until both are read: *handed over*, each thread resizes in place "
      "a block recorded by the main thread (a forget and a record at the same address), frees another and frees a runtime-heap "
      "block, all at addresses the registry covers already, so growth here is state kept per thread; "
      "*own blocks*, each then allocates 16 blocks from its own arena, at addresses the build may not "
      "have covered yet. Median over the rounds.\n")
    w("| build | bytes per live block, 10⁶ live | bytes per live thread, handed over | "
      "bytes per thread, 16 own blocks | resized in place |")
    w("| --- | --- | --- | --- | --- |")
    for label, per_live, per_thread_handed, per_thread_own, same, _ in memory_rows:
        w(f"| {label} | {per_live:.2f} | {per_thread_handed:.1f} | {per_thread_own:.1f} | {same:.2f} |")
    w("\nThe design registry's node pools grow to the most blocks ever live at once (16 bytes a node, in "
      "blocks of 1024 / stripes nodes) and its bucket table is static memory (8 KB at 2^10 heads, 512 KB at "
      "2^16), not the host's. The scalable registry holds one byte per 8 bytes of every 4 KiB of address "
      "space where a recorded block ever lay, plus 32 KiB directories: its cost follows how widely the "
      "heap spreads its blocks, not how many there are, and it keeps nothing per thread. A new thread's "
      "first blocks land in a new arena, far from the others, and the first block in each 16 MiB there "
      "costs a directory and a leaf; an arena a later thread reuses costs nothing more.\n")
    return out


def speed_plot(a, threads, lives, plot):
    """performance.png: ring throughput against threads, and churn cost against live blocks."""
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8))
    for arm, label in ARMS:
        if arm == "host_only":
            continue
        st = [ring_rate(a, arm, t) for t in threads]
        left.errorbar(threads, [s.med / 1e6 for s in st],
                      yerr=[[(s.med - s.q1) / 1e6 for s in st], [(s.q3 - s.med) / 1e6 for s in st]],
                      marker="o", capsize=3, label=label)
    left.set_xlabel("threads (pinned, one per CPU)")
    left.set_ylabel("steps per second, millions (all threads)")
    left.set_title("Ring: 1024 live blocks per thread, shared buckets")
    left.set_xticks(threads)
    left.grid(True, alpha=0.3)
    left.legend(fontsize=7)
    for arm, label in ARMS:
        st = [churn_ns(a, arm, n) for n in lives]
        right.errorbar(lives, [s.med for s in st], yerr=[[s.med - s.q1 for s in st], [s.q3 - s.med for s in st]],
                       marker="o", capsize=3, label=label)
    right.set_xscale("log")
    right.set_yscale("log")
    right.set_xlabel("live recorded blocks")
    right.set_ylabel("ns per free + allocate")
    right.set_title("Churn: cost against live blocks (one thread)")
    right.grid(True, which="both", alpha=0.3)
    right.legend(fontsize=7)
    fig.text(0.5, 0.005, "medians over rounds; bars: interquartile range", ha="center", fontsize=8)
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    fig.savefig(plot, dpi=110)


def noise(r):
    """Where a ratio of now over before lies against 1, given its spread."""
    if r.lo <= 1 <= r.hi:
        return "within noise"
    return "faster" if r.hi < 1 else "**slower**"


def speed_and_memory_targets(a, c, mem, top, before_commit, instructions, allowed, heaps=None):
    """The scalable registry's current targets: its speed beside the host alone, the ceiling arm and
    libcuckoo (on glibc, and on jemalloc with one arena when `heaps` has it), the instructions it adds
    and the memory it holds; its old layout and the design beside it."""
    out = []
    w = out.append

    def rate(cl, arm, t):
        return c.rate(f"Clients/{cl}/{arm}/real_time/threads:{t}")

    rows = []  # (measure, (op, target), value(build) -> Ratio or None)

    guarded = none_when_missing

    cores = None
    if c is not None:
        counts = sorted({int(n.rsplit(":", 1)[1]) for n in c.runs if n.startswith("Clients/")})
        # One thread per CPU the run was allowed, when it ran that count.
        cores = len(allowed) if len(allowed) in counts else (counts[-1] if counts else None)
        for cl, label, _ in CLIENTS:
            if not c.has(f"Clients/{cl}/host_only/real_time/threads:1"):
                continue
            for t in sorted({1, top, cores}):
                if t not in counts:
                    continue
                what = "1 thread" if t == 1 else (f"{t} threads (one per CPU)" if t == cores and t != top
                                                   else f"{t} threads")
                rows.append((f"{label}, {what} / host alone (rate)", (">=", 0.95),
                             guarded(lambda b, cl=cl, t=t: Ratio(rate(cl, b, t), rate(cl, "host_only", t)))))
        # The ceiling arm: the same routing with nothing recorded, so what is left is the registry alone.
        for cl, label, _ in CLIENTS:
            if not c.has(f"Clients/{cl}/ceiling/real_time/threads:1"):
                continue
            for t in CEILING_THREADS:
                rows.append((f"{label}, {t} thread{'s' if t > 1 else ''} / the ceiling arm (rate)", (">=", 0.97),
                             guarded(lambda b, cl=cl, t=t: Ratio(rate(cl, b, t), rate(cl, "ceiling", t)))))
    jem = (heaps or {}).get("jemalloc1")
    if jem is not None:
        def jrate(cl, arm, t):
            return jem.rate(f"Clients/{cl}/{arm}/real_time/threads:{t}")
        for cl, label, _ in CLIENTS:
            if not jem.has(f"Clients/{cl}/host_only/real_time/threads:1"):
                continue
            for t in (1, 8):
                rows.append((f"jemalloc, one arena: {label}, {t} thread{'s' if t > 1 else ''} / that host alone "
                             "(rate)", (">=", 0.90),
                             guarded(lambda b, cl=cl, t=t: Ratio(jrate(cl, b, t), jrate(cl, "host_only", t)))))
            rows.append((f"jemalloc, one arena: {label}, 8 threads / libcuckoo (rate)", (">=", 2.0),
                         guarded(lambda b, cl=cl: Ratio(jrate(cl, b, 8), jrate(cl, "cuckoo", 8)))))
    rows.append((f"ring, {top} threads / libcuckoo (rate)", (">=", 10.0),
                 guarded(lambda b: Ratio(a.rate(f"B4/Ring/{b}/real_time/threads:{top}"),
                                         a.rate(f"B4/Ring/cuckoo/real_time/threads:{top}")))))
    rows.append(("churn at 10⁶ live / libcuckoo (time)", ("<=", 0.5),
                 guarded(lambda b: Ratio(a.ns(f"B5/Churn/{b}/1000000"), a.ns("B5/Churn/cuckoo/1000000")))))
    # The design's own row would be 1 by definition.
    rows.append(("one-thread active pair (benchmark 2) / the design's (time)", ("<=", 1.0),
                 guarded(lambda b: None if b == "final" else
                         Ratio(a.ns(f"B2/LibraryPair/{b}"), a.ns("B2/LibraryPair/final")))))
    old = a.has("B2/LibraryPair/before_scalable")
    design = a.has("B2/LibraryPair/final")

    w("## The scalable registry's targets: clients, threads, instructions and memory\n")
    w("The scalable registry (`HEAPFUNNEL_REGISTRY=scalable`, the `scalable` build) is held to these. Each "
      "ratio pairs the two arms round by round (the same `bench_active` process, or the same round of "
      "`bench_clients`), and is the median of the rounds' ratios with its 95% interval; a target is met only "
      "when the whole interval meets it, missed when none of it does, and otherwise cannot be judged here"
      + (f". *Before* is the scalable registry's old layout (commit {before_commit} built with "
         "`-DHEAPFUNNEL_REGISTRY=scalable`, an address-indexed map of counts that never gave memory back), "
         "measured in this same run" if old else "")
      + ("; the design registry of this build is shown for scale" if design else "")
      + (". The *ceiling arm* is the library built with no registry at all (`HEAPFUNNEL_BENCH_CEILING`, "
         "[section 9](#9-real-clients-lua-54-and-libxml2)), the most any registry could give"
         if any(m.endswith("/ the ceiling arm (rate)") for m, _, _ in rows) else "")
      + ("; rows marked *jemalloc, one arena* come from `bench_clients` run again over Debian's jemalloc with "
         "a single arena (`BENCH_CLIENTS_HOSTS`, "
         "[below section 9](#the-same-clients-on-heaps-whose-threads-share-pages)), each paired with that "
         "run's own arms" if jem is not None else "")
      + ". Rates: higher is better; times, instructions and bytes: lower is better. The instruction rows "
      "come from `scripts/bench-instructions.sh` ([callgrind](#instructions-per-operation-callgrind)). "
      "The memory rows come from the memory benchmark of [section 10](#10-the-registrys-memory-over-time), "
      + ("from the same run of `scripts/bench.sh`" if mem is not None else
         "which did not run with these (that section is from the last run that had it, a whole one or "
         "`BENCH_PARTS=memory`): its targets are in that section")
      + ".\n")
    head = ["measure", "target", "scalable"] + (["scalable, before (old layout)"] if old else []) + \
        (["design"] if design else [])
    w("| " + " | ".join(head) + " |")
    w("|" + " --- |" * len(head))

    for measure, (op, target), value in rows:
        sv = value("scalable")
        cells = [measure, f"{op} {target:g}", "-" if sv is None else f"{sv.fmt()} ({judge(sv, op, target)})"]
        if old:
            bv = value("before_scalable")
            cells.append("-" if bv is None else bv.fmt())
        if design:
            dv = value("final")
            cells.append("-" if dv is None else dv.fmt())
        w("| " + " | ".join(cells) + " |")
    if instructions is not None:
        extra = instructions["extra"]
        for m, target in instructions["targets"].items():
            sv = extra.get("scalable", {}).get(m)
            span = instructions.get("ranges", {}).get("scalable", {}).get(m)
            if sv is None:
                shown = "-"
            elif span:
                # Made with the block on each form of page: judged on the range.
                least, most, layouts = span
                shown = (f"{sv:.1f}, {least:.0f}–{most:.0f} over the page's {layouts} forms ("
                         + ("met" if most <= target else "**missed**" if least > target
                            else "met on some forms, not all") + ")")
            else:
                shown = f"{sv:.1f} ({judge(sv, '<=', target)})"
            cells = [f"extra instructions per operation over the host alone: {instructions['measures'][m]}",
                     f"<= {target:g}", shown]
            if old:
                bv = extra.get("before_scalable", {}).get(m)
                cells.append("-" if bv is None else f"{bv:.1f}")
            if design:
                dv = extra.get("final", {}).get(m)
                cells.append("-" if dv is None else f"{dv:.1f}")
            w("| " + " | ".join(cells) + " |")
    if mem is not None:
        for measure, op, target, sv, dv in memory_target_rows(mem):
            cells = [measure, f"{op} {target:g}",
                     "-" if sv is None else f"{sv:,.2f} ({judge(sv, op, target)})"]
            if old:
                cells.append("not run")
            if design:
                cells.append("-" if dv is None else f"{dv:,.2f}")
            w("| " + " | ".join(cells) + " |")
    w("")
    notes = []
    if cores is not None and cores != top:
        notes.append(f"{cores} threads is one per CPU the run was allowed (the clients benchmark's largest count)")
    ceiling_run = [t for t in CEILING_THREADS if c is not None and t in counts
                   and any(c.has(f"Clients/{cl}/ceiling/real_time/threads:{t}") for cl, _, _ in CLIENTS)]
    if c is not None and any(c.has(f"Clients/{cl}/ceiling/real_time/threads:1") for cl, _, _ in CLIENTS) \
            and len(ceiling_run) < len(CEILING_THREADS):
        notes.append("a dash is a thread count the clients did not run here (they ran "
                     + ", ".join(str(t) for t in counts) + ")")
    if max([top, cores or 0] + ceiling_run) > len(allowed):
        notes.append(f"counts above {len(allowed)} threads share CPUs")
    paired = [r for r in (value("scalable") for _, _, value in rows) if isinstance(r, Ratio)]
    if paired:
        rounds = sorted({r.paired for r in paired})
        coverage = sorted({r.coverage for r in paired if r.coverage is not None})
        if rounds == [0]:
            notes.append("these runs had no rounds to pair by: brackets are the least and most favourable "
                         "pairing of the two arms' quartiles, and a target whose bracket straddles it cannot "
                         "be judged")
        elif coverage:
            notes.append(f"the intervals are from {', '.join(str(r) for r in rounds if r)} paired rounds, "
                         f"at {', '.join(f'{100 * v:.1f}%' for v in coverage)} coverage")
    if notes:
        w("; ".join(n[0].upper() + n[1:] for n in notes[:1]) + ("; " if len(notes) > 1 else "")
          + "; ".join(notes[1:]) + ".\n")
    return out


def instructions_section(r, before_commit):
    """What callgrind counted per operation, each build beside the host alone."""
    import bench_instructions
    out = []
    w = out.append
    w("## Instructions per operation (callgrind)\n")
    w("`scripts/bench-instructions.sh`: `bench/bench_instructions.cpp` under callgrind "
      f"({r['valgrind']}), one arm and one workload per process, every build of the library loaded and "
      "switched on in each (so that every process's heap has the same history) and one idle thread "
      "started first. Callgrind counts only the function that does the counted loop, or the one counted "
      "call (`--toggle-collect`); each count is made at N and 2N operations, and per operation is the "
      "difference over N, so that start-up, filling and teardown are left out. The *host alone* is the fast "
      "host's raw entry points called directly (for a runtime-heap block, the runtime heap's `malloc` and "
      "`free`); *extra* is a build's count less the host alone's. The registry's own operations are called "
      "directly, through the function the build's routing calls (found in its symbol table), in the same "
      "churn: a record and a forget per step, and a forget of a runtime-heap block (what `dbgFree` asks "
      f"first), each counted alone, the call included. *Scalable, old layout* is commit {before_commit} "
      "built with `-DHEAPFUNNEL_REGISTRY=scalable`. Address randomisation is off (`setarch -R`), and "
      + ("each count was made once." if r.get("tries", 2) < 2 else
         f"every count was made {r.get('tries', 2)} times, in processes of its own: "
         + ("the same each time." if r["repeatable"] else "**they differed**, so these are not exact."))
      + " N: " + ", ".join(f"{m} {n:,}" for m, n in sorted(r["ops"].items())) + ".\n")
    out.extend(bench_instructions.table(r))
    w("\nIn brackets, the host alone's own count per operation. Workloads: *pair*, one 64-byte block taken "
      "and given back (`dbgMalloc` + `dbgFree`); *churn*, 10⁴ live blocks of 16 to 256 bytes, a random one "
      "freed and replaced by one of a new random size; *runtime-heap block*, `malloc_OS` of 64 bytes and "
      "`dbgFree` of it, 100 recorded blocks live and the block outside their buckets (benchmark 3's "
      "set-up), on a page among 64-byte recorded blocks; where a range is given, the same with the block "
      "on a page among 1,000-byte recorded blocks (*sparse*) and on one where none starts (*alone*).\n")
    return out


def choice_cost(a, d, db, dbs, sizes, before_commit):
    """Each registry before (chosen when the library was built) and now (chosen at activation)."""
    out = []
    w = out.append
    pairs = [(now, then, label) for now, then, label, there in (
        ("final", "before", "design", a.has("B2/LibraryPair/before")),
        ("scalable", "before_scalable", "scalable", a.has("B2/LibraryPair/before_scalable"))) if there]
    if not pairs:
        return out
    dormant_before = {"before": db, "before_scalable": dbs}

    def dormant_ratio(runs, s):
        return Ratio(runs.ns(f"Dormant/{s}"), runs.ns(f"RuntimeHeap/{s}"))

    w("## The registry chosen at activation: what the choice costs\n")
    w(f"*Before* is the library at commit {before_commit}, when the registry was chosen when the library was "
      "built: its default build (the design registry) and the same commit built with "
      "`-DHEAPFUNNEL_REGISTRY=scalable`. *Now* is one build carrying both, the registry chosen by "
      "`HEAPFUNNEL_REGISTRY` at activation (`final` runs the design, `scalable` the same objects under the "
      "scalable registry). Every build is loaded into the same process (benchmarks 2 and 3); the dormant "
      "programs ran as processes of their own, in turn, a round each. The choice costs the hot paths "
      "one predictable branch at most, so the design's *now / before* should be within noise (its interval "
      "includes 1). The scalable registry's *now / before* compares two different layouts (an "
      "address-indexed map of counts before; page slots with inline entries or a bitmap, in zones reused "
      "once empty, now), so it shows what the new layout changed as well as the choice.\n")
    head = ["measure"]
    for _, _, label in pairs:
        head += [f"{label}: before", f"{label}: now", f"{label}: now / before"]
    w("| " + " | ".join(head) + " |")
    w("|" + " --- |" * len(head))

    def change(now, then):
        r = Ratio(now, then)
        return f"{r.fmt()}, {now.med - then.med:+.2f} ns ({noise(r)})"

    if sizes:
        cells = ["dormant pair / malloc + free (benchmark 1), median over sizes"]
        for _, then, _ in pairs:
            runs = dormant_before[then]
            if runs is None:
                cells += ["-", "-", "-"]
                continue
            nows = [dormant_ratio(d, s) for s in sizes]
            thens = [dormant_ratio(runs, s) for s in sizes]
            per = [RatioOfRatios(n, t) for n, t in zip(nows, thens)]
            mid = sorted(per, key=lambda r: r.med)[len(per) // 2]
            cells += [f"{statistics.median(t.med for t in thens):.3f}",
                      f"{statistics.median(n.med for n in nows):.3f}",
                      f"{mid.fmt(3)} ({noise(mid)}); worst size {max(r.med for r in per):.3f}"]
        w("| " + " | ".join(cells) + " |")
    for bench, label in (("B2/LibraryPair", "active pair, dbgMalloc + dbgFree (benchmark 2), ns"),
                         ("B3/LibraryFreeRuntimeBlock", "malloc_OS + dbgFree of a runtime-heap block "
                                                        "(benchmark 3), ns")):
        cells = [label]
        for now, then, _ in pairs:
            n, t = a.ns(f"{bench}/{now}"), a.ns(f"{bench}/{then}")
            cells += [t.fmt(2), n.fmt(2), change(n, t)]
        w("| " + " | ".join(cells) + " |")
    w("")
    if sizes and any(dormant_before[then] is not None for _, then, _ in pairs):
        w("The dormant pair by size: dormant / malloc + free in each process (the dormant library of now is "
          "one build whatever the registry, since none is chosen until activation):\n")
        present = [(then, label) for _, then, label in pairs if dormant_before[then] is not None]
        w("| size | now | " + " | ".join(f"{label} before | now / {label} before" for _, label in present) + " |")
        w("| --- | --- |" + " --- | --- |" * len(present))
        for s in sizes:
            now = dormant_ratio(d, s)
            cells = [f"{s} B", now.fmt(3)]
            for then, _ in present:
                t = dormant_ratio(dormant_before[then], s)
                cells += [t.fmt(3), RatioOfRatios(now, t).fmt(3)]
            w("| " + " | ".join(cells) + " |")
        w("")
    return out


def scalable_against_design_targets(a, c, top, before, before_commit):
    """The scalable registry's earlier targets, each row also set against the design registry (and
    the design against the earlier commit): real clients' rates and their scaling with threads, ring
    and churn against libcuckoo, the one-thread cost and the bytes held, as Markdown lines."""
    out = []
    w = out.append
    builds = [b for b in ("scalable", "final", "buckets16", "before") if a.has(f"B2/LibraryPair/{b}")]

    def client(cl, arm, t):
        return c.rate(f"Clients/{cl}/{arm}/real_time/threads:{t}")

    def have(cl, arm, t):
        return c.has(f"Clients/{cl}/{arm}/real_time/threads:{t}")

    rows = []  # (measure, target for scalable, higher is better, value(build) -> Ratio, float or None)

    ratio_or_none = none_when_missing

    for cl, label, _ in CLIENTS:
        if not have(cl, "host_only", 1):
            continue
        rows.append((f"{label}, 1 thread / host alone (rate)", (">=", 0.85), True,
                     ratio_or_none(lambda b, cl=cl: Ratio(client(cl, b, 1), client(cl, "host_only", 1)))))
        rows.append((f"{label}, {top} threads / host alone (rate)", (">=", 0.5), True,
                     ratio_or_none(lambda b, cl=cl: Ratio(client(cl, b, top), client(cl, "host_only", top)))))
        rows.append((f"{label}, {top} threads / libcuckoo (rate)", (">=", 2.0), True,
                     ratio_or_none(lambda b, cl=cl: Ratio(client(cl, b, top), client(cl, "cuckoo", top)))))
        rows.append((f"{label}, {top} threads / its own 1 thread (rate)", (">=", 5.0), True,
                     ratio_or_none(lambda b, cl=cl: Ratio(client(cl, b, top), client(cl, b, 1)))))
    rows.append((f"ring, {top} threads / libcuckoo (rate)", (">=", 1.5), True,
                 ratio_or_none(lambda b: Ratio(a.rate(f"B4/Ring/{b}/real_time/threads:{top}"),
                                               a.rate(f"B4/Ring/cuckoo/real_time/threads:{top}")))))
    rows.append(("churn at 10⁶ live / libcuckoo (time)", ("<=", 1.0), False,
                 ratio_or_none(lambda b: Ratio(a.ns(f"B5/Churn/{b}/1000000"), a.ns("B5/Churn/cuckoo/1000000")))))
    if a.has("B2/TwoPthreadLockPairs"):
        locks = a.item_ns("B2/TwoPthreadLockPairs").med
        host = a.ns("B2/HostPair").med
        rows.append((f"one-thread pair: (library - host) / two pthread lock pairs ({locks:.1f} ns)", ("<=", 1.0),
                     False, ratio_or_none(lambda b: (a.ns(f"B2/LibraryPair/{b}").med - host) / locks)))

    def memory(b, key, run):
        if not a.has(run) or key not in a.runs[run][0]:
            return None
        return a.counter(run, key)

    def per_thread_run(b):
        return next((n for n in sorted(a.runs) if n.startswith(f"M/BookkeepingPerThread/{b}/")), "")

    rows.append(("category-24 bytes per live block, 10⁶ live", ("<=", 32), False,
                 lambda b: memory(b, "c24_bytes_per_live", f"B5/Churn/{b}/1000000")))
    rows.append(("category-24 bytes per live thread", ("<=", 65536), False,
                 lambda b: memory(b, "c24_bytes_per_thread", per_thread_run(b))))

    def fmt(v):
        if v is None:
            return "-"
        return v.fmt() if isinstance(v, Ratio) else f"{v:.2f}"

    def med(v):
        return v.med if isinstance(v, Ratio) else v

    def better(x, y, higher):
        return med(x) >= med(y) if higher else med(x) <= med(y)

    w("### The scalable registry against its targets and the design: clients, ring and churn\n")
    w("From this one run, every ratio paired by round. The scalable registry is held to the "
      "targets; it must also beat the design registry (default table) in every row of speed. The design registry, "
      f"default table, must be no slower than the library before this work (commit {before_commit}, "
      "`before`), which has the same design. Rates: higher is better; times, costs and bytes: lower is "
      "better. Where a target is missed, what bounds it is in "
      "[registry-choices.md](registry-choices.md#the-scalable-registry).\n")
    head = ["measure", "target", "scalable", "scalable vs design"]
    if "final" in builds:
        head += ["design, default table"]
    if "before" in builds:
        head += ["before", "design vs before"]
    if "buckets16" in builds:
        head += ["design, 2^16 table"]
    w("| " + " | ".join(head) + " |")
    w("|" + " --- |" * len(head))
    for measure, (op, target), higher, value in rows:
        sv = value("scalable") if "scalable" in builds else None
        dv = value("final") if "final" in builds else None
        bv = value("before") if "before" in builds else None
        cells = [measure, f"{op} {target:g}"]
        if sv is None:
            cells += ["-", "-"]
        else:
            cells.append(f"{fmt(sv)} ({judge(sv, op, target)})")
            words = ("less", "**more**") if measure.startswith("category-24") else ("faster", "**slower**")
            cells.append("-" if dv is None else (words[0] if better(sv, dv, higher) else words[1]))
        if "final" in builds:
            cells.append(fmt(dv))
        if "before" in builds:
            cells.append(fmt(bv))
            cells.append("-" if dv is None or bv is None else
                         ("no worse" if better(dv, bv, higher) else "**worse**"))
        if "buckets16" in builds:
            cells.append(fmt(value("buckets16")))
        w("| " + " | ".join(cells) + " |")
    w("")
    return out


def client_run(client, arm, t):
    return f"Clients/{client}/{arm}/real_time/threads:{t}"


def client_ratio_cells(c, client, arm, base, threads):
    """`arm` over `base` at each thread count, paired by round: cells of a Markdown row."""
    cells = []
    for t in threads:
        if c.has(client_run(client, arm, t)) and c.has(client_run(client, base, t)):
            r = Ratio(c.rate(client_run(client, arm, t)), c.rate(client_run(client, base, t)))
            cells.append(r.fmt(3 if r.med < 0.1 else 2))
        else:
            cells.append("-")
    return cells


def runtime_heap_text(cctx):
    """What a bench_clients run says of the runtime heap it ran on."""
    heap = (cctx or {}).get("runtime_heap")
    if not heap:
        return "not recorded"
    arenas = heap.get("arenas")
    return (f"`malloc` from `{heap.get('malloc')}`, "
            + (f"{arenas} arena{'s' if arenas != 1 else ''} at the end" if arenas is not None else "arenas unknown")
            + ("; the fast host's blocks counted by it" if heap.get("host_blocks_from_it") else ""))


def clients_section(path, markdown, plot, heaps=()):
    """Appends the real clients' tables to the Markdown file and draws their plot; `heaps`, pairs of
    a runtime heap's name and bench_clients' JSON on it, add the same clients on those heaps."""
    cctx, c = load_clients(path)
    with open(path) as f:
        errors = json.load(f).get("errors", [])
    c = Runs(c)
    out = []
    w = out.append
    name = client_run

    present = [(client, label, unit) for client, label, unit in CLIENTS
               if any(n.startswith(f"Clients/{client}/") for n in c.runs)]
    threads = sorted({int(n.rsplit(":", 1)[1]) for n in c.runs if n.startswith("Clients/")})
    w("## 9. Real clients: Lua 5.4 and libxml2\n")
    w("`bench/bench_clients.cpp`. Each arm of sections 4 and 5 serves a real client's every block, against "
      "the same fast host, plus plain malloc with no accounting at all. **Lua**: one `lua_State` per thread, "
      "made by `lua_newstate` with a `lua_Alloc` over the arm (a new block from the arm's malloc, which for "
      "the library is `dbgMalloc`; a free to its free; anything else to its realloc), created, used and "
      "closed on its thread; an item is one run of a precompiled chunk that builds 2,000 small tables of "
      "strings, joins them with `table.concat` and drops them, the collector left to run as it will. "
      "**libxml2**: `xmlMemSetup` once, before `xmlInitParser`, with trampolines that dispatch to the "
      "calling thread's arm; an item is one `xmlReadMemory` of a generated document of "
      f"{int(cctx.get('libxml2_document_bytes', '0')) / 1000:.0f} KB and its `xmlFreeDoc`. libxml2's "
      f"set-up ({cctx.get('libxml2_setup_blocks', '?')} blocks it keeps until `xmlCleanupParser`, never "
      "called) runs on a tracking arm over the runtime heap, and before any benchmark a parse on a fresh "
      "tracking arm, on the main thread and on another, must give back all of that arm's blocks and none "
      "of any other. In every run each thread counts the blocks its arm hands out and takes back; a run "
      "whose totals differ is reported as an error. "
      f"The arms run in turns, in {cctx.get('rounds')} rounds: in each round, for each client and thread "
      f"count, every arm runs once for {float(cctx.get('seconds', 0)):g} s, in an order rotated by one arm "
      "each round. A run starts its threads, each pinned to a CPU of its own by index (over the CPUs the "
      "process may use), sets the client up on each, starts them together and stops them after that time; "
      "its rate is the items all threads finished over the time from the start to the end of the last one. "
      "Items per second, all threads together, median [interquartile range] over the rounds; then each arm "
      "over the host alone, and over the ceiling arm when the run had it: the median of the rounds' paired "
      "ratios [95% interval]. "
      + ("The **ceiling arm** (`ceiling`, `bench_clients` only) is the library built with "
         "`HEAPFUNNEL_BENCH_CEILING`: `dbgMalloc` and its family go to the host as usual, but nothing is "
         "recorded, and `dbgFree` and `dbgRealloc` hand every block to the host with no look-up, the most any "
         "registry could reach. It is right here only because every block a client frees was made on the "
         "same arm while it was active. " if "ceiling" in cctx.get("arms", []) else "")
      + f"The runtime heap under the fast host: {runtime_heap_text(cctx)}.\n")
    if errors:
        w("**Runs that reported an error and were left out:** " + "; ".join(errors) + "\n")
    for client, label, unit in present:
        arms = [(arm, alabel) for arm, alabel in CLIENT_ARMS if c.has(name(client, arm, threads[0]))]
        w(f"### {label}\n")
        w(f"{unit.capitalize()} per second:\n")
        w("| arm | " + " | ".join(f"{t} thr" for t in threads) + " |")
        w("| --- |" + " --- |" * len(threads))
        for arm, alabel in arms:
            w(f"| {alabel} | " + " | ".join(c.rate(name(client, arm, t)).fmt(1, 0) if c.has(name(client, arm, t))
                                            else "-" for t in threads) + " |")
        w("")
        for base, blabel in (("host_only", "the host alone"), ("ceiling", "the ceiling arm")):
            if not any(c.has(name(client, base, t)) for t in threads):
                continue
            w(f"Over {blabel} (items per second, paired by round; below 1 is slower):\n")
            w("| arm | " + " | ".join(f"{t} thr" for t in threads) + " |")
            w("| --- |" + " --- |" * len(threads))
            for arm, alabel in arms:
                if arm in ("host_only", base):
                    continue
                w(f"| {alabel} | " + " | ".join(client_ratio_cells(c, client, arm, base, threads)) + " |")
            w("")
        one_thread = c.runs[name(client, "host_only", threads[0])]
        blocks = statistics.median(float(b["blocks_per_item"]) for b in one_thread)
        w(f"About {blocks:,.0f} blocks handed out per {unit[:-1]} (host alone, one thread).\n")
    w("![Real clients: throughput against threads](performance-clients.png)\n")
    if heaps:
        out += client_heaps_section(cctx, c, heaps)
    with open(markdown, "a") as f:
        f.write("\n" + "\n".join(out))

    fig, panels = plt.subplots(1, max(1, len(present)), figsize=(6 * max(1, len(present)), 5.4), squeeze=False)
    for panel, (client, label, unit) in zip(panels[0], present):
        for arm, alabel in CLIENT_ARMS:
            ts = [t for t in threads if c.has(name(client, arm, t))]
            if not ts:
                continue
            st = [c.rate(name(client, arm, t)) for t in ts]
            panel.errorbar(ts, [s.med for s in st], yerr=[[s.med - s.q1 for s in st], [s.q3 - s.med for s in st]],
                           marker="o", capsize=3, label=alabel)
        panel.set_xlabel("threads (pinned, one per CPU)")
        panel.set_ylabel(f"{unit} per second (all threads)")
        panel.set_yscale("log")
        panel.set_title(f"{label}: every block through the arm")
        panel.set_xticks(threads)
        panel.grid(True, which="both", alpha=0.3)
    # One legend for both panels, below them, so that no line is hidden.
    handles, labels = panels[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=4, fontsize=8, bbox_to_anchor=(0.5, 0.03))
    fig.text(0.5, 0.005, "medians over rounds; bars: interquartile range", ha="center", fontsize=8)
    fig.tight_layout(rect=(0, 0.14, 1, 1))
    fig.savefig(plot, dpi=110)


def client_heaps_section(cctx, c, heaps):
    """The clients on every runtime heap of the run, each heap's rows beside glibc's own, as Markdown lines."""
    runs = {"glibc": (cctx, c)}
    errors = []
    for heap, path in heaps:
        hctx, hc = load_clients(path, heap)
        runs[heap] = (hctx, Runs(hc))
        with open(path) as f:
            errors += [f"on {heap}: {e}" for e in json.load(f).get("errors", [])]
    order = [(h, label) for h, label in CLIENT_HEAPS if h in runs]
    out = []
    w = out.append
    w("### The same clients on heaps whose threads share pages\n")
    w("`BENCH_CLIENTS_HOSTS` in `scripts/bench.sh`: `bench_clients` again, the same arms and rounds, a "
      "process per runtime heap, which is the heap under the fast host (its blocks are that heap's "
      "blocks with a header) and under everything else in the process. glibc as it comes makes arenas as "
      "threads contend, so each thread's blocks mostly lie on pages of their own; with one arena, glibc's "
      "`MALLOC_ARENA_MAX=1` or Debian's jemalloc (`libjemalloc2`, by `LD_PRELOAD`) with "
      "`MALLOC_CONF=narenas:1` (its thread caches kept), every thread's blocks come from one arena and share "
      "its pages. "
      "Each run's context says where its `malloc` came from and how many arenas it had, and, for "
      "jemalloc, that the bytes it counted for a thread grew across one fast-host block; `scripts/bench.sh` "
      "refuses a run on any other heap than the one asked for. Ratios are paired within a heap's own "
      "rounds; two heaps are not paired with each other (other processes, minutes apart), so compare "
      "their rates as medians only.\n")
    for h, label in order:
        w(f"- `{h}`, {label}: {runtime_heap_text(runs[h][0])}; {runs[h][0].get('rounds')} rounds of "
          f"{float(runs[h][0].get('seconds', 0)):g} s")
    w("")
    if errors:
        w("**Runs that reported an error and were left out:** " + "; ".join(errors) + "\n")
    threads = sorted({int(n.rsplit(":", 1)[1]) for _, hc in runs.values() for n in hc.runs
                      if n.startswith("Clients/")})
    for client, label, unit in CLIENTS:
        present = [(arm, alabel) for arm, alabel in CLIENT_ARMS
                   if any(hc.has(client_run(client, arm, t)) for _, hc in runs.values() for t in threads)]
        if not present:
            continue
        w(f"#### {label} on each heap\n")
        w(f"{unit.capitalize()} per second, median [interquartile range]:\n")
        w("| arm | heap | " + " | ".join(f"{t} thr" for t in threads) + " |")
        w("| --- | --- |" + " --- |" * len(threads))
        for arm, alabel in present:
            for h, _ in order:
                hc = runs[h][1]
                w(f"| {alabel} | {h} | " + " | ".join(
                    hc.rate(client_run(client, arm, t)).fmt(1, 0) if hc.has(client_run(client, arm, t)) else "-"
                    for t in threads) + " |")
        w("")
        for base, blabel in (("host_only", "that heap's host alone"), ("ceiling", "that heap's ceiling arm")):
            if not any(hc.has(client_run(client, base, t)) for _, hc in runs.values() for t in threads):
                continue
            w(f"Over {blabel} (paired by round; below 1 is slower):\n")
            w("| arm | heap | " + " | ".join(f"{t} thr" for t in threads) + " |")
            w("| --- | --- |" + " --- |" * len(threads))
            for arm, alabel in present:
                if arm in ("host_only", base):
                    continue
                for h, _ in order:
                    w(f"| {alabel} | {h} | "
                      + " | ".join(client_ratio_cells(runs[h][1], client, arm, base, threads)) + " |")
            w("")
    return out


MEMORY_BEGIN = "<!-- memory section: written by scripts/bench_report.py -->"
MEMORY_END = "<!-- end of memory section -->"
MEMORY_WORKLOADS = (("steady", "Steady small blocks"), ("fragmentation", "Fragmentation"),
                    ("producer-consumer", "Producer and consumer"), ("large", "Large-block churn"))
MEMORY_ARMS = (("design", "design"), ("scalable", "scalable"), ("none", "host alone"))


def client_instructions_section(path, markdown):
    """Appends the clients' instruction counts, per build and per function."""
    import bench_client_instructions
    with open(path) as f:
        results = json.load(f)
    out = ["\n### The real clients' instructions\n",
           "`scripts/bench-client-instructions.sh`: each client on one thread for a fixed number of items, "
           "every arm in a process of its own under callgrind, counting only the client thread's work, with "
           "address randomisation off and a fixed environment, so that the heap's layout is the same in "
           "every run. Instructions do not move with the machine's load. \"Per block\": over the blocks "
           "the client took (each also freed), its resizes included."]
    out += bench_client_instructions.tables(results)
    with open(markdown, "a") as f:
        f.write("\n".join(out) + "\n")


def mib(v):
    return f"{v / 2**20:,.1f}"


def memory_runs(paths):
    """bench_memory's runs, by (workload, width, registry)."""
    runs = {}
    for path in paths:
        with open(path) as f:
            r = json.load(f)
        runs[(r["workload"], r["width"], r["registry"])] = r
    return runs


def memory_target_rows(runs):
    """(measure, op, target, scalable, design) for each memory target the runs cover."""
    rows = []

    def summary(workload, width, registry):
        r = runs.get((workload, width, registry))
        return r["summary"] if r else None

    def worst_peak(sm):
        peaks = [v for k, v in sm.items() if k.startswith("cycle") and k.endswith("_peak_cat24_bytes_per_peak_block")
                 and not math.isnan(v)]
        return max(peaks) if peaks else None

    measures = (
        ("steady", "steady, bytes per live block", {64: 16, 32: 8},
         lambda sm: sm["cat24_bytes_per_live_block"]),
        ("fragmentation", "fragmentation, bytes per peak live block (worst cycle's peak)", {64: 16, 32: 8},
         worst_peak),
        ("producer-consumer", "producer and consumer, bytes per live block", {64: 20, 32: 20},
         lambda sm: sm["cat24_bytes_per_live_block"]),
        ("large", "large-block churn, last sample / the one at 5 s", {64: 1.1, 32: 1.1},
         lambda sm: sm["last_over_early"]),
        ("large", "large-block churn, bytes per live block", {64: 1024, 32: 1024},
         lambda sm: sm["cat24_bytes_per_live_block"]),
    )
    for width in sorted({k[1] for k in runs}, reverse=True):
        for workload, measure, targets, value in measures:
            ss, ds = summary(workload, width, "scalable"), summary(workload, width, "design")
            if ss is None or width not in targets:
                continue
            rows.append((f"{measure}, {width}-bit", "<=", targets[width], value(ss),
                         value(ds) if ds is not None else None))
    return rows


def memory_section(paths, markdown, plot):
    """The registry's memory over time (bench_memory), into the Markdown file and a plot."""
    runs = memory_runs(paths)
    widths = sorted({k[1] for k in runs}, reverse=True)
    out = [MEMORY_BEGIN]
    w = out.append

    def run(workload, width, registry):
        return runs.get((workload, width, registry))

    def cell(v, digits=1):
        return "-" if v is None or (isinstance(v, float) and math.isnan(v)) else f"{v:,.{digits}f}"

    any_run = next(iter(runs.values()))
    frag = next((r for r in runs.values() if r["workload"] == "fragmentation"), None)
    mixes = frag["sizes"].split(",") if frag else []
    durations = {}
    for r in runs.values():
        durations.setdefault(r["workload"], {})[r["width"]] = r["duration_s"]

    def lengths(wl):
        d = durations[wl]
        if len(set(d.values())) == 1:
            return f"{wl} {next(iter(d.values())):g} s"
        return f"{wl} " + ", ".join(f"{d[width]:g} s at {width} bits" for width in sorted(d, reverse=True))
    w("## 10. The registry's memory over time\n")
    w("`bench/bench_memory.cpp`, one workload and one build of the library per process, each switched on "
      "over a host that keeps books (`bench/memory_host.cpp`: the fast host's header scheme, plus each "
      "block's category and a tag in the header). Category 24 here is what the registry *holds* at the "
      "host: bytes it was given minus bytes it gave back, sampled every "
      f"{any_run['sample_s']:g} s with the number of live blocks and the host heap's footprint "
      "(`mallinfo2()` arena + hblkhd). Every run checks the books: every block the workload was given "
      "was freed, the host gave out and took back exactly those blocks (none came from the runtime heap), "
      "and no free reached the host for a block it never gave. Each workload also runs on the host's own "
      "entry points with no library (*host alone*), for the host heap without any registry in it. "
      "Run lengths (a fragmentation run takes longer when its cycles do): " +
      "; ".join(lengths(wl) for wl, _ in MEMORY_WORKLOADS if wl in durations) + "; "
      f"scale {any_run['scale']:g} of the block counts. 64-bit: the native build; 32-bit: "
      "`linux-x86-bench` (gcc -m32).\n")
    w("- **Steady**: 4 threads, 10⁶ live blocks in all, 16–256 B, a random one freed and replaced.")
    w("- **Fragmentation**: 4 threads allocate 4·10⁶ blocks in all, free 99% (newest first) and keep a "
      "random 1% to the end; six cycles with the size mixes "
      f"{', '.join(mixes)} B "
      "(means 40 to 320 B, so that a peak fits a 32-bit process).")
    w("- **Producer and consumer**: 4 pairs, 16–256 B, a bounded queue per pair; the consumer frees once "
      "its queue holds more than 250,000, so about 10⁶ are live and every block is freed by the thread "
      "that did not allocate it.")
    w("- **Large**: 4 threads, 1,000 live blocks of 64 KiB to 4 MiB (log-uniform), a random one freed and "
      "replaced; the runtime heap's mmap threshold is set to 64 KiB, so it maps every one.\n")

    unbalanced = [f"{r['workload']} {r['registry']} {r['width']}-bit" for r in runs.values()
                  if not r["books"]["balanced"]]
    w("Books: " + ("**did not balance in " + ", ".join(unbalanced) + "**" if unbalanced else
                   f"balanced in all {len(runs)} runs") + ".\n")

    target_rows = memory_target_rows(runs)
    if target_rows:
        w("### Targets\n")
        w("For the scalable registry, from the tables below; the design registry's figure for scale.\n")
        w("| measure | target | scalable | design |")
        w("| --- | --- | --- | --- |")
        for measure, op, target, sv, dv in target_rows:
            ok = sv is not None and sv <= target
            w(f"| {measure} | {op} {target:g} | {cell(sv, 2)} ({verdict(ok)}) | {cell(dv, 2)} |")
        w("")

    w("### Bytes per live block, steady and producer-consumer\n")
    w("At the last sample. Footprint: the host heap's, against the same workload on the host alone.\n")
    w("| workload | width | registry | live blocks | category 24 (MiB) | bytes per live block | "
      "category 24 / footprint | footprint (MiB) | host alone (MiB) |")
    w("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for workload in ("steady", "producer-consumer"):
        for width in widths:
            alone = run(workload, width, "none")
            for registry in ("design", "scalable"):
                r = run(workload, width, registry)
                if r is None:
                    continue
                sm = r["summary"]
                w(f"| {workload} | {width} | {registry} | {sm['live_blocks']:,.0f} | {mib(sm['cat24_bytes'])} | "
                  f"{cell(sm['cat24_bytes_per_live_block'], 2)} | {sm['cat24_bytes'] / sm['footprint_bytes']:.3f} | "
                  f"{mib(sm['footprint_bytes'])} | "
                  f"{mib(alone['summary']['footprint_bytes']) if alone else '-'} |")
    w("")

    w("### Fragmentation, cycle by cycle\n")
    w("Category-24 bytes per peak live block, at each cycle's peak / after its free (live blocks at "
      "the peak: about 4·10⁶ plus the survivors of earlier cycles). A registry that gives back what "
      "freed blocks no longer need falls after the free.\n")
    w("| width | registry | " + " | ".join(f"cycle {k} ({m} B)" for k, m in enumerate(mixes, 1)) + " |")
    w("| --- | --- |" + " --- |" * len(mixes))
    # Each width's and registry's summary of one workload, for the runs there are.
    def summaries(workload):
        for width in widths:
            for registry in ("design", "scalable"):
                r = run(workload, width, registry)
                if r is not None:
                    yield width, registry, r["summary"]

    for width, registry, sm in summaries("fragmentation"):
        cells = [f"{cell(sm.get(f'cycle{k}_peak_cat24_bytes_per_peak_block'), 2)} / "
                 f"{cell(sm.get(f'cycle{k}_freed_cat24_bytes_per_peak_block'), 2)}"
                 for k in range(1, len(mixes) + 1)]
        w(f"| {width} | {registry} | " + " | ".join(cells) + " |")
    w("")

    w("### Large-block churn\n")
    w("Targets: flat (last sample at most 1.1 times the one at 5 s) and at most 1 KiB per live block. "
      "After: category 24 once every block is freed.\n")
    w("| width | registry | at 5 s (KiB) | last (KiB) | last / at 5 s | bytes per live block | after free (KiB) |")
    w("| --- | --- | --- | --- | --- | --- | --- |")
    for width, registry, sm in summaries("large"):
        ratio, per = sm["last_over_early"], sm["cat24_bytes_per_live_block"]
        w(f"| {width} | {registry} | {sm['early_cat24_bytes'] / 1024:,.1f} (t={sm['early_t']:.1f} s) | "
          f"{sm['last_cat24_bytes'] / 1024:,.1f} (t={sm['last_t']:.1f} s) | {ratio:.2f} ({verdict(ratio <= 1.1)}) | "
          f"{per:,.0f} ({verdict(per <= 1024)}) | {sm['after_free_cat24_bytes'] / 1024:,.1f} |")
    w("")

    w("### The host's heap after the live set is freed\n")
    w("Once every worker thread has freed its blocks and ended: free chunks in the host's heap "
      "(`mallinfo2().ordblks`), against the host alone, and what category 24 still holds then.\n")
    w("| workload | width | host alone: free chunks | design: free chunks | design: category 24 (KiB) | "
      "scalable: free chunks | scalable: category 24 (KiB) |")
    w("| --- | --- | --- | --- | --- | --- | --- |")
    for workload, _ in MEMORY_WORKLOADS:
        for width in widths:
            rs = {reg: run(workload, width, reg) for reg, _ in MEMORY_ARMS}
            if not any(rs.values()):
                continue

            def chunks(r):
                return f"{r['after_free']['ordblks']:,}" if r else "-"

            def held(r):
                return f"{r['after_free']['cat24_bytes'] / 1024:,.1f}" if r else "-"
            w(f"| {workload} | {width} | {chunks(rs['none'])} | {chunks(rs['design'])} | {held(rs['design'])} | "
              f"{chunks(rs['scalable'])} | {held(rs['scalable'])} |")
    w("")
    w("![Category 24 over time, per workload and registry](performance-memory.png)\n")
    w(MEMORY_END)
    text = "\n".join(out) + "\n"

    with open(markdown) as f:
        old = f.read()
    # In place when the file has the section already (a run of the memory
    # benchmark alone), else after everything else.
    if MEMORY_BEGIN in old and MEMORY_END in old:
        head, rest = old.split(MEMORY_BEGIN, 1)
        tail = rest.split(MEMORY_END, 1)[1].lstrip("\n")
        new = head + text + (("\n" + tail) if tail else "")
    else:
        new = old.rstrip("\n") + "\n\n" + text
    with open(markdown, "w") as f:
        f.write(new)

    fig, panels = plt.subplots(len(MEMORY_WORKLOADS), len(widths), figsize=(6 * len(widths), 3.2 * len(MEMORY_WORKLOADS)),
                               squeeze=False)
    for row, (workload, label) in enumerate(MEMORY_WORKLOADS):
        for col, width in enumerate(widths):
            panel = panels[row][col]
            for registry, rlabel in MEMORY_ARMS[:2]:
                r = run(workload, width, registry)
                if r is None:
                    continue
                ts = [s["t"] for s in r["samples"]]
                panel.plot(ts, [s["cat24_bytes"] / 2**20 for s in r["samples"]], marker=".", label=rlabel)
            panel.set_title(f"{label}, {width}-bit", fontsize=10)
            panel.set_xlabel("seconds")
            panel.set_ylabel("category 24, MiB")
            panel.grid(True, alpha=0.3)
            panel.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(plot, dpi=100)


if __name__ == "__main__":
    main()
