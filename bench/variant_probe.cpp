// Linked only into the benchmark builds of the library: lets a benchmark time
// the library's own lock exactly as the registry calls it (across a unit
// boundary, through platform::acquire and release), on a line of its own,
// ask which registry the build has, and read the counting build's ways
// (scalable/path_counts.h).
#include "platform.h"
#include "registry.h"
#include "scalable/path_counts.h"

#include <cstdint>
#include <cstring>

// The Windows counting build (bench/CMakeLists.txt) exports these from its
// DLL beside what heapfunnel.def lists.
#if defined(_WIN32)
#define HEAPFUNNEL_BENCH_EXPORT __declspec(dllexport)
#else
#define HEAPFUNNEL_BENCH_EXPORT __attribute__((visibility("default")))
#endif

namespace {
struct alignas(128) ProbeLock {
    heapfunnel::platform::Lock lock;
};
ProbeLock probe;
bool probeReady;
// A lock and the count it guards, for many threads at once. Set up by
// heapfunnelBenchGuardedCount before any thread uses it.
struct alignas(128) Guarded {
    heapfunnel::platform::Lock lock;
    std::int64_t count;
};
Guarded guarded;
} // namespace

// Resets the guarded count and returns what it was.
extern "C" HEAPFUNNEL_BENCH_EXPORT std::int64_t heapfunnelBenchGuardedCount() {
    static bool ready = false;
    if (!ready) {
        heapfunnel::platform::initLock(&guarded.lock);
        ready = true;
    }
    std::int64_t count = guarded.count;
    guarded.count = 0;
    return count;
}

// Adds `n` to the guarded count one step at a time, each step under the lock.
extern "C" HEAPFUNNEL_BENCH_EXPORT void heapfunnelBenchGuardedIncrements(std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        heapfunnel::platform::acquire(&guarded.lock);
        // A volatile step so the compiler cannot fold the loop into one add.
        *static_cast<volatile std::int64_t *>(&guarded.count) = guarded.count + 1;
        heapfunnel::platform::release(&guarded.lock);
    }
}

extern "C" HEAPFUNNEL_BENCH_EXPORT void heapfunnelBenchLockPairs(std::int64_t pairs) {
    if (!probeReady) {
        heapfunnel::platform::initLock(&probe.lock);
        probeReady = true;
    }
    for (std::int64_t i = 0; i < pairs; ++i) {
        heapfunnel::platform::acquire(&probe.lock);
        heapfunnel::platform::release(&probe.lock);
    }
}

extern "C" HEAPFUNNEL_BENCH_EXPORT std::int32_t heapfunnelBenchStripeCount() {
    // Zero until the build is switched on (no registry chosen yet); the
    // scalable registry has no stripes, and non-zero says the build is active.
    const char *name = heapfunnel::registryName();
    if (name == nullptr) return 0;
    return std::strcmp(name, "design") == 0 ? heapfunnel::registryStripeCount() : 1;
}

// "design" or "scalable": which registry this build was activated with;
// "ceiling" for the build that records nothing (bench/CMakeLists.txt), once
// active, whatever registry activation set up and then left empty.
extern "C" HEAPFUNNEL_BENCH_EXPORT const char *heapfunnelBenchRegistryName() {
#if defined(HEAPFUNNEL_BENCH_CEILING)
    if (heapfunnel::registryName() != nullptr) return "ceiling";
#endif
    return heapfunnel::registryName();
}

// The counting build's counts so far, one per way in path_counts.h's order,
// at most `capacity` of them into `counts`: how many it has, 0 for a build
// that does not count.
extern "C" HEAPFUNNEL_BENCH_EXPORT std::int32_t heapfunnelBenchPathCounts(std::uint64_t *counts,
                                                                          std::int32_t capacity) {
#if defined(HEAPFUNNEL_BENCH_COUNT_PATHS)
    using namespace heapfunnel::pathcounts;
    constexpr auto ways = static_cast<std::int32_t>(pathCount);
    for (std::int32_t i = 0; i < capacity && i < ways; ++i) counts[i] = counters[i].n.load(std::memory_order_relaxed);
    return ways;
#else
    (void)counts;
    (void)capacity;
    return 0;
#endif
}
