// The registry's own memory over time: category-24 bytes at the host, per
// registry, while a workload runs through dbgMalloc and dbgFree of a build
// of the library switched on over the memory host (memory_host.cpp). One
// workload per process, for a given time; a plain program, so that it builds
// at 32 bits as at 64 without Google Benchmark. It writes one JSON file: the
// run's time series (t, category-24 bytes, live blocks, the host heap's
// footprint), the figures the workload is about, the host heap after the
// live set is freed, and the books, which must balance or the program fails.
//
//   bench_memory --workload=steady|fragmentation|producer-consumer|large
//                (--library=PATH --registry=design|scalable | --host-only)
//                [--duration=S] [--scale=F] [--sample=S] --out=FILE
//
// --host-only runs the same workload on the host's entry points themselves,
// with no library: the host's heap without any registry in it, for the
// comparison of free chunks. --scale shrinks every block count but the large
// workload's (for the smoke run). The registry is also asked for through
// HEAPFUNNEL_REGISTRY, set before activation, for a build that carries both;
// the build must then report the registry asked for.
#include "fake_jni.h"
#include "idle_thread.h"
#include "memory_host.h"

#include <dlfcn.h>
#include <jni.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *callsite = "bench/bench_memory:1";
constexpr std::int32_t category = 7;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "bench_memory: %s\n", what.c_str());
    std::exit(2);
}

// ---- Options ----

struct Options {
    std::string workload, library, registry, out;
    bool hostOnly = false;
    double duration = 20, scale = 1, sample = 0.5;
} options;

void parse(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&a](const char *name) -> const char * {
            std::size_t n = std::strlen(name);
            return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char *v = value("--workload=")) options.workload = v;
        else if (const char *v = value("--library=")) options.library = v;
        else if (const char *v = value("--registry=")) options.registry = v;
        else if (const char *v = value("--out=")) options.out = v;
        else if (const char *v = value("--duration=")) options.duration = std::atof(v);
        else if (const char *v = value("--scale=")) options.scale = std::atof(v);
        else if (const char *v = value("--sample=")) options.sample = std::atof(v);
        else if (a == "--host-only") options.hostOnly = true;
        else fail("unknown argument " + a);
    }
    if (options.out.empty()) fail("--out=FILE is needed");
    if (options.hostOnly != options.library.empty()) fail("give either --library=PATH or --host-only");
    if (!options.hostOnly && options.registry != "design" && options.registry != "scalable")
        fail("--registry must be design or scalable");
    if (options.duration <= 0 || options.scale <= 0 || options.scale > 1 || options.sample <= 0)
        fail("--duration and --sample must be positive, --scale in (0, 1]");
}

// ---- The host, the library, and the arm every workload allocates through ----

struct Host {
    void *(JNICALL *allocate)(std::size_t, const char *, jint);
    void(JNICALL *release)(void *);
    bench::MemoryHostBooksFunction books;
} host;

struct Library {
    void *(*malloc)(std::size_t, const char *, std::int32_t);
    void (*free)(void *);
    std::string registry;
} library;

void *symbolOf(void *module, const char *name) {
    void *s = dlsym(module, name);
    if (s == nullptr) fail(std::string("missing symbol ") + name);
    return s;
}

bench::MemoryHostBooks books() {
    bench::MemoryHostBooks b{};
    host.books(&b);
    return b;
}

void loadHost() {
    void *module = dlopen(BENCH_MEMORY_HOST, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) fail(dlerror());
    host.allocate = reinterpret_cast<decltype(host.allocate)>(symbolOf(module, "JVM_RawAllocateInCategory"));
    host.release = reinterpret_cast<decltype(host.release)>(symbolOf(module, "JVM_RawFree"));
    host.books = reinterpret_cast<bench::MemoryHostBooksFunction>(symbolOf(module, bench::memoryHostBooksSymbol));
}

// Blocks this program was given and freed, outside the host's own counts:
// the books compare the two.
std::atomic<std::uint64_t> probeBlocks{0};

void loadLibrary() {
    setenv("HEAPFUNNEL_REGISTRY", options.registry.c_str(), 1);
    fakejni::setProperty("com.zarnel.dbgmalloc", "true");
    void *module = dlopen(options.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) fail(dlerror());
    library.malloc = reinterpret_cast<decltype(library.malloc)>(symbolOf(module, "dbgMalloc"));
    library.free = reinterpret_cast<decltype(library.free)>(symbolOf(module, "dbgFree"));
    auto activate = reinterpret_cast<void (*)(JNIEnv *)>(symbolOf(module, "setInitialisationCompleteForWrappers"));
    activate(fakejni::env());
    // A build from before the scalable registry has no name to ask: the design.
    auto name = reinterpret_cast<const char *(*)()>(dlsym(module, "heapfunnelBenchRegistryName"));
    library.registry = name != nullptr ? name() : "design";
    if (library.registry != options.registry)
        fail(options.library + " runs the " + library.registry + " registry, not the " + options.registry +
             " one asked for");
    // Active means a new block comes from the host and its free goes back there.
    bench::MemoryHostBooks before = books();
    void *probe = library.malloc(40, callsite, category);
    bench::MemoryHostBooks given = books();
    library.free(probe);
    bench::MemoryHostBooks after = books();
    probeBlocks = 1;
    if (given.blocks != before.blocks + 1 || after.frees != before.frees + 1)
        fail("the library did not activate over the memory host: " + options.library);
}

// What every workload calls: dbgMalloc and dbgFree, or the host itself.
inline void *allocate(std::size_t n) {
    return options.hostOnly ? host.allocate(n, callsite, category) : library.malloc(n, callsite, category);
}
inline void release(void *p) {
    if (options.hostOnly)
        host.release(p);
    else
        library.free(p);
}

// ---- Measuring ----

std::uint64_t nextRandom(std::uint64_t &s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

std::size_t sizeBetween(std::uint64_t &seed, std::size_t lo, std::size_t hi) {
    return lo + nextRandom(seed) % (hi - lo + 1);
}

// Each worker's own counts of the blocks it was given and freed, on lines of
// its own; the sampler adds them up.
struct alignas(128) WorkerCounts {
    std::atomic<std::uint64_t> given{0}, freed{0};
    void gave() { given.store(given.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    void took() { freed.store(freed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
};
std::vector<WorkerCounts> workers;
std::atomic<bool> allocationFailed{false};

void *allocateCounted(WorkerCounts &c, std::size_t n) {
    void *p = allocate(n);
    if (p == nullptr) {
        allocationFailed = true;
        return nullptr;
    }
    c.gave();
    return p;
}
void releaseCounted(WorkerCounts &c, void *p) {
    if (p == nullptr) return;
    release(p);
    c.took();
}

struct Sample {
    double t;
    std::uint64_t bookkeepingBytes, liveBlocks, footprint;
};

Clock::time_point start;

double now() { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::uint64_t liveBlocks() {
    std::uint64_t given = 0, freed = 0;
    for (WorkerCounts &c : workers) {
        given += c.given.load(std::memory_order_relaxed);
        freed += c.freed.load(std::memory_order_relaxed);
    }
    return given - freed;
}

Sample sampleNow() {
    struct mallinfo2 m = mallinfo2();
    return {now(), books().bookkeepingBytesHeld, liveBlocks(), m.arena + m.hblkhd};
}

std::mutex seriesMutex;
std::vector<Sample> series;
struct Event {
    std::string name;
    Sample at;
};
std::vector<Event> events;

void mark(const std::string &name) {
    Sample s = sampleNow();
    std::lock_guard<std::mutex> guard(seriesMutex);
    events.push_back({name, s});
}

// Samples every options.sample seconds until `done`, on its own thread.
struct Sampler {
    std::atomic<bool> done{false};
    std::thread thread;
    Sampler() {
        thread = std::thread([this] {
            for (long i = 0; !done.load(); ++i) {
                Sample s = sampleNow();
                {
                    std::lock_guard<std::mutex> guard(seriesMutex);
                    series.push_back(s);
                }
                auto next = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.sample * static_cast<double>(i + 1)));
                while (!done.load() && Clock::now() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void stop() {
        done = true;
        thread.join();
        std::lock_guard<std::mutex> guard(seriesMutex);
        series.push_back(sampleNow());
    }
};

// ---- JSON ----

struct Json {
    std::string text;
    bool first = true;
    void key(const std::string &k) {
        if (!first) text += ",";
        first = false;
        text += "\"" + k + "\":";
    }
    void field(const std::string &k, const std::string &v) {
        key(k);
        text += "\"" + v + "\"";
    }
    void field(const std::string &k, double v) {
        key(k);
        char b[64];
        std::snprintf(b, sizeof b, std::isfinite(v) ? "%.6g" : "null", v);
        text += b;
    }
    void field(const std::string &k, std::uint64_t v) {
        key(k);
        text += std::to_string(v);
    }
    void field(const std::string &k, bool v) {
        key(k);
        text += v ? "true" : "false";
    }
    void open(const std::string &k, char bracket) {
        key(k);
        text += bracket;
        first = true;
    }
    void openItem() {
        if (!first) text += ",";
        text += "{";
        first = true;
    }
    void close(char bracket) {
        text += bracket;
        first = false;
    }
};

void sampleFields(Json &j, const Sample &s) {
    j.field("t", s.t);
    j.field("cat24_bytes", s.bookkeepingBytes);
    j.field("live_blocks", s.liveBlocks);
    j.field("footprint_bytes", s.footprint);
}

// ---- Workloads ----

// Each runs its threads, fills `summary` with its own figures, and leaves
// every block it was given freed with every worker thread ended.
using Summary = std::vector<std::pair<std::string, double>>;

constexpr unsigned threadCount = 4;

std::size_t scaled(double count) { return std::max<std::size_t>(threadCount, static_cast<std::size_t>(count * options.scale)); }

double deadline() { return options.duration; }

void runThreads(unsigned n, const std::function<void(unsigned)> &body) {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < n; ++t) pool.emplace_back(body, t);
    for (std::thread &t : pool) t.join();
}

double perBlock(std::uint64_t bytes, std::uint64_t blocks) {
    return blocks == 0 ? NAN : static_cast<double>(bytes) / static_cast<double>(blocks);
}

// 1. Steady small blocks: 10^6 live in all, 16-256 B, a random one freed and
// replaced, over and over.
std::string steadySizes = "16-256";

void steady(Summary &summary) {
    const std::size_t perThread = scaled(1e6) / threadCount;
    std::barrier sync(threadCount + 1);
    Sampler *sampler = nullptr;
    std::thread workersDone([&] {
        runThreads(threadCount, [&](unsigned t) {
            WorkerCounts &c = workers[t];
            std::uint64_t seed = 0x9e3779b97f4a7c15ull * (t + 1);
            std::vector<void *> live(perThread);
            for (void *&p : live) p = allocateCounted(c, sizeBetween(seed, 16, 256));
            sync.arrive_and_wait(); // filled
            while (now() < deadline())
                for (int k = 0; k < 256; ++k) {
                    std::size_t i = nextRandom(seed) % perThread;
                    releaseCounted(c, live[i]);
                    live[i] = allocateCounted(c, sizeBetween(seed, 16, 256));
                }
            sync.arrive_and_wait(); // the last sample is taken
            sync.arrive_and_wait();
            for (void *p : live) releaseCounted(c, p);
        });
    });
    sampler = new Sampler;
    sync.arrive_and_wait();
    mark("filled");
    sync.arrive_and_wait();
    sampler->stop();
    Sample last = series.back();
    sync.arrive_and_wait();
    workersDone.join();
    delete sampler;
    summary.push_back({"live_blocks", static_cast<double>(last.liveBlocks)});
    summary.push_back({"cat24_bytes", static_cast<double>(last.bookkeepingBytes)});
    summary.push_back({"cat24_bytes_per_live_block", perBlock(last.bookkeepingBytes, last.liveBlocks)});
    summary.push_back({"footprint_bytes", static_cast<double>(last.footprint)});
    summary.push_back({"cat24_over_footprint", static_cast<double>(last.bookkeepingBytes) /
                                                   static_cast<double>(last.footprint)});
}

// 2. Fragmentation: six cycles; in each, the threads allocate 4 * 10^6 blocks
// in all from the cycle's size mix, then free 99% of them and keep a random
// 1%, which stay to the end. The duration is shared out among the cycles; a
// cycle that takes longer runs to its end.
struct Mix {
    std::size_t lo, hi;
};
// Small, medium, wide, narrow and large, small again, wide and large: means
// of 40 to 320 bytes, so that a cycle's peak (about 1.4 GB at most, with the
// host's and the runtime heap's headers) fits a 32-bit process too.
constexpr Mix mixes[] = {{16, 64}, {64, 256}, {16, 512}, {192, 384}, {16, 128}, {128, 512}};
constexpr std::size_t cycles = sizeof mixes / sizeof mixes[0];

std::string mixesText() {
    std::string s;
    for (const Mix &m : mixes) {
        if (!s.empty()) s.push_back(',');
        s.append(std::to_string(m.lo)).push_back('-');
        s.append(std::to_string(m.hi));
    }
    return s;
}

void fragmentation(Summary &summary) {
    const std::size_t perThread = scaled(4e6) / threadCount;
    const std::size_t keep = std::max<std::size_t>(1, perThread / 100);
    std::barrier sync(threadCount + 1), inStep(threadCount);
    std::thread workersDone([&] {
        runThreads(threadCount, [&](unsigned t) {
            WorkerCounts &c = workers[t];
            std::uint64_t seed = 0x2545F4914F6CDD1Dull * (t + 1);
            std::vector<void *> kept, blocks(perThread);
            for (std::size_t k = 0; k < cycles; ++k) {
                sync.arrive_and_wait(); // the cycle starts
                for (std::size_t i = 0; i < perThread; ++i) {
                    blocks[i] = allocateCounted(c, sizeBetween(seed, mixes[k].lo, mixes[k].hi));
                    if (i % 4096 == 4095) inStep.arrive_and_wait();
                }
                sync.arrive_and_wait(); // peak
                sync.arrive_and_wait(); // sampled
                // A random 1% stays; the rest is freed newest first. Which
                // blocks survive is what fragments the heap; the order only
                // spares the design registry's chains, which a forget walks
                // from the newest entry, past every newer block still live of
                // any thread: hence the threads also keep in step, in 4096s,
                // allocating and freeing, so that a thread's newest is about
                // every thread's.
                std::vector<bool> stays(perThread, false);
                for (std::size_t n = 0; n < keep;) {
                    std::size_t i = nextRandom(seed) % perThread;
                    if (!stays[i]) stays[i] = true, ++n, kept.push_back(blocks[i]);
                }
                for (std::size_t i = perThread; i-- > 0;) {
                    if (!stays[i]) releaseCounted(c, blocks[i]);
                    if (i % 4096 == 0) inStep.arrive_and_wait();
                }
                sync.arrive_and_wait(); // freed
            }
            sync.arrive_and_wait();
            for (auto it = kept.rbegin(); it != kept.rend(); ++it) releaseCounted(c, *it);
        });
    });
    Sampler sampler;
    for (std::size_t k = 0; k < cycles; ++k) {
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        std::string n = std::to_string(k + 1);
        mark("cycle " + n + " peak");
        Sample peak = events.back().at;
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        mark("cycle " + n + " freed");
        Sample freed = events.back().at;
        summary.push_back({"cycle" + n + "_peak_live_blocks", static_cast<double>(peak.liveBlocks)});
        summary.push_back({"cycle" + n + "_peak_cat24_bytes", static_cast<double>(peak.bookkeepingBytes)});
        summary.push_back({"cycle" + n + "_peak_cat24_bytes_per_peak_block",
                           perBlock(peak.bookkeepingBytes, peak.liveBlocks)});
        summary.push_back({"cycle" + n + "_freed_live_blocks", static_cast<double>(freed.liveBlocks)});
        summary.push_back({"cycle" + n + "_freed_cat24_bytes", static_cast<double>(freed.bookkeepingBytes)});
        summary.push_back({"cycle" + n + "_freed_cat24_bytes_per_peak_block",
                           perBlock(freed.bookkeepingBytes, peak.liveBlocks)});
        summary.push_back({"cycle" + n + "_freed_cat24_bytes_per_live_block",
                           perBlock(freed.bookkeepingBytes, freed.liveBlocks)});
        double until = deadline() * static_cast<double>(k + 1) / cycles;
        while (now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sampler.stop();
    sync.arrive_and_wait();
    workersDone.join();
}

// 3. Producer and consumer: four pairs, each with a bounded queue; the
// producer allocates and pushes, the consumer frees once its queue holds more
// than a quarter of 10^6, so about 10^6 blocks are live in all and every one
// is freed by the thread that did not allocate it.
struct alignas(128) Queue {
    std::vector<void *> ring;
    alignas(128) std::atomic<std::size_t> head{0}; // next to pop (the consumer's)
    alignas(128) std::atomic<std::size_t> tail{0}; // next to push (the producer's)
    std::atomic<bool> producerDone{false};          // no push after this is set
};

void producerConsumer(Summary &summary) {
    constexpr unsigned pairs = threadCount;
    const std::size_t target = scaled(1e6) / pairs;
    const std::size_t capacity = target + 1024;
    std::vector<Queue> queues(pairs);
    for (Queue &q : queues) q.ring.resize(capacity);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> filled{0};
    std::thread workersDone([&] {
        runThreads(2 * pairs, [&](unsigned t) {
            Queue &q = queues[t / 2];
            WorkerCounts &c = workers[t];
            std::uint64_t seed = 0x9e3779b97f4a7c15ull * (t + 1);
            if (t % 2 == 0) {
                bool counted = false;
                while (!stop.load(std::memory_order_relaxed)) {
                    std::size_t tail = q.tail.load(std::memory_order_relaxed);
                    if (tail - q.head.load(std::memory_order_acquire) == capacity) {
                        if (!counted) filled.fetch_add(1);
                        counted = true;
                        std::this_thread::yield();
                        continue;
                    }
                    q.ring[tail % capacity] = allocateCounted(c, sizeBetween(seed, 16, 256));
                    q.tail.store(tail + 1, std::memory_order_release);
                }
                if (!counted) filled.fetch_add(1);
                q.producerDone.store(true, std::memory_order_release);
            } else {
                // Frees only above the target, and everything once the producer is done.
                for (;;) {
                    bool stopping = q.producerDone.load(std::memory_order_acquire);
                    std::size_t head = q.head.load(std::memory_order_relaxed);
                    std::size_t tail = q.tail.load(std::memory_order_acquire);
                    if (tail - head > (stopping ? 0 : target)) {
                        releaseCounted(c, q.ring[head % capacity]);
                        q.head.store(head + 1, std::memory_order_release);
                    } else if (stopping) {
                        break;
                    } else {
                        std::this_thread::yield();
                    }
                }
            }
        });
    });
    Sampler sampler;
    while (filled.load() < pairs && now() < deadline()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mark("filled");
    while (now() < deadline()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sampler.stop();
    Sample last = series.back();
    stop = true;
    workersDone.join();
    std::uint64_t handedOver = 0;
    for (unsigned t = 1; t < 2 * pairs; t += 2) handedOver += workers[t].freed.load();
    summary.push_back({"live_blocks", static_cast<double>(last.liveBlocks)});
    summary.push_back({"cat24_bytes", static_cast<double>(last.bookkeepingBytes)});
    summary.push_back({"cat24_bytes_per_live_block", perBlock(last.bookkeepingBytes, last.liveBlocks)});
    summary.push_back({"footprint_bytes", static_cast<double>(last.footprint)});
    summary.push_back({"blocks_freed_by_the_other_thread", static_cast<double>(handedOver)});
}

// 4. Large blocks: 1,000 live in all, 64 KiB to 4 MiB (log-uniform, as
// sizes of buffers spread), a random one freed and replaced. The runtime heap
// maps every one of them: its mmap threshold is set to 64 KiB, which also
// stops glibc raising the threshold as mapped blocks are freed. The blocks
// are never touched beyond the host's header.
constexpr std::size_t largeLive = 1000;
constexpr double largeEarly = 5; // the sample the last one is held to, in seconds
std::string largeSizes = "65536-4194304 log-uniform";

std::size_t largeSize(std::uint64_t &seed) {
    double u = static_cast<double>(nextRandom(seed) % 1000000) / 1e6;
    return static_cast<std::size_t>(65536.0 * std::exp2(6.0 * u));
}

void large(Summary &summary) {
    const std::size_t perThread = largeLive / threadCount;
    std::barrier sync(threadCount + 1);
    std::thread workersDone([&] {
        runThreads(threadCount, [&](unsigned t) {
            WorkerCounts &c = workers[t];
            std::uint64_t seed = 0x51afd7ed558ccd0bull * (t + 1);
            std::vector<void *> live(perThread);
            for (void *&p : live) p = allocateCounted(c, largeSize(seed));
            while (now() < deadline()) {
                std::size_t i = nextRandom(seed) % perThread;
                releaseCounted(c, live[i]);
                live[i] = allocateCounted(c, largeSize(seed));
            }
            sync.arrive_and_wait(); // the last sample is taken
            sync.arrive_and_wait();
            for (void *p : live) releaseCounted(c, p);
        });
    });
    Sampler sampler;
    sync.arrive_and_wait();
    sampler.stop();
    sync.arrive_and_wait();
    workersDone.join();
    mark("freed");
    // The early sample: at 5 s, or a quarter of a shorter run.
    double early = std::min(largeEarly, options.duration / 4);
    Sample first = series.front(), last;
    for (const Sample &s : series)
        if (s.t <= early + options.sample / 2) first = s;
    last = series.back();
    summary.push_back({"early_t", first.t});
    summary.push_back({"early_cat24_bytes", static_cast<double>(first.bookkeepingBytes)});
    summary.push_back({"last_t", last.t});
    summary.push_back({"last_cat24_bytes", static_cast<double>(last.bookkeepingBytes)});
    summary.push_back({"last_over_early", static_cast<double>(last.bookkeepingBytes) /
                                              static_cast<double>(first.bookkeepingBytes)});
    summary.push_back({"live_blocks", static_cast<double>(last.liveBlocks)});
    summary.push_back({"cat24_bytes_per_live_block", perBlock(last.bookkeepingBytes, last.liveBlocks)});
    summary.push_back({"footprint_bytes", static_cast<double>(last.footprint)});
    summary.push_back({"after_free_cat24_bytes", static_cast<double>(events.back().at.bookkeepingBytes)});
}

} // namespace

int main(int argc, char **argv) {
    // Never single-threaded, as a virtual machine's process (idle_thread.h).
    bench::startIdleThread();
    parse(argc, argv);
    void (*run)(Summary &) = nullptr;
    std::string sizes;
    if (options.workload == "steady") run = steady, sizes = steadySizes;
    else if (options.workload == "fragmentation") run = fragmentation, sizes = mixesText();
    else if (options.workload == "producer-consumer") run = producerConsumer, sizes = steadySizes;
    else if (options.workload == "large") run = large, sizes = largeSizes;
    else fail("--workload must be steady, fragmentation, producer-consumer or large");
    if (options.workload == "large" && mallopt(M_MMAP_THRESHOLD, 64 * 1024) == 0)
        fail("the runtime heap refused the mmap threshold");

    loadHost();
    if (!options.hostOnly) loadLibrary();
    workers = std::vector<WorkerCounts>(2 * threadCount);
    start = Clock::now();
    Summary summary;
    run(summary);

    // Every worker thread has ended, its blocks freed: the host's heap at rest,
    // with only the registry's own memory (if any) still in it.
    struct mallinfo2 rest = mallinfo2();
    bench::MemoryHostBooks b = books();
    std::uint64_t given = probeBlocks, freed = probeBlocks;
    for (WorkerCounts &c : workers) {
        given += c.given.load();
        freed += c.freed.load();
    }
    std::uint64_t bookkeepingLive = b.bookkeepingBlocks - b.bookkeepingFrees;
    bool balanced = !allocationFailed && given == freed && b.blocks == given && b.frees == freed &&
                    b.foreignFrees == 0 && (!options.hostOnly || b.bookkeepingBlocks == 0);

    Json j;
    j.text = "{";
    j.field("workload", options.workload);
    j.field("registry", options.hostOnly ? std::string("none") : options.registry);
    j.field("arm", std::string(options.hostOnly ? "host" : "library"));
    j.field("library", options.library);
    j.field("width", static_cast<std::uint64_t>(8 * sizeof(void *)));
    j.field("threads", static_cast<std::uint64_t>(options.workload == "producer-consumer" ? 2 * threadCount
                                                                                            : threadCount));
    j.field("duration_s", options.duration);
    j.field("scale", options.scale);
    j.field("sample_s", options.sample);
    j.field("sizes", sizes);
    j.field("elapsed_s", now());
    j.open("samples", '[');
    for (const Sample &s : series) {
        j.openItem();
        sampleFields(j, s);
        j.close('}');
    }
    j.close(']');
    j.open("events", '[');
    for (const Event &e : events) {
        j.openItem();
        j.field("name", e.name);
        sampleFields(j, e.at);
        j.close('}');
    }
    j.close(']');
    j.open("summary", '{');
    for (const auto &[k, v] : summary) j.field(k, v);
    j.close('}');
    j.open("after_free", '{');
    j.field("ordblks", static_cast<std::uint64_t>(rest.ordblks));
    j.field("smblks", static_cast<std::uint64_t>(rest.smblks));
    j.field("fordblks", static_cast<std::uint64_t>(rest.fordblks));
    j.field("uordblks", static_cast<std::uint64_t>(rest.uordblks));
    j.field("footprint_bytes", static_cast<std::uint64_t>(rest.arena + rest.hblkhd));
    j.field("cat24_bytes", b.bookkeepingBytesHeld);
    j.field("cat24_blocks", bookkeepingLive);
    j.close('}');
    j.open("books", '{');
    j.field("blocks_given", given);
    j.field("blocks_freed", freed);
    j.field("host_blocks", b.blocks);
    j.field("host_frees", b.frees);
    j.field("foreign_frees", b.foreignFrees);
    j.field("cat24_blocks_given", b.bookkeepingBlocks);
    j.field("cat24_blocks_freed", b.bookkeepingFrees);
    j.field("cat24_bytes_ever", b.bookkeepingBytesEver);
    j.field("allocation_failed", allocationFailed.load());
    j.field("balanced", balanced);
    j.close('}');
    j.text += "}\n";

    FILE *f = std::fopen(options.out.c_str(), "w");
    if (f == nullptr || std::fputs(j.text.c_str(), f) < 0 || std::fclose(f) != 0)
        fail("cannot write " + options.out + ": " + std::strerror(errno));
    if (!balanced) {
        std::fprintf(stderr,
                     "bench_memory: the books do not balance: %" PRIu64 " blocks given, %" PRIu64
                     " freed; the host gave %" PRIu64 " and took back %" PRIu64 ", %" PRIu64
                     " foreign frees%s\n",
                     given, freed, b.blocks, b.frees, b.foreignFrees,
                     allocationFailed ? "; an allocation failed" : "");
        return 1;
    }
    return 0;
}
