// Benchmarks 2 to 6: the active library against the host allocator it calls
// and against other registries wrapped around the same host (one global
// mutex, TBB's concurrent_hash_map, libcuckoo's cuckoohash_map), all in one
// process. The fast host and the builds of the library (see CMakeLists.txt:
// the default table, the 2^16-bucket one and the scalable registry) are
// opened at run time; each build is switched on through
// setInitialisationCompleteForWrappers with a fake JNIEnv, and keeps its own
// registry. The arms are those of arms.h, shared with bench_clients.
#include "arms.h"
#include "idle_thread.h"

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace bench;

// The lock must keep its count exact with every thread of the machine on it.
void checkLocksUnderContention() {
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    constexpr std::int64_t steps = 200000;
    for (Library &l : libraries) {
        l.guardedCount();
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&l] { l.guardedIncrements(steps); });
        for (std::thread &t : pool) t.join();
        std::int64_t got = l.guardedCount();
        if (got != steps * threads) fail("lock lost updates under contention in " + l.name);
    }
}

unsigned bucketOf(const void *p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) >> 3) & 1023u; }

std::uint64_t nextRandom(std::uint64_t &s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// ---- 2: one thread, one block allocated and freed. ----
template <class Arm> void singlePair(benchmark::State &state, Arm arm) {
    for (auto _ : state) {
        void *p = arm.alloc(64);
        benchmark::DoNotOptimize(p);
        arm.release(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// Items are two uncontended lock/unlock pairs, timed in batches.
void twoLockPairs(benchmark::State &state, const Library *l) {
    constexpr std::int64_t batch = 1000;
    for (auto _ : state) l->lockPairs(2 * batch);
    state.SetItemsProcessed(state.iterations() * batch);
}

// The yardstick for the registry's one-thread cost: two uncontended pthread
// mutex lock/unlock pairs, in this process that has more than one thread, so
// glibc takes them with its atomic instructions. Items are two pairs.
pthread_mutex_t yardstickMutex = PTHREAD_MUTEX_INITIALIZER;

__attribute__((noinline)) void pthreadLockPairs(std::int64_t pairs) {
    for (std::int64_t i = 0; i < pairs; ++i) {
        pthread_mutex_lock(&yardstickMutex);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&yardstickMutex);
    }
}

void twoPthreadLockPairs(benchmark::State &state) {
    constexpr std::int64_t batch = 1000;
    for (auto _ : state) pthreadLockPairs(2 * batch);
    state.SetItemsProcessed(state.iterations() * batch);
}

// ---- 3: a runtime-heap block whose bucket holds no recorded block. ----
void runtimeFree(benchmark::State &state) {
    for (auto _ : state) {
        void *p = std::malloc(64);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void libraryFreeOfRuntimeBlock(benchmark::State &state, const Library *l) {
    // Some recorded blocks are live, as in a real process; the runtime block
    // is chosen outside their buckets (buckets of the default table; the
    // scalable registry has none, and finds a runtime block's count zero
    // wherever it lies).
    std::vector<void *> recorded;
    bool taken[1024] = {};
    for (int i = 0; i < 100; ++i) {
        recorded.push_back(l->malloc(64, callsite, category));
        taken[bucketOf(recorded.back())] = true;
    }
    std::vector<void *> held;
    void *chosen = nullptr;
    while (chosen == nullptr) {
        void *p = l->mallocOS(64);
        if (taken[bucketOf(p)])
            held.push_back(p);
        else
            chosen = p;
    }
    // Freed last, so the runtime heap hands it out again first.
    l->free(chosen);
    void *last = nullptr;
    for (auto _ : state) {
        void *p = l->mallocOS(64);
        benchmark::DoNotOptimize(p);
        last = p;
        l->free(p);
    }
    state.SetItemsProcessed(state.iterations());
    if (last != chosen || taken[bucketOf(last)]) state.SkipWithError("runtime block landed in a used bucket");
    for (void *p : held) l->free(p);
    for (void *p : recorded) l->free(p);
}

// A runtime-heap free with 10^4 recorded blocks live, against a plain free:
// a ring of 1024 runtime-heap blocks of 16 to 256 bytes, each step freeing the
// oldest (through dbgFree) and allocating its replacement (malloc_OS). The
// plain arm runs the same ring on malloc and free, with 10^4 host blocks live.
constexpr std::size_t recordedLive = 10000;

template <class Malloc, class Free> void runtimeRing(benchmark::State &state, Malloc allocate, Free release) {
    constexpr std::size_t ringLength = 1024;
    std::vector<void *> ring(ringLength);
    std::vector<std::size_t> sizes(ringLength);
    std::uint64_t seed = 0x2545F4914F6CDD1Dull;
    for (std::size_t i = 0; i < ringLength; ++i) {
        sizes[i] = 16 + 16 * (nextRandom(seed) % 16);
        ring[i] = allocate(sizes[i]);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        release(ring[i]);
        ring[i] = allocate(sizes[i]);
        benchmark::DoNotOptimize(ring[i]);
        i = (i + 1) % ringLength;
    }
    for (void *p : ring) release(p);
    state.SetItemsProcessed(state.iterations());
}

std::vector<void *> liveBlocks(void *(*allocate)(std::size_t)) {
    std::vector<void *> live(recordedLive);
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    for (void *&p : live) p = allocate(16 + 16 * (nextRandom(seed) % 16));
    return live;
}

const Library *ringLibrary; // set just before each run of the library's arm

void runtimeFreeAmongRecorded(benchmark::State &state, const Library *l) {
    ringLibrary = l;
    std::vector<void *> live = liveBlocks([](std::size_t n) { return ringLibrary->malloc(n, callsite, category); });
    runtimeRing(state, [l](std::size_t n) { return l->mallocOS(n); }, [l](void *p) { l->free(p); });
    for (auto it = live.rbegin(); it != live.rend(); ++it) l->free(*it);
}

void plainFreeAmongHostBlocks(benchmark::State &state) {
    std::vector<void *> live = liveBlocks([](std::size_t n) { return host.allocate(n, callsite, category); });
    runtimeRing(state, [](std::size_t n) { return std::malloc(n); }, [](void *p) { std::free(p); });
    for (void *p : live) host.release(p);
}

// ---- 4: threads at once. ----
// Pairs: each thread allocates and frees one block, as in benchmark 2, its
// address chosen so that no two threads share a stripe: the case lock
// striping is for, where any slowdown comes from lines the stripes share.
// Without the choice, glibc gives each thread an arena aligned alike, so
// threads with the same allocation history get the same addresses modulo
// 8 KiB, the same bucket and one stripe. Blocks are 16-byte aligned, so only
// even stripes occur. Thread t takes stripe targetStripe[t]: even stripes in
// a fixed shuffled order, as unrelated threads' addresses would fall, the
// same for every arm: the stripes are those of the first striped build
// loaded, for every arm, the scalable registry and the arms without stripes
// included, so that all run on the same addresses (for the scalable registry
// that means threads whose counts lie on lines of their own). Without a
// striped build there is no choice to make (one stripe).
std::int32_t benchStripes = 1;
std::vector<unsigned> targetStripe;

void chooseTargetStripes() {
    for (unsigned s = 0; s < static_cast<unsigned>(benchStripes); s += 2) targetStripe.push_back(s);
    std::uint64_t seed = 12345;
    for (std::size_t i = targetStripe.size() - 1; i > 0; --i)
        std::swap(targetStripe[i], targetStripe[nextRandom(seed) % (i + 1)]);
}

unsigned stripeOf(const void *p) { return bucketOf(p) & static_cast<unsigned>(benchStripes - 1); }

template <class Arm> void threadPairs(benchmark::State &state, Arm arm) {
    unsigned want = targetStripe[static_cast<std::size_t>(state.thread_index()) % targetStripe.size()];
    std::vector<void *> rejected;
    void *p = nullptr;
    std::vector<void *> spacers;
    while (p == nullptr && rejected.size() < 65536) {
        // Successive candidates step by one chunk size, which may reach only
        // some stripes; a spacer of varying size now and then shifts them.
        if (rejected.size() % 8 == 7) spacers.push_back(std::malloc(8 + 16 * (spacers.size() % 5)));
        void *candidate = host.allocate(64, callsite, category);
        if (stripeOf(candidate) == want) {
            // The runtime heap hands the same chunk straight back.
            host.release(candidate);
            p = arm.alloc(64);
            if (p != candidate) {
                arm.release(p);
                p = nullptr;
            }
        } else {
            rejected.push_back(candidate);
        }
    }
    if (p == nullptr) {
        state.SkipWithError("no block in the wanted stripe");
        for (auto _ : state) {
        }
        for (void *r : rejected) host.release(r);
        for (void *r : spacers) std::free(r);
        return;
    }
    arm.release(p);
    void *last = nullptr;
    for (auto _ : state) {
        void *q = arm.alloc(64);
        benchmark::DoNotOptimize(q);
        last = q;
        arm.release(q);
    }
    if (stripeOf(last) != want) state.SkipWithError("block left its stripe");
    for (void *r : rejected) host.release(r);
    for (void *r : spacers) std::free(r);
    state.SetItemsProcessed(state.iterations());
}

// Ring: each thread keeps 1024 live blocks, each slot with a fixed size drawn
// from 16 to 256 bytes, and each step frees the oldest and allocates its
// replacement. The addresses land wherever the heap puts them, so every thread
// uses every reachable bucket and stripe. Threads are pinned one per CPU.
template <class Arm> void threadRing(benchmark::State &state, Arm arm) {
    Pinned pin(state.thread_index());
    constexpr std::size_t ringLength = 1024;
    std::vector<void *> ring(ringLength);
    std::vector<std::size_t> sizes(ringLength);
    std::uint64_t seed = 0x9e3779b97f4a7c15ull + 7919 * static_cast<std::uint64_t>(state.thread_index());
    for (std::size_t i = 0; i < ringLength; ++i) {
        sizes[i] = 16 + 16 * (nextRandom(seed) % 16);
        ring[i] = arm.alloc(sizes[i]);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        arm.release(ring[i]);
        ring[i] = arm.alloc(sizes[i]);
        benchmark::DoNotOptimize(ring[i]);
        i = (i + 1) % ringLength;
    }
    for (void *p : ring) arm.release(p);
    state.SetItemsProcessed(state.iterations());
}

// Lock evidence under contention: every thread on one lock and its count.
void contendedLock(benchmark::State &state, const Library *l) {
    constexpr std::int64_t batch = 100;
    for (auto _ : state) l->guardedIncrements(batch);
    state.SetItemsProcessed(state.iterations() * batch);
}

// ---- 5: a random live block freed and replaced, with `live` blocks recorded. ----
// For a build of the library, also what it holds from the host in category
// 24 while the blocks are live, per live block: everything it has obtained
// since it was switched on, since it gives nothing back.
template <class Arm> void replaceAmongLive(benchmark::State &state, Arm arm) {
    auto live = static_cast<std::size_t>(state.range(0));
    std::vector<void *> blocks(live);
    for (void *&p : blocks) p = arm.alloc(32);
    if constexpr (std::is_same_v<Arm, LibraryArm>)
        state.counters["c24_bytes_per_live"] =
            static_cast<double>(bookkeepingBytes(*arm.l)) / static_cast<double>(live);
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    for (auto _ : state) {
        std::size_t i = nextRandom(seed) % live;
        arm.release(blocks[i]);
        blocks[i] = arm.alloc(32);
        benchmark::DoNotOptimize(blocks[i]);
    }
    // Newest first: each is then at the head of its chain, so tearing down a
    // million blocks does not cost a million chain walks.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) arm.release(*it);
    state.SetItemsProcessed(state.iterations());
}

// Bookkeeping per live thread. Every processor's worth of threads start
// while the build's category-24 bytes are read before and after, in two
// steps, every thread staying alive until both are read:
// - handed over: each thread resizes in place a recorded block the main
//   thread made (forget and record at the same address: 100 to 96 bytes stay
//   in the fast host's block), frees another one and frees a runtime-heap
//   block. Only addresses the registry already covers, so any growth is state
//   the registry keeps per thread;
// - own blocks: each thread then allocates 16 blocks from its own arena. A
//   registry indexed by address may need new levels there (until an arena is
//   reused by a later thread), a striped one only nodes.
void bookkeepingPerThread(benchmark::State &state, const Library *l) {
    const std::size_t threads = std::max<std::size_t>(2, cpus.size());
    constexpr std::size_t own = 16;
    double handedOver = 0, ownBlocks = 0, sameAddress = 0;
    for (auto _ : state) {
        std::vector<void *> kept(threads), freed(threads), runtime(threads), blocks(threads * own);
        for (std::size_t t = 0; t < threads; ++t) {
            kept[t] = l->malloc(100, callsite, category);
            freed[t] = l->malloc(64, callsite, category);
            runtime[t] = l->mallocOS(64);
        }
        std::size_t before = bookkeepingBytes(*l);
        std::vector<void *> resized(threads);
        std::atomic<std::size_t> handed{0}, allocated{0};
        std::atomic<int> phase{0};
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                Pinned pin(static_cast<int>(t));
                resized[t] = l->realloc(kept[t], 96, callsite, category);
                l->free(freed[t]);
                l->free(runtime[t]);
                handed.fetch_add(1);
                while (phase.load() < 1) std::this_thread::yield();
                for (std::size_t i = 0; i < own; ++i) blocks[t * own + i] = l->malloc(64, callsite, category);
                allocated.fetch_add(1);
                while (phase.load() < 2) std::this_thread::yield();
            });
        while (handed.load() < threads) std::this_thread::yield();
        std::size_t afterHandOver = bookkeepingBytes(*l);
        phase.store(1);
        while (allocated.load() < threads) std::this_thread::yield();
        std::size_t afterOwn = bookkeepingBytes(*l);
        phase.store(2);
        for (std::thread &t : pool) t.join();
        handedOver += static_cast<double>(afterHandOver - before);
        ownBlocks += static_cast<double>(afterOwn - afterHandOver);
        for (std::size_t t = 0; t < threads; ++t) sameAddress += resized[t] == kept[t];
        for (void *p : resized) l->free(p);
        for (void *p : blocks) l->free(p);
    }
    auto perThread = static_cast<double>(state.iterations()) * static_cast<double>(threads);
    state.counters["c24_bytes_per_thread"] = handedOver / perThread;
    state.counters["c24_bytes_per_thread_own_blocks"] = ownBlocks / perThread;
    // 1 when every resize stayed in place, as the fast host's rule makes it.
    state.counters["same_address_fraction"] = sameAddress / perThread;
    state.counters["threads"] = static_cast<double>(threads);
}

// ---- 6: realloc of a recorded block, in place or moved. ----
// Sizes chosen for the fast host's rule: 100 and 96 stay in a 100-byte
// block, 64 and 512 never fit each other's block.
template <class Realloc, class Alloc, class Free>
void reallocPingPong(benchmark::State &state, Alloc alloc, Realloc realloc, Free release) {
    bool moving = state.range(0) != 0;
    std::size_t a = moving ? 64 : 100, b = moving ? 512 : 96;
    void *p = alloc(a);
    std::int64_t moves = 0;
    for (auto _ : state) {
        void *q = realloc(p, b);
        moves += q != p;
        std::swap(a, b);
        p = q;
        benchmark::DoNotOptimize(p);
    }
    release(p);
    state.SetItemsProcessed(state.iterations());
    state.counters["moved_fraction"] = static_cast<double>(moves) / static_cast<double>(state.iterations());
}

template <class Arm> void registerRing(const std::string &name, Arm arm) {
    for (int threads : threadCounts())
        benchmark::RegisterBenchmark(("B4/Ring/" + name).c_str(), threadRing<Arm>, arm)
            ->Threads(threads)
            ->UseRealTime();
}

template <class Arm> void registerChurn(const std::string &name, Arm arm) {
    for (long live : {1000L, 10000L, 100000L, 1000000L})
        benchmark::RegisterBenchmark(("B5/Churn/" + name).c_str(), replaceAmongLive<Arm>, arm)->Arg(live);
}

void registerAll() {
    using benchmark::RegisterBenchmark;

    RegisterBenchmark("B2/HostPair", singlePair<HostArm>, HostArm{});
    RegisterBenchmark("B2/TwoPthreadLockPairs", twoPthreadLockPairs);
    for (const Library &l : libraries) {
        RegisterBenchmark(("B2/LibraryPair/" + l.name).c_str(), singlePair<LibraryArm>, LibraryArm{&l});
        RegisterBenchmark(("B2/TwoLockPairs/" + l.name).c_str(), twoLockPairs, &l);
    }

    RegisterBenchmark("B3/RuntimeFree", runtimeFree);
    RegisterBenchmark("B3/PlainFreeAmongHostBlocks", plainFreeAmongHostBlocks);
    for (const Library &l : libraries) {
        RegisterBenchmark(("B3/LibraryFreeRuntimeBlock/" + l.name).c_str(), libraryFreeOfRuntimeBlock, &l);
        RegisterBenchmark(("B3/RuntimeFreeAmongRecorded/" + l.name).c_str(), runtimeFreeAmongRecorded, &l);
    }

    for (int threads : threadCounts()) {
        for (const Library &l : libraries)
            RegisterBenchmark(("B4/Pairs/" + l.name).c_str(), threadPairs<LibraryArm>, LibraryArm{&l})
                ->Threads(threads)
                ->UseRealTime();
        RegisterBenchmark("B4/Pairs/global_mutex", threadPairs<GlobalMutexArm>, globalMutexArm())
            ->Threads(threads)
            ->UseRealTime();
        RegisterBenchmark("B4/Pairs/host_only", threadPairs<HostArm>, HostArm{})->Threads(threads)->UseRealTime();
        for (const Library &l : libraries)
            RegisterBenchmark(("B4/ContendedLock/" + l.name).c_str(), contendedLock, &l)
                ->Threads(threads)
                ->UseRealTime();
    }
    for (const Library &l : libraries) registerRing(l.name, LibraryArm{&l});
    registerRing("global_mutex", globalMutexArm());
    registerRing("tbb", tbbArm());
    registerRing("cuckoo", cuckooArm());
    registerRing("host_only", HostArm{});

    for (const Library &l : libraries) registerChurn(l.name, LibraryArm{&l});
    registerChurn("global_mutex", globalMutexArm());
    registerChurn("tbb", tbbArm());
    registerChurn("cuckoo", cuckooArm());
    registerChurn("host_only", HostArm{});
    for (const Library &l : libraries)
        RegisterBenchmark(("M/BookkeepingPerThread/" + l.name).c_str(), bookkeepingPerThread, &l)->Iterations(4);

    for (long moving : {0L, 1L}) {
        RegisterBenchmark(
            "B6/HostRealloc",
            [](benchmark::State &s) {
                reallocPingPong(
                    s, [](std::size_t n) { return host.allocate(n, callsite, category); },
                    [](void *p, std::size_t n) { return host.reallocate(p, n, callsite, category); },
                    [](void *p) { host.release(p); });
            })
            ->Arg(moving);
        for (const Library &l : libraries) {
            const Library *b = &l;
            RegisterBenchmark(
                ("B6/LibraryRealloc/" + l.name).c_str(),
                [b](benchmark::State &s) {
                    reallocPingPong(
                        s, [b](std::size_t n) { return b->malloc(n, callsite, category); },
                        [b](void *p, std::size_t n) { return b->realloc(p, n, callsite, category); },
                        [b](void *p) { b->free(p); });
                })
                ->Arg(moving);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    // Never single-threaded, as a virtual machine's process (idle_thread.h).
    startIdleThread();
    // BENCH_LIBRARIES: "name=path," for each build, "final" first: the
    // objects the shipped library is linked from; then "buckets16" and
    // "scalable". The environment's BENCH_LIBRARIES, when set, replaces the
    // list: to set other builds beside these in one run.
    loadAll(BENCH_LIBRARIES);
    findCpus();
    checkLocksUnderContention();
    for (const Library &l : libraries) {
        benchmark::AddCustomContext("registry:" + l.name, l.registry);
        if (benchStripes == 1 && l.registry == "design") benchStripes = l.stripes;
    }
    chooseTargetStripes();
    benchmark::AddCustomContext("stripes", std::to_string(benchStripes));
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
