// What bench_active and bench_clients share: the fast host and the builds of
// the library, loaded at run time, and the arms a benchmark runs on, all over
// the same host: the host alone, a build of the library, one global mutex,
// TBB's concurrent_hash_map, libcuckoo's cuckoohash_map, and plain malloc.
// Every registry arm does what the library does: host allocate then record;
// forget then host free, else the runtime heap's free; forget, host realloc,
// record, else the runtime heap's realloc.
#pragma once

#include "fake_jni.h"
#include "global_mutex_registry.h"

#include <dlfcn.h>
#include <jni.h>
#include <libcuckoo/cuckoohash_map.hh>
#include <pthread.h>
#include <sched.h>
#include <tbb/concurrent_hash_map.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline constexpr const char *callsite = "bench/arms:1";
inline constexpr std::int32_t category = 7;
// The category the registry asks the host for its own memory in.
inline constexpr std::int32_t bookkeepingCategory = 24;

[[noreturn]] inline void fail(const std::string &what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(2);
}

inline void *symbolOf(void *module, const char *name) {
    void *s = dlsym(module, name);
    if (s == nullptr) fail(std::string("missing symbol ") + name);
    return s;
}

struct Host {
    void *(JNICALL *allocate)(std::size_t, const char *, jint);
    void *(JNICALL *reallocate)(void *, std::size_t, const char *, jint);
    void(JNICALL *release)(void *);
    // Bytes asked for in category 24, by call site (bench/fast_host.cpp).
    std::size_t (*bookkeepingSites)(const char **, std::size_t *, std::size_t);
};
inline Host host;

struct Library {
    std::string name;
    std::string registry; // "design" or "scalable"
    const void *base;     // where the build is loaded: its call-site texts lie inside it
    void *(*malloc)(std::size_t, const char *, std::int32_t);
    void *(*realloc)(void *, std::size_t, const char *, std::int32_t);
    char *(*strdup)(const char *, const char *, std::int32_t);
    void (*free)(void *);
    void *(*mallocOS)(std::size_t);
    void (*lockPairs)(std::int64_t);
    std::int64_t (*guardedCount)();
    void (*guardedIncrements)(std::int64_t);
    std::int32_t stripes; // 1 for a registry without stripes
    // The counting build's counts of each way (heapfunnelBenchPathCounts,
    // bench/variant_probe.cpp): how many there are, 0 for any other build;
    // null for a build from before the probe had it.
    std::int32_t (*pathCounts)(std::uint64_t *, std::int32_t);
};

// A deque, so that arms may keep pointers to its elements as more are loaded.
inline std::deque<Library> libraries;

inline void loadHost() {
    void *module = dlopen(BENCH_FAST_HOST, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) fail(dlerror());
    host.allocate = reinterpret_cast<decltype(host.allocate)>(symbolOf(module, "JVM_RawAllocateInCategory"));
    host.reallocate = reinterpret_cast<decltype(host.reallocate)>(symbolOf(module, "JVM_RawReallocInCategory"));
    host.release = reinterpret_cast<decltype(host.release)>(symbolOf(module, "JVM_RawFree"));
    host.bookkeepingSites =
        reinterpret_cast<decltype(host.bookkeepingSites)>(symbolOf(module, "fastHostBookkeepingSites"));
}

// `registry` is what HEAPFUNNEL_REGISTRY holds when the build is switched on
// (empty: unset, the build's default).
inline void loadLibrary(const std::string &name, const std::string &path, const std::string &registry = "") {
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) fail(dlerror());
    Library l;
    l.name = name;
    l.malloc = reinterpret_cast<decltype(l.malloc)>(symbolOf(module, "dbgMalloc"));
    l.realloc = reinterpret_cast<decltype(l.realloc)>(symbolOf(module, "dbgRealloc"));
    l.strdup = reinterpret_cast<decltype(l.strdup)>(symbolOf(module, "dbgStrdup"));
    l.free = reinterpret_cast<decltype(l.free)>(symbolOf(module, "dbgFree"));
    l.mallocOS = reinterpret_cast<decltype(l.mallocOS)>(symbolOf(module, "malloc_OS"));
    l.lockPairs = reinterpret_cast<decltype(l.lockPairs)>(symbolOf(module, "heapfunnelBenchLockPairs"));
    l.guardedCount = reinterpret_cast<decltype(l.guardedCount)>(symbolOf(module, "heapfunnelBenchGuardedCount"));
    l.guardedIncrements =
        reinterpret_cast<decltype(l.guardedIncrements)>(symbolOf(module, "heapfunnelBenchGuardedIncrements"));
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(l.malloc), &info) == 0) fail("cannot place " + name);
    l.base = info.dli_fbase;
    auto activate = reinterpret_cast<void (*)(JNIEnv *)>(symbolOf(module, "setInitialisationCompleteForWrappers"));
    auto stripeCount = reinterpret_cast<std::int32_t (*)()>(symbolOf(module, "heapfunnelBenchStripeCount"));
    if (registry.empty())
        unsetenv("HEAPFUNNEL_REGISTRY");
    else
        setenv("HEAPFUNNEL_REGISTRY", registry.c_str(), 1);
    activate(fakejni::env());
    unsetenv("HEAPFUNNEL_REGISTRY");
    // The registry the build was switched on with. Builds from before the
    // scalable registry have only the striped one and no name to ask.
    auto registryName = reinterpret_cast<const char *(*)()>(dlsym(module, "heapfunnelBenchRegistryName"));
    const char *chosen = registryName != nullptr ? registryName() : "design";
    l.registry = chosen != nullptr ? chosen : "none";
    l.pathCounts = reinterpret_cast<decltype(l.pathCounts)>(dlsym(module, "heapfunnelBenchPathCounts"));
    l.stripes = stripeCount();
    // Active means a new block carries the fast host's header: the size asked for.
    void *probe = l.malloc(40, callsite, category);
    bool fromHost = *reinterpret_cast<std::size_t *>(static_cast<unsigned char *>(probe) - 16) == 40;
    l.free(probe);
    if (l.stripes == 0 || !fromHost) fail("library build did not activate: " + name);
    libraries.push_back(l);
}

// The host first, then every build of `list` ("name=path," or
// "name:registry=path," each, the registry as HEAPFUNNEL_REGISTRY names it;
// the environment's BENCH_LIBRARIES replaces it when set), each switched on.
inline void loadAll(const char *list) {
    loadHost();
    fakejni::setProperty("com.zarnel.dbgmalloc", "true");
    std::string builds = std::getenv("BENCH_LIBRARIES") ? std::getenv("BENCH_LIBRARIES") : list;
    if (!builds.empty() && builds.back() != ',') builds += ',';
    for (std::size_t at = 0; at < builds.size();) {
        std::size_t comma = builds.find(',', at), equals = builds.find('=', at);
        if (equals > comma) fail("BENCH_LIBRARIES: expected name=path, got " + builds.substr(at, comma - at));
        std::string name = builds.substr(at, equals - at), registry;
        if (std::size_t colon = name.find(':'); colon != std::string::npos) {
            registry = name.substr(colon + 1);
            name.resize(colon);
        }
        loadLibrary(name, builds.substr(equals + 1, comma - equals - 1), registry);
        at = comma + 1;
    }
}

// Bytes this build has asked the host for in category 24 so far. Neither
// registry gives its memory back (the scalable one returns only a level it
// lost a race to publish, at once), so this is also what it holds.
inline std::size_t bookkeepingBytes(const Library &l) {
    constexpr std::size_t capacity = 64;
    const char *sites[capacity];
    std::size_t bytes[capacity];
    std::size_t n = host.bookkeepingSites(sites, bytes, capacity);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n && i < capacity; ++i) {
        Dl_info info{};
        if (sites[i] != nullptr && dladdr(sites[i], &info) != 0 && info.dli_fbase == l.base) total += bytes[i];
    }
    return total;
}

inline char *copyText(void *to, const char *text, std::size_t bytes) {
    if (to != nullptr) std::memcpy(to, text, bytes);
    return static_cast<char *>(to);
}

// ---- The arms. Each: alloc, resize, release, duplicate. ----

struct HostArm {
    void *alloc(std::size_t n) const { return host.allocate(n, callsite, category); }
    void *resize(void *p, std::size_t n) const { return host.reallocate(p, n, callsite, category); }
    void release(void *p) const { host.release(p); }
    char *duplicate(const char *s) const {
        std::size_t bytes = std::strlen(s) + 1;
        return copyText(alloc(bytes), s, bytes);
    }
};

struct LibraryArm {
    const Library *l;
    void *alloc(std::size_t n) const { return l->malloc(n, callsite, category); }
    void *resize(void *p, std::size_t n) const { return l->realloc(p, n, callsite, category); }
    void release(void *p) const { l->free(p); }
    char *duplicate(const char *s) const { return l->strdup(s, callsite, category); }
};

// The runtime heap alone: what a client costs with no accounting at all.
struct MallocArm {
    void *alloc(std::size_t n) const { return std::malloc(n); }
    void *resize(void *p, std::size_t n) const { return std::realloc(p, n); }
    void release(void *p) const { std::free(p); }
    char *duplicate(const char *s) const {
        std::size_t bytes = std::strlen(s) + 1;
        return copyText(alloc(bytes), s, bytes);
    }
};

// A registry arm over `Books`, which records an address and forgets it
// (true when it was recorded).
template <class Books> struct RegistryArm {
    Books *books;
    void *alloc(std::size_t n) const {
        void *p = host.allocate(n, callsite, category);
        if (p != nullptr) books->record(p);
        return p;
    }
    void *resize(void *p, std::size_t n) const {
        if (p == nullptr || !books->forget(p)) return std::realloc(p, n);
        void *q = host.reallocate(p, n, callsite, category);
        // A refused realloc leaves the old block the host's.
        books->record(q != nullptr ? q : p);
        return q;
    }
    void release(void *p) const {
        if (p != nullptr && books->forget(p))
            host.release(p);
        else
            std::free(p);
    }
    char *duplicate(const char *s) const {
        std::size_t bytes = std::strlen(s) + 1;
        return copyText(alloc(bytes), s, bytes);
    }
};

struct TbbBooks {
    tbb::concurrent_hash_map<std::uintptr_t, char> map;
    void record(void *p) { map.insert({reinterpret_cast<std::uintptr_t>(p), 0}); }
    bool forget(void *p) { return map.erase(reinterpret_cast<std::uintptr_t>(p)); }
};
struct CuckooBooks {
    libcuckoo::cuckoohash_map<std::uintptr_t, char> map;
    void record(void *p) { map.insert(reinterpret_cast<std::uintptr_t>(p), 0); }
    bool forget(void *p) { return map.erase(reinterpret_cast<std::uintptr_t>(p)); }
};

inline GlobalMutexRegistry globalRegistry;
inline TbbBooks tbbRegistry;
inline CuckooBooks cuckooRegistry;

using GlobalMutexArm = RegistryArm<GlobalMutexRegistry>;
using TbbArm = RegistryArm<TbbBooks>;
using CuckooArm = RegistryArm<CuckooBooks>;
inline GlobalMutexArm globalMutexArm() { return {&globalRegistry}; }
inline TbbArm tbbArm() { return {&tbbRegistry}; }
inline CuckooArm cuckooArm() { return {&cuckooRegistry}; }

// ---- Threads. ----

inline std::vector<int> cpus; // the CPUs this process may run on

inline void findCpus() {
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
}

// Pins the calling benchmark thread to a CPU of its own, by thread index.
struct Pinned {
    cpu_set_t before;
    explicit Pinned(int threadIndex) {
        pthread_getaffinity_np(pthread_self(), sizeof before, &before);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[static_cast<std::size_t>(threadIndex) % cpus.size()], &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    // Thread 0 is the benchmark's main thread: give it its CPUs back.
    ~Pinned() { pthread_setaffinity_np(pthread_self(), sizeof before, &before); }
    Pinned(const Pinned &) = delete;
    Pinned &operator=(const Pinned &) = delete;
};

// 1, 2, 4, 8 and one per CPU the process may run on (every processor when
// it is not confined; findCpus first).
inline std::vector<int> threadCounts() {
    std::vector<int> counts{1, 2, 4, 8};
    int all = cpus.empty() ? static_cast<int>(std::thread::hardware_concurrency()) : static_cast<int>(cpus.size());
    if (std::find(counts.begin(), counts.end(), all) == counts.end() && all > 0) counts.push_back(all);
    std::sort(counts.begin(), counts.end());
    return counts;
}

} // namespace bench
