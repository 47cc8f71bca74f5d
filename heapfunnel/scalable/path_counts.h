// Which way each record, forget and realloc of the scalable registry took,
// counted, for benchmarks only: HEAPFUNNEL_BENCH_COUNT_PATHS is defined by
// the counting build (hf_bench_counting, bench/CMakeLists.txt) and never in
// a shipped one. Absent, HEAPFUNNEL_COUNT_PATH is nothing at all.
//
// Each operation is counted once, where its way is decided:
// - the owner's way: a known page whose run is the calling thread's (the
//   inline paths of fast_path.h);
// - the others' way: a known page whose run is another thread's
//   (recordAsOther, forgetAsOther, and a realloc's flipBit);
// - the general way: a page the directory does not know
//   (recordPastDirectory, forgetPastDirectory, reallocFound).
// A realloc on a known page counts once, by whose run it found. A run taken
// over from an ended owner (claimed, ownership.cpp) counts as a claim on
// whichever way it happened; the operation still counts where it was sent.
#pragma once

#if defined(HEAPFUNNEL_BENCH_COUNT_PATHS)

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace heapfunnel::pathcounts {

// In this order in what the bench probe hands out (bench/variant_probe.cpp).
enum Path : unsigned {
    ownRecord,
    ownForget,
    ownRealloc,
    othersRecord,
    othersForget,
    othersRealloc,
    claimedRun,
    generalRecord,
    generalForget,
    generalRealloc,
    pathCount
};

// A line each, so that counting one way does not slow the others'. Relaxed:
// the counting build is never timed, and the reader reads between runs.
struct alignas(64) Counter {
    std::atomic<std::uint64_t> n{0};
};
inline Counter counters[pathCount];

inline void note(Path path) { counters[path].n.fetch_add(1, std::memory_order_relaxed); }

} // namespace heapfunnel::pathcounts

#define HEAPFUNNEL_COUNT_PATH(path) ::heapfunnel::pathcounts::note(::heapfunnel::pathcounts::path)

#else

#define HEAPFUNNEL_COUNT_PATH(path)

#endif
