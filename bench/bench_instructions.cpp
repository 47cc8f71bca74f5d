// Instruction counts per operation, for callgrind: one arm and one workload
// per process, on the fast host and the builds of arms.h. Nothing here is
// timed. The loop that is counted lies in a function of its own, which
// scripts/bench-instructions.sh names to callgrind's --toggle-collect, so
// that loading, activation, filling and teardown are left out; the script
// runs each workload for N and for 2N operations and takes the difference
// over N, which also leaves out whatever the counted function does once.
//
//   bench_instructions --arm=host_only|NAME --workload=W --ops=N
//
// Workloads (each arm does the same calls; host_only calls the fast host's
// raw entry points, and the runtime heap where a library arm would call
// malloc_OS):
//   pair          one 64-byte block taken and given back;
//   churn         10^4 live blocks of 16 to 256 bytes, a random one freed and
//                 replaced by a block of a new random size;
//   runtime-free  malloc_OS of 64 bytes and dbgFree of it, 100 recorded
//                 blocks live (host_only: malloc and free); the block on a
//                 page among 64-byte recorded blocks, or with the suffix
//                 -sparse among 1,000-byte ones, or -alone on a page where
//                 no recorded block starts (runtimeBlockSetUp);
//   record, forget
//                 the registry's own operations in the churn above, called
//                 directly (library arms only): each a counted function of
//                 its own, so that callgrind counts one and not the other;
//   lookup        the registry's forget of a runtime-heap block it does not
//                 hold, what dbgFree asks it first (library arms only);
//                 with the same suffixes.
// The registry's functions are found in the build's symbol table: the
// registry in use (heapfunnel::activeRegistry) in builds that choose it at
// activation, the plain functions in builds from before.
#include "arms.h"
#include "idle_thread.h"
#include "registry.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace bench;

namespace {

std::uint64_t nextRandom(std::uint64_t &s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Keeps the compiler from dropping a result or folding calls.
template <class T> inline void keep(T const &value) { asm volatile("" : : "r,m"(value) : "memory"); }

// ---- The registry's functions, from the build's symbol table. ----

struct RegistryCalls {
    bool (*record)(void *) = nullptr;
    bool (*forget)(void *) = nullptr;
};

// The address of the local symbol `name` in the loaded image `l`, or null.
// The symbol table of the file on disk (.symtab, kept in unstripped builds)
// names functions and data the dynamic one hides.
void *localSymbol(const Library &l, const char *name) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(l.malloc), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    std::ifstream file(info.dli_fname, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (image.size() < sizeof(ElfW(Ehdr))) return nullptr;
    const auto *header = reinterpret_cast<const ElfW(Ehdr) *>(image.data());
    if (header->e_shoff == 0 || header->e_shoff + header->e_shnum * sizeof(ElfW(Shdr)) > image.size()) return nullptr;
    const auto *sections = reinterpret_cast<const ElfW(Shdr) *>(image.data() + header->e_shoff);
    for (unsigned s = 0; s < header->e_shnum; ++s) {
        if (sections[s].sh_type != SHT_SYMTAB || sections[s].sh_link >= header->e_shnum) continue;
        const ElfW(Shdr) &strings = sections[sections[s].sh_link];
        if (sections[s].sh_offset + sections[s].sh_size > image.size() ||
            strings.sh_offset + strings.sh_size > image.size())
            return nullptr;
        const auto *symbols = reinterpret_cast<const ElfW(Sym) *>(image.data() + sections[s].sh_offset);
        std::size_t count = sections[s].sh_size / sizeof(ElfW(Sym));
        for (std::size_t i = 0; i < count; ++i) {
            if (symbols[i].st_name >= strings.sh_size || symbols[i].st_shndx == SHN_UNDEF) continue;
            if (std::strcmp(image.data() + strings.sh_offset + symbols[i].st_name, name) == 0)
                return static_cast<char *>(info.dli_fbase) + symbols[i].st_value;
        }
    }
    return nullptr;
}

RegistryCalls registryCalls(const Library &l) {
    RegistryCalls calls;
    // heapfunnel::activeRegistry: filled at activation, then never changed.
    if (auto *active = static_cast<const heapfunnel::Registry *>(localSymbol(l, "_ZN10heapfunnel14activeRegistryE"))) {
        calls.record = active->record;
        calls.forget = active->forget;
        return calls;
    }
    // heapfunnel::recordAllocation(void*) and heapfunnel::forgetAllocation(void*).
    calls.record = reinterpret_cast<bool (*)(void *)>(localSymbol(l, "_ZN10heapfunnel16recordAllocationEPv"));
    calls.forget = reinterpret_cast<bool (*)(void *)>(localSymbol(l, "_ZN10heapfunnel16forgetAllocationEPv"));
    return calls;
}

// ---- The arm: the host's raw entry points, or a build of the library. ----

struct Arm {
    const Library *l = nullptr; // null: the host alone
    void *alloc(std::size_t n) const { return l ? l->malloc(n, callsite, category) : host.allocate(n, callsite, category); }
    void release(void *p) const { l ? l->free(p) : host.release(p); }
    // A runtime-heap block, as a library's caller gets one.
    void *runtimeAlloc(std::size_t n) const { return l ? l->mallocOS(n) : std::malloc(n); }
    void runtimeRelease(void *p) const { l ? l->free(p) : std::free(p); }
};

} // namespace

// ---- What callgrind counts. Out of line and with C names, so that
// --toggle-collect can name them; each does exactly the work it counts. ----

extern "C" {

__attribute__((noinline)) void heapfunnelCountedLoop(long ops, void (*step)(void *), void *context) {
    for (long i = 0; i < ops; ++i) step(context);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) bool heapfunnelCountedRecord(bool (*record)(void *), void *p) {
    bool done = record(p);
    asm volatile("" ::: "memory");
    return done;
}

__attribute__((noinline)) bool heapfunnelCountedForget(bool (*forget)(void *), void *p) {
    bool done = forget(p);
    asm volatile("" ::: "memory");
    return done;
}

__attribute__((noinline)) bool heapfunnelCountedLookup(bool (*forget)(void *), void *p) {
    bool done = forget(p);
    asm volatile("" ::: "memory");
    return done;
}

} // extern "C"

namespace {

constexpr std::size_t churnLive = 10000;

std::size_t churnSize(std::uint64_t &seed) { return 16 + 16 * (nextRandom(seed) % 16); }

// ---- The workloads. ----

struct PairContext {
    Arm arm;
};

void pairStep(void *c) {
    const Arm &arm = static_cast<PairContext *>(c)->arm;
    void *p = arm.alloc(64);
    keep(p);
    arm.release(p);
}

void pair(const Arm &arm, long ops) {
    PairContext c{arm};
    for (int i = 0; i < 1000; ++i) pairStep(&c);
    heapfunnelCountedLoop(ops, pairStep, &c);
}

struct ChurnContext {
    Arm arm;
    std::vector<void *> live;
    std::uint64_t seed;
};

void churnStep(void *context) {
    auto *c = static_cast<ChurnContext *>(context);
    std::size_t i = nextRandom(c->seed) % c->live.size();
    c->arm.release(c->live[i]);
    c->live[i] = c->arm.alloc(churnSize(c->seed));
    keep(c->live[i]);
}

void churn(const Arm &arm, long ops) {
    ChurnContext c{arm, std::vector<void *>(churnLive), 0x9e3779b97f4a7c15ull};
    for (void *&p : c.live) p = arm.alloc(churnSize(c.seed));
    // A steady state first: every block has been replaced about once.
    for (std::size_t i = 0; i < churnLive; ++i) churnStep(&c);
    heapfunnelCountedLoop(ops, churnStep, &c);
    for (auto it = c.live.rbegin(); it != c.live.rend(); ++it) arm.release(*it);
}

unsigned bucketOf(const void *p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) >> 3) & 1023u; }

// 100 recorded blocks live and a runtime-heap block outside their buckets
// (the default table's), as benchmark 3 of bench_active; the block is freed
// last, so the runtime heap hands it out first. The host alone makes the
// same calls to its own heaps. What a look-up of the block costs follows
// from its page's form, so the block's page is chosen: `dense`, among 64-byte
// recorded blocks (a page with a bitmap, seven or more); `sparse`, among
// recorded blocks of 1,000 bytes (an inline page, one to six); `alone`, on a
// page where no recorded block starts.
enum class Neighbours { dense, sparse, alone };

struct RuntimeBlock {
    std::vector<void *> recorded, held;
};

RuntimeBlock runtimeBlockSetUp(const Arm &arm, Neighbours neighbours) {
    RuntimeBlock r;
    bool taken[1024] = {};
    std::size_t size = neighbours == Neighbours::sparse ? 1000 : 64;
    // Runtime-heap blocks taken between the recorded ones share their pages.
    std::vector<void *> between;
    for (int i = 0; i < 100; ++i) {
        r.recorded.push_back(arm.alloc(size));
        taken[bucketOf(r.recorded.back())] = true;
        if (neighbours != Neighbours::alone) between.push_back(arm.runtimeAlloc(64));
    }
    auto inPage = [&r](const void *p) {
        auto page = reinterpret_cast<std::uintptr_t>(p) >> 12;
        return std::count_if(r.recorded.begin(), r.recorded.end(),
                             [page](const void *q) { return reinterpret_cast<std::uintptr_t>(q) >> 12 == page; });
    };
    auto wanted = [&](const void *p) {
        auto n = inPage(p);
        return neighbours == Neighbours::dense ? n >= 7 : neighbours == Neighbours::sparse ? n >= 1 && n <= 6 : n == 0;
    };
    void *chosen = nullptr;
    for (std::size_t tries = 0; chosen == nullptr; ++tries) {
        if (tries == 100000) fail("no runtime-heap block on a page of the form asked for");
        void *p = tries < between.size() ? between[tries] : arm.runtimeAlloc(64);
        if (taken[bucketOf(p)] || !wanted(p))
            r.held.push_back(p);
        else
            chosen = p;
    }
    for (std::size_t i = r.held.size() + 1; i < between.size(); ++i) r.held.push_back(between[i]);
    arm.runtimeRelease(chosen);
    return r;
}

void runtimeBlockTearDown(const Arm &arm, RuntimeBlock &r) {
    for (void *p : r.held) arm.runtimeRelease(p);
    for (void *p : r.recorded) arm.release(p);
}

void runtimeFreeStep(void *c) {
    const Arm &arm = static_cast<PairContext *>(c)->arm;
    void *p = arm.runtimeAlloc(64);
    keep(p);
    arm.runtimeRelease(p);
}

void runtimeFree(const Arm &arm, long ops, Neighbours neighbours) {
    RuntimeBlock r = runtimeBlockSetUp(arm, neighbours);
    PairContext c{arm};
    for (int i = 0; i < 1000; ++i) runtimeFreeStep(&c);
    heapfunnelCountedLoop(ops, runtimeFreeStep, &c);
    runtimeBlockTearDown(arm, r);
}

// The churn on the host with the registry called directly: forget, host
// free, host allocate, record. Only the counted calls go through the
// counted functions; filling and the steady state before call the registry
// itself.
void registryChurn(const RegistryCalls &calls, long ops) {
    std::vector<void *> live(churnLive);
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto step = [&](bool counted) {
        std::size_t i = nextRandom(seed) % live.size();
        bool known = counted ? heapfunnelCountedForget(calls.forget, live[i]) : calls.forget(live[i]);
        if (!known) fail("the registry did not hold a block it recorded");
        host.release(live[i]);
        live[i] = host.allocate(churnSize(seed), callsite, category);
        bool recorded = counted ? heapfunnelCountedRecord(calls.record, live[i]) : calls.record(live[i]);
        if (!recorded) fail("the registry refused a record");
    };
    for (void *&p : live) {
        p = host.allocate(churnSize(seed), callsite, category);
        if (!calls.record(p)) fail("the registry refused a record");
    }
    for (std::size_t i = 0; i < churnLive; ++i) step(false);
    for (long i = 0; i < ops; ++i) step(true);
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
        calls.forget(*it);
        host.release(*it);
    }
}

// The registry's answer for a runtime-heap block, where benchmark 3 puts it.
void lookup(const Arm &arm, const RegistryCalls &calls, long ops, Neighbours neighbours) {
    RuntimeBlock r = runtimeBlockSetUp(arm, neighbours);
    for (long i = 0; i < ops + 1000; ++i) {
        void *p = std::malloc(64);
        bool held = i < 1000 ? calls.forget(p) : heapfunnelCountedLookup(calls.forget, p);
        if (held) fail("the registry holds a runtime-heap block");
        std::free(p);
    }
    runtimeBlockTearDown(arm, r);
}

std::string option(int argc, char **argv, const char *name) {
    std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
    fail(std::string("missing ") + prefix + "...");
}

} // namespace

int main(int argc, char **argv) {
    // Never single-threaded, as a virtual machine's process (idle_thread.h):
    // glibc's malloc and the registries' atomics take their locked paths.
    startIdleThread();
    // Every build of BENCH_LIBRARIES is loaded and switched on whichever arm
    // is counted, so that each process's heap has the same history.
    loadAll(BENCH_LIBRARIES);
    std::string armName = option(argc, argv, "arm"), workload = option(argc, argv, "workload");
    long ops = std::stol(option(argc, argv, "ops"));
    Arm arm;
    if (armName != "host_only") {
        for (const Library &l : libraries)
            if (l.name == armName) arm.l = &l;
        if (arm.l == nullptr) fail("no build named " + armName);
    }
    // runtime-free and lookup take a suffix: -sparse or -alone (Neighbours).
    Neighbours neighbours = Neighbours::dense;
    for (auto [suffix, form] : {std::pair{"-sparse", Neighbours::sparse}, std::pair{"-alone", Neighbours::alone}}) {
        std::size_t at = workload.size() - std::min(workload.size(), std::strlen(suffix));
        if (workload.compare(at, std::string::npos, suffix) == 0) {
            workload.erase(at);
            neighbours = form;
        }
    }
    if (workload == "pair") {
        pair(arm, ops);
    } else if (workload == "churn") {
        churn(arm, ops);
    } else if (workload == "runtime-free") {
        runtimeFree(arm, ops, neighbours);
    } else if (workload == "record" || workload == "forget" || workload == "lookup") {
        if (arm.l == nullptr) fail(workload + " needs a build of the library");
        RegistryCalls calls = registryCalls(*arm.l);
        if (calls.record == nullptr || calls.forget == nullptr) {
            // Not an error: a stripped build cannot be looked into.
            std::printf("no registry symbols in %s\n", armName.c_str());
            return 3;
        }
        if (workload == "lookup")
            lookup(arm, calls, ops, neighbours);
        else
            registryChurn(calls, ops);
    } else {
        fail("--workload must be pair, churn, runtime-free, record, forget or lookup");
    }
    std::printf("%s %s %ld: done\n", armName.c_str(), workload.c_str(), ops);
    return 0;
}
