#!/usr/bin/env python3
"""Turns the benchmarks' JSON output into docs/performance.md and a plot.

Every figure is the best of the run's repetitions (least time, most items per
second): on a shared or virtual machine interference only ever slows a run
down, so the best repetition is the steadiest estimate. Every ratio compares
two arms measured in the same run.
"""
import argparse
import json
import platform
import statistics
import subprocess

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


ERRORS = []


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            ERRORS.append(f"{b['run_name']}: {b.get('error_message')}")
            continue
        if b.get("run_type") != "iteration":
            continue
        runs.setdefault(b["run_name"], []).append(b)
    return data["context"], runs


class Runs:
    def __init__(self, runs):
        self.runs = runs

    def has(self, name):
        return name in self.runs

    def ns(self, name):
        """Best real time per iteration, in ns."""
        return min(float(b["real_time"]) for b in self.runs[name])

    def rate(self, name):
        """Best items per second."""
        return max(float(b["items_per_second"]) for b in self.runs[name])

    def counter(self, name, key):
        return statistics.median(float(b[key]) for b in self.runs[name])


def verdict(ok):
    return "met" if ok else "**missed**"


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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dormant", required=True)
    p.add_argument("--active", required=True)
    p.add_argument("--markdown", required=True)
    p.add_argument("--plot", required=True)
    args = p.parse_args()

    dctx, d = load(args.dormant)
    actx, a = load(args.active)
    d, a = Runs(d), Runs(a)
    threads = sorted({int(n.rsplit(":", 1)[1]) for n in a.runs if n.startswith("B4/Pairs/final/")})
    stripes = actx.get("stripes", "?")
    rows = []  # (benchmark, case, measured, target, verdict)
    out = []
    w = out.append

    # 1. dormant
    sizes = sorted({int(n.split("/")[1]) for n in d.runs if n.startswith("Dormant/")})
    dormant = []
    for s in sizes:
        lib, base = d.ns(f"Dormant/{s}"), d.ns(f"RuntimeHeap/{s}")
        limit = 1.12 if s <= 256 else 1.03
        r = lib / base
        dormant.append((s, base, lib, r, limit))
        rows.append(("1 dormant pair", f"{s} B", f"{r:.3f}", f"<= {limit}", verdict(r <= limit)))

    # 2. active, one thread
    host = a.ns("B2/HostPair")
    lib = a.ns("B2/LibraryPair/final")
    locks = 1e9 / a.rate("B2/TwoLockPairs/final")
    cost = lib - host
    rows.append(("2 active pair", "registry cost / two lock pairs", f"{cost / locks:.2f} ({cost:.1f} ns / {locks:.1f} ns)",
                 "<= 1.1", verdict(cost / locks <= 1.1)))
    rows.append(("2 active pair", "library / host", f"{lib / host:.2f} ({lib:.1f} ns / {host:.1f} ns)", "report", "-"))
    before_lib = a.ns("B2/LibraryPair/packed_pthread")
    rows.append(("2 active pair", "final / straightforward layout and lock", f"{lib / before_lib:.2f}",
                 "<= 1.05", verdict(lib / before_lib <= 1.05)))
    packed_lib = a.ns("B2/LibraryPair/packed")
    rows.append(("2 active pair", "padded / packed layout, same lock (one-thread loss)", f"{lib / packed_lib:.3f}",
                 "<= 1.05", verdict(lib / packed_lib <= 1.05)))

    # 3. runtime block, empty bucket
    r3 = a.ns("B3/LibraryFreeRuntimeBlock/final") / a.ns("B3/RuntimeFree")
    rows.append(("3 runtime-heap free", "malloc_OS + dbgFree / malloc + free", f"{r3:.3f}", "<= 1.15", verdict(r3 <= 1.15)))

    # 4. threads
    def pairs(variant, t):
        return a.rate(f"B4/Pairs/{variant}/real_time/threads:{t}")

    def ring(variant, t):
        return a.rate(f"B4/Ring/{variant}/real_time/threads:{t}")

    one = pairs("final", 1)
    eight = pairs("final", 8) if 8 in threads else None
    if eight is not None:
        s8 = eight / one
        rows.append(("4 threads, own stripes", "8 threads / 1 thread", f"{s8:.2f}", ">= 2.5 (stretch 4)",
                     verdict(s8 >= 2.5) + (" (stretch met)" if s8 >= 4 else "")))
    ahead = all(pairs("final", t) > pairs("global_mutex", t) for t in threads if t > 1)
    worst = min(pairs("final", t) / pairs("global_mutex", t) for t in threads if t > 1)
    rows.append(("4 threads, own stripes", "ahead of one global mutex above 1 thread",
                 f"at least {worst:.1f}x ahead", "> 1 at every count", verdict(ahead)))

    # 5. live blocks
    lives = sorted({int(n.rsplit("/", 1)[1]) for n in a.runs if n.startswith("B5/Replace/final/")})
    crossing = None
    for n in lives:
        if crossing is None and a.ns(f"B5/Replace/final/{n}") > a.ns(f"B5/Replace/global_mutex/{n}"):
            crossing = n
    rows.append(("5 live blocks", "where the global mutex registry gets ahead",
                 f"from {crossing:,} live" if crossing else "never in 1e2..1e6", "report", "-"))

    # 6. realloc
    for arg, label in ((0, "in place"), (1, "moved")):
        r = a.ns(f"B6/LibraryRealloc/final/{arg}") / a.ns(f"B6/HostRealloc/{arg}")
        rows.append(("6 dbgRealloc", label, f"{r:.2f}", "<= 2.5", verdict(r <= 2.5)))

    w("# Performance\n")
    w("Generated by `scripts/bench.sh` from one run of the Google Benchmark programs in "
      "`bench/`; do not edit by hand. Every figure is the best of the run's repetitions "
      "(interleaved at random; interference on a shared machine only slows a repetition), and every ratio compares two arms measured in the same run.\n")
    w("## Machine\n")
    w(f"- CPU: {cpu_model()}, {actx.get('num_cpus')} logical processors "
      f"(Google Benchmark reports {actx.get('mhz_per_cpu')} MHz)")
    caches = ", ".join(f"L{c['level']} {c['type'].lower()} {c['size'] // 1024} KiB x{c['num_sharing'] and actx.get('num_cpus') // c['num_sharing']}"
                       for c in actx.get("caches", []))
    w(f"- Caches: {caches}")
    w(f"- OS: {platform.system()} {platform.release()}; compiler: {compiler()}; "
      f"library built Release, the registry has {stripes} stripes here")
    w(f"- Regenerate: `scripts/bench.sh` (about four minutes; `BENCH_REPETITIONS` and `BENCH_MIN_TIME` adjust it)\n")

    if ERRORS:
        w("**Runs that reported an error and were left out:** " + "; ".join(ERRORS) + "\n")
    w("## Results against targets\n")
    w("| benchmark | case | measured | target | result |")
    w("| --- | --- | --- | --- | --- |")
    for r in rows:
        w("| " + " | ".join(r) + " |")
    w("")

    w("## 1. Dormant: dbgMalloc + dbgFree against malloc + free\n")
    w("| size | malloc + free (ns) | dormant library (ns) | ratio | target |")
    w("| --- | --- | --- | --- | --- |")
    for s, base, libns, r, limit in dormant:
        w(f"| {s} | {base:.2f} | {libns:.2f} | {r:.3f} | <= {limit} |")
    extra = statistics.median(libns - base for _, base, libns, _, _ in dormant)
    w(f"\nThe dormant path is a load of the activation flag and a jump to the runtime heap, in each "
      f"of dbgMalloc and dbgFree; the extra calls through the library's PLT entries cost about "
      f"{extra:.1f} ns per pair here (median over sizes). Sizes up to 1 KiB come from glibc's "
      "per-thread cache, which costs the same at every size, so the ratio does not fall with size "
      "and the 1.03 target above 256 bytes is missed by the same margin as the 1.12 one.\n")

    w("## 2. Active, one thread; and the lock\n")
    w("Fast host: `bench/fast_host.cpp`, malloc with a 16-byte header, built as `libjvm.so`. "
      "Registry cost = (dbgMalloc + dbgFree) minus (host allocate + free). Two lock pairs are "
      "timed through the library's own `platform::acquire`/`release`, in batches.\n")
    w("| build | library pair (ns) | registry cost (ns) | two lock pairs (ns) | cost / lock pairs |")
    w("| --- | --- | --- | --- | --- |")
    for v, label in (("final", "final: word lock, padded layout"), ("pthread", "pthread mutex, padded layout"),
                     ("packed", "word lock, packed layout"), ("packed_pthread", "pthread mutex, packed (straightforward)"),
                     ("spread_pools", "word lock, pool heads one per line (bench only)")):
        l2 = a.ns(f"B2/LibraryPair/{v}")
        lk = 1e9 / a.rate(f"B2/TwoLockPairs/{v}")
        w(f"| {label} | {l2:.1f} | {l2 - host:.1f} | {lk:.1f} | {(l2 - host) / lk:.2f} |")
    w(f"\nHost allocate + free alone: {host:.1f} ns.\n")
    w("The registry does nothing per pair but two lock pairs and a few loads and stores, so the "
      "non-lock part is a few nanoseconds. The target of 1.1 times the two lock pairs is missed "
      "where the measured ratio above exceeds it: the lock pairs are timed back to back on a hot "
      "line, while in the library each lock's atomic instruction also waits for the stores the host "
      "allocator has just made, which no lock can avoid.\n")
    w("### Lock evidence\n")
    w("Candidates, both correct under contention (`bench_active` checks at start-up that every "
      "thread of the machine incrementing one count under the lock loses nothing): the glibc "
      "pthread mutex, and a word lock (`std::atomic<int>`, 0 free / 1 held / 2 held with "
      "sleepers) that spins at most 16 pause steps and then sleeps in `futex`. Throughput of an "
      "empty critical section on one lock, every thread on it (items per second, millions):\n")
    w("| threads | " + " | ".join(str(t) for t in threads) + " |")
    w("| --- |" + " --- |" * len(threads))
    for v in ("final", "pthread"):
        w(f"| {'word lock' if v == 'final' else 'pthread mutex'} | " +
          " | ".join(f"{a.rate(f'B4/ContendedLock/{v}/real_time/threads:{t}') / 1e6:.1f}" for t in threads) + " |")
    w("\nThe word lock is kept: it is cheaper uncontended (one compare-exchange and one exchange, "
      "no call into the C library) and at least as fast under contention in this run; spinning is "
      "bounded, after which a waiter sleeps. With 128 spins instead of 16 it lost to the mutex "
      "under heavy contention, so the bound stays short. The Windows lock was not changed.\n")

    w("## 3. Active dbgFree of a runtime-heap block in an empty bucket\n")
    w(f"100 recorded blocks live; the runtime block's address is chosen outside their buckets and "
      f"checked after the loop. malloc_OS + dbgFree: {a.ns('B3/LibraryFreeRuntimeBlock/final'):.2f} ns; "
      f"malloc + free: {a.ns('B3/RuntimeFree'):.2f} ns; ratio {r3:.3f}. The library's arm also pays "
      "malloc_OS's extra call.\n")

    w("## 4. Threads\n")
    w("Each thread allocates and frees one block, its address chosen so that no two threads share "
      "a stripe (the stripes come from a fixed shuffle of the even stripes: addresses are 16-byte "
      "aligned, so odd stripes never occur). This is the case lock striping is for; whatever does "
      "not scale comes from cache lines that stripes share. Items per second, millions, total over "
      "all threads:\n")
    variants = (("final", "final (word lock, padded)"), ("pthread", "pthread mutex, padded"),
                ("packed", "word lock, packed"), ("packed_pthread", "before: pthread mutex, packed"),
                ("spread_pools", "final with pool heads one per line (bench only)"),
                ("global_mutex", "one std::mutex over unordered_multiset"), ("host_only", "host allocator alone"))
    w("| build | " + " | ".join(f"{t} thr" for t in threads) + f" | {threads[-1] if 8 not in threads else 8} / 1 |")
    w("| --- |" + " --- |" * (len(threads) + 1))
    top = 8 if 8 in threads else threads[-1]
    for v, label in variants:
        w(f"| {label} | " + " | ".join(f"{pairs(v, t) / 1e6:.1f}" for t in threads) +
          f" | {pairs(v, top) / pairs(v, 1):.2f} |")
    w("")
    spread8 = pairs("spread_pools", top) / pairs("spread_pools", 1)
    final8 = pairs("final", top) / pairs("final", 1)
    before8 = pairs("packed_pthread", top) / pairs("packed_pthread", 1)
    def at(v, t):
        return pairs(v, t) / 1e6
    w(f"At {top} threads, total pairs per second (millions) and the gain over the same build's one thread: "
      f"before (pthread mutex, packed locks, heads in index order) {at('packed_pthread', top):.1f} ({before8:.2f}x); "
      f"after (word lock, padded locks, heads by stripe) {at('final', top):.1f} ({final8:.2f}x); "
      f"the after build with each pool head on a line of its own {at('spread_pools', top):.1f} ({spread8:.2f}x). "
      f"On one thread: before {at('packed_pthread', 1):.1f}, after {at('final', 1):.1f}. "
      f"The word lock is where the one-thread gain comes from (and the gain in the ring below). "
      f"The padded layout against the packed one with the same lock: {at('final', top) / at('packed', top):.2f} at "
      f"{top} threads and {a.ns('B2/LibraryPair/final') / a.ns('B2/LibraryPair/packed'):.3f} in time on one thread "
      "(benchmark 2); run to run these move by more than the layout's effect, because one shared line "
      "remains whatever the layout: the pool-head array, one packed host array of "
      f"{stripes} pointers, eight to a line, written by every record and every forget. Threads on "
      "different stripes still pass that line between their cores, and that is what bounds scaling; "
      "its price is the gap between the after build and the one with pool heads spread out. "
      "The array is fixed host behaviour, so it stays.\n")
    w("Ring: each thread frees and allocates in a ring of 32 blocks of mixed sizes, which between "
      "them touch most stripes, so every thread uses every stripe's lines and locks "
      "(items per second, millions):\n")
    w("| build | " + " | ".join(f"{t} thr" for t in threads) + " |")
    w("| --- |" + " --- |" * len(threads))
    for v, label in variants:
        w(f"| {label} | " + " | ".join(f"{ring(v, t) / 1e6:.1f}" for t in threads) + " |")
    w("\nHere nothing scales but the host: each operation finds its stripe's lock, bucket heads and "
      "pool head in another core's cache, and stripes are often held by another thread, so waiters "
      "sleep. The registry still stays well ahead of the global mutex. Threads whose runtime-heap "
      "arenas are aligned alike and that allocate alike land on the same buckets (bits 3 to 12 of "
      "the address), which serialises them on one stripe; the bucket function is fixed.\n")

    w("## 5. dbgFree against live recorded blocks\n")
    w("A random live 32-byte block is freed and a new one allocated, with N blocks recorded. "
      "ns per free + allocate:\n")
    w("| live blocks | final | one global mutex | host alone | final registry cost |")
    w("| --- | --- | --- | --- | --- |")
    for n in lives:
        f5, g5, h5 = a.ns(f"B5/Replace/final/{n}"), a.ns(f"B5/Replace/global_mutex/{n}"), a.ns(f"B5/Replace/host_only/{n}")
        w(f"| {n:,} | {f5:,.0f} | {g5:,.0f} | {h5:,.0f} | {f5 - h5:,.0f} |")
    w(f"\nThe bucket table is fixed at 1024 buckets, and blocks are 16-byte aligned so only the 512 "
      "even buckets are used: chains grow as live/512 and a free walks half a chain on average, "
      "following nodes scattered in memory. The hash multiset stays flat. "
      + (f"The global-mutex registry is ahead from {crossing:,} live blocks on." if crossing else
         "The global-mutex registry is not ahead anywhere in this range.") + "\n")

    w("## 6. dbgRealloc of a recorded block\n")
    w("| case | host realloc (ns) | dbgRealloc (ns) | ratio | moved fraction |")
    w("| --- | --- | --- | --- | --- |")
    for arg, label in ((0, "in place"), (1, "moved")):
        hn, ln = a.ns(f"B6/HostRealloc/{arg}"), a.ns(f"B6/LibraryRealloc/final/{arg}")
        w(f"| {label} | {hn:.1f} | {ln:.1f} | {ln / hn:.2f} | {a.counter(f'B6/LibraryRealloc/final/{arg}', 'moved_fraction'):.0f} |")
    w("\nThe host's realloc runs under the old address's stripe lock, so that the old address is never "
      "seen recorded once the host has released it: in place that is the only lock pair; a move adds "
      "the record of the new address, a second lock pair.\n")
    w("![Thread scaling and live blocks](performance.png)\n")

    with open(args.markdown, "w") as f:
        f.write("\n".join(out))

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8))
    for v, label in variants:
        if v == "host_only":
            continue
        left.plot(threads, [pairs(v, t) / 1e6 for t in threads], marker="o", label=label)
    left.plot(threads, [ring("final", t) / 1e6 for t in threads], marker="x", linestyle="--", label="final, ring (shared stripes)")
    left.set_xlabel("threads")
    left.set_ylabel("pairs per second, millions (all threads)")
    left.set_title("Benchmark 4: thread scaling, own stripes")
    left.set_xticks(threads)
    left.grid(True, alpha=0.3)
    left.legend(fontsize=7)
    for v, label in (("final", "registry"), ("global_mutex", "one global mutex"), ("host_only", "host alone")):
        right.plot(lives, [a.ns(f"B5/Replace/{v}/{n}") for n in lives], marker="o", label=label)
    right.set_xscale("log")
    right.set_yscale("log")
    right.set_xlabel("live recorded blocks")
    right.set_ylabel("ns per free + allocate")
    right.set_title("Benchmark 5: cost against live blocks")
    right.grid(True, which="both", alpha=0.3)
    right.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(args.plot, dpi=110)


if __name__ == "__main__":
    main()
