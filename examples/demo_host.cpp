// A stand-in for a virtual machine host using heapfunnel:
//  1. native code allocates while the library is dormant (runtime heap);
//  2. the host loads its categorised allocator module (libjvm.so) and
//     activates the library with a JNIEnv that answers the property;
//  3. worker threads allocate, reallocate, duplicate strings and free, in
//     several categories and call sites;
//  4. the dormant blocks are freed with dbgFree after activation and go back
//     to the runtime heap, never reaching the allocator;
//  5. it prints the allocator's books and whether they balance.
// Exit status 0 when the books balance, 1 when not, 2 when it could not run.
#include "demo_jni.h"
#include "example_allocator.h"

#include <heapfunnel/dbgmalloc.h>

#include <dlfcn.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#define DEMO_STRINGIFY2(x) #x
#define DEMO_STRINGIFY(x) DEMO_STRINGIFY2(x)
// The call-site text heapfunnel hands to the allocator: file and line.
#define CALLSITE "demo_host.cpp:" DEMO_STRINGIFY(__LINE__)

namespace {

// The host's memory categories. 24 is the library's own bookkeeping.
enum Category : int32_t { Network = 1, Parser = 2, Cache = 3, Bookkeeping = 24 };

const char *categoryName(int32_t c) {
    switch (c) {
    case Network: return "network";
    case Parser: return "parser";
    case Cache: return "cache";
    case Bookkeeping: return "heapfunnel registry";
    default: return "?";
    }
}

// The allocator module's books functions, looked up once it is loaded.
struct AllocatorBooks {
    decltype(&exampleAllocatorVisitCategories) visitCategories;
    decltype(&exampleAllocatorVisitCallsites) visitCallsites;
    decltype(&exampleAllocatorCounters) counters;
    decltype(&exampleAllocatorOwns) owns;

    ExampleCounters now() const {
        ExampleCounters c{};
        counters(&c);
        return c;
    }
};

bool loadAllocator(const char *path, AllocatorBooks &books) {
    // RTLD_GLOBAL, as a host's own module would be: heapfunnel finds it by
    // name among the loaded modules.
    void *module = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return false;
    }
    books.visitCategories = reinterpret_cast<decltype(books.visitCategories)>(
        dlsym(module, "exampleAllocatorVisitCategories"));
    books.visitCallsites =
        reinterpret_cast<decltype(books.visitCallsites)>(dlsym(module, "exampleAllocatorVisitCallsites"));
    books.counters = reinterpret_cast<decltype(books.counters)>(dlsym(module, "exampleAllocatorCounters"));
    books.owns = reinterpret_cast<decltype(books.owns)>(dlsym(module, "exampleAllocatorOwns"));
    return books.visitCategories && books.visitCallsites && books.counters && books.owns;
}

// Step 1: blocks from before activation, from every function that gives one.
struct EarlyBlock {
    const char *function;
    void *address;
};

std::vector<EarlyBlock> allocateWhileDormant() {
    std::vector<EarlyBlock> blocks;
    blocks.push_back({"dbgMalloc", dbgMalloc(256, CALLSITE, Network)});
    blocks.push_back({"dbgCalloc", dbgCalloc(8, 32, CALLSITE, Parser)});
    blocks.push_back({"dbgStrdup", dbgStrdup("configured before start-up", CALLSITE, Parser)});
    void *table = dbgMalloc(64, CALLSITE, Cache);
    blocks.push_back({"dbgRealloc", dbgRealloc(table, 4096, CALLSITE, Cache)});
    blocks.push_back({"malloc_OS", malloc_OS(128)});
    // Unrecorded blocks must go back in the state that gave them out.
    dbgRawFree(dbgRawMalloc(512, CALLSITE, Cache));
    return blocks;
}

// Step 3: what each worker did, for checking against the allocator's books.
struct WorkerTally {
    int64_t hostFrees = 0;    // dbgFree / dbgRawFree of blocks handed out while active
    int64_t runtimeFrees = 0; // dbgFree of malloc_OS blocks
    int64_t contentErrors = 0;
};

// A small deterministic generator, so every run does the same work.
struct Xorshift {
    uint64_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 32);
    }
};

struct Slot {
    char *block = nullptr;
    bool runtimeHeap = false; // from malloc_OS
    char tag = 0;             // every byte of the first `tagged` is this
    std::size_t tagged = 0;
};

void release(Slot &s, WorkerTally &t) {
    if (s.block == nullptr) return;
    for (std::size_t i = 0; i < s.tagged; ++i)
        if (s.block[i] != s.tag) {
            ++t.contentErrors;
            break;
        }
    dbgFree(s.block);
    ++(s.runtimeHeap ? t.runtimeFrees : t.hostFrees);
    s = Slot{};
}

void fill(Slot &s, char *block, std::size_t bytes, char tag, bool runtimeHeap = false) {
    s.block = block;
    s.runtimeHeap = runtimeHeap;
    s.tag = tag;
    s.tagged = bytes;
    if (block) std::memset(block, tag, bytes);
}

void worker(int index, int rounds, WorkerTally &t) {
    Xorshift random{0x9e3779b97f4a7c15ull * static_cast<uint64_t>(index + 1)};
    std::vector<Slot> slots(32);
    const char *words[] = {"alpha", "bravo", "charlie", "delta", "echo"};
    for (int round = 0; round < rounds; ++round) {
        Slot &s = slots[random.next() % slots.size()];
        auto size = static_cast<std::size_t>(16 + random.next() % 1000);
        char tag = static_cast<char>('a' + round % 26);
        switch (random.next() % 6) {
        case 0:
            release(s, t);
            fill(s, static_cast<char *>(dbgMalloc(size, CALLSITE, Network)), size, tag);
            break;
        case 1: {
            release(s, t);
            auto *c = static_cast<char *>(dbgCalloc(4, size / 4, CALLSITE, Parser));
            for (std::size_t i = 0; c && i < size / 4 * 4; ++i)
                if (c[i] != 0) ++t.contentErrors;
            fill(s, c, size / 4 * 4, tag);
            break;
        }
        case 2: {
            release(s, t);
            const char *word = words[random.next() % 5];
            char *copy = dbgStrdup(word, CALLSITE, Parser);
            if (copy == nullptr || std::strcmp(copy, word) != 0) ++t.contentErrors;
            s.block = copy;
            s.tag = word[0];
            s.tagged = 1;
            break;
        }
        case 3:
            // Grows a host block, keeping its contents; a runtime-heap block
            // is dropped and replaced.
            if (s.block == nullptr || s.runtimeHeap) {
                release(s, t);
                fill(s, static_cast<char *>(dbgMalloc(size, CALLSITE, Cache)), size, tag);
            } else {
                auto *grown = static_cast<char *>(dbgRealloc(s.block, s.tagged + size, CALLSITE, Cache));
                if (grown == nullptr) {
                    ++t.contentErrors;
                    break;
                }
                s.block = grown;
            }
            break;
        case 4:
            release(s, t);
            fill(s, static_cast<char *>(malloc_OS(size)), size, tag, true);
            break;
        case 5: {
            // Unrecorded: allocated and released at once, through the raw pair.
            void *scratch = dbgRawMalloc(size, CALLSITE, Cache);
            if (scratch) std::memset(scratch, tag, size);
            dbgRawFree(scratch);
            ++t.hostFrees;
            break;
        }
        }
    }
    for (Slot &s : slots) release(s, t);
}

// Step 5: the books.
struct Totals {
    int64_t liveBlocksOutsideBookkeeping = 0;
    // Registry blocks freed: the scalable registry gives back a level that
    // lost a race to be published, which nobody ever used.
    int64_t bookkeepingFreed = 0;
};

void printRow(void *context, jint category, const char *callsite, const ExampleTally *t) {
    auto *totals = static_cast<Totals *>(context);
    if (callsite == nullptr) {
        if (category != Bookkeeping) totals->liveBlocksOutsideBookkeeping += t->liveBlocks;
        if (category == Bookkeeping) totals->bookkeepingFreed = t->totalBlocks - t->liveBlocks;
        std::printf("  %3d %-26s", static_cast<int>(category), categoryName(category));
    } else {
        std::printf("  %3d %-26s", static_cast<int>(category), callsite);
    }
    std::printf(" %7" PRId64 " %10" PRId64 " %9" PRId64 " %12" PRId64 "\n", t->liveBlocks, t->liveBytes,
                t->totalBlocks, t->totalBytes);
}

void printHeading(const char *what) {
    std::printf("\n  %-30s %7s %10s %9s %12s\n", what, "live", "live", "total", "total");
    std::printf("  %-30s %7s %10s %9s %12s\n", "", "blocks", "bytes", "blocks", "bytes");
}

} // namespace

int main(int argc, char **argv) {
    const char *modulePath = argc > 1 ? argv[1] : DEMO_ALLOCATOR_MODULE;
    constexpr int threadCount = 4;
    constexpr int rounds = 20000;

    std::printf("heapfunnel demo: a stand-in virtual machine host\n\n");

    // 1. Dormant: every block is the runtime heap's.
    std::vector<EarlyBlock> early = allocateWhileDormant();
    std::printf("1. dormant:   %zu blocks from", early.size());
    for (const EarlyBlock &b : early) std::printf(" %s", b.function);
    std::printf(" (runtime heap)\n");

    // 2. The host loads its allocator module and activates the library.
    AllocatorBooks books{};
    if (!loadAllocator(modulePath, books)) return 2;
    demojni::setProperty("com.zarnel.dbgmalloc", "true");
    setInitialisationCompleteForWrappers(demojni::env());
    void *probe = dbgMalloc(1, CALLSITE, Network);
    bool active = books.owns(probe) != JNI_FALSE;
    dbgFree(probe);
    std::printf("2. activated: loaded %s, com.zarnel.dbgmalloc=true; new blocks %s\n", modulePath,
                active ? "come from the allocator" : "still come from the runtime heap");
    if (!active || demojni::exceptionPending() || demojni::liveLocalRefs() != 0) {
        std::fprintf(stderr, "activation did not take effect\n");
        return 2;
    }

    // 3. Workers.
    std::vector<WorkerTally> tallies(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) threads.emplace_back(worker, i, rounds, std::ref(tallies[i]));
    for (std::thread &t : threads) t.join();
    WorkerTally work;
    for (const WorkerTally &t : tallies) {
        work.hostFrees += t.hostFrees;
        work.runtimeFrees += t.runtimeFrees;
        work.contentErrors += t.contentErrors;
    }
    std::printf("3. workers:   %d threads x %d rounds of malloc, calloc, strdup, realloc, malloc_OS, "
                "raw malloc and free\n",
                threadCount, rounds);

    // 4. The dormant blocks go back to the runtime heap through dbgFree.
    ExampleCounters before = books.now();
    int reachedAllocator = 0;
    for (const EarlyBlock &b : early) reachedAllocator += books.owns(b.address) != JNI_FALSE;
    for (const EarlyBlock &b : early) dbgFree(b.address);
    ExampleCounters after = books.now();
    int64_t earlyFreesAtHost = after.frees - before.frees + after.foreignFrees - before.foreignFrees;
    std::printf("4. early:     %zu dormant blocks freed with dbgFree; the allocator owned %d of them "
                "and saw %" PRId64 " of the frees\n",
                early.size(), reachedAllocator, earlyFreesAtHost);

    // 5. The books.
    Totals totals;
    printHeading("by category");
    books.visitCategories(printRow, &totals);
    printHeading("by call site");
    books.visitCallsites(printRow, &totals);

    ExampleCounters c = books.now();
    int64_t expectedHostFrees = work.hostFrees + 1 + totals.bookkeepingFreed; // and the activation probe
    auto runtimeFrees = static_cast<int64_t>(early.size()) + work.runtimeFrees;
    std::printf("\nfrees\n");
    std::printf("  host heap     %8" PRId64 "  counted by the allocator (the demo made %" PRId64, c.frees,
                expectedHostFrees - totals.bookkeepingFreed);
    if (totals.bookkeepingFreed != 0)
        std::printf(", and %" PRId64 " unused registry blocks", totals.bookkeepingFreed);
    std::printf(")\n");
    std::printf("  runtime heap  %8" PRId64 "  counted by the demo: %zu dormant blocks freed after "
                "activation, %" PRId64 " malloc_OS blocks\n",
                runtimeFrees, early.size(), work.runtimeFrees);
    std::printf("  foreign frees %8" PRId64 "  frees the allocator got for blocks it never gave out\n",
                c.foreignFrees);
    std::printf("allocator calls: %" PRId64 " allocations, %" PRId64 " reallocations, %" PRId64
                " refusals; content errors seen by the workers: %" PRId64 "\n",
                c.allocations, c.reallocations, c.refusals, work.contentErrors);

    bool balanced = totals.liveBlocksOutsideBookkeeping == 0 && c.foreignFrees == 0 &&
                    c.frees == expectedHostFrees && reachedAllocator == 0 && earlyFreesAtHost == 0 &&
                    work.contentErrors == 0;
    std::printf("\nbooks balance: %s (live blocks outside category 24: %" PRId64 ", foreign frees: %" PRId64
                ")\n",
                balanced ? "yes" : "NO", totals.liveBlocksOutsideBookkeeping, c.foreignFrees);
    return balanced ? 0 : 1;
}
