// The Windows benchmark program: a small self-timed harness, because Google
// Benchmark is not built for mingw-w64. Every figure is the best of several
// timed runs (interference only slows a run), and the arms of each table are
// run interleaved, repetition by repetition, in the same process.
//   (a) lock candidates for the registry's stripe lock, timed directly on the
//       Windows primitives, each padded as the registry pads its locks;
//   (b) active dbgMalloc + dbgFree pairs on 1 to 8 threads: the library as
//       built (heapfunnel.dll), against one global std::mutex over a hash
//       multiset and against the host allocator alone.
// Prints Markdown on standard output; scripts/bench-windows.sh wraps it into
// docs/performance-windows.md. BENCH_REPETITIONS and BENCH_MIN_TIME (seconds
// per timed run) adjust it. Exits 2 when a lock loses an update or the
// library does not switch on.
//   bench_windows --count-paths
// times nothing: it runs the pairs of (b) once per thread count on the
// counting build (hf_bench_counting.dll beside the program, the scalable
// registry built with HEAPFUNNEL_BENCH_COUNT_PATHS), switched on with the
// scalable registry, and prints JSON of the ways each run's records and
// forgets took (scripts/bench_paths.py), as bench_clients' counting arm
// does. heapfunnel.dll stays dormant then.
#include "fake_jni.h"
#include "global_mutex_registry.h"
#include "idle_thread.h"

#include <heapfunnel/dbgmalloc.h>
#include <jni.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char *callsite = "bench/windows:1";
constexpr std::int32_t category = 7;
constexpr int threadCounts[] = {1, 2, 4, 8};

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "bench_windows: %s\n", what.c_str());
    std::exit(2);
}

int repetitions() {
    const char *v = std::getenv("BENCH_REPETITIONS");
    int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 7;
}

double runSeconds() {
    const char *v = std::getenv("BENCH_MIN_TIME");
    double s = v != nullptr ? std::atof(v) : 0.0;
    return s > 0 ? s : 0.2;
}

double now() {
    static const double perSecond = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / perSecond;
}

// ---- Timed runs on several threads at once. ----
// Each thread sets itself up, then all start together; each counts its own
// operations until told to stop. Throughput is all their operations over the
// time from the start to the last thread's stop.
struct Round {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
};

struct ThreadResult {
    std::int64_t ops = 0;
    std::int64_t misses = 0; // operations that left the thread's own stripe
    double end = 0;
};

// body(index, round, result): sets up, increments round.ready, waits for
// round.go, works until round.stop, fills result.
template <class Body> double timedRun(int threads, Body body, double *missFraction = nullptr) {
    Round round;
    std::vector<ThreadResult> results(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { body(t, round, results[static_cast<std::size_t>(t)]); });
    while (round.ready.load(std::memory_order_acquire) < threads) std::this_thread::yield();
    double start = now();
    round.go.store(true, std::memory_order_release);
    Sleep(static_cast<DWORD>(runSeconds() * 1000));
    round.stop.store(true, std::memory_order_relaxed);
    for (std::thread &t : pool) t.join();
    std::int64_t ops = 0, misses = 0;
    double end = start;
    for (const ThreadResult &r : results) {
        ops += r.ops;
        misses += r.misses;
        end = std::max(end, r.end);
    }
    if (missFraction != nullptr) *missFraction = ops > 0 ? static_cast<double>(misses) / static_cast<double>(ops) : 0;
    return static_cast<double>(ops) / (end - start);
}

void waitForGo(Round &round) {
    round.ready.fetch_add(1, std::memory_order_acq_rel);
    while (!round.go.load(std::memory_order_acquire)) {
    }
}

// ---- (a) Lock candidates. ----
struct CriticalSectionLock {
    CRITICAL_SECTION section;
    void init(DWORD spins) {
        if (spins == 0)
            InitializeCriticalSection(&section);
        else
            InitializeCriticalSectionAndSpinCount(&section, spins);
    }
    void lock() { EnterCriticalSection(&section); }
    void unlock() { LeaveCriticalSection(&section); }
};

struct SlimLock {
    SRWLOCK srw;
    void init(DWORD) { InitializeSRWLock(&srw); }
    void lock() { AcquireSRWLockExclusive(&srw); }
    void unlock() { ReleaseSRWLockExclusive(&srw); }
};

// As the registry places a stripe's lock: at the start of a line, alone on
// it; the count it guards on the next line, as bucket heads live elsewhere.
template <class L> struct alignas(128) Padded {
    L lock;
    alignas(64) std::int64_t count;
};

struct Candidate {
    std::string name;
    void (*init)(void *slot);
    void (*pairs)(void *slot, std::int64_t n);      // n lock/unlock pairs, uncontended
    void (*increments)(void *slot, std::int64_t n); // n guarded increments
    std::int64_t (*takeCount)(void *slot);          // the count, reset to 0
    void *slot;
};

template <class L, DWORD spins> Candidate makeCandidate(const char *name) {
    static Padded<L> slot;
    Candidate c;
    c.name = name;
    c.slot = &slot;
    c.init = [](void *s) {
        static_cast<Padded<L> *>(s)->lock.init(spins);
        static_cast<Padded<L> *>(s)->count = 0;
    };
    c.pairs = [](void *s, std::int64_t n) {
        L &l = static_cast<Padded<L> *>(s)->lock;
        for (std::int64_t i = 0; i < n; ++i) {
            l.lock();
            l.unlock();
        }
    };
    c.increments = [](void *s, std::int64_t n) {
        auto *p = static_cast<Padded<L> *>(s);
        for (std::int64_t i = 0; i < n; ++i) {
            p->lock.lock();
            // Volatile, so the loop cannot fold into one add.
            *static_cast<volatile std::int64_t *>(&p->count) = p->count + 1;
            p->lock.unlock();
        }
    };
    c.takeCount = [](void *s) {
        auto *p = static_cast<Padded<L> *>(s);
        std::int64_t n = p->count;
        p->count = 0;
        return n;
    };
    return c;
}

std::vector<Candidate> candidates() {
    std::vector<Candidate> all{
        makeCandidate<CriticalSectionLock, 0>("CRITICAL_SECTION (library now)"),
        makeCandidate<CriticalSectionLock, 256>("CRITICAL_SECTION, spin 256"),
        makeCandidate<CriticalSectionLock, 1000>("CRITICAL_SECTION, spin 1000"),
        makeCandidate<CriticalSectionLock, 4000>("CRITICAL_SECTION, spin 4000"),
        makeCandidate<SlimLock, 0>("SRW lock"),
    };
    for (Candidate &c : all) c.init(c.slot);
    return all;
}

// Every thread of the machine (at least 8) adds to one count under the lock;
// none of the additions may be lost.
void checkCandidates(const std::vector<Candidate> &all) {
    int threads = std::max(8, static_cast<int>(std::thread::hardware_concurrency()));
    constexpr std::int64_t steps = 100000;
    for (const Candidate &c : all) {
        c.takeCount(c.slot);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back([&c] { c.increments(c.slot, steps); });
        for (std::thread &t : pool) t.join();
        std::int64_t got = c.takeCount(c.slot);
        if (got != steps * threads)
            fail(c.name + " lost updates: " + std::to_string(got) + " of " + std::to_string(steps * threads));
    }
    std::printf("Correctness: %d threads x %lld increments of one count under each candidate lock; "
                "every candidate kept the exact total.\n\n",
                threads, static_cast<long long>(steps));
}

// Nanoseconds for two uncontended lock/unlock pairs, best of the repetitions.
std::vector<double> uncontendedTwoPairs(const std::vector<Candidate> &all) {
    constexpr std::int64_t batch = 200000;
    std::vector<double> best(all.size(), 1e30);
    for (int r = 0; r < repetitions(); ++r)
        for (std::size_t i = 0; i < all.size(); ++i) {
            double t0 = now();
            all[i].pairs(all[i].slot, 2 * batch);
            double ns = (now() - t0) * 1e9 / batch;
            best[i] = std::min(best[i], ns);
        }
    return best;
}

// Millions of guarded increments per second, every thread on one lock.
double contended(const Candidate &c, int threads) {
    return timedRun(threads, [&c](int, Round &round, ThreadResult &result) {
               waitForGo(round);
               std::int64_t ops = 0;
               while (!round.stop.load(std::memory_order_relaxed)) {
                   c.increments(c.slot, 64);
                   ops += 64;
               }
               result.end = now();
               result.ops = ops;
           }) /
           1e6;
}

// ---- (b) The library, the alternative registry and the host. ----
struct Host {
    void *(JNICALL *allocate)(std::size_t, const char *, jint);
    void(JNICALL *release)(void *);
    jint(JNICALL *processors)();
} host;

// The directory the program is in, with its separator.
std::string programDirectory() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) fail("no program path");
    std::string dir(path, n);
    dir.resize(dir.find_last_of("\\/") + 1);
    return dir;
}

// The fast host, loaded before activation so the library finds jvm.dll among
// the loaded modules, as it finds a virtual machine's.
void loadHost() {
    std::string module = programDirectory() + "fast-host\\jvm.dll";
    HMODULE m = LoadLibraryA(module.c_str());
    if (m == nullptr) fail("cannot load " + module);
    auto symbol = [m](const char *decorated, const char *plain) {
        FARPROC p = GetProcAddress(m, sizeof(void *) == 4 ? decorated : plain);
        if (p == nullptr) fail(std::string("fast host lacks ") + plain);
        // Through void (*)(), the type that any function pointer may pass through.
        return reinterpret_cast<void (*)()>(p);
    };
    host.allocate = reinterpret_cast<decltype(host.allocate)>(
        symbol("_JVM_RawAllocateInCategory@12", "JVM_RawAllocateInCategory"));
    host.release = reinterpret_cast<decltype(host.release)>(symbol("_JVM_RawFree@4", "JVM_RawFree"));
    host.processors =
        reinterpret_cast<decltype(host.processors)>(symbol("_JVM_ActiveProcessorCount@0", "JVM_ActiveProcessorCount"));
}

void activate() {
    fakejni::setProperty("com.zarnel.dbgmalloc", "true");
    setInitialisationCompleteForWrappers(fakejni::env());
    // Active means a new block carries the fast host's header: the size asked for.
    void *probe = dbgMalloc(40, callsite, category);
    bool fromHost = *reinterpret_cast<std::size_t *>(static_cast<unsigned char *>(probe) - 16) == 40;
    dbgFree(probe);
    if (!fromHost) fail("the library did not switch on");
}

// The registry's own rule for its stripe count (registry.cpp), from the
// processor count the host reports.
unsigned stripes = 64;
unsigned stripeCountFor(std::int64_t processors) {
    std::int64_t wanted = 2 * processors;
    if (wanted <= 64) return 64;
    unsigned count = 128;
    while (wanted > count && count < 1024) count *= 2;
    return count;
}

unsigned stripeOf(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) >> 3) & 1023u & (stripes - 1);
}

GlobalMutexRegistry globalRegistry;

struct HostArm {
    static constexpr const char *name = "host allocator alone";
    void *alloc(std::size_t n) const { return host.allocate(n, callsite, category); }
    void release(void *p) const { host.release(p); }
};

struct LibraryArm {
    static constexpr const char *name = "library (heapfunnel.dll)";
    void *alloc(std::size_t n) const { return dbgMalloc(n, callsite, category); }
    void release(void *p) const { dbgFree(p); }
};

struct GlobalMutexArm {
    static constexpr const char *name = "one std::mutex over unordered_multiset";
    void *alloc(std::size_t n) const {
        void *p = host.allocate(n, callsite, category);
        globalRegistry.record(p);
        return p;
    }
    void release(void *p) const {
        if (globalRegistry.forget(p))
            host.release(p);
        else
            std::free(p);
    }
};

// Thread t wants stripe wanted[t]: even stripes in a fixed shuffled order
// (blocks are 8-byte aligned at least, and the host's header keeps them 16
// apart), the same for every arm.
std::vector<unsigned> wanted;

void chooseWantedStripes() {
    for (unsigned s = 0; s < stripes; s += 2) wanted.push_back(s);
    std::uint64_t seed = 12345;
    for (std::size_t i = wanted.size() - 1; i > 0; --i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        std::swap(wanted[i], wanted[seed % (i + 1)]);
    }
}

std::mutex setupMutex;

// Each thread allocates and frees one 64-byte block. Before the start it
// looks, one thread at a time, for a block in a stripe of its own that the
// heap hands straight back; the process heap is shared between threads, so
// the block may still move to another stripe during the run, and the share
// of operations that did is reported.
template <class Arm> double pairs(Arm arm, int threads, double *missFraction) {
    return timedRun(
        threads,
        [arm](int t, Round &round, ThreadResult &result) {
            unsigned want = wanted[static_cast<std::size_t>(t) % wanted.size()];
            std::vector<void *> rejected, spacers;
            {
                std::lock_guard<std::mutex> guard(setupMutex);
                bool found = false;
                while (!found && rejected.size() < 65536) {
                    if (rejected.size() % 8 == 7) spacers.push_back(std::malloc(8 + 16 * (spacers.size() % 5)));
                    void *candidate = host.allocate(64, callsite, category);
                    if (stripeOf(candidate) == want) {
                        host.release(candidate);
                        void *p = arm.alloc(64);
                        found = p == candidate;
                        arm.release(p);
                    } else {
                        rejected.push_back(candidate);
                    }
                }
            }
            waitForGo(round);
            std::int64_t ops = 0, misses = 0;
            while (!round.stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 64; ++i) {
                    void *q = arm.alloc(64);
                    misses += stripeOf(q) != want;
                    arm.release(q);
                }
                ops += 64;
            }
            result.end = now();
            result.ops = ops;
            result.misses = misses;
            for (void *r : rejected) host.release(r);
            for (void *r : spacers) std::free(r);
        },
        missFraction);
}

// ---- (c) The ways the counting build's records and forgets took. ----
struct Counting {
    decltype(&dbgMalloc) allocate;
    decltype(&dbgFree) release;
    std::int32_t (*pathCounts)(std::uint64_t *, std::int32_t);
} counting;

struct CountingArm {
    void *alloc(std::size_t n) const { return counting.allocate(n, callsite, category); }
    void release(void *p) const { counting.release(p); }
};

// The JSON names of the ways, in heapfunnel/scalable/path_counts.h's order
// (as bench_clients names them).
constexpr const char *pathNames[] = {"own_record",    "own_forget",     "own_realloc",    "others_record",
                                     "others_forget", "others_realloc", "claimed_runs",   "general_record",
                                     "general_forget", "general_realloc"};
constexpr std::int32_t pathNameCount = static_cast<std::int32_t>(std::size(pathNames));

std::vector<std::uint64_t> pathCountsNow() {
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(pathNameCount));
    std::int32_t n = counting.pathCounts(counts.data(), pathNameCount);
    if (n != pathNameCount)
        fail("the counting build counts " + std::to_string(n) + " ways, this program knows " +
             std::to_string(pathNameCount));
    return counts;
}

// The counting build, switched on with the scalable registry after the host
// is loaded.
void loadCounting() {
    std::string path = programDirectory() + "hf_bench_counting.dll";
    HMODULE m = LoadLibraryA(path.c_str());
    if (m == nullptr) fail("cannot load " + path);
    auto symbol = [m, &path](const char *name) {
        FARPROC p = GetProcAddress(m, name);
        if (p == nullptr) fail(path + " lacks " + name);
        return reinterpret_cast<void (*)()>(p);
    };
    counting.allocate = reinterpret_cast<decltype(counting.allocate)>(symbol("dbgMalloc"));
    counting.release = reinterpret_cast<decltype(counting.release)>(symbol("dbgFree"));
    counting.pathCounts = reinterpret_cast<decltype(counting.pathCounts)>(symbol("heapfunnelBenchPathCounts"));
    auto activateCounting =
        reinterpret_cast<decltype(&setInitialisationCompleteForWrappers)>(symbol("setInitialisationCompleteForWrappers"));
    auto registryName = reinterpret_cast<const char *(*)()>(symbol("heapfunnelBenchRegistryName"));
    fakejni::setProperty("com.zarnel.dbgmalloc", "true");
    if (!SetEnvironmentVariableA("HEAPFUNNEL_REGISTRY", "scalable")) fail("cannot set HEAPFUNNEL_REGISTRY");
    activateCounting(fakejni::env());
    SetEnvironmentVariableA("HEAPFUNNEL_REGISTRY", nullptr);
    const char *name = registryName();
    if (name == nullptr || std::string(name) != "scalable") fail("the counting build did not switch on as scalable");
    void *probe = counting.allocate(40, callsite, category);
    bool fromHost = *reinterpret_cast<std::size_t *>(static_cast<unsigned char *>(probe) - 16) == 40;
    counting.release(probe);
    if (!fromHost) fail("the counting build did not switch on");
}

// What the pairs never reach: a thread that holds one block at a time puts
// at most one on a page, and a page's bitmap, which the directory knows, comes
// only with its seventh live block. So each thread here also keeps a window
// of 1,024 live blocks of 16 to 256 bytes and replaces one at random each
// step, as a client that keeps what it builds.
void window(int threads) {
    timedRun(threads, [](int t, Round &round, ThreadResult &result) {
        constexpr std::size_t live = 1024;
        std::uint32_t seed = 2463534242u + 977u * static_cast<std::uint32_t>(t);
        auto next = [&seed] {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            return seed;
        };
        CountingArm arm;
        std::vector<void *> blocks(live);
        for (void *&b : blocks) b = arm.alloc(16 + 16 * (next() % 16));
        waitForGo(round);
        std::int64_t ops = 0;
        while (!round.stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 64; ++i) {
                void *&b = blocks[next() % live];
                arm.release(b);
                b = arm.alloc(16 + 16 * (next() % 16));
            }
            ops += 64;
        }
        result.end = now();
        result.ops = ops;
        for (void *b : blocks) arm.release(b);
    });
}

// The pairs of (b) and the window above on the counting build, a run per
// thread count each; JSON out.
int countPaths() {
    loadHost();
    loadCounting();
    stripes = stripeCountFor(host.processors());
    chooseWantedStripes();
    std::printf("{\"context\": {\"program\": \"bench_windows --count-paths\", \"bits\": %d, "
                "\"seconds\": %g, \"runtime_heap\": \"the process heap\"},\n \"runs\": [",
                static_cast<int>(8 * sizeof(void *)), runSeconds());
    bool first = true;
    for (const char *workload : {"pairs", "window"})
        for (int t : threadCounts) {
            std::vector<std::uint64_t> before = pathCountsNow();
            double missed = 0;
            if (std::string(workload) == "pairs")
                pairs(CountingArm{}, t, &missed);
            else
                window(t);
            std::vector<std::uint64_t> after = pathCountsNow();
            std::printf("%s\n  {\"client\": \"%s\", \"arm\": \"counting\", \"threads\": %d, \"paths\": {",
                        first ? "" : ",", workload, t);
            first = false;
            for (std::size_t i = 0; i < after.size(); ++i)
                std::printf("%s\"%s\": %llu", i ? ", " : "", pathNames[i],
                            static_cast<unsigned long long>(after[i] - before[i]));
            std::printf("}}");
        }
    std::printf("\n]}\n");
    return 0;
}

double singlePairNs(auto arm) {
    constexpr int batch = 200000;
    double best = 1e30;
    for (int r = 0; r < repetitions(); ++r) {
        double t0 = now();
        for (int i = 0; i < batch; ++i) {
            void *p = arm.alloc(64);
            *static_cast<volatile char *>(p) = 1;
            arm.release(p);
        }
        best = std::min(best, (now() - t0) * 1e9 / batch);
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    // Never single-threaded, as a virtual machine's process (idle_thread.h).
    bench::startIdleThread();
    if (argc == 2 && std::string(argv[1]) == "--count-paths") return countPaths();
    if (argc != 1) fail("the only argument is --count-paths");
    // (a)
    std::vector<Candidate> all = candidates();
    checkCandidates(all);
    std::vector<double> twoPairs = uncontendedTwoPairs(all);

    constexpr std::size_t counts = std::size(threadCounts);
    std::vector<std::vector<double>> best(all.size(), std::vector<double>(counts, 0));
    for (int r = 0; r < repetitions(); ++r)
        for (std::size_t k = 0; k < counts; ++k)
            for (std::size_t i = 0; i < all.size(); ++i)
                best[i][k] = std::max(best[i][k], contended(all[i], threadCounts[k]));

    std::printf("## Lock candidates\n\n");
    std::printf("Each lock alone on a line at the start of a 128-byte slot, as the registry places its stripe "
                "locks. Uncontended: two lock/unlock pairs back to back, in batches of 200,000. Contended: every "
                "thread adds to one count under one lock, millions of increments per second in total.\n\n");
    std::printf("| lock | two pairs, uncontended (ns) |");
    for (int t : threadCounts) std::printf(" %d thr |", t);
    std::printf("\n| --- | --- |");
    for (std::size_t k = 0; k < counts; ++k) std::printf(" --- |");
    std::printf("\n");
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::printf("| %s | %.1f |", all[i].name.c_str(), twoPairs[i]);
        for (std::size_t k = 0; k < counts; ++k) std::printf(" %.1f |", best[i][k]);
        std::printf("\n");
    }
    std::printf("\nRatios against CRITICAL_SECTION without spinning, same run (below 1 is faster uncontended; "
                "above 1 is more throughput contended):\n\n");
    std::printf("| lock | uncontended time |");
    for (int t : threadCounts) std::printf(" %d thr |", t);
    std::printf("\n| --- | --- |");
    for (std::size_t k = 0; k < counts; ++k) std::printf(" --- |");
    std::printf("\n");
    for (std::size_t i = 1; i < all.size(); ++i) {
        std::printf("| %s | %.2f |", all[i].name.c_str(), twoPairs[i] / twoPairs[0]);
        for (std::size_t k = 0; k < counts; ++k) std::printf(" %.2f |", best[i][k] / best[0][k]);
        std::printf("\n");
    }

    // A candidate is clearly ahead only when it is at least 10% faster
    // uncontended and not behind at any thread count.
    std::string ahead;
    for (std::size_t i = 1; i < all.size(); ++i) {
        bool clearly = twoPairs[i] <= 0.9 * twoPairs[0];
        for (std::size_t k = 0; k < counts; ++k) clearly = clearly && best[i][k] >= best[0][k];
        if (clearly) ahead += (ahead.empty() ? "" : ", ") + all[i].name;
    }
    std::printf("\nClearly ahead of CRITICAL_SECTION in this run (at least 10%% faster uncontended and not behind at "
                "any thread count): %s.\n",
                ahead.empty() ? "none" : ahead.c_str());

    // (b)
    loadHost();
    activate();
    stripes = stripeCountFor(host.processors());
    chooseWantedStripes();

    double hostNs = singlePairNs(HostArm{});
    double libraryNs = singlePairNs(LibraryArm{});
    double globalNs = singlePairNs(GlobalMutexArm{});

    constexpr int arms = 3;
    const char *names[arms] = {LibraryArm::name, GlobalMutexArm::name, HostArm::name};
    std::vector<std::vector<double>> rate(arms, std::vector<double>(counts, 0));
    std::vector<std::vector<double>> miss(arms, std::vector<double>(counts, 0));
    for (int r = 0; r < repetitions(); ++r)
        for (std::size_t k = 0; k < counts; ++k) {
            int t = threadCounts[k];
            double m[arms];
            double v[arms] = {pairs(LibraryArm{}, t, &m[0]), pairs(GlobalMutexArm{}, t, &m[1]),
                              pairs(HostArm{}, t, &m[2])};
            for (int a = 0; a < arms; ++a)
                if (v[a] > rate[a][k]) {
                    rate[a][k] = v[a];
                    miss[a][k] = m[a];
                }
        }

    std::printf("\n## Active pairs\n\n");
    std::printf("The library as built (its stripe lock is CRITICAL_SECTION), switched on through "
                "setInitialisationCompleteForWrappers with the fast host (`bench/fast_host.cpp` as jvm.dll: "
                "the C runtime's malloc with a 16-byte header). The registry has %u stripes here (host reports "
                "%d processors).\n\n",
                stripes, static_cast<int>(host.processors()));
    std::printf("One thread, 64-byte dbgMalloc + dbgFree, ns per pair: host alone %.1f, library %.1f, one global "
                "mutex %.1f. Registry cost (library minus host) %.1f ns, against %.1f ns for two uncontended "
                "CRITICAL_SECTION pairs (ratio %.2f).\n\n",
                hostNs, libraryNs, globalNs, libraryNs - hostNs, twoPairs[0], (libraryNs - hostNs) / twoPairs[0]);
    std::printf("Threads, each allocating and freeing one 64-byte block that starts in a stripe of its own; millions "
                "of pairs per second in total:\n\n");
    std::printf("| build |");
    for (int t : threadCounts) std::printf(" %d thr |", t);
    std::printf(" 8 / 1 |\n| --- |");
    for (std::size_t k = 0; k <= counts; ++k) std::printf(" --- |");
    std::printf("\n");
    for (int a = 0; a < arms; ++a) {
        std::printf("| %s |", names[a]);
        for (std::size_t k = 0; k < counts; ++k) std::printf(" %.2f |", rate[a][k] / 1e6);
        std::printf(" %.2f |\n", rate[a][counts - 1] / rate[a][0]);
    }
    std::printf("\nLibrary against the global mutex, same run:");
    for (std::size_t k = 0; k < counts; ++k)
        std::printf("%s %d thr %.2fx", k ? "," : "", threadCounts[k], rate[0][k] / rate[1][k]);
    std::printf(".\n\nShare of pairs whose block was not in the thread's own stripe (the process heap is shared, so "
                "blocks can change hands between threads), in the best run:\n\n");
    std::printf("| build |");
    for (int t : threadCounts) std::printf(" %d thr |", t);
    std::printf("\n| --- |");
    for (std::size_t k = 0; k < counts; ++k) std::printf(" --- |");
    std::printf("\n");
    for (int a = 0; a < arms; ++a) {
        std::printf("| %s |", names[a]);
        for (std::size_t k = 0; k < counts; ++k) std::printf(" %.3f |", miss[a][k]);
        std::printf("\n");
    }
    std::printf("\nThe host alone against the global-mutex arm, same run:");
    for (std::size_t k = 0; k < counts; ++k)
        std::printf("%s %d thr %.2fx", k ? "," : "", threadCounts[k], rate[2][k] / rate[1][k]);
    std::printf(". Below 1, the host allocator by itself goes slower than the same allocator behind one global "
                "mutex: the heap's own lock is then what the threads contend on, and a mutex that lets one thread "
                "at a time into the heap helps it; the registry's stripes do not serialise the heap calls, so the "
                "library's arm pays that contention in full.\n");
    std::printf("\nWhere the share of pairs outside their own stripe is high, the threads did not keep stripes of their own: the process heap hands "
                "a block freed by one thread to another, so those columns are the plain case, each thread on "
                "whatever stripes the heap gives it. Every arm also pays for the host allocator, whose figures "
                "alone are in the last row.\n");
    return 0;
}
